#include "engine/command_line.h"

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

}  // namespace ktupdate
