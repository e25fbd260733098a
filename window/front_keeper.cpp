#include "window/front_keeper.h"

#include <algorithm>

#include "base/unique_handle.h"

namespace {

// Long enough for a program started at the end of a run to open its first window on a loaded
// machine; short enough that a window opened later, by whatever program, is left alone.
constexpr DWORD kKeepFrontMs = 5000;
// How long a window that took the front stays there before the front is taken back.
constexpr UINT kSettleMs = 500;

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

FrontKeeper::FrontKeeper(forms::Form& form)
    : form_(form), settle_(form, kSettleMs, [this] { TakeFrontBack(); }) {
  form_.onActivateApp = [this](bool active) { ActiveChanged(active); };
}

FILETIME FrontKeeper::Now() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  return now;
}

void FrontKeeper::KeepFromProgramsStartedSince(const FILETIME& since) {
  keeping_ = active_;
  keepingSinceTick_ = ::GetTickCount();
  keepFrom_ = since;
  takenBackFrom_.clear();
}

void FrontKeeper::ActiveChanged(bool active) {
  active_ = active;
  if (active || !keeping_) return;
  if (::GetTickCount() - keepingSinceTick_ > kKeepFrontMs) {
    keeping_ = false;
    return;
  }
  // Taken back once the other program has put its window on the screen: taken back at once, the
  // front would go to a window whose program is still showing its own (under Wine, that program
  // then takes the keyboard of the screen, the X server's input focus, when it sees its window
  // mapped). A new deactivation before then starts the wait again.
  settle_.SetEnabled(false);
  settle_.SetEnabled(true);
}

void FrontKeeper::TakeFrontBack() {
  settle_.SetEnabled(false);
  if (!keeping_ || active_) return;
  // No window in front at all (the one that took it has gone again) is taken back as well.
  const HWND front = ::GetForegroundWindow();
  if (front) {
    if (std::ranges::count(takenBackFrom_, front) > 0 || !StartedSince(front, keepFrom_)) return;
    takenBackFrom_.push_back(front);
  }
  // Raised as well: the other window was shown above it. The question box, when one is open, is
  // what comes forward (its owner stays disabled); it is always above its owner.
  const HWND window = form_.Handle();
  ::BringWindowToTop(window);
  const HWND popup = ::GetLastActivePopup(window);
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
