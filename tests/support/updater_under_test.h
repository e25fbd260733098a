// Drives the real KTUpdate.exe from outside, as a person at the screen would: starts it, reads
// its window (title, the texts and state of its child windows, the question box), clicks, answers
// and closes, and keeps a timeline of every change it saw.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_files.h"

namespace ktupdate::testing {

struct WindowLook {
  bool exists = false;
  bool visible = false;
  bool minimised = false;
  bool maximised = false;
  std::wstring title;
  std::wstring headline, status, mainPath, newPath;
  bool buttonVisible = false;
  bool buttonEnabled = false;
  bool buttonFocused = false;  // it has the keyboard focus of the updater's thread
  bool buttonDefault = false;  // it has the default push button's style (and frame)
  std::wstring buttonText;
  bool inFront = false;  // the foreground window is the updater window
  bool questionOpen = false;
  std::wstring questionCaption, questionText;
  std::vector<int> questionButtons;  // the control ids of its buttons, in window order
  int questionDefault = 0;           // the id of its default button, 0 for none

  bool operator==(const WindowLook&) const = default;
  std::string Describe() const;
};

// A key as a person presses it: its name for xdotool, and its virtual-key code with the key held
// down with it, if any.
struct Key {
  const char* xdotoolName;
  WORD virtualKey;
  WORD heldKey = 0;
};
inline constexpr Key kEnter{"Return", VK_RETURN};
inline constexpr Key kSpace{"space", VK_SPACE};
inline constexpr Key kEscape{"Escape", VK_ESCAPE};
inline constexpr Key kTab{"Tab", VK_TAB};
inline constexpr Key kShiftTab{"shift+Tab", VK_TAB, VK_SHIFT};
inline constexpr Key kAltF4{"alt+F4", VK_F4, VK_MENU};

// Presses and releases `key` on the keyboard: the system delivers it to the active window,
// whichever that is, and nothing is aimed at any window. Under Wine, xdotool sends it through the
// X server (Wine cannot wait for a Unix program: it writes its exit status to a file, which this
// waits for); on Windows, SendInput. Returns once the key has been sent, false if it could not be.
bool PressKey(const Key& key);

class UpdaterUnderTest {
 public:
  // Starts KTUpdate.exe (the one built, or the copy at `updater`) with `arguments` as its command
  // line tail, in the show state `showCommand` if one is given.
  explicit UpdaterUnderTest(const std::wstring& arguments,
                            std::optional<WORD> showCommand = std::nullopt,
                            const std::wstring& updater = L"");

  WindowLook Look();
  // Looks again and again until `condition` holds; false if it did not within `timeout`.
  bool WaitFor(const std::function<bool(const WindowLook&)>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // True if some look of the timeline so far satisfied `condition`.
  bool Saw(const std::function<bool(const WindowLook&)>& condition) const;
  // When `condition` first held in the timeline so far, as time since the start.
  std::optional<std::chrono::milliseconds> FirstSeen(
      const std::function<bool(const WindowLook&)>& condition) const;

  void ClickRetry();
  // Which of the system's icons (IDI_QUESTION, IDI_WARNING, IDI_ERROR, IDI_INFORMATION) the open
  // question box shows, told by its pixels on the screen; nullptr if none of them.
  const wchar_t* QuestionIcon();
  // What the path line `controlId` (control_ids::klblfile1: the main path, klblfile2: the new
  // path) shows on the screen, told by its pixels: whether its text begins with `start` and ends
  // with `end`, each drawn in `font` (the line's own font, made in this process) as the line draws
  // it, and whether the line ends within the window.
  struct PathLineLook {
    bool withinWindow = false;
    bool startsWith = false;
    bool endsWith = false;
  };
  PathLineLook PathLine(int controlId, HFONT font, COLORREF color, const std::wstring& start,
                        const std::wstring& end);
  void AnswerQuestion(int buttonId);  // IDYES or IDNO
  void CloseWindow();                 // as the window's close button does
  void RestoreWindow();               // as a click on its taskbar button does
  std::optional<DWORD> WaitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Ends the program at once (TerminateProcess), as a crash or a power cut would, and waits until
  // it is gone. Returns whether it was still running.
  bool Kill();

  // The whole timeline, one line per change, with the time since the start.
  std::string Timeline() const;
  // Saves the screen as NAME.png in the folder named by KTUPDATE_SCREENSHOTS, if set, after
  // `settle` (time for the last texts to reach the screen; none for a passing moment).
  void Screenshot(const char* name,
                  std::chrono::milliseconds settle = std::chrono::milliseconds(300));

 private:
  HWND FindTopLevel(const wchar_t* windowClass) const;

  ChildProcess process_;
  DWORD processId_ = 0;
  std::chrono::steady_clock::time_point started_;
  struct Entry {
    std::chrono::milliseconds at;
    WindowLook look;
  };
  std::vector<Entry> timeline_;
};

}  // namespace ktupdate::testing
