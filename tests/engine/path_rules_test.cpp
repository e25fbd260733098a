#include "engine/path_rules.h"

#include "engine/disk_file_path.h"

#include <gtest/gtest.h>

#include <string>

namespace ktupdate {
namespace {

struct SpellingCase {
  const wchar_t* path;
  PathPrefix prefix;
  const wchar_t* longForm;  // LongPathForm of the path
  bool diskFile;            // IsDiskFilePathForm
};

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

TEST(PathPrefixes, EverySpellingIsReadOnce) {
  const SpellingCase cases[] = {
      {.path = L"C:\\App\\Main.exe",
       .prefix = PathPrefix::kNone,
       .longForm = L"\\\\?\\C:\\App\\Main.exe",
       .diskFile = true},
      {.path = L"\\\\server\\share\\Main.exe",
       .prefix = PathPrefix::kUnc,
       .longForm = L"\\\\?\\UNC\\server\\share\\Main.exe",
       .diskFile = true},
      {.path = L"\\\\?\\C:\\App\\Main.exe",
       .prefix = PathPrefix::kLong,
       .longForm = L"\\\\?\\C:\\App\\Main.exe",
       .diskFile = true},
      {.path = L"\\\\?\\Volume{0a1b}\\Main.exe",
       .prefix = PathPrefix::kLong,
       .longForm = L"\\\\?\\Volume{0a1b}\\Main.exe",
       .diskFile = true},
      {.path = L"\\\\?\\volume{0a1b}\\Main.exe",
       .prefix = PathPrefix::kLong,
       .longForm = L"\\\\?\\volume{0a1b}\\Main.exe",
       .diskFile = true},
      {.path = L"\\\\?\\UNC\\server\\share\\Main.exe",
       .prefix = PathPrefix::kLongUnc,
       .longForm = L"\\\\?\\UNC\\server\\share\\Main.exe",
       .diskFile = true},
      {.path = L"\\\\?\\unc\\server\\share\\Main.exe",
       .prefix = PathPrefix::kLongUnc,
       .longForm = L"\\\\?\\unc\\server\\share\\Main.exe",
       .diskFile = true},
      {.path = L"\\\\?\\UNC\\server\\pipe\\x",
       .prefix = PathPrefix::kLongUnc,
       .longForm = L"\\\\?\\UNC\\server\\pipe\\x",
       .diskFile = false},
      {.path = L"\\\\.\\pipe\\x",
       .prefix = PathPrefix::kDevice,
       .longForm = L"\\\\.\\pipe\\x",
       .diskFile = false},
      {.path = L"\\\\.\\C:\\App\\Main.exe",
       .prefix = PathPrefix::kDevice,
       .longForm = L"\\\\.\\C:\\App\\Main.exe",
       .diskFile = false},
      {.path = L"\\\\?\\GLOBALROOT\\Device\\x",
       .prefix = PathPrefix::kDevice,
       .longForm = L"\\\\?\\GLOBALROOT\\Device\\x",
       .diskFile = false},
      {.path = L"//?/C:/App/Main.exe",
       .prefix = PathPrefix::kDevice,
       .longForm = L"//?/C:/App/Main.exe",
       .diskFile = false},
      {.path = L"\\\\?/C:\\App\\Main.exe",
       .prefix = PathPrefix::kDevice,
       .longForm = L"\\\\?/C:\\App\\Main.exe",
       .diskFile = false},
      {.path = L"\\\\?\\C:",
       .prefix = PathPrefix::kDevice,
       .longForm = L"\\\\?\\C:",
       .diskFile = false},
      {.path = L"//server/share/Main.exe",
       .prefix = PathPrefix::kUnc,
       .longForm = L"\\\\?\\UNC\\server/share/Main.exe",
       .diskFile = true},
  };
  for (const SpellingCase& c : cases) {
    SCOPED_TRACE(Narrow(c.path));
    EXPECT_EQ(PrefixOf(c.path), c.prefix);
    EXPECT_EQ(LongPathForm(c.path), c.longForm);
    EXPECT_EQ(IsDiskFilePathForm(c.path), c.diskFile);
    EXPECT_EQ(DiskFilePath::Parse(c.path).has_value(), c.diskFile);
  }
}

}  // namespace
}  // namespace ktupdate
