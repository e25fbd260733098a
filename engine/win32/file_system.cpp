#include "engine/win32/file_system.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

#include "base/unique_handle.h"
#include "engine/path_rules.h"
#include "engine/win32/held_file_retry.h"
#include "engine/win32/named_entry.h"
#include "engine/win32/publisher_signature.h"
#include "engine/win32/system_paths.h"

namespace ktupdate {
namespace {

// The block of the system's own copy. With 1 MiB blocks a 512 MiB copy took from 250 ms to
// 1.6 s under Wine; with 64 KiB it takes 300 to 390 ms every time.
constexpr DWORD kCopyBlock = 64 << 10;
// ERROR_INVALID_IMAGE_HASH, which MinGW-w64's winerror.h lacks: a file not signed as asked.
constexpr DWORD kNotSignedByPublisher = 577;

// Runs `step` (which returns whether it succeeded, its error in GetLastError) until it succeeds
// or the retry gives up; the error of the last try is then the thread's last error.
template <typename Step>
bool Retried(Step step) {
  const DWORD error = RetriedWhileHeld([&] { return step() ? ERROR_SUCCESS : ::GetLastError(); });
  if (error != ERROR_SUCCESS) ::SetLastError(error);
  return error == ERROR_SUCCESS;
}

bool IsNotFound(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// The file a name leads to, links followed, opened for no data access: that succeeds even while
// another process holds it without sharing.
UniqueFile OpenAttributesOnly(const std::wstring& path) {
  return OpenByName(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS);
}

// Opens the entry at `path` itself: a link there is opened, not followed. Folders open too (and
// are then refused at once) rather than failing with access denied, which would be retried.
UniqueFile OpenEntry(const std::wstring& path, DWORD access, DWORD share) {
  return OpenByName(path, access, share, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
}

bool SetDeleteDisposition(HANDLE file, bool deleted) {
  FILE_DISPOSITION_INFO disposition = {static_cast<BOOLEAN>(deleted)};
  return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof(disposition)) != 0;
}

// A name beside `fullPath` that nobody uses: the updater's process and a count, in hexadecimal.
std::wstring AsideNameFor(const std::wstring& fullPath) {
  static unsigned count = 0;
  std::wstring name = FolderOf(fullPath) + L"~kt";
  for (const unsigned value : {static_cast<unsigned>(::GetCurrentProcessId()), ++count}) {
    for (int shift = 28; shift >= 0; shift -= 4) {
      name += L"0123456789abcdef"[(value >> shift) & 0xF];
    }
  }
  return name;
}

// The entry at `path` opened to be deleted. Not sharing deletion pins the name to the opened
// entry while it is open: nobody can rename it away or put another file, or a link, at its name
// meanwhile. Where a read-only mark may have to go, the open may write attributes too: the mark
// is cleared through it, never by name.
DWORD OpenToDelete(const std::wstring& path, ReadOnlyFile readOnly, UniqueFile& entry) {
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
  constexpr DWORD kAccess = DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  const bool mayClear = readOnly == ReadOnlyFile::kClear;
  entry = OpenEntry(path, kAccess | (mayClear ? FILE_WRITE_ATTRIBUTES : 0), kShare);
  // Wine refuses an ordinary user that right on a read-only file (Windows grants it), yet lets
  // any open change the attributes; on Windows an open without it cannot, and the delete of a
  // read-only file then fails as it must.
  if (!entry && mayClear && ::GetLastError() == ERROR_ACCESS_DENIED) {
    entry = OpenEntry(path, kAccess, kShare);
  }
  return entry ? ERROR_SUCCESS : ::GetLastError();
}

// A read-only mark is cleared on a plain file only, never through a link onto its target, and
// never on a file that has another name as well: the mark belongs to the file, so clearing it
// would make a read-only file elsewhere (a hard link planted at a helper name) writable.
DWORD ClearReadOnlyMark(HANDLE entry, const FILE_ATTRIBUTE_TAG_INFO& tag) {
  if ((tag.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0 ||
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return ERROR_SUCCESS;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(entry, &info)) return ::GetLastError();
  if (info.nNumberOfLinks > 1) return ERROR_FILE_READ_ONLY;
  FILE_BASIC_INFO basic = {};  // times of zero are left as they are
  basic.FileAttributes = tag.FileAttributes & ~FILE_ATTRIBUTE_READONLY;
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return ::SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof(basic))
             ? ERROR_SUCCESS
             : ::GetLastError();
}

// Asked for first and taken back at once: a file that cannot be deleted (read-only, the image of
// a running program) fails here, before its name is touched.
DWORD CheckDeletable(HANDLE entry) {
  if (!SetDeleteDisposition(entry, true)) return ::GetLastError();
  SetDeleteDisposition(entry, false);
  return ERROR_SUCCESS;
}

// Renames the open entry to a name nobody uses beside `fullPath`.
DWORD RenameAside(HANDLE entry, const std::wstring& fullPath) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (RenameThroughHandle(entry, AsideNameFor(fullPath))) return ERROR_SUCCESS;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return ::GetLastError();
  }
  return ERROR_ALREADY_EXISTS;
}

// Deletes the entry renamed aside; if that fails, it gets its name `fullPath` back.
DWORD DeleteAside(HANDLE entry, const std::wstring& fullPath) {
  if (SetDeleteDisposition(entry, true)) return ERROR_SUCCESS;
  const DWORD error = ::GetLastError();
  RenameThroughHandle(entry, fullPath);
  return error;
}

// One try at deleting the entry at `path`, acting only on the entry that was opened; its name is
// gone when it returns ERROR_SUCCESS.
//
// A delete alone keeps the name while any other handle is open on the file (an indexer that holds
// only its attributes, a scanner that shares deletion), and nothing can take the name meanwhile.
// So the entry is first renamed aside, through its handle: the name is free at once, and the file
// goes, under a name nobody uses, when its last handle closes.
DWORD DeleteEntryOnce(const std::wstring& path, Links links, ReadOnlyFile readOnly) {
  UniqueFile entry;
  if (const DWORD error = OpenToDelete(path, readOnly, entry)) return error;
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!IsDiskFile(entry.get(), links, &tag)) return ::GetLastError();
  if (readOnly == ReadOnlyFile::kClear) {
    if (const DWORD error = ClearReadOnlyMark(entry.get(), tag)) return error;
  }
  if (const DWORD error = CheckDeletable(entry.get())) return error;
  const std::wstring fullPath = FullPathOf(path);
  if (fullPath.empty()) return ::GetLastError();
  if (const DWORD error = RenameAside(entry.get(), fullPath)) return error;
  return DeleteAside(entry.get(), fullPath);
}

// The source of a copy is the entry at its name, never what a link there names: the elevated
// copy would otherwise put a file that only administrators may read at a name others can read
// (the backup beside a main path that is a link). A link, a folder or a device is refused.
// Writing is not shared, so the copy never catches a half-written source.
UniqueFile OpenForCopying(const std::wstring& source) {
  // Backup semantics let a folder open, to be refused at once rather than retried.
  constexpr DWORD kFlags = FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS;
  UniqueFile file = OpenByName(source, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                               kFlags | FILE_FLAG_OPEN_REPARSE_POINT);
  FILE_ATTRIBUTE_TAG_INFO tag = {};
  if (!file) return file;
  if (!IsDiskFile(file.get(), Links::kRefused, &tag)) return {};
  // A reparse point that is no link (a deduplicated or cloud file) keeps its data behind its
  // filter, which an open of the reparse point itself bypasses: the same file is opened again,
  // through the handle and not by name, for its data.
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    file.reset(::ReOpenFile(file.get(), GENERIC_READ, FILE_SHARE_READ, kFlags));
  }
  return file;
}

// Create-new never opens what stands at the name, and not following a link there either, so a
// link planted at the name, even one whose target does not exist, is never written through.
// Nobody else may open the copy until it is whole.
UniqueFile CreateFreshFile(const std::wstring& destination) {
  UniqueFile file = OpenByName(destination, GENERIC_READ | GENERIC_WRITE | DELETE, 0, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (file && !IsDiskFile(file.get(), Links::kRefused)) return {};
  return file;
}

bool CopyContents(HANDLE from, HANDLE to) {
  const std::unique_ptr<char[]> block(new char[kCopyBlock]);
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(from, block.get(), kCopyBlock, &read, nullptr)) return false;
    if (read == 0) return true;
    DWORD written = 0;
    if (!::WriteFile(to, block.get(), read, &written, nullptr) || written != read) return false;
  }
}

// The one step of a checked rename: the entry at `from` is opened once, checked through that
// handle (a plain file, and the file `expected` names), and renamed through the same handle, so
// the entry renamed is the one that was checked. Not sharing deletion, the handle keeps anyone
// else from renaming, replacing or removing it meanwhile.
bool RenameCheckedEntryOnce(const std::wstring& from, const std::wstring& fullTo,
                            const FileIdentity* expected, RuleCheck* check) {
  // A file the vendor rule judges is read through this open, which then lets nobody write the
  // file: what was checked is what moves.
  const UniqueFile entry =
      OpenEntry(from, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE | (check ? GENERIC_READ : 0),
                check ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (!entry || !IsDiskFile(entry.get(), Links::kRefused)) return false;
  FileIdentity now;
  if (expected && (!IdentityOf(entry.get(), now) || now != *expected)) {
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  // Not retried: a file the rule refuses stays refused. The signature's digest is checked here,
  // on the file that moves, and nowhere else.
  if (check) {
    SignedFileFacts facts;
    check->refusal = ReadSignedFacts(entry.get(), from, true, facts) ? check->rule.Judge(facts)
                                                                     : Refusal::kSignature;
    if (check->refusal != Refusal::kNone) {
      ::SetLastError(kNotSignedByPublisher);
      return false;
    }
  }
  return RenameThroughHandle(entry.get(), fullTo);
}

}  // namespace

bool Win32FileSystem::FileExists(const std::wstring& path) {
  if (!IsDiskFilePathForm(path)) return false;
  WIN32_FIND_DATAW found;
  UniqueFind search(::FindFirstFileW(path.c_str(), &found));
  if (!search || (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  // The name may still stand for a device, a pipe, or a link to a folder.
  const UniqueFile file = OpenAttributesOnly(path);
  return file && IsDiskFile(file.get(), Links::kRefused);
}

bool Win32FileSystem::FileSize(const std::wstring& path, std::uint64_t& size) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
  size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  return true;
}

void Win32FileSystem::Pause(unsigned milliseconds) { ::Sleep(milliseconds); }

bool Win32FileSystem::RemoveFileOrLink(const std::wstring& path) {
  const DWORD error = RetriedWhileHeld(
      [&] { return DeleteEntryOnce(path, Links::kAccepted, ReadOnlyFile::kClear); });
  if (error == ERROR_SUCCESS || IsNotFound(error)) return true;
  ::SetLastError(error);
  return false;
}

bool Win32FileSystem::DeletePlainFile(const std::wstring& path, ReadOnlyFile readOnly) {
  const DWORD error =
      RetriedWhileHeld([&] { return DeleteEntryOnce(path, Links::kRefused, readOnly); });
  if (error != ERROR_SUCCESS) ::SetLastError(error);
  return error == ERROR_SUCCESS;
}

bool Win32FileSystem::CopyToFreshFile(const std::wstring& source, const std::wstring& destination,
                                      FileIdentity* copied) {
  if (!RemoveFileOrLink(destination)) return false;
  UniqueFile from;
  if (!Retried([&] { return static_cast<bool>(from = OpenForCopying(source)); })) {
    return false;
  }
  // A name whose delete another process left pending refuses the create (on Windows with access
  // denied) until the last handle on that file closes: a scanner lets go within a moment.
  UniqueFile to;
  if (!Retried([&] { return static_cast<bool>(to = CreateFreshFile(destination)); })) {
    return false;
  }
  bool copiedWhole = CopyContents(from.get(), to.get());
  if (copiedWhole) {
    // The times only keep the copy faithful; a failure to set them does not fail the copy.
    FILETIME created, accessed, written;
    if (::GetFileTime(from.get(), &created, &accessed, &written)) {
      ::SetFileTime(to.get(), &created, &accessed, &written);
    }
    copiedWhole =
        ::FlushFileBuffers(to.get()) && (copied == nullptr || IdentityOf(to.get(), *copied));
  }
  if (!copiedWhole) {
    const DWORD error = ::GetLastError();
    SetDeleteDisposition(to.get(), true);
    ::SetLastError(error);
    return false;
  }
  return true;
}

bool Win32FileSystem::RenameToFreeName(const std::wstring& from, const std::wstring& to,
                                       const FileIdentity* expected, RuleCheck* check) {
  const std::wstring fullTo = FullPathOf(to);
  if (!Retried([&] { return RenameCheckedEntryOnce(from, fullTo, expected, check); })) {
    return false;
  }
  return FlushFolderOf(fullTo);
}

bool Win32FileSystem::Hold(const std::wstring& path, const FileIdentity& expected) {
  held_.reset();
  // Reading its data makes the share mode count: an open that asks only for attributes records
  // no sharing, and others could still delete, rename or write the file. Sharing only reading, it
  // keeps everyone from writing, renaming, replacing or removing it, and lets scanners that share
  // deletion read it. The right to delete is the engine's own: the restore renames the backup
  // through this handle, with no moment between the hold and the rename.
  UniqueFile file;
  if (!Retried([&] {
        file = OpenEntry(path, FILE_READ_DATA | FILE_READ_ATTRIBUTES | DELETE | SYNCHRONIZE,
                         FILE_SHARE_READ);
        return static_cast<bool>(file);
      })) {
    return false;
  }
  FileIdentity now;
  if (!IsDiskFile(file.get(), Links::kRefused) || !IdentityOf(file.get(), now) || now != expected) {
    return false;
  }
  held_ = std::move(file);
  return true;
}

void Win32FileSystem::LetGo() { held_.reset(); }

bool Win32FileSystem::MoveHeld(const std::wstring& to) {
  if (!held_) return false;
  const std::wstring fullTo = FullPathOf(to);
  if (!Retried([&] { return RenameThroughHandle(held_.get(), fullTo); })) return false;
  // A move whose name is not known to be on the disk keeps the hold, as a move that failed.
  if (!FlushFolderOf(fullTo)) return false;
  held_.reset();
  return true;
}

namespace {

// One try at putting a copy of the open file `held` at the free name `fullTo`: made whole and
// flushed under a name nobody uses beside it, then renamed through the copy's own handle, so
// that `fullTo` never holds a partial file. A failed try removes its copy.
bool CopyOpenFileToFreeName(HANDLE held, const std::wstring& fullTo) {
  const LARGE_INTEGER start = {};
  if (!::SetFilePointerEx(held, start, nullptr, FILE_BEGIN)) return false;
  UniqueFile copy;
  for (int attempt = 0; attempt < 8 && !copy; ++attempt) {
    copy = CreateFreshFile(AsideNameFor(fullTo));
    if (!copy && ::GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  if (!copy) return false;
  bool whole = CopyContents(held, copy.get());
  if (whole) {
    // The times only keep the copy faithful; a failure to set them does not fail the copy.
    FILETIME created, accessed, written;
    if (::GetFileTime(held, &created, &accessed, &written)) {
      ::SetFileTime(copy.get(), &created, &accessed, &written);
    }
    whole = ::FlushFileBuffers(copy.get()) && RenameThroughHandle(copy.get(), fullTo);
  }
  if (!whole) {
    const DWORD error = ::GetLastError();
    SetDeleteDisposition(copy.get(), true);
    ::SetLastError(error);
    return false;
  }
  return true;
}

}  // namespace

bool Win32FileSystem::CopyHeldToFreeName(const std::wstring& to) {
  if (!held_) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  const std::wstring fullTo = FullPathOf(to);
  if (fullTo.empty()) return false;
  if (!Retried([&] { return CopyOpenFileToFreeName(held_.get(), fullTo); })) return false;
  FlushFolderOf(fullTo);
  return true;
}

namespace {

bool IdentityFollowingLinks(const std::wstring& path, FileIdentity& identity) {
  const UniqueFile file = OpenAttributesOnly(path);
  return file && IdentityOf(file.get(), identity);
}

}  // namespace

bool Win32FileSystem::NameSameFile(const std::wstring& first, const std::wstring& second) {
  FileIdentity a;
  FileIdentity b;
  if (IdentityFollowingLinks(first, a) && IdentityFollowingLinks(second, b)) return a == b;
  // Without an identity, compare the full paths as the file system does: case-insensitively.
  const std::wstring fullFirst = FullPathOf(first);
  const std::wstring fullSecond = FullPathOf(second);
  return !fullFirst.empty() &&
         ::CompareStringOrdinal(fullFirst.c_str(), static_cast<int>(fullFirst.size()),
                                fullSecond.c_str(), static_cast<int>(fullSecond.size()),
                                TRUE) == CSTR_EQUAL;
}

const Publisher* Win32FileSystem::UpdaterPublisher() {
  if (!updaterRead_) {
    updaterPublisher_ =
        updaterPath_.empty() ? RunningProgramPublisher() : UpdaterPublisherAt(updaterPath_);
    updaterRead_ = true;
  }
  return updaterPublisher_ ? &*updaterPublisher_ : nullptr;
}

bool Win32FileSystem::ReadSignedFacts(const std::wstring& path, SignedFileFacts& facts) {
  // The entry itself, never a link's target, and nobody may write it while it is read.
  UniqueFile file;
  if (!Retried([&] {
        return static_cast<bool>(file = OpenEntry(path, GENERIC_READ, FILE_SHARE_READ));
      })) {
    return false;
  }
  return IsDiskFile(file.get(), Links::kRefused) &&
         ktupdate::ReadSignedFacts(file.get(), path, false, facts);
}

}  // namespace ktupdate
