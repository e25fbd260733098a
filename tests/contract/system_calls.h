// The real layer's system calls as the test program makes them. The engine is linked into the
// test program, so its calls to the system go through the program's own import table; this hook
// points the entries of the calls that decide durability, order and retries at recorders of its
// own for as long as it lives (one at a time), and can act right before a call, as another
// process would at just that moment, or make the call fail once with an error of its choice.
//
// Hooked: CreateFileW (each open or create, with its disposition and flags), WriteFile,
// FlushFileBuffers (with its result), Sleep, SetFileInformationByHandle (renames and deletes
// through a handle) and MoveFileExW (a move by name), and the layer's opens and renames relative
// to the folder it holds (NtCreateFile and NtSetInformationFile with a root directory), recorded
// in the same words, their paths the folder's path as the system gives it now with the name.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace ktupdate::contract {

struct SystemCall {
  enum class Kind {
    kCreate,           // CreateFileW of `path`, with `access`, `disposition` and `flags`
    kWrite,            // WriteFile to `path`
    kFlush,            // FlushFileBuffers on `path` (a file, or a folder)
    kDelete,           // the delete of `path` asked for through a handle
    kDeleteTakenBack,  // the same taken back
    kRename,           // `path` renamed to `target`, through a handle or by name
    kSleep,            // `milliseconds`
  };
  Kind kind;
  std::wstring path, target;  // full paths, as the system names them
  unsigned milliseconds = 0;
  HANDLE handle = nullptr;  // the handle acted on; for a create, the one it returned
  DWORD access = 0, disposition = 0, flags = 0;  // of a create
  // Whether it succeeded: creates and flushes are recorded either way, renames, deletes and
  // writes only when made.
  bool succeeded = true;
};

class SystemCallHook {
 public:
  SystemCallHook();
  ~SystemCallHook();
  SystemCallHook(const SystemCallHook&) = delete;
  SystemCallHook& operator=(const SystemCallHook&) = delete;

  // Every call since the hook was made (or since Clear), in order.
  const std::vector<SystemCall>& calls() const { return calls_; }
  void Clear() { calls_.clear(); }

  // What the replacement did, one line per step, names without their folder: "flush NAME" (a
  // flush that failed: "flush NAME failed"), "delete NAME", "rename NAME -> NAME", "pause MS"
  // (only pauses of `pause` ms: the real layer's retries sleep other times). Creates and writes
  // are no steps. A delete asked for and taken back at once is no step; a delete
  // made by renaming the entry aside first is the delete of its name before.
  std::vector<std::wstring> Steps(unsigned pause) const;

  // Called right before each rename or move, and each CreateFileW, with the call as it will be
  // made (a create without its handle). What they do through the system is not recorded.
  std::function<void(const SystemCall&)> beforeRename;
  std::function<void(const SystemCall&)> beforeCreate;
  // Called before each rename, move, delete or flush; a non-zero error makes that call fail with
  // it, without reaching the system.
  std::function<DWORD(const SystemCall&)> failWith;

 private:
  friend struct Hooks;
  std::vector<SystemCall> calls_;
};

// The last part of a path.
std::wstring LeafOf(const std::wstring& path);

}  // namespace ktupdate::contract
