// One complete attempt at an update, written against the file-system seam and the main program
// (engine/file_system.h, engine/main_program.h): portable, so that the tests can run it natively
// over a simulated file system.
#pragma once

#include <string_view>

#include "engine/file_system.h"
#include "engine/main_program.h"
#include "engine/status_lines.h"

namespace ktupdate {

// One complete attempt at the update named on `commandLine` (read afresh at every call, with the
// `argCount` counted when the window was first shown): shows both paths, waits until the main
// file is released, replaces it if the new file is a ".temp" file, puts a program left only at
// the backup name back in place, and starts the main program again whenever a file stands at the
// main path at the end. Returns true when the main file has been replaced. A signed updater (see
// ReplaceMainFile) leaves a main file its vendor did not sign, and every name beside it, as it
// found them, and starts that file again all the same.
//
// The run holds its turn on the main file throughout: another updater for the same main file waits
// meanwhile. A run that had to wait for another updater's turn looks again once it has it: when
// the other installed its new file (the new file is gone, or the main file now holds exactly the
// new file, which is then removed), its work is done: the status line says "完成" and it returns
// true at once, without waiting for the program the other started and without starting it again.
// A main path that names the updater itself fails at once, with nothing touched and nothing
// started; so does a main path whose folder cannot be held (FileSystem::HoldFolderOf), with the
// status a replacement that fails before touching anything shows ("文件不存在" without a new file,
// "不支持zip文件" for an archive, "重命名文件" for a ".temp" file). The run holds that folder from
// then on, and the program is started by the path of that folder (FileSystem::PathToStart). When a
// quit request arrives while the run waits for its turn or for the release, returns false at once:
// nothing has been touched and the main program, still running, is not started.
// What each outcome of a run leaves on disk, all of them in one table: docs/design.md, "The
// outcomes".
bool RunUpdate(FileSystem& files, MainProgram& program, std::wstring_view commandLine, int argCount,
               StatusLines& status);

}  // namespace ktupdate
