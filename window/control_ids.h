// The identifiers of the updater window's controls (GetDlgCtrlID): how the program and anything
// that reads the window from outside (the tests, tools/demo) name each of them, wherever it is
// drawn.
#pragma once

namespace ktupdate::control_ids {

inline constexpr int kLabel1 = 101;    // the headline
inline constexpr int kLabel2 = 102;    // the empty label
inline constexpr int klblmsg = 103;    // the status line
inline constexpr int klblfile1 = 104;  // the main-path line
inline constexpr int klblfile2 = 105;  // the new-path line
// Not IDOK (1) nor IDCANCEL (2), which the dialog keys ask for when Enter finds no default
// button and when Escape is pressed.
inline constexpr int kbtnUpdate = 106;  // the retry button

}  // namespace ktupdate::control_ids
