// The file system of the real machine: the engine's file steps on UTF-16 paths passed to the W
// calls as they are.
//
// The updater runs elevated on paths that an ordinary user may be able to name and to change, so
// every step that writes or deletes opens the entry at the path itself (a link there is never
// followed to its target), acts through that handle, and refuses anything that is not a plain
// file on a disk. Opens by name allow a server behind the path identification-level impersonation
// only.
//
// Every step that a passing reader (a scanner, an indexer) can block is tried again as
// engine/win32/held_file_retry.h says; then it fails with the error of its last try (in
// GetLastError).
//
// A delete renames the entry aside (to "~kt" and a number, in its folder) through the handle that
// deletes it, so that its name is free at once even while another handle keeps the file: the file
// goes under that name when the last one closes. A rename checks the entry and renames it through
// one handle, and flushes the folder after it: a flush that fails fails the rename. The hold reads
// the file, so that its share mode counts.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "base/unique_handle.h"
#include "engine/file_system.h"
#include "engine/win32/named_entry.h"

namespace ktupdate {

// Once the folder of the main path is held (HoldFolderOf), every name in it (a path whose folder
// is spelled exactly as the main path's) is opened, created and renamed relative to that
// folder's handle (EntryName), never resolved by its path again; other paths (a download kept
// elsewhere) go by their path.
// Every step takes a path only in the form of a disk file (DiskFilePath, parsed once as the step
// starts): any other is refused before it reaches the system, with ERROR_BAD_PATHNAME (FileExists:
// false), and NameSameFile then only compares the texts. FileExists also requires the directory
// search for the exact path to find an entry that is not a directory.
// The updater whose signature decides what is installed (UpdaterPublisher) is the running
// program, or the file a test names in its place.
class Win32FileSystem final : public FileSystem {
 public:
  Win32FileSystem() = default;
  explicit Win32FileSystem(std::wstring updaterPath) : updaterPath_(std::move(updaterPath)) {}

  bool HoldFolderOf(const std::wstring& path) override;
  void LetGoOfFolder() override;
  std::wstring PathToStart(const std::wstring& path) override;
  bool FileExists(const std::wstring& path) override;
  bool FileSize(const std::wstring& path, std::uint64_t& size) override;
  bool NameSameFile(const std::wstring& first, const std::wstring& second) override;
  bool CopyToFreshFile(const std::wstring& source, const FileIdentity* expectedSource,
                       const std::wstring& destination, FileIdentity* copied) override;
  bool KeepSource(const std::wstring& path) override;
  void LetGoOfSource() override;
  bool DeletePlainFile(const std::wstring& path, const FileIdentity* expected,
                       ReadOnlyFile readOnly) override;
  bool RemoveFileOrLink(const std::wstring& path) override;
  bool RenameToFreeName(const std::wstring& from, const std::wstring& to,
                        const FileIdentity* expected, RuleCheck* check) override;
  bool Hold(const std::wstring& path, const FileIdentity& expected) override;
  void LetGo() override;
  bool MoveHeld(const std::wstring& to) override;
  bool CopyHeldToFreeName(const std::wstring& to) override;
  const Publisher* UpdaterPublisher() override;
  bool ReadSignedFacts(const std::wstring& path, SignedFileFacts& facts,
                       FileIdentity* identity) override;
  void Pause(unsigned milliseconds) override;

 private:
  // `path` parsed, and placed in the held folder when its folder is spelled as the held one's.
  std::optional<EntryName> NameOf(const std::wstring& path) const;
  // The name a step renames or copies to, placed as NameOf places it and made full (the rename
  // through a handle needs a full path) into `full`. Returns the error.
  DWORD FullTargetOf(const std::wstring& to, std::optional<EntryName>& full) const;

  UniqueFile folder_;                    // the held folder, once HoldFolderOf succeeded
  std::wstring folderPath_;              // its path as the main path spells it
  std::vector<UniqueFile> folderAbove_;  // the folders of that path above it (OpenFolderAbove)
  UniqueFile source_;                    // the kept source, once KeepSource succeeded
  std::wstring sourcePath_;              // its path as it was given
  UniqueFile held_;
  std::wstring updaterPath_;  // empty: the running program
  bool updaterRead_ = false;
  std::optional<Publisher> updaterPublisher_;
};

}  // namespace ktupdate
