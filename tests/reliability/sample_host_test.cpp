// The sample host (examples/host/) with the real KTUpdate.exe: whatever the update does, the host
// hands one download to the updater once. After a failure the updater starts the old version
// again and keeps the download; the host must then carry on as the old version instead of
// starting another updater for the same file, round after round.
#include <windows.h>
// After windows.h, which it needs.
#include <gtest/gtest.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "tests/support/each_row.h"
#include "tests/support/installation.h"

namespace ktupdate::testing {
namespace {

using namespace std::chrono_literals;

int CountLinesWith(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The folder the host keeps its downloads in: "%LOCALAPPDATA%\<name> updates".
std::wstring DownloadFolderOf(const std::wstring& name) {
  wchar_t localAppData[MAX_PATH] = {};
  EXPECT_TRUE(SUCCEEDED(
      ::SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, localAppData)));
  return std::wstring(localAppData) + L"\\" + name + L" updates";
}

// The sample host installed with the updater in a fresh folder, under a name of its own, and its
// download folder as the host names it (removed afterwards), where the new file goes.
struct SampleHostInstallation {
  SampleHostInstallation()
      : name(L"SampleHost " + std::to_wstring(::GetCurrentProcessId()) + L"-" +
             std::to_wstring(::GetTickCount64())),
        downloadFolder(DownloadFolderOf(name)),
        app({.main = ReadBytes(FixturePath(L"sample_host_v1.exe")).value_or(""),
             .mainName = name + L".exe",
             .newFolder = downloadFolder}),
        updaterPath(app.folder / L"KTUpdate.exe"),
        logPath(app.mainPath + L".log") {
    EXPECT_TRUE(::CreateDirectoryW(downloadFolder.c_str(), nullptr));
    WriteBytes(updaterPath, ReadBytes(FixturePath(L"KTUpdate.exe")).value_or(""));
  }
  ~SampleHostInstallation() {
    // Whatever the test saw: every updater and every host it left running goes. A host that
    // loops may start another updater as the last one goes: end both until none is left.
    for (int round = 0; round < 10; ++round) {
      if (ProcessesRunning(updaterPath).empty() && ProcessesRunning(app.mainPath).empty()) break;
      EndProcessesRunning(updaterPath);
      EndProcessesRunning(app.mainPath);
    }
    WaitUntilLetGo(updaterPath);
    ::DeleteFileW(app.newPath.c_str());
    ::DeleteFileW((app.newPath + L".attempt").c_str());
    ::RemoveDirectoryW(downloadFolder.c_str());
  }

  std::string Log() const { return ReadBytes(logPath).value_or(""); }

  std::wstring name, downloadFolder;
  Installation app;  // the host as the main file; the new file is written by each test
  std::wstring updaterPath, logPath;
};

// The host started once by the user, with a download waiting: the rounds that follow by
// themselves, counted in its log, until a host runs as the application (it has decided and will
// start nothing more) or a third host starts (the loop). The updater's window after a failure
// waits for the user; the test ends it.
TEST(SampleHost, HandsOneDownloadToTheUpdaterOnce) {
  const struct {
    const char* what;
    bool newVersion;  // the download is version 2 of the host; else an empty file, which fails
    int hostStarts;
    int updaterStarts;
    const char* runningVersion;
    bool downloadKept;
  } cases[] = {
      {.what = "a download that fails (empty): the old version again, once",
       .newVersion = false,
       .hostStarts = 2,
       .updaterStarts = 1,
       .runningVersion = "version 1: running",
       .downloadKept = true},
      {.what = "a download that installs: the new version, once",
       .newVersion = true,
       .hostStarts = 2,
       .updaterStarts = 1,
       .runningVersion = "version 2: running",
       .downloadKept = false},
  };
  ForEachRow(cases, [&](const auto& c) {
    SampleHostInstallation host;
    WriteBytes(host.app.newPath,
               c.newVersion ? ReadBytes(FixturePath(L"sample_host_v2.exe")).value_or("") : "");
    ChildProcess first = StartProcess(host.app.mainPath, L"");
    ASSERT_TRUE(first);
    const bool settled = WaitUntil(
        [&] {
          const std::string log = host.Log();
          return CountLinesWith(log, ": running") > 0 || CountLinesWith(log, ": started") > 2;
        },
        60s);
    const std::string log = host.Log();
    EXPECT_TRUE(settled) << log;
    EXPECT_EQ(CountLinesWith(log, ": started"), c.hostStarts) << log;
    EXPECT_EQ(CountLinesWith(log, "updater started, exiting"), c.updaterStarts) << log;
    EXPECT_EQ(CountLinesWith(log, c.runningVersion), 1) << log;
    EXPECT_EQ(PathExists(host.app.newPath), c.downloadKept);
    if (c.newVersion) {
      EXPECT_TRUE(HoldsExactly(host.app.mainPath,
                               ReadBytes(FixturePath(L"sample_host_v2.exe")).value_or("")));
    } else {
      EXPECT_TRUE(HoldsExactly(host.app.mainPath,
                               ReadBytes(FixturePath(L"sample_host_v1.exe")).value_or("")));
    }
  });
}

// The top-level window of a process running the program at `path`, of the window class `name`.
HWND WindowOfProgram(const std::wstring& path, const wchar_t* windowClass) {
  struct Search {
    std::vector<DWORD> processIds;
    const wchar_t* windowClass;
    HWND found = nullptr;
  } search{{}, windowClass};
  for (const UniqueKernelHandle& process : ProcessesRunning(path)) {
    search.processIds.push_back(::GetProcessId(process.get()));
  }
  ::EnumWindows(
      [](HWND window, LPARAM parameter) -> BOOL {
        auto& search = *reinterpret_cast<Search*>(parameter);
        DWORD processId = 0;
        ::GetWindowThreadProcessId(window, &processId);
        wchar_t name[64] = {};
        ::GetClassNameW(window, name, 64);
        for (const DWORD id : search.processIds) {
          if (id == processId && std::wstring(name) == search.windowClass) {
            search.found = window;
            return FALSE;
          }
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// After a failed attempt the download stays for a retry that the user asks for: the host's button
// hands the same download over once more, and after that attempt fails too, the host again
// carries on instead of starting another updater.
TEST(SampleHost, HandsTheSameDownloadOverAgainOnlyWhenTheUserAsks) {
  SampleHostInstallation host;
  WriteBytes(host.app.newPath, "");
  ChildProcess first = StartProcess(host.app.mainPath, L"");
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitUntil([&] { return CountLinesWith(host.Log(), ": running") == 1; }, 60s))
      << host.Log();
  // The user closes the failed updater's window, then presses the host's button.
  EndProcessesRunning(host.updaterPath);
  const HWND hostWindow = WindowOfProgram(host.app.mainPath, L"SampleHost");
  ASSERT_NE(hostWindow, nullptr);
  const HWND retry = ::FindWindowExW(hostWindow, nullptr, L"Button", L"Try the update again");
  ASSERT_NE(retry, nullptr);
  ::PostMessageW(retry, BM_CLICK, 0, 0);
  const bool settled = WaitUntil(
      [&] {
        const std::string log = host.Log();
        return CountLinesWith(log, ": running") > 1 || CountLinesWith(log, ": started") > 3;
      },
      60s);
  const std::string log = host.Log();
  EXPECT_TRUE(settled) << log;
  EXPECT_EQ(CountLinesWith(log, "the user asked to try the update again"), 1) << log;
  EXPECT_EQ(CountLinesWith(log, "updater started, exiting"), 2) << log;
  EXPECT_EQ(CountLinesWith(log, ": started"), 3) << log;
  EXPECT_TRUE(PathExists(host.app.newPath));
}

// A new download after a failed one is another file at the same name, not the one handed over:
// the host's next start hands it over, once, though the record of the failed one still stands.
TEST(SampleHost, HandsANewDownloadOverAfterAFailedOne) {
  SampleHostInstallation host;
  WriteBytes(host.app.newPath, "");
  ChildProcess first = StartProcess(host.app.mainPath, L"");
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitUntil([&] { return CountLinesWith(host.Log(), ": running") == 1; }, 60s))
      << host.Log();
  // The user closes the failed updater's window and the host; the host downloads anew (written
  // aside, then moved over the old download) and is started again.
  EndProcessesRunning(host.updaterPath);
  EndProcessesRunning(host.app.mainPath);
  ASSERT_TRUE(PathExists(host.app.newPath + L".attempt"));
  const std::string newVersion = ReadBytes(FixturePath(L"sample_host_v2.exe")).value_or("");
  WriteBytes(host.app.newPath + L".part", newVersion);
  ASSERT_TRUE(::MoveFileExW((host.app.newPath + L".part").c_str(), host.app.newPath.c_str(),
                            MOVEFILE_REPLACE_EXISTING));
  ChildProcess second = StartProcess(host.app.mainPath, L"");
  ASSERT_TRUE(second);
  const bool settled = WaitUntil(
      [&] {
        const std::string log = host.Log();
        return CountLinesWith(log, ": running") > 1 || CountLinesWith(log, ": started") > 4;
      },
      60s);
  const std::string log = host.Log();
  EXPECT_TRUE(settled) << log;
  EXPECT_EQ(CountLinesWith(log, "updater started, exiting"), 2) << log;
  EXPECT_EQ(CountLinesWith(log, "version 2: running"), 1) << log;
  EXPECT_TRUE(HoldsExactly(host.app.mainPath, newVersion));
  EXPECT_FALSE(PathExists(host.app.newPath));
}

}  // namespace
}  // namespace ktupdate::testing
