// Starting the main program on the real system, and the main program as an update run sees it
// there: the release wait and the start.
#pragma once

#include <string>

#include "engine/main_program.h"
#include "engine/win32/release_wait.h"

namespace ktupdate {

// Starts the program at `mainPath` again with its path in double quotes as the whole command
// line, no arguments, shown normally, inheriting no handles, in its own folder. The updater runs
// elevated, but the program never does: it gets the rights of the person at the desktop, as
// before the update (the desktop shell's token), or, where that is not possible (no shell runs,
// or the Secondary Logon service is stopped), the updater's own account reduced to a standard
// user's rights; where neither can be had it is not started. A path longer than the classic
// path limit is started through its short form. Returns whether it started.
bool StartMainProgram(const std::wstring& mainPath);

// The two ways of starting it, each on its own.
bool StartAsDesktopUser(const std::wstring& mainPath);
// With a restricted copy of the updater's own token, as the system's "basic user" run level
// makes one: the administrators group for deny only, every privilege removed but the one to
// pass through folders, medium integrity, and a default security for new objects that grants
// the user and the system only. Starting a process with a restricted copy of one's own token
// needs no privilege beyond the updater's.
bool StartAsStandardUser(const std::wstring& mainPath);

// The main program of the real system: compared with the updater's own executable by file
// identity, its turn an UpdaterTurn, then WaitFileWritable and StartMainProgram.
class Win32MainProgram final : public MainProgram {
 public:
  bool IsTheUpdater(const std::wstring& mainPath) override;
  bool WaitForTurn(const std::wstring& mainPath) override { return turn_.Take(mainPath); }
  void EndTurn() override { turn_.End(); }
  bool WaitUntilReleased(const std::wstring& mainPath) override;
  void Start(const std::wstring& mainPath) override;

 private:
  UpdaterTurn turn_;
};

}  // namespace ktupdate
