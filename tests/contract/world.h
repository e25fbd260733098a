// What the contract suite needs around a file system: a folder of its own with files in it, and
// other processes that hold those files open or act on them. Two worlds provide it: the real
// machine (Win32World: files in a temporary folder, fixture processes) and the simulated one
// (SimulatedWorld). Each case of the suite runs in a fresh world. Portable.
#pragma once

#include <optional>
#include <string>

#include "engine/file_system.h"
#include "tests/simulation/simulated_file_system.h"

namespace ktupdate::contract {

using simulation::Access;
using simulation::Sharing;

// How long another process keeps a file open.
enum class Lasting {
  kUntilLetGo,  // until the holder object ends (or LetGo)
  kAMoment,     // half a second: within the real layer's patience for a passing reader
};

// Which flushes fail (a disk that fails) while a world's FailingFlushes lives.
enum class Flush {
  kFolder,  // the flush of a folder after a rename: the rename is made, its name not on the disk
  kFile,    // the flush of a copy's data after its last write
};

inline constexpr Sharing kSharesNothing = {.read = false, .write = false, .del = false};
inline constexpr Sharing kSharesReading = {.read = true, .write = false, .del = false};
inline constexpr Sharing kSharesReadingAndDeletion = {.read = true, .write = false, .del = true};
inline constexpr Sharing kSharesEverything = {.read = true, .write = true, .del = true};

// clang-format off
// A world offers (W is the world type):
//   FileSystem& files();                            the file system under test
//   std::wstring Path(const std::wstring& name);    the full path of a name in the world's folder
//   void Put(name, contents, readOnly = false);     a file made by another program, durable
//   void PutProgram(name);                          a program that can be started (for
//                                                   kRunningImage)
//   void Link(existing, name);                      a hard link
//   void MakeFolder(name);                          only where kHasFolders
//   std::optional<std::string> Contents(name);      nothing when no file stands there
//   bool Stands(name);                              anything stands at the name
//   bool IsReadOnly(name);
//   W::Holder Open(name, Access, Sharing, Lasting); another process with the file open; the
//                                                   holder lets go when it ends or on LetGo()
//   W::Holder OpenDeleting(name);                   another process opens the file for deletion
//                                                   (sharing everything), asks for its delete and
//                                                   keeps the handle: the delete stays pending, the
//                                                   name taken, until it lets go
//   bool OtherDeletes(name), OtherRenames(from, to), OtherWrites(name), OtherCreates(name);
//                                                   another process's steps: DeleteFileW, a move
//                                                   that replaces nothing, an append, a new file
//   W::FailingFlushes FailFlushes(Flush);           every flush of that kind the file system makes
//                                                   fails while the object returned lives
//   static constexpr const char* kName;             for messages
//   static constexpr bool kHasFolders;
// clang-format on

}  // namespace ktupdate::contract
