#include "engine/update_run.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/unique_handle.h"
#include "engine/helper_files.h"
#include "engine/win32/file_system.h"
#include "engine/win32/main_program.h"
#include "engine/win32/program_start.h"
#include "tests/support/recording_status.h"
#include "tests/support/test_files.h"
#include "tests/support/token_rights.h"

namespace ktupdate {
namespace {

// The real file system and main program, as the updater uses them.
Win32FileSystem disk;
Win32MainProgram realProgram;

using namespace std::chrono_literals;
using testing::FixturePath;
using testing::PathExists;
using testing::Quoted;
using testing::ReadBytes;
using testing::RecordedStarts;
using testing::RecordingMainProgram;
using testing::RecordingStatus;
using testing::TempFolder;
using testing::WaitUntil;

std::wstring CommandLineFor(const std::wstring& mainPath, const std::wstring& newPath) {
  return L"KTUpdate.exe " + Quoted(mainPath) + L" " + Quoted(newPath);
}

// The starts recorded once `expected` starts have been seen (or a generous time has passed),
// leaving a moment for an unexpected further start to show up.
std::vector<std::wstring> StartsAfterRun(const std::wstring& mainPath, size_t expected) {
  if (expected > 0) WaitUntil([&] { return RecordedStarts(mainPath).size() >= expected; }, 20s);
  ::Sleep(expected > 0 ? 300 : 1000);
  return RecordedStarts(mainPath);
}

struct RunCase {
  const char* what;
  std::wstring mainName;  // empty: no main file
  std::wstring newName;   // as passed on the command line
  bool newFileThere;
  bool replaced;
  int mainVersionAfter;  // 0: no main file after the run
  std::vector<std::wstring> statuses;
  bool oldProgramAtBackupOnly = false;  // left so by an interrupted run
};

TEST(RunUpdate, OutcomesAndRestart) {
  const RunCase cases[] = {
      {"success",
       L"Main.exe",
       L"Main.exe.temp",
       true,
       true,
       2,
       {L"等待主程序退出", L"", L"重命名文件", L"完成"}},
      {"success with spaces and Chinese characters",
       L"我的 程序.exe",
       L"我的 程序.exe.TEMP",
       true,
       true,
       2,
       {L"等待主程序退出", L"", L"重命名文件", L"完成"}},
      {"no main file: copied into place and started",
       L"",
       L"Main.exe.temp",
       true,
       true,
       2,
       {L"重命名文件", L"完成"}},
      {"new file missing",
       L"Main.exe",
       L"Main.exe.temp",
       false,
       false,
       1,
       {L"等待主程序退出", L"", L"文件不存在"}},
      {"zip refused",
       L"Main.exe",
       L"Main.zip",
       true,
       false,
       1,
       {L"等待主程序退出", L"", L"不支持zip文件"}},
      {"another extension is ignored",
       L"Main.exe",
       L"Main.exe.new",
       true,
       false,
       1,
       {L"等待主程序退出", L""}},
      {"neither file: nothing to start", L"", L"Main.exe.temp", false, false, 0, {L"文件不存在"}},
      {"the old program left only at its backup name is put back and started",
       L"",
       L"Main.exe.temp",
       false,
       false,
       1,
       {L"文件不存在"},
       true},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    const std::wstring mainPath = folder / (c.mainName.empty() ? L"Main.exe" : c.mainName);
    const std::wstring newPath = folder / c.newName;
    if (!c.mainName.empty()) testing::WriteBytes(mainPath, RecordingMainProgram(1));
    if (c.newFileThere) testing::WriteBytes(newPath, RecordingMainProgram(2));
    if (c.oldProgramAtBackupOnly) {
      testing::WriteBytes(BackupPathFor(mainPath), RecordingMainProgram(1));
    }

    RecordingStatus status;
    const std::wstring line = CommandLineFor(mainPath, newPath);
    EXPECT_EQ(RunUpdate(disk, realProgram, line, 2, status), c.replaced);
    EXPECT_EQ(status.mainPath, mainPath);
    EXPECT_EQ(status.newPath, newPath);
    EXPECT_EQ(status.statuses, c.statuses);

    const std::vector<std::wstring> starts = StartsAfterRun(mainPath, c.mainVersionAfter ? 1 : 0);
    if (c.mainVersionAfter == 0) {
      EXPECT_FALSE(PathExists(mainPath));
      EXPECT_TRUE(starts.empty());
    } else {
      EXPECT_EQ(ReadBytes(mainPath), RecordingMainProgram(c.mainVersionAfter));
      EXPECT_EQ(starts, std::vector<std::wstring>{Quoted(mainPath)});
    }
    EXPECT_FALSE(PathExists(BackupPathFor(mainPath)));
    if (c.replaced) {
      EXPECT_FALSE(PathExists(newPath));
    }
  }
}

// A host with a deep folder passes its paths in the long-path form.
TEST(RunUpdate, TakesTheLongPathForm) {
  const testing::Installation app;
  const std::wstring mainPath = L"\\\\?\\" + app.mainPath;
  const std::wstring newPath = L"\\\\?\\" + app.newPath;
  RecordingStatus status;
  EXPECT_TRUE(RunUpdate(disk, realProgram, CommandLineFor(mainPath, newPath), 2, status));
  EXPECT_EQ(status.statuses,
            (std::vector<std::wstring>{L"等待主程序退出", L"", L"重命名文件", L"完成"}));
  EXPECT_EQ(ReadBytes(app.mainPath), RecordingMainProgram(2));
  EXPECT_FALSE(PathExists(app.newPath));
  EXPECT_EQ(StartsAfterRun(app.mainPath, 1), std::vector<std::wstring>{Quoted(mainPath)});
}

TEST(RunUpdate, NothingToDoWithoutArguments) {
  TempFolder folder;
  RecordingStatus status;
  EXPECT_FALSE(RunUpdate(disk, realProgram, L"KTUpdate.exe", 0, status));
  EXPECT_EQ(status.statuses, std::vector<std::wstring>{L"文件不存在"});
  EXPECT_EQ(status.mainPath, L"");
}

TEST(RunUpdate, WaitsForTheRunningMainProgram) {
  const testing::Installation app;
  const std::wstring& mainPath = app.mainPath;
  const std::wstring& newPath = app.newPath;
  testing::ChildProcess running = testing::StartProcess(mainPath, L"--stay 1500");
  ASSERT_TRUE(WaitUntil([&] { return RecordedStarts(mainPath).size() == 1; }, 20s));

  RecordingStatus status;
  EXPECT_TRUE(RunUpdate(disk, realProgram, CommandLineFor(mainPath, newPath), 2, status));
  EXPECT_TRUE(running.WaitForExit(0ms).has_value());
  EXPECT_EQ(ReadBytes(mainPath), RecordingMainProgram(2));
  const std::vector<std::wstring> starts = StartsAfterRun(mainPath, 2);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1], Quoted(mainPath));
}

TEST(RunUpdate, QuitDuringTheWaitTouchesNothingAndStartsNothing) {
  const testing::Installation app;
  const std::wstring& mainPath = app.mainPath;
  const std::wstring& newPath = app.newPath;
  testing::ChildProcess holder = testing::HoldFile(mainPath, L"rd", -1);

  ::PostQuitMessage(0);
  RecordingStatus status;
  EXPECT_FALSE(RunUpdate(disk, realProgram, CommandLineFor(mainPath, newPath), 2, status));
  EXPECT_EQ(status.statuses, std::vector<std::wstring>{L"等待主程序退出"});
  MSG message;
  EXPECT_TRUE(::PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  holder.Kill();
  EXPECT_EQ(ReadBytes(mainPath), RecordingMainProgram(1));
  EXPECT_EQ(ReadBytes(newPath), RecordingMainProgram(2));
  EXPECT_FALSE(PathExists(BackupPathFor(mainPath)));
  EXPECT_TRUE(StartsAfterRun(mainPath, 0).empty());
}

}  // namespace
}  // namespace ktupdate

namespace ktupdate {
namespace {

// Exported by user32 but missing from the SDK's headers and import libraries: looked up.
bool SetShellWindow(HWND window) {
  using SetShellWindowCall = BOOL(WINAPI*)(HWND);
  const auto call = reinterpret_cast<SetShellWindowCall>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "SetShellWindow")));
  return call && call(window);
}

std::wstring RightsOfProcess(DWORD processId) {
  const UniqueKernelHandle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  HANDLE token = nullptr;
  if (!process || !::OpenProcessToken(process.get(), TOKEN_QUERY, &token)) return L"unreadable";
  const UniqueKernelHandle owned(token);
  return testing::RightsOf(owned.get());
}

// The rights of the desktop shell's process, or nothing when no shell runs.
std::optional<std::wstring> ShellRights() {
  DWORD shellProcessId = 0;
  const HWND shell = ::GetShellWindow();
  if (!shell || !::GetWindowThreadProcessId(shell, &shellProcessId)) return std::nullopt;
  return RightsOfProcess(shellProcessId);
}

// A standard user's rights: the administrators group, if there, for deny only; no privilege but
// the one to pass through folders; medium integrity (8192) where the system keeps integrity.
void ExpectStandardUserRights(const std::wstring& rights) {
  EXPECT_TRUE(rights.starts_with(L"administrators=deny-only ") ||
              rights.starts_with(L"administrators=absent "))
      << testing::Utf8(rights);
  EXPECT_NE(rights.find(L" privileges=SeChangeNotifyPrivilege "), std::wstring::npos)
      << testing::Utf8(rights);
  // Wine keeps no integrity level in its tokens: setting one is accepted and changes nothing,
  // and every process reports high integrity. There the level says nothing about the start.
  if (!testing::UnderWine()) {
    EXPECT_TRUE(rights.ends_with(L" integrity=8192")) << testing::Utf8(rights);
  }
}

struct Way {
  const char* what;
  bool (*start)(const std::wstring&);
};
const Way kWays[] = {{"as the updater does", &StartMainProgram},
                     {"as a standard user", &StartAsStandardUser},
                     {"as the desktop user", &StartAsDesktopUser}};

// Under Wine no desktop shell runs; for the desktop user's way the test stands in a shell window
// of its own, so that the program gets this test's rights.
void StandInShellFor(const Way& way, UniqueWindow& standInShell) {
  if (way.start != &StartAsDesktopUser || ::GetShellWindow()) return;
  standInShell.reset(::CreateWindowExW(0, L"STATIC", L"shell", WS_POPUP, 0, 0, 1, 1, nullptr,
                                       nullptr, nullptr, nullptr));
  ASSERT_TRUE(SetShellWindow(standInShell.get()));
}

// Started as the updater does, the main program gets its quoted path and no arguments, in its own
// folder, and never the updater's administrator rights: the desktop shell's rights where a shell
// runs, a standard user's otherwise. The program records the rights of its token.
TEST(StartMainProgram, EachWayStartsTheQuotedPathNeverElevated) {
  UniqueWindow standInShell;
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.what);
    StandInShellFor(way, standInShell);
    const std::optional<std::wstring> shellRights = ShellRights();
    testing::TempFolder folder;
    const std::wstring mainPath = folder / L"我的 程序.exe";
    ASSERT_TRUE(
        ::CopyFileW(testing::FixturePath(L"recording_main.exe").c_str(), mainPath.c_str(), FALSE));
    ASSERT_TRUE(way.start(mainPath)) << "Win32 error " << ::GetLastError();
    ASSERT_TRUE(testing::WaitUntil([&] { return testing::RecordedStarts(mainPath).size() == 1; },
                                   std::chrono::seconds(20)));
    EXPECT_EQ(testing::RecordedStarts(mainPath)[0], L"\"" + mainPath + L"\"");
    // In its own folder, as from a shortcut, not in the updater's.
    EXPECT_EQ(testing::RecordedFolders(mainPath), std::vector<std::wstring>{folder.path()});
    const std::vector<std::wstring> rights = testing::RecordedRights(mainPath);
    ASSERT_EQ(rights.size(), 1u);
    if (way.start == &StartAsStandardUser || (way.start == &StartMainProgram && !shellRights)) {
      ExpectStandardUserRights(rights[0]);
    } else {
      EXPECT_EQ(rights[0], shellRights.value_or(L"no shell"));
    }
  }
}

// The process calls take no program path of the classic limit (MAX_PATH) or more in any form:
// such a program is started through the short form of its path, with its own long path as the
// command line.
TEST(StartMainProgram, APathLongerThanTheClassicLimitIsStarted) {
  UniqueWindow standInShell;
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.what);
    StandInShellFor(way, standInShell);
    // Made and removed through the long-path form, which every file call takes.
    wchar_t temp[MAX_PATH + 1];
    const DWORD tempLength = ::GetTempPathW(MAX_PATH + 1, temp);
    const testing::TempFolder deep(L"\\\\?\\" + std::wstring(temp, tempLength));
    std::wstring folder = deep.path();
    for (wchar_t letter = L'a'; folder.size() < MAX_PATH + 20; ++letter) {
      folder += L"\\" + std::wstring(40, letter);
      ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
    }
    const std::wstring longForm = folder + L"\\Main.exe";
    ASSERT_TRUE(
        ::CopyFileW(testing::FixturePath(L"recording_main.exe").c_str(), longForm.c_str(), FALSE));
    const std::wstring mainPath = longForm.substr(4);
    ASSERT_GE(mainPath.size(), size_t{MAX_PATH});
    ASSERT_TRUE(way.start(mainPath)) << "Win32 error " << ::GetLastError();
    ASSERT_TRUE(testing::WaitUntil([&] { return testing::RecordedStarts(longForm).size() == 1; },
                                   std::chrono::seconds(20)));
    EXPECT_EQ(testing::RecordedStarts(longForm)[0], L"\"" + mainPath + L"\"");
    // The program has ended once its file opens without sharing: then its folders can go.
    testing::WaitUntil(
        [&] {
          return static_cast<bool>(UniqueFile(::CreateFileW(longForm.c_str(), GENERIC_READ, 0,
                                                            nullptr, OPEN_EXISTING, 0, nullptr)));
        },
        std::chrono::seconds(20));
  }
}

TEST(StartMainProgram, AMissingProgramIsReportedNotStarted) {
  testing::TempFolder folder;
  EXPECT_FALSE(StartMainProgram(folder / L"missing.exe"));
}

}  // namespace
}  // namespace ktupdate
