#include "engine/win32/system_paths.h"

#include <utility>

namespace ktupdate {
namespace {

// GetFullPathNameW into `full`; returns its error.
DWORD ResolveFullPath(const std::wstring& path, std::wstring& full) {
  full.clear();
  const DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return ::GetLastError();
  std::wstring resolved(size, L'\0');
  const DWORD length = ::GetFullPathNameW(path.c_str(), size, resolved.data(), nullptr);
  if (length == 0) return ::GetLastError();
  // Longer than a moment ago: the current folder changed between the two calls.
  if (length >= size) return ERROR_INSUFFICIENT_BUFFER;
  resolved.resize(length);
  full = std::move(resolved);
  return ERROR_SUCCESS;
}

}  // namespace

std::wstring FullPathOf(const std::wstring& path) {
  std::wstring full;
  ResolveFullPath(path, full);
  return full;
}

DWORD FullPathOf(const DiskFilePath& path, std::optional<DiskFilePath>& full) {
  full.reset();
  std::wstring text;
  if (const DWORD error = ResolveFullPath(path.Text(), text)) return error;
  full = DiskFilePath::Parse(text);
  return full ? ERROR_SUCCESS : ERROR_BAD_PATHNAME;
}

std::wstring OwnExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    // Cut off: a longer buffer, up to the longest path the system has.
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

}  // namespace ktupdate
