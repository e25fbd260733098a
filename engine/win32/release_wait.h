// The release wait on the real system: an update run held until the main program lets go of its
// file, with the window kept alive meanwhile.
#pragma once

#include <string>

namespace ktupdate {

// Holds the caller until the main program has let go of `mainPath`: every 50 ms it handles the
// thread's waiting messages (so the window keeps painting) and tries to open the file for
// writing, sharing only writing. Nothing is written: contents, size and last-write time stay.
// The thread runs at the lowest priority meanwhile and at normal priority afterwards.
//
// Returns true once the file has been opened, or once no file stands at `mainPath` any more
// (there is nothing left to wait for: the run installs the new file as on a first installation).
// Returns true at once for a path that does not have the form of a disk file (DiskFilePath): it
// names no file the wait may open, so nothing is waited for (the run never asks for one: such a
// main file never exists).
// Returns false at once when a quit request is taken off the queue; the request is posted again
// so that the message loop still ends.
bool WaitFileWritable(const std::wstring& mainPath);

// The loop of every wait of a run (the release, the updaters' turn): every 50 ms it handles the
// thread's waiting messages, then asks `ready(subject)`, at the lowest priority, until that
// returns true. False when a quit request arrived first; it is posted again for the message loop.
// The thread's priority is normal afterwards.
bool WaitHandlingMessages(bool (*ready)(const void* subject), const void* subject);

}  // namespace ktupdate
