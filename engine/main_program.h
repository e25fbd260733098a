// What an update run needs of the main program beyond its file: its turn among updaters, the wait
// until it lets go of its file, whether it already is a given version, and its start. The real one
// is engine/win32/main_program.h. Portable.
//
// What the run relies on, kept by the real one and the simulation's alike (tests/contract):
//  - WaitFileWritable ends no holder of the main file: it waits until each has let go of it by
//    itself (the program exited, a scanner closed it), that is until nobody has it open in a way
//    that conflicts with an open for writing sharing only writing (reading, running or deleting
//    it, or not sharing writing), or until no file stands at the path. A holder of its attributes
//    only may stay. A file that can never be opened so (read-only, no rights) keeps it waiting
//    until a quit request arrives. When it returns it holds nothing itself: nothing keeps another
//    process from opening the file again right after, which the replacement's steps allow for.
//  - Start leaves the started program holding its file as a running image for as long as it runs:
//    others may read and rename it, nobody may write or delete it, so the run touches the main
//    file no more after it. The start is not waited for, and the program inherits nothing of the
//    run (no handle, no hold).
#pragma once

#include <string>

namespace ktupdate {

// How a run came to its turn on the main file (MainProgram::WaitForTurn).
enum class Turn {
  kTaken,              // at once: no other updater was at work on the main file
  kTakenAfterAnother,  // once another updater for the same main file had finished
  kQuit,               // not at all: a quit request arrived meanwhile
};

class MainProgram {
 public:
  // Whether `mainPath` names this updater's own executable: it could never be replaced (the
  // updater holds its own image, so the release wait would never end), and a restart would only
  // start the update again.
  virtual bool IsTheUpdater(const std::wstring& mainPath) = 0;
  // Waits until no other updater is at work on the same main file (another copy of the host, an
  // update clicked twice), as for a program still running, and makes any other one wait until
  // EndTurn. The run takes its turn only through UpdaterTurnGuard.
  virtual Turn WaitForTurn(const std::wstring& mainPath) = 0;
  virtual void EndTurn() = 0;
  // Holds the run until the program has let go of its file, or the file is gone (the free
  // procedure WaitFileWritable of engine/win32/release_wait.h). False when a quit request arrived
  // meanwhile.
  virtual bool WaitFileWritable(const std::wstring& mainPath) = 0;
  // True when a file stands at `mainPath` that holds exactly what the file at `newPath` holds
  // (the same size and the same bytes): that new file is installed already.
  virtual bool IsInstalled(const std::wstring& mainPath, const std::wstring& newPath) = 0;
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

  Turn Take(const std::wstring& mainPath) {
    const Turn turn = program_.WaitForTurn(mainPath);
    taken_ = turn != Turn::kQuit;
    return turn;
  }

 private:
  MainProgram& program_;
  bool taken_ = false;
};

}  // namespace ktupdate
