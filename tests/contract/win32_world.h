// The contract suite's world on the real machine: files in a fresh temporary folder, and other
// processes played by the fixtures hold_file (a file held open for each kind of access, or a
// running program's image) and try_step (a delete, rename or write as any program makes it).
#pragma once

#include <windows.h>

#include <memory>
#include <optional>
#include <string>

#include "engine/win32/file_system.h"
#include "engine/win32/main_program.h"
#include "tests/contract/system_calls.h"
#include "tests/contract/world.h"
#include "tests/support/test_files.h"

namespace ktupdate::contract {

class Win32World {
 public:
  static constexpr const char* kName = "the Win32 file system";
  static constexpr bool kHasFolders = true;

  // A fixture process that holds a file; ended (and waited for) when this object ends.
  class Holder {
   public:
    Holder() = default;
    explicit Holder(testing::ChildProcess process) : process_(std::move(process)) {}
    void LetGo() { process_.Kill(); }

   private:
    testing::ChildProcess process_;
  };

  // The flushes fail through the hook on the test program's own system calls: the folder's with
  // the error of a disk that fails, or every other one (a file's).
  class FailingFlushes {
   public:
    FailingFlushes(const std::wstring& folder, Flush which);

   private:
    std::unique_ptr<SystemCallHook> hook_;
  };
  FailingFlushes FailFlushes(Flush which) { return {folder_.path(), which}; }

  Win32World() = default;
  Win32World(const Win32World&) = delete;
  Win32World& operator=(const Win32World&) = delete;
  ~Win32World() { EndPrograms(); }

  FileSystem& files() { return files_; }
  MainProgram& program() { return program_; }
  // Whether a program runs from the file at `name`; EndPrograms ends every program that runs from
  // the world's folder (the real start gives the test no handle of it) and waits until it is gone.
  bool ProgramRuns(const std::wstring& name);
  void EndPrograms();
  std::wstring Path(const std::wstring& name) const { return folder_ / name; }

  void Put(const std::wstring& name, const std::string& contents, bool readOnly = false);
  void PutProgram(const std::wstring& name);
  void Link(const std::wstring& existing, const std::wstring& name);
  void MakeFolder(const std::wstring& name);

  std::optional<std::string> Contents(const std::wstring& name) const;
  bool Stands(const std::wstring& name) const;
  bool IsReadOnly(const std::wstring& name) const;

  Holder Open(const std::wstring& name, Access access, Sharing sharing, Lasting lasting);
  Holder OpenDeleting(const std::wstring& name);
  bool OtherDeletes(const std::wstring& name);
  bool OtherRenames(const std::wstring& from, const std::wstring& to);
  bool OtherWrites(const std::wstring& name);
  bool OtherCreates(const std::wstring& name);

 private:
  testing::TempFolder folder_;
  Win32FileSystem files_;
  Win32MainProgram program_;
};

}  // namespace ktupdate::contract
