#include "forms/application.h"

#include "forms/form.h"

namespace forms {

bool Application::Run(Form& mainForm, int showCommand) {
  // Without its window nothing could ever end the loop: the program would wait for messages that
  // never come, with nothing on the screen.
  if (!mainForm.Created()) {
    ShowError(errorTexts_.noWindow);
    return false;
  }
  mainForm_ = &mainForm;
  mainForm.ShowFirstTime(showCommand);
  MSG message;
  while (!terminated_ && ::GetMessageW(&message, nullptr, 0, 0) > 0) {
    // The dialog keys: Tab and Shift+Tab move the focus among the controls that take it, Space
    // presses the focused button, and Enter the form's default button wherever the focus is (the
    // form tells which one it is: DM_GETDEFID). Escape becomes a request for IDCANCEL with no
    // control, which clicks nothing. It translates and dispatches every message it is given.
    if (::IsDialogMessageW(mainForm.Handle(), &message)) continue;
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return true;
}

void Application::Terminate() {
  terminated_ = true;
  ::PostQuitMessage(0);
}

HWND Application::Handle() const { return mainForm_ ? mainForm_->Handle() : nullptr; }

void Application::Minimize() {
  if (Handle() && !::IsIconic(Handle())) ::ShowWindow(Handle(), SW_MINIMIZE);
}

void Application::Restore() {
  if (Handle() && ::IsIconic(Handle())) ::ShowWindow(Handle(), SW_RESTORE);
}

bool Application::AskYesNo(const std::wstring& text, const std::wstring& caption) {
  // Owned by the application window, which the box disables while it is open and activates
  // again afterwards.
  return ::MessageBoxW(Handle(), text.c_str(), caption.c_str(), MB_YESNO | MB_ICONQUESTION) ==
         IDYES;
}

void Application::ShowError(const std::wstring& text) {
  ::MessageBoxW(Handle(), text.c_str(), title_.c_str(), MB_OK | MB_ICONSTOP);
}

}  // namespace forms
