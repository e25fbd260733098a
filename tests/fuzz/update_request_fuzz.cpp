// Fuzz target for the command-line reader and the path rules (engine/update_request.h), built
// natively with clang. The input bytes are read as UTF-16LE code units, the form in which Windows
// hands the program its command line, so an input means the same here as there: wchar_t is 32 bits
// wide on Linux, but every unit stays in 0..0xFFFF as it does on Windows. Each property checked
// below follows from the contracts in the header for every line; a violation names itself on stderr
// and stops the run with __builtin_trap().
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/command_line.h"
#include "engine/helper_files.h"
#include "engine/path_rules.h"
#include "engine/update_request.h"

namespace ktupdate {
namespace {

constexpr wchar_t kQuote = L'"';
constexpr std::wstring_view kBackupSuffix = L".kttempfile";

void Require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "update_request_fuzz: does not hold: %s\n", property);
  __builtin_trap();
}

// A trailing odd byte is not a whole code unit and is left out.
std::wstring FromUtf16Le(const uint8_t* data, size_t size) {
  std::wstring text;
  text.reserve(size / 2);
  for (size_t i = 0; i + 1 < size; i += 2) {
    text.push_back(static_cast<wchar_t>(data[i] | (data[i + 1] << 8)));
  }
  return text;
}

bool IsSpaceOrControl(wchar_t c) { return c <= L' '; }

size_t CountAboveSpace(std::wstring_view text) {
  size_t count = 0;
  for (wchar_t c : text) count += IsSpaceOrControl(c) ? 0 : 1;
  return count;
}

// What the reader keeps of a line however it is quoted: every character above 32 that is not a
// quote lands in exactly one item, in order. Characters of 32 or less are kept only inside quotes.
std::wstring AboveSpaceExceptQuotes(std::wstring_view text) {
  std::wstring kept;
  for (wchar_t c : text) {
    if (!IsSpaceOrControl(c) && c != kQuote) kept.push_back(c);
  }
  return kept;
}

// Without any quote the items are simply the runs of characters above 32; a line with no such run
// still has its (empty) item 0.
std::vector<std::wstring> ItemsOfQuoteFreeLine(std::wstring_view line) {
  std::vector<std::wstring> items;
  bool inRun = false;
  for (wchar_t c : line) {
    if (IsSpaceOrControl(c)) {
      inRun = false;
    } else {
      if (!inRun) items.emplace_back();
      items.back().push_back(c);
      inRun = true;
    }
  }
  if (items.empty()) items.emplace_back();
  return items;
}

void CheckTrimming(std::wstring_view text) {
  const std::wstring trimmed = TrimSpaceAndControls(text);
  Require(
      trimmed.empty() || (!IsSpaceOrControl(trimmed.front()) && !IsSpaceOrControl(trimmed.back())),
      "trimming leaves no character of code 32 or less at either end");
  Require(TrimSpaceAndControls(trimmed) == trimmed, "trimming twice changes nothing more");
  // A stretch of the text holding all of its characters above 32, with such characters at its
  // ends, is exactly the text less its blank ends.
  Require(text.find(trimmed) != std::wstring_view::npos, "trimming keeps one stretch of the text");
  Require(CountAboveSpace(trimmed) == CountAboveSpace(text),
          "trimming drops only characters of code 32 or less");
}

void CheckPathRules(std::wstring_view path) {
  const std::wstring_view extension = ExtensionOf(path);
  Require(
      extension.size() <= path.size() &&
          (extension.empty() || extension.data() == path.data() + (path.size() - extension.size())),
      "the extension is a view of the end of the path");
  const size_t separator = path.find_last_of(L"\\:");
  const std::wstring_view name =
      separator == std::wstring_view::npos ? path : path.substr(separator + 1);
  Require(extension.size() <= name.size(), "the extension lies within the last name");
  Require(extension.empty() == (name.find(L'.') == std::wstring_view::npos),
          "there is an extension exactly when the last name has a dot");
  Require(extension.empty() || (extension.front() == L'.' &&
                                extension.find_first_of(L".\\:", 1) == std::wstring_view::npos),
          "an extension is a dot followed by no dot, backslash or colon");

  const std::wstring lowered = LowerAscii(path);
  Require(lowered.size() == path.size(), "lowering keeps the length");
  for (size_t i = 0; i < path.size(); ++i) {
    const wchar_t c = path[i];
    const wchar_t expected = c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
    Require(lowered[i] == expected, "lowering changes exactly A to Z, each to its small letter");
  }

  const std::wstring loweredExtension = LowerAscii(extension);
  const NewFileKind kind = NewFileKindOf(path);
  Require((kind == NewFileKind::kReplacement) == (loweredExtension == L".temp"),
          "a replacement is exactly a path whose lowered extension is .temp");
  Require((kind == NewFileKind::kArchive) == (loweredExtension == L".zip"),
          "an archive is exactly a path whose lowered extension is .zip");
  Require(ExtensionOf(lowered) == loweredExtension, "lowering the path lowers its extension");
  Require(NewFileKindOf(lowered) == kind, "the kind does not depend on the case of A to Z");

  const std::wstring backup = BackupPathFor(path);
  Require(backup.size() == path.size() + kBackupSuffix.size() && backup.starts_with(path) &&
              backup.ends_with(kBackupSuffix),
          "the backup path is the whole path followed by .kttempfile");
  Require(ExtensionOf(backup) == kBackupSuffix && NewFileKindOf(backup) == NewFileKind::kOther,
          "a backup path has the extension .kttempfile, of neither kind");
}

// Items 0 to count + 1 of `line`, checked against the reader's rules on the way.
std::vector<std::wstring> CheckItems(std::wstring_view line) {
  const std::wstring_view beforeNul = line.substr(0, line.find(L'\0'));
  const int count = CountArguments(line);
  Require(count >= 0, "the count is not negative");
  Require(count == CountArguments(beforeNul), "the count ends at the first NUL");
  Require(count == 0 || 2 * static_cast<size_t>(count) + 1 <= beforeNul.size(),
          "item 0 takes a character, each further item a separator and a character");

  std::vector<std::wstring> items;
  for (int i = 0; i <= count + 1; ++i) {
    std::wstring item = ArgumentAt(line, i);
    Require(item == ArgumentAt(beforeNul, i), "the items end at the first NUL");
    Require(item.find(kQuote) == std::wstring::npos, "quotes are dropped from every item");
    Require(item.find(L'\0') == std::wstring::npos, "no item holds a NUL");
    if (i >= 1 && i <= count) Require(!item.empty(), "every counted item is non-empty");
    items.push_back(std::move(item));
  }
  Require(items[static_cast<size_t>(count) + 1].empty(),
          "the item after the last counted one is empty");
  Require(ArgumentAt(line, count + 2).empty() && ArgumentAt(line, INT_MAX).empty(),
          "no item follows the first empty one");
  Require(!items[0].empty() || count == 0, "an empty item 0 means nothing follows");

  std::wstring kept;
  for (int i = 0; i <= count; ++i) kept += AboveSpaceExceptQuotes(items[static_cast<size_t>(i)]);
  Require(kept == AboveSpaceExceptQuotes(beforeNul),
          "every character above 32 other than a quote lands in exactly one item, in order");

  // With an even number of quotes every quoted stretch is closed, so the line ends outside quotes
  // and a plain item added after a blank stays an item of its own.
  if (!items[0].empty() && std::count(beforeNul.begin(), beforeNul.end(), kQuote) % 2 == 0) {
    const std::wstring extended = std::wstring(beforeNul) + L" z";
    Require(CountArguments(extended) == count + 1 && ArgumentAt(extended, count + 1) == L"z",
            "after balanced quotes a blank starts a new item");
    for (int i = 0; i <= count; ++i) {
      Require(ArgumentAt(extended, i) == items[static_cast<size_t>(i)],
              "after balanced quotes an added item leaves the others alone");
    }
  }

  if (beforeNul.find(kQuote) == std::wstring_view::npos) {
    const std::vector<std::wstring> runs = ItemsOfQuoteFreeLine(beforeNul);
    Require(runs.size() == static_cast<size_t>(count) + 1 &&
                std::equal(runs.begin(), runs.end(), items.begin()),
            "without quotes the items are the runs of characters above 32");
  }
  return items;
}

void CheckRequests(std::wstring_view line, int count) {
  const std::wstring item1 = TrimSpaceAndControls(ArgumentAt(line, 1));
  const std::wstring item2 = TrimSpaceAndControls(ArgumentAt(line, 2));
  for (const int argCount : {count, 0, 1, 2, count - 1, count + 1, -1, INT_MAX, INT_MIN}) {
    const UpdateRequest request = ReadUpdateRequest(line, argCount);
    Require(request.mainPath == (argCount > 0 ? item1 : std::wstring()),
            "the main path is item 1 trimmed, read only when the count has it");
    Require(request.newPath == (argCount > 1 ? item2 : std::wstring()),
            "the new path is item 2 trimmed, read only when the count has it");
  }
}

}  // namespace
}  // namespace ktupdate

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ktupdate;
  const std::wstring line = FromUtf16Le(data, size);
  const std::vector<std::wstring> items = CheckItems(line);
  const int count = CountArguments(line);
  CheckRequests(line, count);
  const UpdateRequest request = ReadUpdateRequest(line, count);

  // The path rules take any text: the raw line (NULs and all), every item and both paths.
  CheckTrimming(line);
  CheckPathRules(line);
  for (const std::wstring& item : items) {
    CheckTrimming(item);
    CheckPathRules(item);
  }
  CheckPathRules(request.mainPath);
  CheckPathRules(request.newPath);
  return 0;
}
