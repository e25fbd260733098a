// The main program as an update run sees it on the real system: compared with the updater's own
// executable by file identity, its turn an UpdaterTurn, the release wait WaitFileWritable and the
// start StartMainProgram. Each method (or the turn and the release wait it hands the path to)
// parses the paths it is given once, as a DiskFilePath: a path that does not have the form of a
// disk file is no program that may be opened, waited for or started (IsTheUpdater and IsInstalled
// are false, the release wait has nothing to wait for, the turn has no key, Start starts nothing).
#pragma once

#include <string>

#include "engine/main_program.h"
#include "engine/win32/updater_turn.h"

namespace ktupdate {

class Win32MainProgram final : public MainProgram {
 public:
  bool IsTheUpdater(const std::wstring& mainPath) override;
  Turn WaitForTurn(const std::wstring& mainPath) override { return turn_.Take(mainPath); }
  void EndTurn() override { turn_.End(); }
  bool WaitFileWritable(const std::wstring& mainPath) override;
  // Both files are read whoever else holds them (a running program shares reading), through
  // opens that let a server behind the path at most identify the updater.
  bool IsInstalled(const std::wstring& mainPath, const std::wstring& newPath) override;
  void Start(const std::wstring& mainPath) override;

 private:
  UpdaterTurn turn_;
};

}  // namespace ktupdate
