#include "engine/update_request.h"

#include "engine/command_line.h"
#include "engine/disk_file_path.h"
#include "engine/helper_files.h"
#include "engine/path_rules.h"

#include <gtest/gtest.h>

namespace ktupdate {
namespace {

struct CommandLineCase {
  const char* what;
  std::wstring line;
  int count;
  std::wstring mainPath;  // as the run reads it: trimmed, with the count above
  std::wstring newPath;
};

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, CountsAndReadsBothPaths) {
  const CommandLineCase& c = GetParam();
  const int count = CountArguments(c.line);
  EXPECT_EQ(count, c.count);
  const UpdateRequest request = ReadUpdateRequest(c.line, count);
  EXPECT_EQ(request.mainPath, c.mainPath);
  EXPECT_EQ(request.newPath, c.newPath);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineTest,
    ::testing::Values(
        CommandLineCase{
            "quoted paths with spaces",
            LR"("C:\Tools\KTUpdate.exe" "C:\Program Files\App\Main.exe" "C:\Program Files\App\Main.exe.temp")",
            2, LR"(C:\Program Files\App\Main.exe)", LR"(C:\Program Files\App\Main.exe.temp)"},
        CommandLineCase{"no arguments", L"KTUpdate.exe", 0, L"", L""},
        CommandLineCase{"nothing at all", L"", 0, L"", L""},
        CommandLineCase{"trailing blanks only", L"KTUpdate.exe  \t ", 0, L"", L""},
        CommandLineCase{"one argument", LR"(KTUpdate.exe C:\App\Main.exe)", 1,
                        LR"(C:\App\Main.exe)", L""},
        CommandLineCase{"spaces inside the quotes are trimmed",
                        LR"(KTUpdate.exe " C:\App\Main.exe " " C:\App\Main.exe.temp  ")", 2,
                        LR"(C:\App\Main.exe)", LR"(C:\App\Main.exe.temp)"},
        CommandLineCase{"empty quotes are skipped and the rest moves down",
                        LR"(KTUpdate.exe "" C:\App\Main.exe)", 1, LR"(C:\App\Main.exe)", L""},
        CommandLineCase{"only empty quotes", LR"(KTUpdate.exe "" "")", 0, L"", L""},
        CommandLineCase{"a quoted blank counts but trims to nothing",
                        LR"(KTUpdate.exe " " C:\b.temp)", 2, L"", LR"(C:\b.temp)"},
        CommandLineCase{"unbalanced quote runs to the end",
                        LR"(KTUpdate.exe "C:\App\Main.exe C:\App\Main.exe.temp)", 1,
                        LR"(C:\App\Main.exe C:\App\Main.exe.temp)", L""},
        CommandLineCase{"quoted and plain stretches make one item",
                        LR"(KTUpdate.exe C:\"Program Files"\Main.exe a""b)", 2,
                        LR"(C:\Program Files\Main.exe)", L"ab"},
        CommandLineCase{"no escape character", LR"(KTUpdate.exe C:\dir\\" x\"y C:\n.temp)", 2,
                        LR"(C:\dir\\ x\y)", LR"(C:\n.temp)"},
        CommandLineCase{"control characters separate items",
                        L"KTUpdate.exe\tC:\\a.exe\x01\x1f"
                        L"C:\\b.temp\r\n",
                        2, LR"(C:\a.exe)", LR"(C:\b.temp)"},
        CommandLineCase{"control characters inside quotes are trimmed at the ends",
                        L"KTUpdate.exe \"\x01"
                        L"C:\\a b.exe\x1f\" \"\t"
                        L"C:\\b.temp\"",
                        2, LR"(C:\a b.exe)", LR"(C:\b.temp)"},
        CommandLineCase{"a NUL ends the line", std::wstring(L"KTUpdate.exe a\0b c", 18), 1, L"a",
                        L""},
        CommandLineCase{"three or more arguments: the rest is counted and ignored",
                        L"KTUpdate.exe a b c d", 4, L"a", L"b"},
        CommandLineCase{"Chinese characters and spaces",
                        LR"(KTUpdate.exe "D:\软件 目录\主程序.exe" "D:\软件 目录\主程序.exe.temp")",
                        2, LR"(D:\软件 目录\主程序.exe)", LR"(D:\软件 目录\主程序.exe.temp)"},
        CommandLineCase{"blanks before the program's own path",
                        LR"(   "C:\My Tools\KTUpdate.exe" x y)", 2, L"x", L"y"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(CommandLine, ArgumentsAreReadOnlyWhenCounted) {
  const std::wstring line = L"KTUpdate.exe C:\\a.exe C:\\a.exe.temp";
  EXPECT_EQ(ReadUpdateRequest(line, 0).mainPath, L"");
  EXPECT_EQ(ReadUpdateRequest(line, 1).mainPath, L"C:\\a.exe");
  EXPECT_EQ(ReadUpdateRequest(line, 1).newPath, L"");
  EXPECT_EQ(ReadUpdateRequest(line, 2).newPath, L"C:\\a.exe.temp");
}

TEST(CommandLine, ItemZeroAndItemsPastTheEnd) {
  const std::wstring line = LR"("C:\My Tools\KTUpdate.exe" a)";
  EXPECT_EQ(ArgumentAt(line, 0), LR"(C:\My Tools\KTUpdate.exe)");
  EXPECT_EQ(ArgumentAt(line, 1), L"a");
  EXPECT_EQ(ArgumentAt(line, 2), L"");
  EXPECT_EQ(ArgumentAt(line, 7), L"");
}

TEST(PathRules, Trimming) {
  EXPECT_EQ(TrimSpaceAndControls(std::wstring(L"\0\x1f  a \x01 b \t", 11)), L"a \x01 b");
  EXPECT_EQ(TrimSpaceAndControls(L" \t\r\n"), L"");
  EXPECT_EQ(TrimSpaceAndControls(L"\x3000x\x3000"), L"\x3000x\x3000");  // ideographic space stays
}

TEST(PathRules, BackupPathKeepsTheWholeName) {
  EXPECT_EQ(BackupPathFor(LR"(C:\App\Main.exe)"), LR"(C:\App\Main.exe.kttempfile)");
  EXPECT_EQ(BackupPathFor(LR"(D:\软件\主程序)"), LR"(D:\软件\主程序.kttempfile)");
}

struct KindCase {
  std::wstring path;
  std::wstring extension;
  NewFileKind kind;
};

TEST(PathRules, ExtensionAndKind) {
  const KindCase cases[] = {
      {.path = LR"(C:\App\Main.exe.temp)",
       .extension = L".temp",
       .kind = NewFileKind::kReplacement},
      {.path = LR"(C:\App\Main.exe.TEMP)",
       .extension = L".TEMP",
       .kind = NewFileKind::kReplacement},
      {.path = LR"(C:\App\Main.exe.Temp)",
       .extension = L".Temp",
       .kind = NewFileKind::kReplacement},
      {.path = LR"(D:\软件\主程序.exe.temp)",
       .extension = L".temp",
       .kind = NewFileKind::kReplacement},
      {.path = LR"(C:\App\Main.exe.tmp)", .extension = L".tmp", .kind = NewFileKind::kOther},
      {.path = LR"(C:\App\Main.exe.temp.bak)", .extension = L".bak", .kind = NewFileKind::kOther},
      {.path = LR"(C:\App\Main.exe.temp.zip)", .extension = L".zip", .kind = NewFileKind::kArchive},
      {.path = LR"(C:\App\Main.ZIP)", .extension = L".ZIP", .kind = NewFileKind::kArchive},
      {.path = LR"(C:\dir.temp\file)", .extension = L"", .kind = NewFileKind::kOther},
      {.path = LR"(C:\App\name.)", .extension = L".", .kind = NewFileKind::kOther},
      {.path = LR"(C:.temp)", .extension = L".temp", .kind = NewFileKind::kReplacement},
      {.path = LR"(C:temp)", .extension = L"", .kind = NewFileKind::kOther},
      {.path = L"", .extension = L"", .kind = NewFileKind::kOther},
      {.path = L"x.\xFF34\xFF25\xFF2D\xFF30",
       .extension = L".\xFF34\xFF25\xFF2D\xFF30",
       .kind = NewFileKind::kOther},  // full-width
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.path));
    EXPECT_EQ(ExtensionOf(c.path), c.extension);
    EXPECT_EQ(NewFileKindOf(c.path), c.kind);
  }
}

TEST(PathRules, DiskFileForms) {
  const struct {
    std::wstring path;
    bool diskFile;
  } cases[] = {
      {.path = LR"(C:\App\Main.exe)", .diskFile = true},
      {.path = LR"(\\server\share\App\Main.exe)", .diskFile = true},
      {.path = LR"(App\Main.exe)", .diskFile = true},
      {.path = LR"(\\?\C:\App\Main.exe)", .diskFile = true},  // the long-path form
      {.path = LR"(\\?\c:\App\Main.exe)", .diskFile = true},
      {.path = LR"(\\?\UNC\server\share\Main.exe)", .diskFile = true},
      {.path = LR"(\\?\unc\server\share\Main.exe)", .diskFile = true},
      {.path = LR"(\\?\Volume{01234567-89ab-cdef-0123-456789abcdef}\App\Main.exe)",
       .diskFile = true},
      {.path = L"", .diskFile = false},
      {.path = LR"(C:\App\*.exe)", .diskFile = false},  // wildcards name no single file
      {.path = LR"(C:\App\Main?.exe)", .diskFile = false},
      {.path = LR"(\\?\C:\App\*.exe)", .diskFile = false},
      {.path = LR"(\\?\UNC\server\share\M?in.exe)", .diskFile = false},
      {.path = LR"(\\.\C:\App\Main.exe)", .diskFile = false},  // the device namespace
      {.path = LR"(\\.\pipe\app)", .diskFile = false},
      {.path = LR"(//./pipe/app)", .diskFile = false},
      {.path = LR"(//?/C:/App/Main.exe)", .diskFile = false},
      {.path = LR"(\\?\pipe\app)", .diskFile = false},
      {.path = LR"(\\?\GLOBALROOT\Device\HarddiskVolume1\Main.exe)", .diskFile = false},
      {.path = LR"(\\?\globalroot\??\C:\Main.exe)", .diskFile = false},
      {.path = LR"(\\?\PhysicalDrive0)", .diskFile = false},
      {.path = LR"(\\?\C:)", .diskFile = false},
      {.path = LR"(\??\C:\App\Main.exe)", .diskFile = false},
      // Every machine serves its named pipes and mailslots as UNC shares, under every name.
      {.path = LR"(\\localhost\pipe\app)", .diskFile = false},
      {.path = LR"(\\127.0.0.1\pipe\app)", .diskFile = false},
      {.path = LR"(\\server\PIPE\app)", .diskFile = false},
      {.path = LR"(//localhost/Pipe/app)", .diskFile = false},
      {.path = LR"(\\localhost\pipe.\app)",
       .diskFile = false},  // the system drops trailing dots and spaces
      {.path = LR"(\\localhost\pipe \app)", .diskFile = false},
      {.path = LR"(\\?\UNC\localhost\pipe\app)", .diskFile = false},
      {.path = LR"(\\?\unc\127.0.0.1\PIPE\app)", .diskFile = false},
      {.path = LR"(\\localhost\mailslot\app)", .diskFile = false},
      {.path = LR"(\\server\pipes\Main.exe)", .diskFile = true},  // a share of another name
      {.path = LR"(\\server\share\pipe\Main.exe)", .diskFile = true},
      // A ':' after the drive part names a stream of a file, not a file.
      {.path = LR"(C:\App\Main.exe:stream)", .diskFile = false},
      {.path = LR"(C:\App\Main.exe::$DATA)", .diskFile = false},
      {.path = LR"(\\?\C:\App\Main.exe:stream)", .diskFile = false},
      {.path = LR"(\\server\share\Main.exe:stream)", .diskFile = false},
      {.path = LR"(\\?\UNC\server\share\Main.exe:x)", .diskFile = false},
      {.path = LR"(App\Main.exe:stream)", .diskFile = false},
      {.path = LR"(C:Main.exe)",
       .diskFile = true},  // relative to the drive's current folder, but a file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.path));
    EXPECT_EQ(IsDiskFilePathForm(c.path), c.diskFile);
    EXPECT_EQ(DiskFilePath::Parse(c.path).has_value(), c.diskFile);
  }
}

TEST(PathRules, FolderKeepsItsSeparator) {
  EXPECT_EQ(FolderOf(LR"(C:\App\Main.exe)"), LR"(C:\App\)");
  EXPECT_EQ(FolderOf(LR"(C:\Main.exe)"), LR"(C:\)");
  EXPECT_EQ(FolderOf(LR"(\\?\C:\软件\主程序.exe)"), LR"(\\?\C:\软件\)");
  EXPECT_EQ(FolderOf(L"C:/App/Main.exe"), L"C:/App/");
  EXPECT_EQ(FolderOf(L"Main.exe"), L"");
}

TEST(PathRules, LoweringTouchesOnlyAsciiCapitals) {
  EXPECT_EQ(LowerAscii(L"AZaz@[`{\xC4\xFF21软"), L"azaz@[`{\xC4\xFF21软");
}

}  // namespace
}  // namespace ktupdate
