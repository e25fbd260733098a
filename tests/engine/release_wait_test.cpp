#include "engine/win32/release_wait.h"

#include <gtest/gtest.h>

#include "tests/support/test_files.h"

namespace ktupdate {
namespace {

using namespace std::chrono_literals;
using testing::FixturePath;
using testing::HoldFile;
using testing::ReadBytes;
using testing::StartProcess;
using testing::TempFolder;
using testing::WaitUntil;
using Clock = std::chrono::steady_clock;

FILETIME LastWriteTime(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  ::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data);
  return data.ftLastWriteTime;
}

bool SameTime(FILETIME a, FILETIME b) {
  return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// Removes a quit request the wait posted again, so that it does not leak into the next test.
bool TakeQuitRequest() {
  MSG message;
  return ::PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != 0;
}

TEST(ReleaseWait, FreeFileOpensOnTheFirstAttempt) {
  TempFolder folder;
  const std::wstring mainPath = folder / L"主程序.exe";
  testing::WriteBytes(mainPath, "old program");
  const auto start = Clock::now();
  EXPECT_TRUE(WaitFileWritable(mainPath));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(::GetThreadPriority(::GetCurrentThread()), THREAD_PRIORITY_NORMAL);
}

// Each way another program can hold the main file keeps the wait going until it lets go; the
// file is left exactly as it was.
TEST(ReleaseWait, ReturnsSoonAfterEachKindOfHolderLetsGo) {
  struct Holder {
    const char* what;
    std::wstring share;
  };
  const Holder holders[] = {
      {.what = "reads, sharing everything", .share = L"rwd"},
      {.what = "reads, sharing read and delete (like a running image)", .share = L"rd"},
      {.what = "shares nothing", .share = L"-"},
  };
  for (const Holder& holder : holders) {
    SCOPED_TRACE(holder.what);
    TempFolder folder;
    const std::wstring mainPath = folder / L"Main App.exe";
    const std::string contents(100000, 'x');
    testing::WriteBytes(mainPath, contents);
    const FILETIME written = LastWriteTime(mainPath);

    testing::ChildProcess process = HoldFile(mainPath, holder.share, 1500);
    const auto held = Clock::now();
    EXPECT_TRUE(WaitFileWritable(mainPath));
    const auto waited = Clock::now() - held;
    EXPECT_GT(waited, 1000ms);
    EXPECT_LT(waited, 15s);
    EXPECT_EQ(ReadBytes(mainPath), contents);
    EXPECT_TRUE(SameTime(LastWriteTime(mainPath), written));
  }
}

TEST(ReleaseWait, WaitsForARunningProgramToExit) {
  TempFolder folder;
  const std::wstring mainPath = folder / L"Main.exe";
  ASSERT_TRUE(::CopyFileW(FixturePath(L"recording_main.exe").c_str(), mainPath.c_str(), FALSE));
  testing::ChildProcess running = StartProcess(mainPath, L"--stay 1500");
  ASSERT_TRUE(WaitUntil([&] { return !testing::RecordedStarts(mainPath).empty(); }, 20s));

  EXPECT_TRUE(WaitFileWritable(mainPath));
  EXPECT_TRUE(running.WaitForExit(5s).has_value()) << "the wait ended while the program ran";
}

TEST(ReleaseWait, QuitRequestEndsTheWaitAndIsPostedAgain) {
  TempFolder folder;
  const std::wstring mainPath = folder / L"Main.exe";
  testing::WriteBytes(mainPath, "held for ever");
  testing::ChildProcess holder = HoldFile(mainPath, L"r", -1);

  ::PostQuitMessage(7);
  const auto start = Clock::now();
  EXPECT_FALSE(WaitFileWritable(mainPath));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(::GetThreadPriority(::GetCurrentThread()), THREAD_PRIORITY_NORMAL);
  MSG message;
  ASSERT_TRUE(::PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(message.wParam, 7u);
  EXPECT_FALSE(TakeQuitRequest());
}

// The host, or another updater that failed since, removes the main file while a reader that
// shares deletion still holds it: the name goes when the reader lets go, and then nothing is left
// to wait for. The wait's own message handling runs the timer that removes the file.
TEST(ReleaseWait, EndsWhenTheMainFileIsRemovedMeanwhile) {
  TempFolder folder;
  static std::wstring removed;
  removed = folder / L"Main.exe";
  testing::WriteBytes(removed, "removed during the wait");
  testing::ChildProcess holder = HoldFile(removed, L"rwd", 1500);

  const UINT_PTR remove = ::SetTimer(nullptr, 0, 300, [](HWND, UINT, UINT_PTR timer, DWORD) {
    ::KillTimer(nullptr, timer);
    ::DeleteFileW(removed.c_str());
  });
  // A wait that never ends is ended by this quit request instead, and fails the test.
  const UINT_PTR watchdog = ::SetTimer(nullptr, 0, 15000, [](HWND, UINT, UINT_PTR timer, DWORD) {
    ::KillTimer(nullptr, timer);
    ::PostQuitMessage(0);
  });
  EXPECT_TRUE(WaitFileWritable(removed)) << "the wait went on after the file was gone";
  ::KillTimer(nullptr, remove);
  ::KillTimer(nullptr, watchdog);
  TakeQuitRequest();
  EXPECT_FALSE(testing::PathExists(removed));
}

TEST(ReleaseWait, DispatchesMessagesWhileWaiting) {
  TempFolder folder;
  const std::wstring mainPath = folder / L"Main.exe";
  testing::WriteBytes(mainPath, "held");
  testing::ChildProcess holder = HoldFile(mainPath, L"r", 1000);

  static int timerCalls = 0;
  timerCalls = 0;
  const UINT_PTR timer =
      ::SetTimer(nullptr, 0, 20, [](HWND, UINT, UINT_PTR, DWORD) { ++timerCalls; });
  EXPECT_TRUE(WaitFileWritable(mainPath));
  ::KillTimer(nullptr, timer);
  EXPECT_GT(timerCalls, 3);
}

}  // namespace
}  // namespace ktupdate
