#include "forms/application.h"

#include "forms/form.h"

namespace forms {

void Application::Run(Form& mainForm, int showCommand) {
  mainForm_ = &mainForm;
  mainForm.ShowFirstTime(showCommand);
  MSG message;
  while (!terminated_ && ::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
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

int Application::MessageBox(const std::wstring& text, const std::wstring& caption, UINT flags) {
  // Owned by the application window, which the box disables while it is open and activates
  // again afterwards.
  return ::MessageBoxW(Handle(), text.c_str(), caption.c_str(), flags);
}

void Application::ShowError(const std::wstring& text) {
  ::MessageBoxW(Handle(), text.c_str(), title_.c_str(), MB_OK | MB_ICONSTOP);
}

}  // namespace forms
