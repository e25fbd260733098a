// The updaters' turn on one main file on the real system: while one updater holds it, every other
// updater for the same main file waits for it, as for a program still running.
#pragma once

#include <windows.h>

#include <string>

#include "base/unique_handle.h"
#include "engine/main_program.h"

namespace ktupdate {

// What a turn is keyed by, so that every spelling of one main file (any case, the long-path forms
// "\\?\" and "\\?\UNC\", the 8.3 short form, a mapped drive) meets at one key: the volume and the
// index of the file that `mainPath` leads to, or, while no file stands there, the volume and the
// index of its folder with the file's name in upper case. Never the text of the path itself.
// Empty when neither can be identified, or the path does not have the form of a disk file.
std::wstring TurnKeyFor(const std::wstring& mainPath);

// Where the system offers private namespaces, the turn is a mutex in the namespace "KTUpdate"
// bounded by the administrators group, which only an elevated process can create or open: no
// ordinary process of the session can take the turn first. Where it offers none (Wine), it is
// the session's mutex "Local\KTUpdate-turn-" followed by the key, made owned by the
// administrators group; one found owned by anybody else was made first by a process that is not
// elevated, and is not waited for.
struct PrivateNamespaceTraits {
  using Handle = HANDLE;
  static Handle Empty() { return nullptr; }
  static void Close(Handle h) { ::ClosePrivateNamespace(h, 0); }
};

class UpdaterTurn {
 public:
  // Takes the turn on `mainPath`, waiting for it as WaitFileWritable waits (messages handled,
  // lowest priority): kTakenAfterAnother when it had to wait, kQuit when a quit request arrived
  // meanwhile (posted again). A turn whose holder ended without giving it back is taken at once.
  // Where the turn cannot be made safely (no key, no mutex the system allows, a mutex made by a
  // process that is not elevated), the run goes on without one: kTaken.
  Turn Take(const std::wstring& mainPath);
  void End();

 private:
  UniqueHandle<PrivateNamespaceTraits> namespace_;
  UniqueKernelHandle mutex_;
  bool owned_ = false;
};

}  // namespace ktupdate
