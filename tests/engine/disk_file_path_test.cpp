// The path of a disk file as a value. Which texts parse is for the path rules' tables, which check
// DiskFilePath::Parse with IsDiskFilePathForm; here, what the value keeps and what is made of it.
#include "engine/disk_file_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/path_rules.h"

namespace ktupdate {
namespace {

std::string Printed(const std::wstring& text) { return testing::PrintToString(text); }

// Every text here passes the path rules; Parse takes it as it is, or refuses a NUL in it.
TEST(DiskFilePath, KeepsTheTextItParsedOrRefusesIt) {
  const struct {
    std::wstring text;
    bool parses;
  } cases[] = {
      {.text = LR"(C:\App\Main.exe )", .parses = true},  // not trimmed
      {.text = L"C:/App/../Main.exe", .parses = true},   // not made full
      {.text = LR"(\\?\UNC\server\share\Main.exe)", .parses = true},
      // The system reads the text as a C string, which ends at a NUL: at another path than the one
      // checked, a shorter name or the pipe share of this machine.
      {.text = std::wstring(L"C:\\App\\Main.exe\0.temp", 21), .parses = false},
      {.text = std::wstring(L"\\\\localhost\\pipe\0\\app", 21), .parses = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Printed(c.text));
    EXPECT_TRUE(IsDiskFilePathForm(c.text));
    const std::optional<DiskFilePath> path = DiskFilePath::Parse(c.text);
    EXPECT_EQ(path.has_value(), c.parses);
    if (path) {
      EXPECT_EQ(path->Text(), c.text);
    }
  }
}

// The folder and a name beside it are made from the parsed path, never parsed again: each keeps
// the form of a disk file, and where the path has no folder before its name (its last separator
// lies in its root) there is none. A folder cut from the text alone would be a device there
// ("\\?\UNC" of "\\?\UNC\server"), or the current drive's root ("\" of "\\server").
TEST(DiskFilePath, TheNamesMadeFromItKeepItsForm) {
  const struct {
    const wchar_t* path;
    const wchar_t* folder;  // nullptr: none
    const wchar_t* beside;  // of "~kt1"; nullptr: none
  } cases[] = {
      {.path = LR"(C:\App\Main.exe)", .folder = LR"(C:\App)", .beside = LR"(C:\App\~kt1)"},
      {.path = LR"(C:\Main.exe)", .folder = LR"(C:\)", .beside = LR"(C:\~kt1)"},
      {.path = L"C:/App/Main.exe", .folder = L"C:/App", .beside = L"C:/App/~kt1"},
      {.path = LR"(App\Main.exe)", .folder = L"App", .beside = LR"(App\~kt1)"},
      {.path = LR"(\Main.exe)", .folder = LR"(\)", .beside = LR"(\~kt1)"},
      {.path = L"Main.exe", .folder = nullptr, .beside = nullptr},
      {.path = LR"(\\?\C:\Main.exe)", .folder = LR"(\\?\C:\)", .beside = LR"(\\?\C:\~kt1)"},
      {.path = LR"(\\?\C:\软件\主程序.exe)",
       .folder = LR"(\\?\C:\软件)",
       .beside = LR"(\\?\C:\软件\~kt1)"},
      {.path = LR"(\\?\Volume{0a1b}\Main.exe)",
       .folder = LR"(\\?\Volume{0a1b})",
       .beside = LR"(\\?\Volume{0a1b}\~kt1)"},
      {.path = LR"(\\?\Volume{0a1b})", .folder = nullptr, .beside = nullptr},
      {.path = LR"(\\server\share\Main.exe)",
       .folder = LR"(\\server\share)",
       .beside = LR"(\\server\share\~kt1)"},
      {.path = LR"(\\server\share)", .folder = nullptr, .beside = nullptr},
      {.path = LR"(\\server)", .folder = nullptr, .beside = nullptr},
      {.path = LR"(\\?\UNC\server\share\Main.exe)",
       .folder = LR"(\\?\UNC\server\share)",
       .beside = LR"(\\?\UNC\server\share\~kt1)"},
      {.path = LR"(\\?\UNC\server)", .folder = nullptr, .beside = nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Printed(c.path));
    const std::optional<DiskFilePath> path = DiskFilePath::Parse(c.path);
    if (!path) {
      ADD_FAILURE() << "not parsed";
      continue;  // the rows after it still run
    }
    const std::optional<DiskFilePath> folder = path->Folder();
    const std::optional<DiskFilePath> beside = path->Beside(L"~kt1");
    EXPECT_EQ(folder.has_value(), c.folder != nullptr);
    EXPECT_EQ(beside.has_value(), c.beside != nullptr);
    if (folder) {
      EXPECT_EQ(folder->Text(), c.folder);
      EXPECT_TRUE(IsDiskFilePathForm(folder->Text()));
    }
    if (beside) {
      EXPECT_EQ(beside->Text(), c.beside);
      EXPECT_TRUE(IsDiskFilePathForm(beside->Text()));
    }
  }
  // Only a single plain name goes beside a path.
  const std::optional<DiskFilePath> main = DiskFilePath::Parse(LR"(C:\App\Main.exe)");
  ASSERT_TRUE(main);
  for (const std::wstring name : {L"", L".", L"..", L"a\\b", L"a/b", L"x:stream", L"*", L"?"}) {
    EXPECT_FALSE(main->Beside(name)) << Printed(name);
  }
}

}  // namespace
}  // namespace ktupdate
