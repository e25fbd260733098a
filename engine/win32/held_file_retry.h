// The retry of a file step that a passing reader may block: on-access scanners and indexers open
// each new or renamed file for a moment, sharing reading (many share deletion too). A try that
// fails with an error such a reader can cause is tried again after a short wait, longer each
// time, until a deadline; any other error ends the retry at once.
//
// The clock and the sleep are passed in, so that the policy is tested without waiting; every try
// returns its Win32 error as a value (ERROR_SUCCESS when it succeeded), never in the thread's
// last error, which a close or another call between the try and the decision could change.
#pragma once

#include <windows.h>

#include <algorithm>

namespace ktupdate {

// How long a step is tried in all, and its waits: the first, and the longest, reached by doubling.
inline constexpr DWORD kHeldFilePatience = 3000;
inline constexpr DWORD kFirstHeldFileWait = 10;
inline constexpr DWORD kLongestHeldFileWait = 250;

// Whether a try's error may come from a passing reader. Access denied is among them: a file whose
// last handle a scanner is closing is delete-pending for a moment, and every open of it is denied
// meanwhile.
inline bool MayBeHeld(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_ACCESS_DENIED;
}

// The time the retry reads and the wait it makes: the system's, or a test's.
class RetryClock {
 public:
  virtual ULONGLONG Now() = 0;  // milliseconds, never going back
  virtual void Sleep(DWORD milliseconds) = 0;

 protected:
  ~RetryClock() = default;
};

// GetTickCount64 and Sleep.
RetryClock& SystemClock();

// Runs `tryOnce` (which returns its Win32 error, ERROR_SUCCESS when it succeeded) until it
// succeeds, fails with an error that no reader causes, or a wait would end after
// kHeldFilePatience from the first try. Returns the error of the last try.
template <typename Try>
DWORD RetriedWhileHeld(Try tryOnce, RetryClock& clock = SystemClock()) {
  const ULONGLONG deadline = clock.Now() + kHeldFilePatience;
  DWORD wait = kFirstHeldFileWait;
  for (;;) {
    const DWORD error = tryOnce();
    if (error == ERROR_SUCCESS || !MayBeHeld(error) || clock.Now() + wait > deadline) return error;
    clock.Sleep(wait);
    wait = std::min(wait * 2, kLongestHeldFileWait);
  }
}

}  // namespace ktupdate
