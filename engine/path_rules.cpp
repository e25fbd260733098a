#include "engine/path_rules.h"

namespace ktupdate {

std::wstring_view ExtensionOf(std::wstring_view path) {
  const size_t delimiter = path.find_last_of(L".\\:");
  if (delimiter == std::wstring_view::npos || path[delimiter] != L'.') return {};
  return path.substr(delimiter);
}

std::wstring LowerAscii(std::wstring_view text) {
  std::wstring lowered(text);
  for (wchar_t& c : lowered) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return lowered;
}

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsAsciiLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

// `prefix` is in lower case.
bool StartsWithIgnoringCase(std::wstring_view text, std::wstring_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const wchar_t c = text[i];
    if ((c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c) != prefix[i]) return false;
  }
  return true;
}

// The share of a UNC path without its leading separators ("server\share\..."), with the
// trailing dots and spaces that the system drops from a name.
std::wstring_view ShareOf(std::wstring_view unc) {
  size_t start = 0;
  while (start < unc.size() && !IsSeparator(unc[start])) ++start;
  if (start == unc.size()) return {};
  size_t end = ++start;
  while (end < unc.size() && !IsSeparator(unc[end])) ++end;
  while (end > start && (unc[end - 1] == L'.' || unc[end - 1] == L' ')) --end;
  return unc.substr(start, end - start);
}

}  // namespace

PathPrefix PrefixOf(std::wstring_view path) {
  if (path.size() < 2 || !IsSeparator(path[0]) || !IsSeparator(path[1])) return PathPrefix::kNone;
  const bool devicePrefix =
      path.size() >= 4 && (path[2] == L'.' || path[2] == L'?') && IsSeparator(path[3]);
  if (!devicePrefix) return PathPrefix::kUnc;
  // Only "\\?\" with backslashes passes the rest to the file system unchanged; "\\.\" and the
  // spellings with '/' reach the device namespace.
  if (path.substr(0, 4) != L"\\\\?\\") return PathPrefix::kDevice;
  const std::wstring_view rest = path.substr(4);
  if (StartsWithIgnoringCase(rest, L"unc\\")) return PathPrefix::kLongUnc;
  const bool drive =
      rest.size() >= 3 && IsAsciiLetter(rest[0]) && rest[1] == L':' && rest[2] == L'\\';
  return drive || StartsWithIgnoringCase(rest, L"volume{") ? PathPrefix::kLong
                                                           : PathPrefix::kDevice;
}

std::wstring LongPathForm(std::wstring_view fullPath) {
  switch (PrefixOf(fullPath)) {
    case PathPrefix::kNone:
      return L"\\\\?\\" + std::wstring(fullPath);
    case PathPrefix::kUnc:
      return L"\\\\?\\UNC\\" + std::wstring(fullPath.substr(2));
    default:
      return std::wstring(fullPath);
  }
}

bool IsDiskFilePathForm(std::wstring_view path) {
  if (path.empty()) return false;
  const PathPrefix prefix = PrefixOf(path);
  // The path after its prefix: for a UNC path, from the server's name on.
  std::wstring_view rest = path;
  switch (prefix) {
    case PathPrefix::kDevice:
      return false;
    case PathPrefix::kNone:
      break;
    case PathPrefix::kUnc:
      rest = path.substr(2);
      break;
    case PathPrefix::kLong:
      rest = path.substr(4);
      break;
    case PathPrefix::kLongUnc:
      rest = path.substr(8);
      break;
  }
  const bool unc = prefix == PathPrefix::kUnc || prefix == PathPrefix::kLongUnc;
  if (rest.find_first_of(L"*?") != std::wstring_view::npos) return false;
  if (unc) {
    // Every server, this machine's own under any of its names included, serves its named pipes
    // and mailslots as the shares "pipe" and "mailslot".
    const std::wstring_view share = ShareOf(rest);
    if (LowerAscii(share) == L"pipe" || LowerAscii(share) == L"mailslot") return false;
  } else if (rest.size() >= 2 && IsAsciiLetter(rest[0]) && rest[1] == L':') {
    rest = rest.substr(2);
  }
  // A ':' after the drive part names a stream of a file ("C:\App\Main.exe:stream"), or a device.
  return rest.find(L':') == std::wstring_view::npos;
}

std::wstring FolderOf(std::wstring_view path) {
  const size_t separator = path.find_last_of(L"\\/");
  if (separator == std::wstring_view::npos) return {};
  return std::wstring(path.substr(0, separator + 1));
}

}  // namespace ktupdate
