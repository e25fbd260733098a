#include "engine/win32/file_system.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>

#include "base/unique_handle.h"
#include "engine/disk_file_path.h"
#include "engine/win32/held_file_retry.h"
#include "engine/win32/named_entry.h"
#include "engine/win32/publisher_signature.h"
#include "engine/win32/system_paths.h"

namespace ktupdate {
namespace {

// The block of the system's own copy. With 1 MiB blocks a 512 MiB copy took from 250 ms to
// 1.6 s under Wine; with 64 KiB it takes 300 to 390 ms every time.
constexpr DWORD kCopyBlock = 64 << 10;
// ERROR_INVALID_IMAGE_HASH, which MinGW-w64's winerror.h lacks: what ends a checked rename the
// rule refused, inside this file only. The refusal itself travels in the RuleCheck, and is no
// error of the rename: it is never left as the thread's last error.
constexpr DWORD kRefusedByRule = 577;

// The end of every public step: its error, a value until here, is left in the thread's last
// error, where the callers of the file system read it.
bool Reported(DWORD error) {
  if (error != ERROR_SUCCESS) ::SetLastError(error);
  return error == ERROR_SUCCESS;
}

bool IsNotFound(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Opens the entry at `path` itself: a link there is opened, not followed. Folders open too (and
// are then refused at once) rather than failing with access denied, which would be retried.
UniqueFile OpenEntry(const EntryName& path, DWORD access, DWORD share) {
  return OpenByName(path, access, share, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
}

bool SetDeleteDisposition(HANDLE file, bool deleted) {
  FILE_DISPOSITION_INFO disposition = {static_cast<BOOLEAN>(deleted)};
  return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof(disposition)) != 0;
}

// A name beside `fullPath` that nobody uses: "~kt", the updater's process and a count, in
// hexadecimal. Nothing when the path has no folder to put it in.
std::optional<EntryName> AsideNameFor(const EntryName& fullPath) {
  static unsigned count = 0;
  std::wstring name = L"~kt";
  for (const unsigned value : {static_cast<unsigned>(::GetCurrentProcessId()), ++count}) {
    for (int shift = 28; shift >= 0; shift -= 4) {
      name += L"0123456789abcdef"[(value >> shift) & 0xF];
    }
  }
  return fullPath.Beside(name);
}

// The entry at `path` opened to be deleted. Not sharing deletion pins the name to the opened
// entry while it is open: nobody can rename it away or put another file, or a link, at its name
// meanwhile. Where a read-only mark may have to go, the open may write attributes too: the mark
// is cleared through it, never by name.
DWORD OpenToDelete(const EntryName& path, ReadOnlyFile readOnly, UniqueFile& entry) {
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
DWORD RenameAside(HANDLE entry, const EntryName& fullPath) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::optional<EntryName> aside = AsideNameFor(fullPath);
    if (!aside) return ERROR_BAD_PATHNAME;
    const DWORD error = RenameThroughHandle(entry, *aside);
    if (error != ERROR_ALREADY_EXISTS) return error;
  }
  return ERROR_ALREADY_EXISTS;
}

// Deletes the entry renamed aside; if that fails, it gets its name `fullPath` back.
DWORD DeleteAside(HANDLE entry, const EntryName& fullPath) {
  if (SetDeleteDisposition(entry, true)) return ERROR_SUCCESS;
  const DWORD error = ::GetLastError();
  RenameThroughHandle(entry, fullPath);
  return error;
}

// The entry named so that a rename through a handle can take it: a name in a held folder as it
// is, a path made full. Returns the error.
DWORD FullNameOf(const EntryName& name, std::optional<EntryName>& full) {
  if (name.Folder() != nullptr) {
    full = name;
    return ERROR_SUCCESS;
  }
  std::optional<DiskFilePath> fullPath;
  if (const DWORD error = FullPathOf(name.Path(), fullPath)) return error;
  full.emplace(std::move(*fullPath));
  return ERROR_SUCCESS;
}

// Whether the open `file` is the one `expected` names (any file without it).
bool IsExpectedFile(HANDLE file, const FileIdentity* expected) {
  FileIdentity now;
  return expected == nullptr || (IdentityOf(file, now) && now == *expected);
}

// One try at deleting the entry at `path`, acting only on the entry that was opened, and with
// `expected` only when it is that file; its name is gone when it returns ERROR_SUCCESS.
//
// A delete alone keeps the name while any other handle is open on the file (an indexer that holds
// only its attributes, a scanner that shares deletion), and nothing can take the name meanwhile.
// So the entry is first renamed aside, through its handle: the name is free at once, and the file
// goes, under a name nobody uses, when its last handle closes.
DWORD DeleteEntryOnce(const EntryName& path, Links links, const FileIdentity* expected,
                      ReadOnlyFile readOnly) {
  UniqueFile entry;
  if (const DWORD error = OpenToDelete(path, readOnly, entry)) return error;
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!IsDiskFile(entry.get(), links, &tag)) return ::GetLastError();
  if (!IsExpectedFile(entry.get(), expected)) return ERROR_FILE_NOT_FOUND;
  if (readOnly == ReadOnlyFile::kClear) {
    if (const DWORD error = ClearReadOnlyMark(entry.get(), tag)) return error;
  }
  if (const DWORD error = CheckDeletable(entry.get())) return error;
  std::optional<EntryName> fullPath;
  if (const DWORD error = FullNameOf(path, fullPath)) return error;
  if (const DWORD error = RenameAside(entry.get(), *fullPath)) return error;
  return DeleteAside(entry.get(), *fullPath);
}

// The source a replacement copies and removes, opened once to be kept: the entry itself, a plain
// file with its data (a reparse point that is no link keeps its data behind a filter that this
// open bypasses, so it is refused), readable, and deletable through this open, which shares only
// reading: nobody writes, renames or removes it while it is kept. Where a read-only mark may
// have to go, it may write attributes too (refused to an ordinary user under Wine, as in
// OpenToDelete). Opened into `file`; returns the error.
DWORD OpenToKeep(const EntryName& path, UniqueFile& file) {
  constexpr DWORD kAccess = GENERIC_READ | DELETE | SYNCHRONIZE;
  file = OpenEntry(path, kAccess | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ);
  if (!file && ::GetLastError() == ERROR_ACCESS_DENIED) {
    file = OpenEntry(path, kAccess, FILE_SHARE_READ);
  }
  if (!file) return ::GetLastError();
  FILE_ATTRIBUTE_TAG_INFO tag = {};
  if (!IsDiskFile(file.get(), Links::kRefused, &tag) ||
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    file.reset();
    return ERROR_BAD_FILE_TYPE;
  }
  return ERROR_SUCCESS;
}

// Deletes the kept source through its open, as DeletePlainFile deletes, but for its name: it is
// not renamed aside, since a name beside it could only be made from its path, which may lead
// elsewhere by now. Its name goes when the last handle on it closes, this one right after.
DWORD DeleteKeptSource(HANDLE kept, const FileIdentity* expected, ReadOnlyFile readOnly) {
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!IsDiskFile(kept, Links::kRefused, &tag)) return ::GetLastError();
  if (!IsExpectedFile(kept, expected)) return ERROR_FILE_NOT_FOUND;
  if (readOnly == ReadOnlyFile::kClear) {
    if (const DWORD error = ClearReadOnlyMark(kept, tag)) return error;
  }
  return SetDeleteDisposition(kept, true) ? ERROR_SUCCESS : ::GetLastError();
}

// Removes whatever file or link stands at `path`: nothing standing there is no failure.
DWORD RemoveEntry(const EntryName& path) {
  const DWORD error = RetriedWhileHeld(
      [&] { return DeleteEntryOnce(path, Links::kAccepted, nullptr, ReadOnlyFile::kClear); });
  return IsNotFound(error) ? ERROR_SUCCESS : error;
}

// The source of a copy is the entry at its name, never what a link there names: the elevated
// copy would otherwise put a file that only administrators may read at a name others can read
// (the backup beside a main path that is a link). A link, a folder or a device is refused.
// Writing is not shared, so the copy never catches a half-written source. Opened into `file`;
// returns the error.
DWORD OpenForCopying(const EntryName& source, UniqueFile& file) {
  // Backup semantics let a folder open, to be refused at once rather than retried.
  constexpr DWORD kFlags = FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS;
  file = OpenByName(source, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                    kFlags | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!file) return ::GetLastError();
  FILE_ATTRIBUTE_TAG_INFO tag = {};
  if (!IsDiskFile(file.get(), Links::kRefused, &tag)) {
    file.reset();
    return ERROR_BAD_FILE_TYPE;
  }
  // A reparse point that is no link (a deduplicated or cloud file) keeps its data behind its
  // filter, which an open of the reparse point itself bypasses: the same file is opened again,
  // through the handle and not by name, for its data.
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    UniqueFile data(::ReOpenFile(file.get(), GENERIC_READ, FILE_SHARE_READ, kFlags));
    const DWORD error = data ? ERROR_SUCCESS : ::GetLastError();
    file = std::move(data);
    return error;
  }
  return ERROR_SUCCESS;
}

// Create-new never opens what stands at the name, and not following a link there either, so a
// link planted at the name, even one whose target does not exist, is never written through.
// Nobody else may open the copy until it is whole. Created into `file`; returns the error.
DWORD CreateFreshFile(const EntryName& destination, UniqueFile& file) {
  file = OpenByName(destination, GENERIC_READ | GENERIC_WRITE | DELETE, 0, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!file) return ::GetLastError();
  if (!IsDiskFile(file.get(), Links::kRefused)) {
    file.reset();
    return ERROR_BAD_FILE_TYPE;
  }
  return ERROR_SUCCESS;
}

DWORD CopyContents(HANDLE from, HANDLE to) {
  const std::unique_ptr<char[]> block(new char[kCopyBlock]);
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(from, block.get(), kCopyBlock, &read, nullptr)) return ::GetLastError();
    if (read == 0) return ERROR_SUCCESS;
    DWORD written = 0;
    if (!::WriteFile(to, block.get(), read, &written, nullptr)) return ::GetLastError();
    // A short write without an error leaves none to read: the disk is full.
    if (written != read) return ERROR_DISK_FULL;
  }
}

// The contents of `from` written to the fresh file `to`, with its times, and flushed to the disk.
DWORD CopyWhole(HANDLE from, HANDLE to) {
  if (const DWORD error = CopyContents(from, to)) return error;
  // The times only keep the copy faithful; a failure to set them does not fail the copy.
  FILETIME created, accessed, written;
  if (::GetFileTime(from, &created, &accessed, &written)) {
    ::SetFileTime(to, &created, &accessed, &written);
  }
  return ::FlushFileBuffers(to) ? ERROR_SUCCESS : ::GetLastError();
}

// The one step of a checked rename: the entry at `from` is opened once, checked through that
// handle (a plain file, and the file `expected` names), and renamed through the same handle, so
// the entry renamed is the one that was checked. Not sharing deletion, the handle keeps anyone
// else from renaming, replacing or removing it meanwhile. Returns the error.
DWORD RenameCheckedEntryOnce(const EntryName& from, const EntryName& fullTo,
                             const FileIdentity* expected, RuleCheck* check) {
  // A file the vendor rule judges is read through this open, which then lets nobody write the
  // file: what was checked is what moves.
  const UniqueFile entry =
      OpenEntry(from, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE | (check ? GENERIC_READ : 0),
                check ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (!entry) return ::GetLastError();
  if (!IsDiskFile(entry.get(), Links::kRefused)) return ERROR_BAD_FILE_TYPE;
  FileIdentity now;
  if (expected && (!IdentityOf(entry.get(), now) || now != *expected)) {
    return ERROR_FILE_NOT_FOUND;
  }
  // Not retried: a file the rule refuses stays refused. The signature's digest is checked here,
  // on the file that moves, and nowhere else.
  if (check) {
    SignedFileFacts facts;
    const SignatureRead signature =
        check->rule.IsSigned() ? SignatureRead::kVerified : SignatureRead::kNone;
    check->refusal =
        ReadSignedFacts(entry.get(), from.Path().Text(), signature, facts)
            ? check->rule.Judge(facts)
            : (check->rule.IsSigned() ? Refusal::kSignature : Refusal::kNotWholeProgram);
    if (check->refusal != Refusal::kNone) return kRefusedByRule;
  }
  return RenameThroughHandle(entry.get(), fullTo);
}

// One try at putting a copy of the open file `held` at the free name `fullTo`: made whole and
// flushed under a name nobody uses beside it, then renamed through the copy's own handle, so
// that `fullTo` never holds a partial file. A failed try removes its copy. Returns the error.
DWORD CopyOpenFileToFreeName(HANDLE held, const EntryName& fullTo) {
  const LARGE_INTEGER start = {};
  if (!::SetFilePointerEx(held, start, nullptr, FILE_BEGIN)) return ::GetLastError();
  UniqueFile copy;
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 8 && error == ERROR_FILE_EXISTS; ++attempt) {
    const std::optional<EntryName> aside = AsideNameFor(fullTo);
    if (!aside) return ERROR_BAD_PATHNAME;
    error = CreateFreshFile(*aside, copy);
  }
  if (error != ERROR_SUCCESS) return error;
  error = CopyWhole(held, copy.get());
  if (error == ERROR_SUCCESS) error = RenameThroughHandle(copy.get(), fullTo);
  if (error != ERROR_SUCCESS) SetDeleteDisposition(copy.get(), true);
  return error;
}

// The identity of the file `path` leads to, links followed.
bool IdentityFollowingLinks(const std::optional<EntryName>& path, FileIdentity& identity) {
  if (!path) return false;
  const UniqueFile file = OpenForIdentity(*path);
  return file && IdentityOf(file.get(), identity);
}

}  // namespace

// Each step parses the paths it is given once, as it starts, and refuses one that does not have
// the form of a disk file with ERROR_BAD_PATHNAME: everything after takes the parsed value.

std::optional<EntryName> Win32FileSystem::NameOf(const std::wstring& path) const {
  std::optional<DiskFilePath> parsed = DiskFilePath::Parse(path);
  if (!parsed) return std::nullopt;
  if (folder_) {
    const std::optional<DiskFilePath> folder = parsed->Folder();
    if (folder && folder->Text() == folderPath_) {
      std::wstring leaf = parsed->Text().substr(parsed->Text().find_last_of(L"\\/") + 1);
      return EntryName(folder_.get(), std::move(*parsed), std::move(leaf));
    }
  }
  return EntryName(std::move(*parsed));
}

DWORD Win32FileSystem::FullTargetOf(const std::wstring& to, std::optional<EntryName>& full) const {
  const std::optional<EntryName> target = NameOf(to);
  return target ? FullNameOf(*target, full) : ERROR_BAD_PATHNAME;
}

bool Win32FileSystem::HoldFolderOf(const std::wstring& path) {
  LetGoOfFolder();
  const std::optional<DiskFilePath> file = DiskFilePath::Parse(path);
  if (!file) return Reported(ERROR_BAD_PATHNAME);
  const std::optional<DiskFilePath> folder = file->Folder();
  // The folders above it first, as far as they can be held: each keeps its name from before the
  // folder is opened until the run lets go.
  // A drive's root is its own folder ("C:\" of "C:\"): the walk ends there.
  std::optional<DiskFilePath> above = folder ? folder->Folder() : std::nullopt;
  for (std::wstring below = folder ? folder->Text() : L""; above && above->Text() != below;
       below = above->Text(), above = above->Folder()) {
    if (UniqueFile opened = OpenFolderAbove(*above)) folderAbove_.push_back(std::move(opened));
  }
  UniqueFile held = OpenFolderToHold(*file);
  if (!held) {
    const DWORD error = ::GetLastError();
    folderAbove_.clear();
    return Reported(error);
  }
  folder_ = std::move(held);
  folderPath_ = folder->Text();
  return true;
}

void Win32FileSystem::LetGoOfFolder() {
  folder_.reset();
  folderPath_.clear();
  folderAbove_.clear();
}

std::wstring Win32FileSystem::PathToStart(const std::wstring& path) {
  const std::optional<EntryName> name = NameOf(path);
  if (!name || name->Folder() == nullptr) return path;
  // A path given in the long-path form is started in that form, as a host that needs it gave it.
  std::wstring final = FinalPathIn(name->Folder(), name->Leaf(), path.starts_with(L"\\\\?\\"));
  // The name the system gives must lead to the held folder itself: where it cannot tell, or a
  // folder of that name is another one by now (the held one renamed behind the system's back), no
  // path is given, and nothing is started.
  const std::optional<DiskFilePath> finalPath = DiskFilePath::Parse(final);
  const std::optional<DiskFilePath> finalFolder =
      finalPath ? finalPath->Folder() : std::optional<DiskFilePath>();
  FileIdentity held;
  FileIdentity named;
  const UniqueFile opened = finalFolder ? OpenForIdentity(*finalFolder) : UniqueFile();
  if (!opened || !IdentityOf(folder_.get(), held) || !IdentityOf(opened.get(), named) ||
      held.volume != named.volume || held.indexHigh != named.indexHigh ||
      held.indexLow != named.indexLow) {
    return {};
  }
  return final;
}

bool Win32FileSystem::FileExists(const std::wstring& path) {
  const std::optional<EntryName> file = NameOf(path);
  if (!file) return false;
  // A name in the held folder is looked up there, as it is written; a path by its directory
  // search, which must find an entry that is not a folder.
  if (file->Folder() == nullptr) {
    WIN32_FIND_DATAW found;
    UniqueFind search(::FindFirstFileW(file->Path().Text().c_str(), &found));
    if (!search || (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  }
  // The name may still stand for a device, a pipe, or a link to a folder.
  const UniqueFile entry = OpenForIdentity(*file);
  return entry && IsDiskFile(entry.get(), Links::kRefused);
}

bool Win32FileSystem::FileSize(const std::wstring& path, std::uint64_t& size) {
  const std::optional<EntryName> file = NameOf(path);
  if (!file) return Reported(ERROR_BAD_PATHNAME);
  if (file->Folder() == nullptr) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(file->Path().Text().c_str(), GetFileExInfoStandard, &data)) {
      return false;
    }
    size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    return true;
  }
  // The entry itself, as the attributes by name give it: a link there is not followed.
  const UniqueFile entry = OpenEntry(*file, FILE_READ_ATTRIBUTES, kShareAll);
  FILE_STANDARD_INFO standard;
  if (!entry ||
      !::GetFileInformationByHandleEx(entry.get(), FileStandardInfo, &standard, sizeof(standard))) {
    return false;
  }
  size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  return true;
}

void Win32FileSystem::Pause(unsigned milliseconds) { ::Sleep(milliseconds); }

bool Win32FileSystem::RemoveFileOrLink(const std::wstring& path) {
  const std::optional<EntryName> entry = NameOf(path);
  return Reported(entry ? RemoveEntry(*entry) : ERROR_BAD_PATHNAME);
}

bool Win32FileSystem::KeepSource(const std::wstring& path) {
  LetGoOfSource();
  const std::optional<EntryName> file = NameOf(path);
  if (!file) return Reported(ERROR_BAD_PATHNAME);
  UniqueFile kept;
  if (const DWORD error = RetriedWhileHeld([&] { return OpenToKeep(*file, kept); })) {
    return Reported(error);
  }
  source_ = std::move(kept);
  sourcePath_ = path;
  return true;
}

void Win32FileSystem::LetGoOfSource() {
  source_.reset();
  sourcePath_.clear();
}

bool Win32FileSystem::DeletePlainFile(const std::wstring& path, const FileIdentity* expected,
                                      ReadOnlyFile readOnly) {
  if (source_ && path == sourcePath_) {
    const UniqueFile kept = std::move(source_);
    LetGoOfSource();
    return Reported(DeleteKeptSource(kept.get(), expected, readOnly));
  }
  const std::optional<EntryName> file = NameOf(path);
  if (!file) return Reported(ERROR_BAD_PATHNAME);
  return Reported(RetriedWhileHeld(
      [&] { return DeleteEntryOnce(*file, Links::kRefused, expected, readOnly); }));
}

bool Win32FileSystem::CopyToFreshFile(const std::wstring& source,
                                      const FileIdentity* expectedSource,
                                      const std::wstring& destination, FileIdentity* copied) {
  const std::optional<EntryName> from = NameOf(source);
  const std::optional<EntryName> to = NameOf(destination);
  if (!to) return Reported(ERROR_BAD_PATHNAME);
  if (const DWORD error = RemoveEntry(*to)) return Reported(error);
  // Refused only now, as any source that cannot be opened: whatever stood at the destination
  // is gone either way.
  if (!from) return Reported(ERROR_BAD_PATHNAME);
  // A kept source is read through its own open, from its start; any other is opened now.
  UniqueFile in;
  const bool kept = source_ && source == sourcePath_;
  if (kept) {
    const LARGE_INTEGER start = {};
    if (!::SetFilePointerEx(source_.get(), start, nullptr, FILE_BEGIN)) return false;
  } else if (const DWORD error = RetriedWhileHeld([&] { return OpenForCopying(*from, in); })) {
    return Reported(error);
  }
  // The file judged is the file copied: checked through the open that is read.
  if (!IsExpectedFile(kept ? source_.get() : in.get(), expectedSource)) {
    return Reported(ERROR_FILE_NOT_FOUND);
  }
  // A name whose delete another process left pending refuses the create (on Windows with access
  // denied) until the last handle on that file closes: a scanner lets go within a moment.
  UniqueFile out;
  if (const DWORD error = RetriedWhileHeld([&] { return CreateFreshFile(*to, out); })) {
    return Reported(error);
  }
  DWORD error = CopyWhole(kept ? source_.get() : in.get(), out.get());
  if (error == ERROR_SUCCESS && copied != nullptr && !IdentityOf(out.get(), *copied)) {
    error = ::GetLastError();
  }
  if (error != ERROR_SUCCESS) SetDeleteDisposition(out.get(), true);
  return Reported(error);
}

bool Win32FileSystem::RenameToFreeName(const std::wstring& from, const std::wstring& to,
                                       const FileIdentity* expected, RuleCheck* check) {
  const std::optional<EntryName> entry = NameOf(from);
  if (!entry) return Reported(ERROR_BAD_PATHNAME);
  std::optional<EntryName> fullTo;
  if (const DWORD error = FullTargetOf(to, fullTo)) return Reported(error);
  if (const DWORD error = RetriedWhileHeld(
          [&] { return RenameCheckedEntryOnce(*entry, *fullTo, expected, check); })) {
    return error == kRefusedByRule ? false : Reported(error);
  }
  return Reported(FlushFolderOf(*fullTo));
}

bool Win32FileSystem::Hold(const std::wstring& path, const FileIdentity& expected) {
  held_.reset();
  const std::optional<EntryName> entry = NameOf(path);
  if (!entry) return Reported(ERROR_BAD_PATHNAME);
  // Reading its data makes the share mode count: an open that asks only for attributes records
  // no sharing, and others could still delete, rename or write the file. Sharing only reading, it
  // keeps everyone from writing, renaming, replacing or removing it, and lets scanners that share
  // deletion read it. The right to delete is the engine's own: the restore renames the backup
  // through this handle, with no moment between the hold and the rename.
  UniqueFile file;
  if (const DWORD error = RetriedWhileHeld([&] {
        file = OpenEntry(*entry, FILE_READ_DATA | FILE_READ_ATTRIBUTES | DELETE | SYNCHRONIZE,
                         FILE_SHARE_READ);
        return file ? ERROR_SUCCESS : ::GetLastError();
      })) {
    return Reported(error);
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
  std::optional<EntryName> fullTo;
  if (const DWORD error = FullTargetOf(to, fullTo)) return Reported(error);
  if (const DWORD error =
          RetriedWhileHeld([&] { return RenameThroughHandle(held_.get(), *fullTo); })) {
    return Reported(error);
  }
  // A move whose name is not known to be on the disk keeps the hold, as a move that failed.
  if (const DWORD error = FlushFolderOf(*fullTo)) return Reported(error);
  held_.reset();
  return true;
}

bool Win32FileSystem::CopyHeldToFreeName(const std::wstring& to) {
  if (!held_) return Reported(ERROR_INVALID_HANDLE);
  std::optional<EntryName> fullTo;
  if (const DWORD error = FullTargetOf(to, fullTo)) return Reported(error);
  if (const DWORD error =
          RetriedWhileHeld([&] { return CopyOpenFileToFreeName(held_.get(), *fullTo); })) {
    return Reported(error);
  }
  // A copy whose name is not known to be on the disk fails as a rename does: it stands at `to`.
  return Reported(FlushFolderOf(*fullTo));
}

bool Win32FileSystem::NameSameFile(const std::wstring& first, const std::wstring& second) {
  FileIdentity a;
  FileIdentity b;
  if (IdentityFollowingLinks(NameOf(first), a) && IdentityFollowingLinks(NameOf(second), b)) {
    return a == b;
  }
  // Without an identity, compare the full paths as the file system does: case-insensitively.
  // Nothing is opened by these names: their text is only compared.
  const std::wstring fullFirst = FullPathOf(first);
  const std::wstring fullSecond = FullPathOf(second);
  return !fullFirst.empty() &&
         ::CompareStringOrdinal(fullFirst.c_str(), static_cast<int>(fullFirst.size()),
                                fullSecond.c_str(), static_cast<int>(fullSecond.size()),
                                TRUE) == CSTR_EQUAL;
}

const Publisher* Win32FileSystem::UpdaterPublisher() {
  if (!updaterRead_) {
    if (updaterPath_.empty()) {
      updaterPublisher_ = RunningProgramPublisher();
    } else if (const std::optional<DiskFilePath> updater = DiskFilePath::Parse(updaterPath_)) {
      updaterPublisher_ = UpdaterPublisherAt(*updater);
    }
    updaterRead_ = true;
  }
  return updaterPublisher_ ? &*updaterPublisher_ : nullptr;
}

bool Win32FileSystem::ReadSignedFacts(const std::wstring& path, SignedFileFacts& facts,
                                      FileIdentity* identity) {
  const std::optional<EntryName> entry = NameOf(path);
  if (!entry) return Reported(ERROR_BAD_PATHNAME);
  // The entry itself, never a link's target, and nobody may write it while it is read.
  UniqueFile file;
  if (const DWORD error = RetriedWhileHeld([&] {
        file = OpenEntry(*entry, GENERIC_READ, FILE_SHARE_READ);
        return file ? ERROR_SUCCESS : ::GetLastError();
      })) {
    return Reported(error);
  }
  if (identity != nullptr && !IdentityOf(file.get(), *identity)) return false;
  return IsDiskFile(file.get(), Links::kRefused) &&
         ktupdate::ReadSignedFacts(
             file.get(), entry->Path().Text(),
             UpdaterPublisher() != nullptr ? SignatureRead::kClaimed : SignatureRead::kNone, facts);
}

}  // namespace ktupdate
