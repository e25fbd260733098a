#include "engine/update_run.h"

#include <gtest/gtest.h>

#include "base/unique_handle.h"
#include "engine/helper_files.h"
#include "engine/win32/file_system.h"
#include "engine/win32/program_start.h"
#include "tests/support/recording_status.h"
#include "tests/support/test_files.h"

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

// Started as the updater does, the main program gets its quoted path and no arguments. Wine runs
// no desktop shell, so there the updater falls back to starting it directly; the desktop user's
// way is then checked with a stand-in shell window of the test's own.
TEST(StartMainProgram, EachWayStartsTheQuotedPathWithNoArguments) {
  struct Way {
    const char* what;
    bool (*start)(const std::wstring&);
  };
  const Way ways[] = {{"as the updater does", &StartMainProgram},
                      {"directly", &StartDirectly},
                      {"as the desktop user", &StartAsDesktopUser}};
  UniqueWindow standInShell;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    if (way.start == &StartAsDesktopUser && !::GetShellWindow()) {
      standInShell.reset(::CreateWindowExW(0, L"STATIC", L"shell", WS_POPUP, 0, 0, 1, 1, nullptr,
                                           nullptr, nullptr, nullptr));
      ASSERT_TRUE(SetShellWindow(standInShell.get()));
    }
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
  }
}

TEST(StartMainProgram, AMissingProgramIsReportedNotStarted) {
  testing::TempFolder folder;
  EXPECT_FALSE(StartMainProgram(folder / L"missing.exe"));
}

}  // namespace
}  // namespace ktupdate
