// Starting the main program on the real system, and the main program as an update run sees it
// there: the release wait and the start.
#pragma once

#include <string>

#include "engine/main_program.h"
#include "engine/win32/release_wait.h"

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
