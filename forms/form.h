// A top-level form: stored settings, a plain background colour, its own font, child controls and
// timers, and a show event that fires once, when the form is first made visible.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "base/unique_handle.h"

namespace forms {

class Application;
class Button;
class Control;
class Timer;

struct FontSettings {
  std::wstring face;
  int height;  // negative: character height in pixels
  COLORREF color;
};

// Creates the font a control draws with (charset ANSI_CHARSET, no style).
ktupdate::UniqueFont CreateFormFont(const FontSettings& font);

struct FormSettings {
  const wchar_t* windowClass;  // the name of its window class, by which others can find it
  std::wstring caption;
  int left, top, width, height;  // outer size, in pixels
  bool centreOnDesktop;          // centred once, when first shown
  COLORREF color;
  FontSettings font;
};

class Form {
 public:
  Form(Application& application, const FormSettings& settings);
  virtual ~Form();
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  HWND Handle() const { return window_.get(); }
  // Whether the form and every control on it have their windows.
  bool Created() const;
  const FontSettings& FontSetting() const { return settings_.font; }
  HFONT Font() const { return font_.get(); }

  // Fires once, when the form is first made visible and before it is placed on the screen.
  std::function<void()> onShow;
  // Fires when the program becomes the active one (true) or another program does (false).
  std::function<void(bool active)> onActivateApp;

  // Shows the form as the program was started (the application's Run calls this). A minimised
  // start puts it on the taskbar only; the show event then waits until it is first restored.
  void ShowFirstTime(int showCommand);
  // Shows the form and raises it to the top of the window order.
  void ShowAndRaise();
  // Asks the form to close, as its close button does.
  void Close();

 private:
  friend class Control;
  friend class Button;
  friend class Timer;

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
  // The control on the form with the identifier `id`; nullptr when none has it.
  Control* ControlWithId(int id) const;
  // One handler per message. Those returning bool tell whether the message was handled in full;
  // if not, the system's default handling follows.
  LRESULT EraseBackground(HDC dc);
  LRESULT ColorStatic(HDC dc, HWND label);
  bool Command(int id, int notification, HWND from);
  void TimerFired(UINT_PTR id);
  void Resized(WPARAM kind);
  bool Activated(WORD state, bool minimised);
  void CloseRequested();
  void FireShowOnce();
  void CentreOnDesktop();
  bool CanTakeFocus(HWND control) const;
  // The control that has (or, while the form is inactive or it is disabled, last had) the focus.
  void FocusControl(HWND control);
  // A control that lost the focus by being disabled takes it back once enabled again, while the
  // form is active and nothing else on it has the focus.
  void ControlEnabled(HWND control);
  // What Enter presses, as a dialog's DM_GETDEFID tells: the default button's identifier while it
  // is shown and enabled, none otherwise.
  LRESULT DefaultButtonId() const;

  Application& application_;
  FormSettings settings_;
  ktupdate::UniqueFont font_;
  ktupdate::UniqueBrush background_;
  std::vector<Control*> controls_;
  std::vector<Timer*> timers_;
  bool shown_ = false;
  bool showPending_ = false;
  HWND focusedControl_ = nullptr;
  const Button* defaultButton_ = nullptr;
  ktupdate::UniqueWindow window_;  // last, so that it is destroyed before the font and brush
};

}  // namespace forms
