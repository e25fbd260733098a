// What an update run needs of the main program beyond its file: its turn among updaters, the wait
// until it lets go of its file, and its start. The real one is engine/win32/program_start.h.
// Portable.
#pragma once

#include <string>

namespace ktupdate {

class MainProgram {
 public:
  // Whether `mainPath` names this updater's own executable: it could never be replaced (the
  // updater holds its own image, so the release wait would never end), and a restart would only
  // start the update again.
  virtual bool IsTheUpdater(const std::wstring& mainPath) = 0;
  // Waits until no other updater is at work on the same main file (another copy of the host, an
  // update clicked twice), as for a program still running, and makes any other one wait until
  // EndTurn. False when a quit request arrived meanwhile. The run takes its turn only through
  // UpdaterTurnGuard.
  virtual bool WaitForTurn(const std::wstring& mainPath) = 0;
  virtual void EndTurn() = 0;
  // Holds the run until the program has let go of its file, or the file is gone (see
  // WaitFileWritable). False when a quit request arrived meanwhile.
  virtual bool WaitUntilReleased(const std::wstring& mainPath) = 0;
  // Starts it again; whether it started is not looked at.
  virtual void Start(const std::wstring& mainPath) = 0;

 protected:
  ~MainProgram() = default;
};

// One run's turn on its main file (MainProgram::WaitForTurn), ended when this object ends.
class UpdaterTurnGuard {
 public:
  explicit UpdaterTurnGuard(MainProgram& program) : program_(program) {}
  ~UpdaterTurnGuard() {
    if (taken_) program_.EndTurn();
  }
  UpdaterTurnGuard(const UpdaterTurnGuard&) = delete;
  UpdaterTurnGuard& operator=(const UpdaterTurnGuard&) = delete;

  bool Take(const std::wstring& mainPath) {
    taken_ = program_.WaitForTurn(mainPath);
    return taken_;
  }

 private:
  MainProgram& program_;
  bool taken_ = false;
};

}  // namespace ktupdate
