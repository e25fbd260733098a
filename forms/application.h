// The application object: its title, the main form, the message loop, minimise and restore, and
// the modal boxes it owns. The main form carries the taskbar button, so "the application window"
// is the main form's window.
#pragma once

#include <windows.h>

#include <string>

namespace forms {

class Form;

// The texts of the errors the form layer itself reports, in the program's language.
struct ErrorTexts {
  std::wstring noWindow;  // the main form or one of its controls has no window
  std::wstring noTimer;   // the system has no timer to give
};

class Application {
 public:
  void SetTitle(std::wstring title) { title_ = std::move(title); }
  void SetErrorTexts(ErrorTexts texts) { errorTexts_ = std::move(texts); }
  const ErrorTexts& Errors() const { return errorTexts_; }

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

  // Asks a yes/no question in a modal message box owned by the application window, with the
  // question icon; true when the answer is Yes.
  bool AskYesNo(const std::wstring& text, const std::wstring& caption);

  // Reports an error that escaped an event handler, with the stop icon and the title as caption.
  void ShowError(const std::wstring& text);

 private:
  std::wstring title_;
  ErrorTexts errorTexts_;
  Form* mainForm_ = nullptr;
  bool terminated_ = false;
};

}  // namespace forms
