#include "engine/disk_file_path.h"

#include "engine/path_rules.h"

namespace ktupdate {
namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The end of the name that starts at `start`.
std::size_t EndOfName(std::wstring_view path, std::size_t start) {
  while (start < path.size() && !IsSeparator(path[start])) ++start;
  return start;
}

// The end of a UNC path's share, read as the path rules read it: the server's name from `start`,
// one separator, the share's name.
std::size_t EndOfShare(std::wstring_view path, std::size_t start) {
  const std::size_t server = EndOfName(path, start);
  return server == path.size() ? server : EndOfName(path, server + 1);
}

// The root of a path of the form of a disk file (DiskFilePath::root_).
std::size_t RootLength(std::wstring_view path) {
  switch (PrefixOf(path)) {
    case PathPrefix::kUnc:
      return EndOfShare(path, 2);
    case PathPrefix::kLongUnc:
      return EndOfShare(path, 8);
    case PathPrefix::kLong:  // "\\?\C:\..." or "\\?\Volume{...}..."
      return path[5] == L':' ? 6 : EndOfName(path, 4);
    case PathPrefix::kNone:
    case PathPrefix::kDevice:  // never parsed
      break;
  }
  return path.size() >= 2 && path[1] == L':' ? 2 : 0;
}

}  // namespace

std::optional<DiskFilePath> DiskFilePath::Parse(std::wstring_view text) {
  // The system takes the text as a C string, which ends at a NUL: at a shorter path than the one
  // checked, which may name what the rules refuse ("\\server\pipe" of "\\server\pipe<NUL>\x").
  if (!IsDiskFilePathForm(text) || text.find(L'\0') != std::wstring_view::npos) {
    return std::nullopt;
  }
  return DiskFilePath(std::wstring(text), RootLength(text));
}

std::optional<std::size_t> DiskFilePath::FolderEnd() const {
  const std::size_t separator = text_.find_last_of(L"\\/");
  if (separator == std::wstring::npos || separator < root_) return std::nullopt;
  return separator;
}

// Both keep the form: the text up to a separator at or after the root keeps the prefix, the
// drive, the server and the share as they were, and adds no wildcard and no ':'; a plain name
// after that separator adds none either.
std::optional<DiskFilePath> DiskFilePath::Folder() const {
  const std::optional<std::size_t> end = FolderEnd();
  if (!end) return std::nullopt;
  const bool keepSeparator = *end == 0 || text_[*end - 1] == L':';
  return DiskFilePath(text_.substr(0, keepSeparator ? *end + 1 : *end), root_);
}

std::optional<DiskFilePath> DiskFilePath::Beside(std::wstring_view name) const {
  if (name.empty() || name == L"." || name == L".." ||
      name.find_first_of(L"\\/:*?") != std::wstring_view::npos ||
      name.find(L'\0') != std::wstring_view::npos) {
    return std::nullopt;
  }
  const std::optional<std::size_t> end = FolderEnd();
  if (!end) return std::nullopt;
  std::wstring text = text_.substr(0, *end + 1);
  text += name;
  return DiskFilePath(std::move(text), root_);
}

}  // namespace ktupdate
