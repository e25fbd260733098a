#pragma once

#include <string>
#include <string_view>

#include "engine/status_lines.h"

namespace ktupdate {

// Starts the program at `mainPath` again with its path in double quotes as the whole command
// line, no arguments, shown normally, inheriting no handles, in its own folder. The updater runs
// elevated, but the program gets the rights of the person at the desktop, as before the update: it
// is started with the desktop shell's token, and directly (with the updater's own rights) only when
// that is not possible. Returns whether it started.
bool StartMainProgram(const std::wstring& mainPath);

// The two ways of starting it, each on its own.
bool StartAsDesktopUser(const std::wstring& mainPath);
bool StartDirectly(const std::wstring& mainPath);

// One complete attempt at the update named on `commandLine` (read afresh at every call, with the
// `argCount` counted when the window was first shown): shows both paths, waits until the main
// file is released, replaces it if the new file is a ".temp" file, puts a program left only at
// the backup name back in place, and starts the main program again whenever a file stands at the
// main path at the end. Returns true when the main file has been replaced.
//
// When a quit request arrives during the release wait, returns false at once: nothing has been
// touched and the main program, still running, is not started.
bool RunUpdate(std::wstring_view commandLine, int argCount, StatusLines& status);

}  // namespace ktupdate
