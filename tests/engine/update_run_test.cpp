#include "engine/update_run.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/unique_handle.h"
#include "engine/helper_files.h"
#include "engine/win32/file_system.h"
#include "engine/win32/main_program.h"
#include "engine/win32/program_start.h"
#include "tests/support/each_row.h"
#include "tests/support/installation.h"
#include "tests/support/recording_status.h"
#include "tests/support/shell_window.h"
#include "tests/support/test_files.h"
#include "tests/support/token_rights.h"

namespace ktupdate {
namespace {

// The real file system and main program, as the updater uses them.
Win32FileSystem disk;
Win32MainProgram realProgram;

using namespace std::chrono_literals;
using testing::FixturePath;
using testing::ForEachRow;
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
      {.what = "success",
       .mainName = L"Main.exe",
       .newName = L"Main.exe.temp",
       .newFileThere = true,
       .replaced = true,
       .mainVersionAfter = 2,
       .statuses = {L"等待主程序退出", L"", L"重命名文件", L"完成"}},
      {.what = "success with spaces and Chinese characters",
       .mainName = L"我的 程序.exe",
       .newName = L"我的 程序.exe.TEMP",
       .newFileThere = true,
       .replaced = true,
       .mainVersionAfter = 2,
       .statuses = {L"等待主程序退出", L"", L"重命名文件", L"完成"}},
      {.what = "no main file: copied into place and started",
       .mainName = L"",
       .newName = L"Main.exe.temp",
       .newFileThere = true,
       .replaced = true,
       .mainVersionAfter = 2,
       .statuses = {L"重命名文件", L"完成"}},
      {.what = "new file missing",
       .mainName = L"Main.exe",
       .newName = L"Main.exe.temp",
       .newFileThere = false,
       .replaced = false,
       .mainVersionAfter = 1,
       .statuses = {L"等待主程序退出", L"", L"文件不存在"}},
      {.what = "zip refused",
       .mainName = L"Main.exe",
       .newName = L"Main.zip",
       .newFileThere = true,
       .replaced = false,
       .mainVersionAfter = 1,
       .statuses = {L"等待主程序退出", L"", L"不支持zip文件"}},
      {.what = "another extension is ignored",
       .mainName = L"Main.exe",
       .newName = L"Main.exe.new",
       .newFileThere = true,
       .replaced = false,
       .mainVersionAfter = 1,
       .statuses = {L"等待主程序退出", L""}},
      {.what = "neither file: nothing to start",
       .mainName = L"",
       .newName = L"Main.exe.temp",
       .newFileThere = false,
       .replaced = false,
       .mainVersionAfter = 0,
       .statuses = {L"文件不存在"}},
      {.what = "the old program left only at its backup name is put back and started",
       .mainName = L"",
       .newName = L"Main.exe.temp",
       .newFileThere = false,
       .replaced = false,
       .mainVersionAfter = 1,
       .statuses = {L"文件不存在"},
       .oldProgramAtBackupOnly = true},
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
  if (!testing::RunsUnderWine()) {
    EXPECT_TRUE(rights.ends_with(L" integrity=8192")) << testing::Utf8(rights);
  }
}

// The default security a standard user's token gives the objects its programs make: they grant
// the user and the system everything (GENERIC_ALL), nobody else, and the user owns them. Wine
// does not let a token's owner be set: there the owner is the one this test's token has.
void ExpectStandardUserSecurity(const std::wstring& security) {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  const UniqueKernelHandle own(token);
  const auto user = testing::ReadTokenInformation(own.get(), TokenUser);
  const std::wstring sid =
      user ? testing::SidText(reinterpret_cast<const TOKEN_USER*>(user.get())->User.Sid) : L"?";
  const std::wstring ownDefault = testing::DefaultSecurityOf(own.get());
  const std::wstring owner =
      testing::RunsUnderWine() ? ownDefault.substr(0, ownDefault.find(L' ')) : L"owner=" + sid;
  EXPECT_EQ(security, owner + L" dacl=" + sid + L":10000000,S-1-5-18:10000000");
}

std::wstring SecurityOfShell() {
  DWORD shellProcessId = 0;
  const HWND shell = ::GetShellWindow();
  if (!shell || !::GetWindowThreadProcessId(shell, &shellProcessId)) return L"no shell";
  const UniqueKernelHandle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, shellProcessId));
  HANDLE token = nullptr;
  if (!process || !::OpenProcessToken(process.get(), TOKEN_QUERY, &token)) return L"unreadable";
  const UniqueKernelHandle owned(token);
  return testing::DefaultSecurityOf(owned.get());
}

// Which desktop shell runs while the program is started.
enum class Shell { kNone, kElevated, kNotElevated };

// The shell a case asks for, for as long as this object lives. Where the system runs a shell of
// its own (Windows), that one, which is not elevated: a case that asks for another is not run
// there (Ready() is false). Under Wine, where none runs, a window of this test stands in for an
// elevated shell (every Wine process is elevated), and the stand_in_shell fixture, started with
// the filtered copy of this test's token (its linked token, which Wine too reports as not
// elevated), for one that is not.
class StandInShell {
 public:
  explicit StandInShell(Shell shell) {
    if (::GetShellWindow()) {
      ready_ = shell == Shell::kNotElevated;
    } else if (shell == Shell::kElevated) {
      window_.reset(::CreateWindowExW(0, L"STATIC", L"shell", WS_POPUP, 0, 0, 1, 1, nullptr,
                                      nullptr, nullptr, nullptr));
      ready_ = testing::SetShellWindow(window_.get());
    } else {
      ready_ = shell == Shell::kNone || StartNotElevated();
    }
  }
  bool Ready() const { return ready_; }

 private:
  bool StartNotElevated() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
    const UniqueKernelHandle own(raw);
    TOKEN_LINKED_TOKEN linked = {};
    DWORD size = 0;
    if (!::GetTokenInformation(own.get(), TokenLinkedToken, &linked, sizeof(linked), &size)) {
      return false;
    }
    const UniqueKernelHandle filtered(linked.LinkedToken);
    raw = nullptr;
    if (!::DuplicateTokenEx(filtered.get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                            TokenPrimary, &raw)) {
      return false;
    }
    const UniqueKernelHandle primary(raw);
    const std::wstring readyName =
        L"KTUpdateTest-shell-ready-" + std::to_wstring(::GetCurrentProcessId());
    const UniqueKernelHandle ready(::CreateEventW(nullptr, TRUE, FALSE, readyName.c_str()));
    const std::wstring program = FixturePath(L"stand_in_shell.exe");
    std::wstring commandLine = Quoted(program) + L" " + readyName;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started = {};
    if (!ready ||
        !::CreateProcessAsUserW(primary.get(), program.c_str(), commandLine.data(), nullptr,
                                nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
      return false;
    }
    const UniqueKernelHandle thread(started.hThread);
    process_ = testing::ChildProcess(UniqueKernelHandle(started.hProcess));
    const HANDLE either[] = {ready.get(), process_.handle()};
    return ::WaitForMultipleObjects(2, either, FALSE, 20000) == WAIT_OBJECT_0;
  }

  UniqueWindow window_;
  testing::ChildProcess process_;
  bool ready_ = false;
};

enum class Rights { kStandardUser, kShells, kNotStarted };

struct StartCase {
  const char* what;
  bool (*start)(const std::wstring&);
  Shell shell;
  Rights rights;
};
// The desktop shell's rights only when the shell is not elevated; a standard user's otherwise.
const StartCase kStartCases[] = {
    {.what = "as the updater does, no shell",
     .start = &StartMainProgram,
     .shell = Shell::kNone,
     .rights = Rights::kStandardUser},
    {.what = "as the updater does, an elevated shell",
     .start = &StartMainProgram,
     .shell = Shell::kElevated,
     .rights = Rights::kStandardUser},
    {.what = "as the updater does, a shell without elevation",
     .start = &StartMainProgram,
     .shell = Shell::kNotElevated,
     .rights = Rights::kShells},
    {.what = "as a standard user, a shell without elevation",
     .start = &StartAsStandardUser,
     .shell = Shell::kNotElevated,
     .rights = Rights::kStandardUser},
    {.what = "as the desktop user, a shell without elevation",
     .start = &StartAsDesktopUser,
     .shell = Shell::kNotElevated,
     .rights = Rights::kShells},
    {.what = "as the desktop user, an elevated shell",
     .start = &StartAsDesktopUser,
     .shell = Shell::kElevated,
     .rights = Rights::kNotStarted},
};

// Started as the updater does, the main program gets its quoted path and no arguments, in its own
// folder, and never the updater's administrator rights: the desktop shell's rights where a shell
// runs without elevation, a standard user's otherwise, with the default security of a standard
// user's objects. The program records the rights and the default security of its token.
TEST(StartMainProgram, EachWayStartsTheQuotedPathNeverElevated) {
  ForEachRow(kStartCases, [&](const StartCase& c) {
    const StandInShell shell(c.shell);
    if (!shell.Ready()) {
      ASSERT_TRUE(::GetShellWindow()) << "the stand-in shell did not start";
      return;  // the system's own shell runs: this case cannot be arranged
    }
    const std::optional<std::wstring> shellRights = ShellRights();
    testing::TempFolder folder;
    const std::wstring mainPath = folder / L"我的 程序.exe";
    ASSERT_TRUE(
        ::CopyFileW(testing::FixturePath(L"recording_main.exe").c_str(), mainPath.c_str(), FALSE));
    if (c.rights == Rights::kNotStarted) {
      EXPECT_FALSE(c.start(mainPath));
      EXPECT_TRUE(StartsAfterRun(mainPath, 0).empty());
      return;
    }
    ASSERT_TRUE(c.start(mainPath)) << "Win32 error " << ::GetLastError();
    ASSERT_TRUE(testing::WaitUntil([&] { return testing::RecordedStarts(mainPath).size() == 1; },
                                   std::chrono::seconds(20)));
    EXPECT_EQ(testing::RecordedStarts(mainPath)[0], L"\"" + mainPath + L"\"");
    // In its own folder, as from a shortcut, not in the updater's.
    EXPECT_EQ(testing::RecordedFolders(mainPath), std::vector<std::wstring>{folder.path()});
    const std::vector<std::wstring> rights = testing::RecordedRights(mainPath);
    const std::vector<std::wstring> security = testing::RecordedSecurity(mainPath);
    ASSERT_EQ(rights.size(), 1u);
    ASSERT_EQ(security.size(), 1u);
    if (c.rights == Rights::kStandardUser) {
      ExpectStandardUserRights(rights[0]);
      ExpectStandardUserSecurity(security[0]);
    } else {
      EXPECT_EQ(rights[0], shellRights.value_or(L"no shell"));
      EXPECT_EQ(security[0], SecurityOfShell());
    }
  });
}

// The groups the system's filtered administrator token holds for deny only, by their SIDs, and
// groups it keeps.
TEST(StartMainProgram, EveryAdministratorEquivalentGroupIsDeniedNotOnlyTheAdministrators) {
  struct Group {
    const wchar_t* sid;
    bool denied;
  };
  const Group groups[] = {
      {.sid = L"S-1-5-32-544", .denied = true},              // Administrators
      {.sid = L"S-1-5-32-547", .denied = true},              // Power Users
      {.sid = L"S-1-5-32-548", .denied = true},              // Account Operators
      {.sid = L"S-1-5-32-549", .denied = true},              // Server Operators
      {.sid = L"S-1-5-32-550", .denied = true},              // Print Operators
      {.sid = L"S-1-5-32-551", .denied = true},              // Backup Operators
      {.sid = L"S-1-5-32-554", .denied = true},              // Pre-Windows 2000 Compatible Access
      {.sid = L"S-1-5-32-556", .denied = true},              // Network Configuration Operators
      {.sid = L"S-1-5-32-569", .denied = true},              // Cryptographic Operators
      {.sid = L"S-1-5-21-11-22-33-498", .denied = true},     // Enterprise Read-only DCs
      {.sid = L"S-1-5-21-11-22-33-512", .denied = true},     // Domain Admins
      {.sid = L"S-1-5-21-11-22-33-516", .denied = true},     // Domain Controllers
      {.sid = L"S-1-5-21-11-22-33-517", .denied = true},     // Cert Publishers
      {.sid = L"S-1-5-21-11-22-33-518", .denied = true},     // Schema Admins
      {.sid = L"S-1-5-21-11-22-33-519", .denied = true},     // Enterprise Admins
      {.sid = L"S-1-5-21-11-22-33-520", .denied = true},     // Group Policy Creator Owners
      {.sid = L"S-1-5-21-11-22-33-521", .denied = true},     // Read-only Domain Controllers
      {.sid = L"S-1-5-21-11-22-33-553", .denied = true},     // RAS and IAS Servers
      {.sid = L"S-1-5-114", .denied = true},                 // local account, an administrator
      {.sid = L"S-1-5-32-545", .denied = false},             // Users
      {.sid = L"S-1-5-32-546", .denied = false},             // Guests
      {.sid = L"S-1-5-21-11-22-33-513", .denied = false},    // Domain Users
      {.sid = L"S-1-5-21-11-22-33-1000", .denied = false},   // a user
      {.sid = L"S-1-5-21-11-22-33-512-7", .denied = false},  // not a domain's group
      {.sid = L"S-1-5-11", .denied = false},                 // Authenticated Users
      {.sid = L"S-1-1-0", .denied = false},                  // Everyone
      {.sid = L"S-1-16-12288", .denied = false},             // high integrity, not a group
  };
  ForEachRow(groups, [&](const Group& group) {
    SCOPED_TRACE(testing::Utf8(group.sid));
    PSID sid = nullptr;
    ASSERT_TRUE(::ConvertStringSidToSidW(group.sid, &sid));
    EXPECT_EQ(IsAdministratorEquivalent(sid), group.denied);
    ::LocalFree(sid);
  });
}

// The process calls take no program path of the classic limit (MAX_PATH) or more in any form:
// such a program is started through the short form of its path, with its own long path as the
// command line.
TEST(StartMainProgram, APathLongerThanTheClassicLimitIsStarted) {
  ForEachRow(kStartCases, [&](const StartCase& c) {
    if (c.rights == Rights::kNotStarted) return;
    const StandInShell shell(c.shell);
    if (!shell.Ready()) return;  // the system's own shell runs: this case cannot be arranged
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
    ASSERT_TRUE(c.start(mainPath)) << "Win32 error " << ::GetLastError();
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
  });
}

TEST(StartMainProgram, AMissingProgramIsReportedNotStarted) {
  testing::TempFolder folder;
  EXPECT_FALSE(StartMainProgram(folder / L"missing.exe"));
}

}  // namespace
}  // namespace ktupdate
