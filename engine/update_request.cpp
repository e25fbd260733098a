#include "engine/update_request.h"

namespace ktupdate {
namespace {

constexpr wchar_t kQuote = L'"';

bool IsSpaceOrControl(wchar_t c) { return c <= L' '; }

// The line up to its first NUL, which ends a command line as it ends a C string.
std::wstring_view UpToNul(std::wstring_view line) {
  const size_t nul = line.find(L'\0');
  return nul == std::wstring_view::npos ? line : line.substr(0, nul);
}

// Reads the item that starts at or after `pos` into `item` and returns the position after it.
size_t ReadItem(std::wstring_view line, size_t pos, std::wstring& item) {
  item.clear();
  for (;;) {
    while (pos < line.size() && IsSpaceOrControl(line[pos])) ++pos;
    if (pos + 1 < line.size() && line[pos] == kQuote && line[pos + 1] == kQuote) {
      pos += 2;
    } else {
      break;
    }
  }
  while (pos < line.size() && !IsSpaceOrControl(line[pos])) {
    if (line[pos] == kQuote) {
      ++pos;
      const size_t close = line.find(kQuote, pos);
      const size_t end = close == std::wstring_view::npos ? line.size() : close;
      item.append(line.substr(pos, end - pos));
      pos = close == std::wstring_view::npos ? end : end + 1;
    } else {
      item.push_back(line[pos++]);
    }
  }
  return pos;
}

}  // namespace

int CountArguments(std::wstring_view commandLine) {
  const std::wstring_view line = UpToNul(commandLine);
  std::wstring item;
  size_t pos = ReadItem(line, 0, item);
  int count = 0;
  for (;;) {
    pos = ReadItem(line, pos, item);
    if (item.empty()) return count;
    ++count;
  }
}

std::wstring ArgumentAt(std::wstring_view commandLine, int index) {
  const std::wstring_view line = UpToNul(commandLine);
  std::wstring item;
  size_t pos = 0;
  for (;;) {
    pos = ReadItem(line, pos, item);
    if (index == 0 || item.empty()) return item;
    --index;
  }
}

std::wstring TrimSpaceAndControls(std::wstring_view text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && IsSpaceOrControl(text[first])) ++first;
  while (last > first && IsSpaceOrControl(text[last - 1])) --last;
  return std::wstring(text.substr(first, last - first));
}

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

}  // namespace

bool IsDiskFilePathForm(std::wstring_view path) {
  if (path.empty()) return false;
  std::wstring_view rest = path;
  const bool devicePrefix = path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) &&
                            (path[2] == L'.' || path[2] == L'?') && IsSeparator(path[3]);
  if (devicePrefix) {
    // Only "\\?\" with backslashes passes the rest to the file system unchanged; "\\.\" and
    // the spellings with '/' reach the device namespace.
    if (path.substr(0, 4) != L"\\\\?\\") return false;
    rest = path.substr(4);
    const bool drive =
        rest.size() >= 3 && IsAsciiLetter(rest[0]) && rest[1] == L':' && rest[2] == L'\\';
    if (StartsWithIgnoringCase(rest, L"unc\\")) {
      rest = rest.substr(4);
    } else if (!drive && !StartsWithIgnoringCase(rest, L"volume{")) {
      return false;
    }
  }
  return rest.find_first_of(L"*?") == std::wstring_view::npos;
}

std::wstring FolderOf(std::wstring_view path) {
  const size_t separator = path.find_last_of(L"\\/");
  if (separator == std::wstring_view::npos) return {};
  return std::wstring(path.substr(0, separator + 1));
}

std::wstring BackupPathFor(std::wstring_view mainPath) {
  return std::wstring(mainPath) + L".kttempfile";
}

NewFileKind NewFileKindOf(std::wstring_view newPath) {
  const std::wstring extension = LowerAscii(ExtensionOf(newPath));
  if (extension == L".temp") return NewFileKind::kReplacement;
  if (extension == L".zip") return NewFileKind::kArchive;
  return NewFileKind::kOther;
}

UpdateRequest ReadUpdateRequest(std::wstring_view commandLine, int argCount) {
  UpdateRequest request;
  if (argCount > 0) request.mainPath = TrimSpaceAndControls(ArgumentAt(commandLine, 1));
  if (argCount > 1) request.newPath = TrimSpaceAndControls(ArgumentAt(commandLine, 2));
  return request;
}

}  // namespace ktupdate
