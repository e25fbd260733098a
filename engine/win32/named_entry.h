// Opening an entry by its name, and what the layer asks of it through the handle: whether it is a
// plain file on a disk, its identity, a rename and a folder flush. Every Win32 file of the engine
// opens names here, so that the rule for a name the host gave is written once: a server planted
// behind a path (a named pipe) learns at most who opened it, and can never act as the elevated
// updater.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/unique_handle.h"
#include "engine/disk_file_path.h"
#include "engine/file_system.h"

namespace ktupdate {

inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// CreateFileW with identification-level impersonation only. A name reaches the system only as a
// DiskFilePath, parsed where it entered the layer: never a device path, the pipe share or a
// stream (a reserved name such as "NUL" still opens its device, which IsDiskFile then refuses).
// Empty, with the error in GetLastError, when the open fails.
UniqueFile OpenByName(const DiskFilePath& path, DWORD access, DWORD share, DWORD disposition,
                      DWORD flags);

// Where an entry is named: by its path, which the system resolves again at every open (the links
// of the path followed as they stand then), or as a leaf name within a folder the layer holds
// open, which every open and rename by it acts in, whatever the path names since. The folder's
// handle is borrowed: its owner keeps it open for as long as names in it are used.
class EntryName {
 public:
  explicit EntryName(DiskFilePath path) : path_(std::move(path)) {}
  // `leaf` is the last part of `path`, a single plain name (DiskFilePath::Beside's rule).
  EntryName(HANDLE folder, DiskFilePath path, std::wstring leaf)
      : path_(std::move(path)), folder_(folder), leaf_(std::move(leaf)) {}

  // The path the entry was named by: what the system resolves for an entry not in a held folder.
  const DiskFilePath& Path() const { return path_; }
  // The held folder, or nullptr for an entry named by its path.
  HANDLE Folder() const { return folder_; }
  const std::wstring& Leaf() const { return leaf_; }

  // The entry `name` in the same folder, named the same way. Nothing when there is no folder or
  // `name` is no single plain name (as for DiskFilePath::Beside).
  std::optional<EntryName> Beside(std::wstring_view name) const;

 private:
  DiskFilePath path_;
  HANDLE folder_ = nullptr;
  std::wstring leaf_;
};

// The folder that holds `path`, opened once (the links of the path followed at this moment) to be
// held: for listing, for creating and renaming entries in it and for flushing it, and without
// sharing deletion, so that nobody can rename or remove the folder while it is open. Empty, with
// the error in GetLastError, when it cannot be opened so or is no folder on a disk (the path has
// no folder before its name: ERROR_BAD_PATHNAME).
UniqueFile OpenFolderToHold(const DiskFilePath& path);

// A folder above the held one (`folder`, a folder of its path) opened to list it, without sharing
// deletion, so that nobody can rename or remove it while the run holds the folder below: a file
// system that renames by path (Wine's server does) would otherwise act in whatever stands at the
// old path afterwards. Empty when it cannot be opened so.
UniqueFile OpenFolderAbove(const DiskFilePath& folder);

// The path of the entry `leaf` in the open folder `folder`, that folder named as the system names
// it now (GetFinalPathNameByHandleW), in the usual form ("C:\App\Main.exe",
// "\\server\share\Main.exe") where that fits MAX_PATH and `longForm` is not asked for, else with
// the long-path prefix. Empty when the system cannot tell.
std::wstring FinalPathIn(HANDLE folder, std::wstring_view leaf, bool longForm);

// OpenByName for an entry named either way: one in a held folder is opened relative to that
// folder's handle (NtCreateFile with it as the root directory) with the same access, sharing,
// disposition (OPEN_EXISTING or CREATE_NEW) and flags, and the same identification-level
// impersonation; its errors are those CreateFileW gives.
UniqueFile OpenByName(const EntryName& name, DWORD access, DWORD share, DWORD disposition,
                      DWORD flags);

// The file or folder `name` leads to (links followed), opened for its attributes and identity
// only: that succeeds whoever else holds the entry, even without sharing. Empty when it cannot be
// opened.
UniqueFile OpenForIdentity(const EntryName& name);
UniqueFile OpenForIdentity(const DiskFilePath& path);

// The running program's own executable at the path the system gives for it (OwnExecutablePath),
// opened as OpenByName opens (OPEN_EXISTING): no host names that path, so it is taken in whatever
// form the updater was started by. Empty when the system cannot tell the path or the open fails.
UniqueFile OpenOwnExecutable(DWORD access, DWORD share, DWORD flags);

enum class Links {
  kRefused,   // a link is not a plain file
  kAccepted,  // a link itself may be removed: that never touches its target
};

// True for a file on a disk: not a folder, a device or a pipe, and, unless accepted, not a link.
// An accepted link may also be a link to a folder (a junction): it is acted on as a link.
// Otherwise false with ERROR_BAD_FILE_TYPE, which is never retried. The attributes read go to
// `read` if given.
bool IsDiskFile(HANDLE file, Links links, FILE_ATTRIBUTE_TAG_INFO* read = nullptr);

// Which file is open as `file`; false, with the error, when the system cannot tell.
bool IdentityOf(HANDLE file, FileIdentity& identity);

// Renames the open entry to the full path `fullTo`, never replacing anything there. A full path:
// Wine resolves a bare name against the current folder, not the file's own. Returns the error
// (ERROR_SUCCESS when it was renamed).
DWORD RenameThroughHandle(HANDLE file, const DiskFilePath& fullTo);
// The same to an entry named either way: one in a held folder is renamed to its leaf within that
// folder (NtSetInformationFile, FileRenameInformation with the folder as the root directory:
// kernel32's FileRenameInfo refuses a root directory under Wine). An entry named by its path must
// be named by a full path.
DWORD RenameThroughHandle(HANDLE file, const EntryName& to);

// The errors of a folder flush refused by a file system that cannot flush folders at all (a
// network share answers "incorrect function"): there a rename's name reaches the disk with the
// file system's own next commit, in the order of the changes made before it, and the rename
// succeeds. Any other failure of the flush, the open of the folder for it included, fails it.
inline bool FolderFlushUnsupported(DWORD error) {
  return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED;
}

// Makes the name changes in the folder of `fullPath` durable: a flush of the folder commits
// them (on NTFS, its log; under Wine, an fsync of the Unix folder). A rename has no flag of its
// own for that: MoveFileExW's MOVEFILE_WRITE_THROUGH only concerns a move made as a copy, and
// Wine ignores it. The error when the folder could not be opened (ERROR_BAD_PATHNAME when the
// path has no folder before its name, DiskFilePath::Folder) or the flush failed: the names are
// then not known to be on the disk. A file system that cannot flush a folder at all
// (FolderFlushUnsupported) is no failure: ERROR_SUCCESS.
DWORD FlushFolderOf(const DiskFilePath& fullPath);
// The same for the folder of an entry named either way: a held folder is flushed through its own
// handle, never opened again by its path.
DWORD FlushFolderOf(const EntryName& full);

}  // namespace ktupdate
