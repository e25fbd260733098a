// The waits of an update run on the real system: for the main program to let go of its file, and
// for another updater at work on the same main file to finish. Both keep the window alive.
#pragma once

#include <string>

#include "base/unique_handle.h"

namespace ktupdate {

// Holds the caller until the main program has let go of `mainPath`: every 50 ms it handles the
// thread's waiting messages (so the window keeps painting) and tries to open the file for
// writing, sharing only writing. Nothing is written: contents, size and last-write time stay.
// The thread runs at the lowest priority meanwhile and at normal priority afterwards.
//
// Returns true once the file has been opened, or once no file stands at `mainPath` any more
// (there is nothing left to wait for: the run installs the new file as on a first installation).
// Returns false at once when a quit request is taken off the queue; the request is posted again
// so that the message loop still ends.
bool WaitFileWritable(const std::wstring& mainPath);

// The turn of one updater on one main file: while an updater holds it, every other updater for the
// same main file (the same full path, in any case and with or without the long-path prefix) waits
// for it. It is a mutex of the session named after the path; it ends with its owner, or with the
// process that holds it.
class UpdaterTurn {
 public:
  // Takes the turn on `mainPath`, waiting for it as WaitFileWritable waits (messages handled,
  // lowest priority). False when a quit request arrived meanwhile (posted again). When the turn
  // cannot be had at all (the system refuses the mutex), the run goes on without one: two
  // updaters racing lose nothing, they only may both fail.
  bool Take(const std::wstring& mainPath);
  void End();

 private:
  UniqueKernelHandle mutex_;
  bool owned_ = false;
};

}  // namespace ktupdate
