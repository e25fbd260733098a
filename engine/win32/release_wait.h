#pragma once

#include <string>

namespace ktupdate {

// Holds the caller until the main program has let go of `mainPath`: every 50 ms it handles the
// thread's waiting messages (so the window keeps painting) and tries to open the file for
// writing, sharing only writing. Nothing is written: contents, size and last-write time stay.
// The thread runs at the lowest priority meanwhile and at normal priority afterwards.
//
// Returns true once the file has been opened. Returns false at once when a quit request is
// taken off the queue; the request is posted again so that the message loop still ends.
bool WaitFileWritable(const std::wstring& mainPath);

}  // namespace ktupdate
