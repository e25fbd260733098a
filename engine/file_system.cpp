#include "engine/file_system.h"

#include "base/unique_handle.h"

namespace ktupdate {

bool FileExists(const std::wstring& path) {
  // FindFirstFileW treats '*' and '?' as a pattern and would report some other file.
  if (path.empty() || path.find_first_of(L"*?") != std::wstring::npos) return false;
  WIN32_FIND_DATAW found;
  UniqueFind search(::FindFirstFileW(path.c_str(), &found));
  return search && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

void Pause(DWORD milliseconds) { ::Sleep(milliseconds); }

bool RemoveFileOrLink(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return false;
  // DeleteFileW removes a link itself, never its target; a read-only left-over refuses it.
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  return ::DeleteFileW(path.c_str()) != 0;
}

namespace {

bool FlushToDisk(const std::wstring& path) {
  UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return file && ::FlushFileBuffers(file.get()) != 0;
}

}  // namespace

bool CopyToFreshFile(const std::wstring& source, const std::wstring& destination) {
  if (!RemoveFileOrLink(destination)) return false;
  // Fail-if-exists: if anything reappeared at the destination since the removal, it is not
  // written to.
  if (!::CopyFileW(source.c_str(), destination.c_str(), TRUE)) {
    if (::GetLastError() != ERROR_FILE_EXISTS) ::DeleteFileW(destination.c_str());
    return false;
  }
  if (!FlushToDisk(destination)) {
    ::DeleteFileW(destination.c_str());
    return false;
  }
  return true;
}

namespace {

// Identity of an existing file, read through a handle that asks for no data access, so that it
// opens even while another process holds the file without sharing.
bool IdentityOf(const std::wstring& path, BY_HANDLE_FILE_INFORMATION& info) {
  UniqueFile file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return file && ::GetFileInformationByHandle(file.get(), &info);
}

std::wstring FullPathOf(const std::wstring& path) {
  const DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring full(size, L'\0');
  const DWORD length = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  full.resize(length < size ? length : 0);
  return full;
}

}  // namespace

bool NameSameFile(const std::wstring& first, const std::wstring& second) {
  BY_HANDLE_FILE_INFORMATION a;
  BY_HANDLE_FILE_INFORMATION b;
  if (IdentityOf(first, a) && IdentityOf(second, b)) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
  }
  // Without an identity, compare the full paths as the file system does: case-insensitively.
  const std::wstring fullFirst = FullPathOf(first);
  const std::wstring fullSecond = FullPathOf(second);
  return !fullFirst.empty() &&
         ::CompareStringOrdinal(fullFirst.c_str(), static_cast<int>(fullFirst.size()),
                                fullSecond.c_str(), static_cast<int>(fullSecond.size()),
                                TRUE) == CSTR_EQUAL;
}

}  // namespace ktupdate
