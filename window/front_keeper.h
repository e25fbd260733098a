// What the updater window does after a failed run: it keeps the front it has for a few seconds
// against the programs the run has just started.
#pragma once

#include <windows.h>

#include <vector>

#include "forms/controls.h"
#include "forms/form.h"

class FrontKeeper {
 public:
  // Keeps the front for `form`, the application's main form, which reports each activation and
  // deactivation of the program here (its onActivateApp).
  explicit FrontKeeper(forms::Form& form);

  // Keeps the front the window has now for a few seconds against programs started since
  // `since`: when a window of such a program takes the front meanwhile, the window takes it
  // back, once from each window. A program the update has just started opens its window after
  // the failure came forward, and would otherwise leave it behind, inactive, where no key reaches
  // it. Programs that ran before are left alone, and so is a window that takes the front a
  // second time (the person at the screen chose it). Does nothing when the window is not in
  // front: it never comes forward by this.
  void KeepFromProgramsStartedSince(const FILETIME& since);
  // The present time, as KeepFromProgramsStartedSince takes it.
  static FILETIME Now();

  void ActiveChanged(bool active);

 private:
  void TakeFrontBack();

  forms::Form& form_;
  forms::Timer settle_;  // how long a window that took the front stays there first
  bool active_ = false;
  bool keeping_ = false;
  DWORD keepingSinceTick_ = 0;       // GetTickCount() when the keeping began
  FILETIME keepFrom_ = {};           // programs started from then on
  std::vector<HWND> takenBackFrom_;  // the windows the front was taken back from
};
