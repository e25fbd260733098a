#include "forms/application.h"

#include <algorithm>

#include "base/unique_handle.h"
#include "forms/form.h"

namespace forms {

bool Application::Run(Form& mainForm, int showCommand) {
  // Without its window nothing could ever end the loop: the program would wait for messages that
  // never come, with nothing on the screen.
  if (!mainForm.Created()) {
    ShowError(L"无法创建程序窗口");
    return false;
  }
  mainForm_ = &mainForm;
  mainForm.ShowFirstTime(showCommand);
  MSG message;
  while (!terminated_ && ::GetMessageW(&message, nullptr, 0, 0) > 0) {
    // The dialog keys: Enter, like Space, clicks the focused button. The other keys it handles
    // become requests (WM_NEXTDLGCTL, IDOK, IDCANCEL) that a plain window ignores, so nothing
    // else about the keyboard changes. It translates and dispatches every message it is given.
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

int Application::MessageBox(const std::wstring& text, const std::wstring& caption, UINT flags) {
  // Owned by the application window, which the box disables while it is open and activates
  // again afterwards.
  return ::MessageBoxW(Handle(), text.c_str(), caption.c_str(), flags);
}

void Application::ShowError(const std::wstring& text) {
  ::MessageBoxW(Handle(), text.c_str(), title_.c_str(), MB_OK | MB_ICONSTOP);
}

namespace {

// Long enough for a program started at the end of a run to open its first window on a loaded
// machine; short enough that a window opened later, by whatever program, is left alone.
constexpr DWORD kKeepFrontMs = 5000;
// How long a window that took the front stays there before the front is taken back.
constexpr DWORD kSettleMs = 500;

// Whether the process that owns `window` was started at `since` or later. A process that cannot
// be asked counts as an old one, and is left alone.
bool StartedSince(HWND window, const FILETIME& since) {
  DWORD processId = 0;
  ::GetWindowThreadProcessId(window, &processId);
  const ktupdate::UniqueKernelHandle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  FILETIME created, exited, kernel, user;
  return process && ::GetProcessTimes(process.get(), &created, &exited, &kernel, &user) &&
         ::CompareFileTime(&created, &since) >= 0;
}

}  // namespace

FILETIME Application::Now() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  return now;
}

void Application::KeepFrontFromProgramsStartedSince(const FILETIME& since) {
  keepingFront_ = active_;
  keepingSinceTick_ = ::GetTickCount();
  keepFrom_ = since;
  takenBackFrom_.clear();
}

void Application::ActiveChanged(bool active) {
  active_ = active;
  if (active || !keepingFront_) return;
  if (::GetTickCount() - keepingSinceTick_ > kKeepFrontMs) {
    keepingFront_ = false;
    return;
  }
  // Taken back once the other program has put its window on the screen: taken back at once, the
  // front would go to a window whose program is still showing its own (under Wine, that program
  // then takes the keyboard of the screen, the X server's input focus, when it sees its window
  // mapped). A new deactivation before then starts the wait again.
  ::SetTimer(Handle(), kTakeFrontBack, kSettleMs, nullptr);
}

void Application::TakeFrontBack() {
  ::KillTimer(Handle(), kTakeFrontBack);
  if (!keepingFront_ || active_) return;
  // No window in front at all (the one that took it has gone again) is taken back as well.
  const HWND front = ::GetForegroundWindow();
  if (front) {
    if (std::ranges::count(takenBackFrom_, front) > 0 || !StartedSince(front, keepFrom_)) return;
    takenBackFrom_.push_back(front);
  }
  // Raised as well: the other window was shown above it. The question box, when one is open, is
  // what comes forward (its owner stays disabled); it is always above its owner.
  ::BringWindowToTop(Handle());
  const HWND popup = ::GetLastActivePopup(Handle());
  ::SetForegroundWindow(popup);
  // Its focus, kept through the deactivation, is given anew: under Wine a change of focus is what
  // moves the X server's input focus, and with it the keyboard, back to this window; an
  // activation that finds the focus in place moves nothing.
  const HWND focus = ::GetFocus();
  if (focus && ::GetAncestor(focus, GA_ROOT) == popup) {
    ::SetFocus(popup);
    ::SetFocus(focus);
  }
}

}  // namespace forms
