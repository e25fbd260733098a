// The file steps of the engine, on UTF-16 paths passed to the W calls as they are.
//
// The updater runs elevated on paths that an ordinary user may be able to name and to change, so
// every step that writes or deletes opens the entry at the path itself (a link there is never
// followed to its target), acts through that handle, and refuses anything that is not a plain
// file on a disk. Opens by name allow a server behind the path identification-level impersonation
// only.
//
// On-access scanners and indexers open each new or renamed file for a moment, sharing only
// reading. Every step that such a reader can block is tried again on a sharing violation, a lock
// violation or access denied, with a short backoff, for at most `kHeldFilePatience` in all; then
// it fails with the error of its last try.
#pragma once

#include <windows.h>

#include <string>

namespace ktupdate {

inline constexpr DWORD kHeldFilePatience = 3000;

// Which file a name stood for: its volume and its index on that volume, with its size and
// last-write time, which tell apart a file that took over the index of a deleted one (file
// systems that reuse indexes, as Unix ones do under Wine).
struct FileIdentity {
  DWORD volume = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;
  ULONGLONG size = 0;
  ULONGLONG lastWrite = 0;
  bool operator==(const FileIdentity&) const = default;
};

// True only for a plain file on a disk: the path has the form of one (see IsDiskFilePathForm), a
// directory search for the exact path finds an entry that is not a directory, and the path opens
// as a file on a disk, not a device, a pipe or a folder.
bool FileExists(const std::wstring& path);

// Blocks the thread; no messages are handled meanwhile.
void Pause(DWORD milliseconds);

// Removes whatever file or link stands at `path` (a link itself, never its target), clearing a
// read-only attribute on it first. Returns true when nothing stands there afterwards; false for a
// folder, a device, or an entry that could not be removed.
bool RemoveFileOrLink(const std::wstring& path);

enum class ReadOnlyFile {
  kRefuse,  // a read-only file is not deleted
  kClear,   // the read-only attribute is cleared on the file itself, then it is deleted
};

// Deletes the plain file at `path`. False, with the file left as it was, when it is a link, a
// folder or a device, or when it cannot be deleted (in use, read-only with kRefuse, no rights).
bool DeletePlainFile(const std::wstring& path, ReadOnlyFile readOnly);

// Copies `source` to `destination` as a file that did not exist before (so that a link planted
// at `destination` is never written through), with normal attributes (a read-only source gives a
// writable copy) and the source's times, and flushes it to disk. Whatever stood at `destination`
// is removed first. On success the copy's identity goes to `copied` if given; on failure a
// partial copy is removed and false is returned.
bool CopyToFreshFile(const std::wstring& source, const std::wstring& destination,
                     FileIdentity* copied = nullptr);

// Renames the plain file at `from` to `to`, which must not exist: whatever takes that name
// meanwhile is left alone and the rename fails. No data is copied, so no disk space is needed.
bool RenameToFreeName(const std::wstring& from, const std::wstring& to);

// The identity of the entry at `path` itself (a link is not followed), if it is a plain file.
bool PlainFileIdentity(const std::wstring& path, FileIdentity& identity);

// True when both paths name one existing file (the same path, another spelling of it, or a hard
// link to it).
bool NameSameFile(const std::wstring& first, const std::wstring& second);

}  // namespace ktupdate
