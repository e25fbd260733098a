// A file system that passes every call on to another one, so that a test overrides only the calls
// it watches or faults (the real or the simulated file system underneath does the rest).
#pragma once

#include <cstdint>
#include <string>

#include "engine/file_system.h"

namespace ktupdate {

class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& target) : target_(target) {}

  bool HoldFolderOf(const std::wstring& path) override { return target_.HoldFolderOf(path); }
  void LetGoOfFolder() override { target_.LetGoOfFolder(); }
  std::wstring PathToStart(const std::wstring& path) override { return target_.PathToStart(path); }
  bool FileExists(const std::wstring& path) override { return target_.FileExists(path); }
  bool FileSize(const std::wstring& path, std::uint64_t& size) override {
    return target_.FileSize(path, size);
  }
  bool NameSameFile(const std::wstring& first, const std::wstring& second) override {
    return target_.NameSameFile(first, second);
  }
  bool CopyToFreshFile(const std::wstring& source, const FileIdentity* expectedSource,
                       const std::wstring& destination, FileIdentity* copied) override {
    return target_.CopyToFreshFile(source, expectedSource, destination, copied);
  }
  bool KeepSource(const std::wstring& path) override { return target_.KeepSource(path); }
  void LetGoOfSource() override { target_.LetGoOfSource(); }
  bool DeletePlainFile(const std::wstring& path, const FileIdentity* expected,
                       ReadOnlyFile readOnly) override {
    return target_.DeletePlainFile(path, expected, readOnly);
  }
  bool RemoveFileOrLink(const std::wstring& path) override {
    return target_.RemoveFileOrLink(path);
  }
  bool RenameToFreeName(const std::wstring& from, const std::wstring& to,
                        const FileIdentity* expected, RuleCheck* check) override {
    return target_.RenameToFreeName(from, to, expected, check);
  }
  bool Hold(const std::wstring& path, const FileIdentity& expected) override {
    return target_.Hold(path, expected);
  }
  void LetGo() override { target_.LetGo(); }
  bool MoveHeld(const std::wstring& to) override { return target_.MoveHeld(to); }
  bool CopyHeldToFreeName(const std::wstring& to) override {
    return target_.CopyHeldToFreeName(to);
  }
  const Publisher* UpdaterPublisher() override { return target_.UpdaterPublisher(); }
  bool ReadSignedFacts(const std::wstring& path, SignedFileFacts& facts,
                       FileIdentity* identity) override {
    return target_.ReadSignedFacts(path, facts, identity);
  }
  void Pause(unsigned milliseconds) override { target_.Pause(milliseconds); }

 protected:
  ~ForwardingFileSystem() = default;

 private:
  FileSystem& target_;
};

}  // namespace ktupdate
