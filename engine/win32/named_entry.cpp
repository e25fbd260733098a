#include "engine/win32/named_entry.h"

#include <winternl.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "engine/win32/system_paths.h"

#ifdef _MSC_VER
// The SDK's winternl.h lacks it; ntdll.lib exports it.
extern "C" NTSTATUS NTAPI NtSetInformationFile(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG,
                                               FILE_INFORMATION_CLASS);
#endif

namespace ktupdate {
namespace {

// FileRenameInformation, which not every winternl.h names.
constexpr auto kFileRenameInformation = static_cast<FILE_INFORMATION_CLASS>(10);

// OpenByName on the text of a path: CreateFileW, allowing a server behind the name only
// identification-level impersonation.
UniqueFile OpenByNameText(const wchar_t* path, DWORD access, DWORD share, DWORD disposition,
                          DWORD flags) {
  return UniqueFile(::CreateFileW(path, access, share, nullptr, disposition,
                                  flags | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                  nullptr));
}

// The status of an NT call as the error the W calls give for it. A create at a taken name gives
// ERROR_FILE_EXISTS from CreateFileW, as the layer expects, where the general mapping says
// ERROR_ALREADY_EXISTS.
DWORD ErrorOf(NTSTATUS status, DWORD disposition) {
  constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035);
  if (status == kNameCollision && disposition == CREATE_NEW) return ERROR_FILE_EXISTS;
  return ::RtlNtStatusToDosError(status);
}

UniqueFile OpenInHeldFolder(const EntryName& name, DWORD access, DWORD share, DWORD disposition,
                            DWORD flags) {
  const std::wstring& leaf = name.Leaf();
  UNICODE_STRING ntName;
  ntName.Buffer = const_cast<PWSTR>(leaf.c_str());
  ntName.Length = static_cast<USHORT>(leaf.size() * sizeof(wchar_t));
  ntName.MaximumLength = ntName.Length;
  SECURITY_QUALITY_OF_SERVICE quality = {sizeof(quality), SecurityIdentification,
                                         SECURITY_STATIC_TRACKING, FALSE};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &ntName, OBJ_CASE_INSENSITIVE, name.Folder(), nullptr);
  attributes.SecurityQualityOfService = &quality;
  // What CreateFileW makes of its flags: synchronous access, a folder only with backup semantics.
  ULONG options = FILE_SYNCHRONOUS_IO_NONALERT;
  options |= (flags & FILE_FLAG_BACKUP_SEMANTICS) != 0 ? FILE_OPEN_FOR_BACKUP_INTENT
                                                       : FILE_NON_DIRECTORY_FILE;
  if ((flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0) options |= FILE_OPEN_REPARSE_POINT;
  if ((flags & FILE_FLAG_SEQUENTIAL_SCAN) != 0) options |= FILE_SEQUENTIAL_ONLY;
  const ULONG created = disposition == CREATE_NEW ? FILE_CREATE : FILE_OPEN;
  const ULONG fileAttributes = flags & (FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_READONLY);
  HANDLE handle = nullptr;
  IO_STATUS_BLOCK io = {};
  const NTSTATUS status =
      ::NtCreateFile(&handle, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &io,
                     nullptr, fileAttributes, share, created, options, nullptr, 0);
  if (status < 0) {
    ::SetLastError(ErrorOf(status, disposition));
    return {};
  }
  return UniqueFile(handle);
}

// FILE_RENAME_INFORMATION, which kernel32's FILE_RENAME_INFO lays out alike.
DWORD RenameInHeldFolder(HANDLE file, const EntryName& to) {
  const std::wstring& leaf = to.Leaf();
  const DWORD nameBytes = static_cast<DWORD>(leaf.size() * sizeof(wchar_t));
  const DWORD size = offsetof(FILE_RENAME_INFO, FileName) + nameBytes + sizeof(wchar_t);
  const std::unique_ptr<char[]> buffer(new char[size]());
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.get());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = to.Folder();
  rename->FileNameLength = nameBytes;
  memcpy(rename->FileName, leaf.c_str(), nameBytes + sizeof(wchar_t));
  IO_STATUS_BLOCK io = {};
  const NTSTATUS status = ::NtSetInformationFile(file, &io, rename, size, kFileRenameInformation);
  return status < 0 ? ::RtlNtStatusToDosError(status) : ERROR_SUCCESS;
}

}  // namespace

std::optional<EntryName> EntryName::Beside(std::wstring_view name) const {
  std::optional<DiskFilePath> beside = path_.Beside(name);
  if (!beside) return std::nullopt;
  if (folder_ == nullptr) return EntryName(std::move(*beside));
  return EntryName(folder_, std::move(*beside), std::wstring(name));
}

UniqueFile OpenFolderToHold(const DiskFilePath& path) {
  const std::optional<DiskFilePath> folder = path.Folder();
  if (!folder) {
    ::SetLastError(ERROR_BAD_PATHNAME);
    return {};
  }
  // Writing lets the folder be flushed through this handle; sharing reading and writing lets the
  // layer's own renames in it open it as their target.
  UniqueFile held =
      OpenByName(*folder, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!held) return held;
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (::GetFileType(held.get()) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandleEx(held.get(), FileAttributeTagInfo, &tag, sizeof(tag)) ||
      (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    ::SetLastError(ERROR_BAD_FILE_TYPE);
    return {};
  }
  return held;
}

UniqueFile OpenFolderAbove(const DiskFilePath& folder) {
  // Listing is data access, so the sharing of this open counts (an open for attributes records
  // none).
  return OpenByName(folder, FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
}

std::wstring FinalPathIn(HANDLE folder, std::wstring_view leaf, bool longForm) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetFinalPathNameByHandleW(folder, path.data(), static_cast<DWORD>(path.size()), 0);
    if (length == 0) return {};
    const bool whole = length < path.size();
    path.resize(length);
    if (whole) break;
  }
  if (!path.ends_with(L'\\')) path += L'\\';
  path += leaf;
  if (longForm) return path;
  // "\\?\C:\App\Main.exe" as "C:\App\Main.exe", "\\?\UNC\server\share\Main.exe" as
  // "\\server\share\Main.exe": the forms a host names a program by, while they fit the classic
  // limit.
  constexpr std::wstring_view kLong = L"\\\\?\\";
  constexpr std::wstring_view kLongUnc = L"\\\\?\\UNC\\";
  if (path.starts_with(kLongUnc)) {
    std::wstring unc = L"\\\\" + path.substr(kLongUnc.size());
    return unc.size() < MAX_PATH ? unc : path;
  }
  const bool drive = path.size() > kLong.size() + 1 && path[kLong.size() + 1] == L':';
  if (path.starts_with(kLong) && drive && path.size() - kLong.size() < MAX_PATH) {
    return path.substr(kLong.size());
  }
  return path;
}

UniqueFile OpenByName(const EntryName& name, DWORD access, DWORD share, DWORD disposition,
                      DWORD flags) {
  if (name.Folder() != nullptr) return OpenInHeldFolder(name, access, share, disposition, flags);
  return OpenByName(name.Path(), access, share, disposition, flags);
}

UniqueFile OpenByName(const DiskFilePath& path, DWORD access, DWORD share, DWORD disposition,
                      DWORD flags) {
  return OpenByNameText(path.Text().c_str(), access, share, disposition, flags);
}

UniqueFile OpenForIdentity(const EntryName& name) {
  return OpenByName(name, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS);
}

UniqueFile OpenForIdentity(const DiskFilePath& path) { return OpenForIdentity(EntryName(path)); }

UniqueFile OpenOwnExecutable(DWORD access, DWORD share, DWORD flags) {
  const std::wstring path = OwnExecutablePath();
  if (path.empty()) return {};
  return OpenByNameText(path.c_str(), access, share, OPEN_EXISTING, flags);
}

bool IsDiskFile(HANDLE file, Links links, FILE_ATTRIBUTE_TAG_INFO* read) {
  FILE_ATTRIBUTE_TAG_INFO tag;
  bool plain = ::GetFileType(file) == FILE_TYPE_DISK &&
               ::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof(tag));
  if (plain && read != nullptr) *read = tag;
  if (plain) {
    // Only a name surrogate (a symbolic link, a junction) stands for another file; other
    // reparse points (deduplicated or cloud files) hold the file's own data.
    const bool link = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                      IsReparseTagNameSurrogate(tag.ReparseTag);
    plain = link ? links == Links::kAccepted : (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  }
  if (!plain) ::SetLastError(ERROR_BAD_FILE_TYPE);
  return plain;
}

bool IdentityOf(HANDLE file, FileIdentity& identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file, &info)) return false;
  identity = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow,
              (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow,
              (std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                  info.ftLastWriteTime.dwLowDateTime};
  return true;
}

DWORD RenameThroughHandle(HANDLE file, const DiskFilePath& fullTo) {
  const std::wstring& name = fullTo.Text();
  const DWORD nameBytes = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  const DWORD size = offsetof(FILE_RENAME_INFO, FileName) + nameBytes + sizeof(wchar_t);
  const std::unique_ptr<char[]> buffer(new char[size]());
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.get());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = nameBytes;
  memcpy(rename->FileName, name.c_str(), nameBytes + sizeof(wchar_t));
  return ::SetFileInformationByHandle(file, FileRenameInfo, rename, size) ? ERROR_SUCCESS
                                                                          : ::GetLastError();
}

DWORD RenameThroughHandle(HANDLE file, const EntryName& to) {
  if (to.Folder() != nullptr) return RenameInHeldFolder(file, to);
  return RenameThroughHandle(file, to.Path());
}

DWORD FlushFolderOf(const EntryName& full) {
  if (full.Folder() == nullptr) return FlushFolderOf(full.Path());
  if (::FlushFileBuffers(full.Folder())) return ERROR_SUCCESS;
  const DWORD error = ::GetLastError();
  return FolderFlushUnsupported(error) ? ERROR_SUCCESS : error;
}

DWORD FlushFolderOf(const DiskFilePath& fullPath) {
  // "C:\App" for "C:\App\Main.exe", "C:\" for "C:\Main.exe".
  const std::optional<DiskFilePath> folder = fullPath.Folder();
  if (!folder) return ERROR_BAD_PATHNAME;
  // The flush needs the folder opened for writing: opened only to list it, the flush is refused
  // with access denied.
  const UniqueFile handle =
      OpenByName(*folder, GENERIC_WRITE, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!handle) return ::GetLastError();
  if (::FlushFileBuffers(handle.get())) return ERROR_SUCCESS;
  const DWORD error = ::GetLastError();
  return FolderFlushUnsupported(error) ? ERROR_SUCCESS : error;
}

}  // namespace ktupdate
