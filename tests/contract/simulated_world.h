// The contract suite's world over the simulated file system: names in a folder that exists only
// in memory, and other processes as the simulation models them. A holder that lets go within the
// real layer's patience is the same as no holder here: the simulation has no time. Portable.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "tests/contract/world.h"
#include "tests/simulation/simulated_file_system.h"

namespace ktupdate::contract {

class SimulatedWorld {
 public:
  static constexpr const char* kName = "the simulated file system";
  // The simulation has no folders: the engine never meets one there (the real layer refuses them).
  static constexpr bool kHasFolders = false;

  class Holder {
   public:
    Holder() = default;
    Holder(simulation::SimulatedFileSystem* files, std::optional<int> open)
        : files_(files), open_(open) {}
    Holder(Holder&& other) noexcept
        : files_(other.files_), open_(std::exchange(other.open_, std::nullopt)) {}
    Holder& operator=(Holder&& other) noexcept {
      LetGo();
      files_ = other.files_;
      open_ = std::exchange(other.open_, std::nullopt);
      return *this;
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { LetGo(); }
    void LetGo() {
      if (open_) files_->CloseAsOther(*std::exchange(open_, std::nullopt));
    }

   private:
    simulation::SimulatedFileSystem* files_ = nullptr;
    std::optional<int> open_;
  };

  // The simulation flushes a folder only within a rename, and a copy's data in its own call.
  class FailingFlushes {
   public:
    FailingFlushes(simulation::SimulatedFileSystem& files, Flush which) : files_(files) {
      using simulation::Call;
      using simulation::Error;
      files_.failEvery = which == Flush::kFolder ? std::pair(Call::kRename, Error::kNameNotFlushed)
                                                 : std::pair(Call::kCopyFlush, Error::kDiskFull);
    }
    ~FailingFlushes() { files_.failEvery.reset(); }
    FailingFlushes(const FailingFlushes&) = delete;
    FailingFlushes& operator=(const FailingFlushes&) = delete;

   private:
    simulation::SimulatedFileSystem& files_;
  };
  FailingFlushes FailFlushes(Flush which) { return {files_, which}; }

  FileSystem& files() { return files_; }
  MainProgram& program() { return files_; }
  bool ProgramRuns(const std::wstring& name) { return files_.ProgramRuns(Path(name)); }
  void EndPrograms() { files_.EndStartedPrograms(); }
  std::wstring Path(const std::wstring& name) const { return kFolder + name; }

  void Put(const std::wstring& name, const std::string& contents, bool readOnly = false) {
    files_.Put(Path(name), contents, readOnly);
  }
  void PutProgram(const std::wstring& name) { Put(name, "a program"); }
  void Link(const std::wstring& existing, const std::wstring& name) {
    files_.Link(Path(existing), Path(name));
  }
  std::optional<std::string> Contents(const std::wstring& name) const {
    return files_.Contents(Path(name));
  }
  bool Stands(const std::wstring& name) const { return files_.Contents(Path(name)).has_value(); }
  bool IsReadOnly(const std::wstring& name) const { return files_.IsReadOnly(Path(name)); }

  Holder Open(const std::wstring& name, Access access, Sharing sharing, Lasting lasting) {
    if (lasting == Lasting::kAMoment) return {};
    const std::optional<int> open = files_.OpenAsOther(Path(name), access, sharing);
    EXPECT_TRUE(open.has_value()) << "another process could not open the file";
    return {&files_, open};
  }
  Holder OpenDeleting(const std::wstring& name) {
    Holder holder = Open(name, Access::kDelete, kSharesEverything, Lasting::kUntilLetGo);
    EXPECT_TRUE(files_.OtherDeletes(Path(name)));
    return holder;
  }
  bool OtherDeletes(const std::wstring& name) { return files_.OtherDeletes(Path(name)); }
  bool OtherRenames(const std::wstring& from, const std::wstring& to) {
    return files_.OtherRenames(Path(from), Path(to));
  }
  bool OtherWrites(const std::wstring& name) {
    const std::optional<std::string> before = files_.Contents(Path(name));
    return before && files_.OtherWrites(Path(name), *before + "!");
  }
  bool OtherCreates(const std::wstring& name) {
    return files_.OtherCreates(Path(name), "another process's file");
  }

 private:
  static inline const std::wstring kFolder = L"C:\\contract\\";
  simulation::SimulatedFileSystem files_{
      simulation::NamesFor(kFolder + L"main.exe", kFolder + L"main.exe.temp")};
};

}  // namespace ktupdate::contract
