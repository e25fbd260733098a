#include "engine/win32/named_entry.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "engine/win32/system_paths.h"

namespace ktupdate {
namespace {

UniqueFile OpenIdentifyingOnly(const wchar_t* path, DWORD access, DWORD share, DWORD disposition,
                               DWORD flags) {
  return UniqueFile(::CreateFileW(path, access, share, nullptr, disposition,
                                  flags | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                  nullptr));
}

}  // namespace

UniqueFile OpenByName(const DiskFilePath& path, DWORD access, DWORD share, DWORD disposition,
                      DWORD flags) {
  return OpenIdentifyingOnly(path.Text().c_str(), access, share, disposition, flags);
}

UniqueFile OpenForIdentity(const DiskFilePath& path) {
  return OpenByName(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS);
}

UniqueFile OpenOwnExecutable(DWORD access, DWORD share, DWORD flags) {
  const std::wstring path = OwnExecutablePath();
  if (path.empty()) return {};
  return OpenIdentifyingOnly(path.c_str(), access, share, OPEN_EXISTING, flags);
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
