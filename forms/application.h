// The application object: its title, the main form, the message loop, minimise and restore, and
// the modal boxes it owns. The main form carries the taskbar button, so "the application window"
// is the main form's window.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace forms {

class Form;

class Application {
 public:
  void SetTitle(std::wstring title) { title_ = std::move(title); }
  const std::wstring& Title() const { return title_; }

  // Shows `mainForm` in `showCommand` (the show state the program was started with) and runs the
  // message loop until Terminate() is called. Returns false at once, after reporting the error,
  // when the form or one of its controls has no window: the caller ends the program.
  [[nodiscard]] bool Run(Form& mainForm, int showCommand);

  // Ends the message loop once the current handler has returned.
  void Terminate();
  bool Terminated() const { return terminated_; }

  // The window that carries the taskbar button and owns the modal boxes.
  HWND Handle() const;

  // Each does nothing if the application is already in that state.
  void Minimize();
  void Restore();

  // A modal message box owned by the application window; returns the button chosen (IDYES...).
  int MessageBox(const std::wstring& text, const std::wstring& caption, UINT flags);

  // Reports an error that escaped an event handler, with the stop icon and the title as caption.
  void ShowError(const std::wstring& text);

  // Keeps the front the application has now for a few seconds against programs started since
  // `since`: when a window of such a program takes the front meanwhile, the application takes it
  // back, once from each window. A program the update has just started opens its window after
  // the application came forward, and would otherwise leave it behind, inactive, where no key
  // reaches it. Programs that ran before are left alone, and so is a window that takes the front
  // a second time (the person at the screen chose it). Does nothing when the application is not
  // in front: it never comes forward by this.
  void KeepFrontFromProgramsStartedSince(const FILETIME& since);
  // The present time, as KeepFrontFromProgramsStartedSince takes it.
  static FILETIME Now();

  // The main form reports each activation and deactivation of the application (WM_ACTIVATEAPP)
  // here, and calls TakeFrontBack when the timer kTakeFrontBack, set from here on its window,
  // fires (the form's own timers have small ids).
  static constexpr UINT_PTR kTakeFrontBack = 0x4B5446;
  void ActiveChanged(bool active);
  void TakeFrontBack();

 private:
  std::wstring title_;
  Form* mainForm_ = nullptr;
  bool terminated_ = false;
  bool active_ = false;
  bool keepingFront_ = false;
  DWORD keepingSinceTick_ = 0;       // GetTickCount() when the keeping began
  FILETIME keepFrom_ = {};           // programs started from then on
  std::vector<HWND> takenBackFrom_;  // the windows the front was taken back from
};

}  // namespace forms
