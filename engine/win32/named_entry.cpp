#include "engine/win32/named_entry.h"

#include <cstddef>
#include <cstring>
#include <memory>

#include "engine/path_rules.h"

namespace ktupdate {

UniqueFile OpenIdentifyingOnly(const std::wstring& path, DWORD access, DWORD share,
                               DWORD disposition, DWORD flags) {
  return UniqueFile(::CreateFileW(path.c_str(), access, share, nullptr, disposition,
                                  flags | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                  nullptr));
}

UniqueFile OpenByName(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                      DWORD flags) {
  if (!IsDiskFilePathForm(path)) {
    ::SetLastError(ERROR_BAD_PATHNAME);
    return {};
  }
  return OpenIdentifyingOnly(path, access, share, disposition, flags);
}

UniqueFile OpenForIdentity(const std::wstring& path) {
  return OpenIdentifyingOnly(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS);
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

bool RenameThroughHandle(HANDLE file, const std::wstring& fullTo) {
  if (fullTo.empty() || !IsDiskFilePathForm(fullTo)) {
    ::SetLastError(ERROR_BAD_PATHNAME);
    return false;
  }
  const DWORD nameBytes = static_cast<DWORD>(fullTo.size() * sizeof(wchar_t));
  const DWORD size = offsetof(FILE_RENAME_INFO, FileName) + nameBytes + sizeof(wchar_t);
  const std::unique_ptr<char[]> buffer(new char[size]());
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.get());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = nameBytes;
  memcpy(rename->FileName, fullTo.c_str(), nameBytes + sizeof(wchar_t));
  return ::SetFileInformationByHandle(file, FileRenameInfo, rename, size) != 0;
}

bool FlushFolderOf(const std::wstring& fullPath) {
  std::wstring folder = FolderOf(fullPath);
  // "C:\" stays as it is; "C:\App\" opens as "C:\App".
  if (folder.size() > 1 && folder[folder.size() - 2] != L':') folder.pop_back();
  // The flush needs the folder opened for writing: opened only to list it, the flush is refused
  // with access denied.
  const UniqueFile handle =
      OpenByName(folder, GENERIC_WRITE, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!handle) return false;
  if (::FlushFileBuffers(handle.get())) return true;
  return FolderFlushUnsupported(::GetLastError());
}

}  // namespace ktupdate
