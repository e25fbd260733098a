#pragma once

#include <string>
#include <string_view>

#include "engine/file_system.h"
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

// What the run needs of the main program beyond its file.
class MainProgram {
 public:
  // Holds the run until the program has let go of its file (see WaitFileWritable). False when a
  // quit request arrived meanwhile.
  virtual bool WaitUntilReleased(const std::wstring& mainPath) = 0;
  // Starts it again (StartMainProgram); whether it started is not looked at.
  virtual void Start(const std::wstring& mainPath) = 0;

 protected:
  ~MainProgram() = default;
};

// One complete attempt at the update named on `commandLine` (read afresh at every call, with the
// `argCount` counted when the window was first shown): shows both paths, waits until the main
// file is released, replaces it if the new file is a ".temp" file, puts a program left only at
// the backup name back in place, and starts the main program again whenever a file stands at the
// main path at the end. Returns true when the main file has been replaced.
//
// When a quit request arrives during the release wait, returns false at once: nothing has been
// touched and the main program, still running, is not started.
// The logic is portable, written against `files` and `program`; the overload without them runs on
// the real system.
bool RunUpdate(FileSystem& files, MainProgram& program, std::wstring_view commandLine, int argCount,
               StatusLines& status);
bool RunUpdate(std::wstring_view commandLine, int argCount, StatusLines& status);

}  // namespace ktupdate
