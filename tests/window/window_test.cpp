// The real KTUpdate.exe, followed from outside through its window.
#include <gtest/gtest.h>

#include "engine/update_request.h"
#include "tests/support/test_files.h"
#include "tests/support/updater_under_test.h"

namespace ktupdate::testing {
namespace {

using namespace std::chrono_literals;

const std::wstring kTitle = L"KT升级程序";
const std::wstring kStarting = L"KT升级中";
const std::wstring kIdle = L"KT升级程序，请关闭";
const std::wstring kFailed = L"升级失败";
const std::wstring kWaiting = L"等待主程序退出";
const std::wstring kDone = L"完成";

#define EXPECT_WINDOW(updater, condition) \
  EXPECT_TRUE((updater).WaitFor(condition)) << "never saw " #condition "\n" << (updater).Timeline()

TEST(Window, UpdatesWhileTheMainProgramStillRunsThenClosesItself) {
  Installation app;
  ChildProcess running = StartProcess(app.mainPath, L"--stay 2500");
  ASSERT_TRUE(WaitUntil([&] { return RecordedStarts(app.mainPath).size() == 1; }, 20s));

  UpdaterUnderTest updater(app.Arguments());
  EXPECT_WINDOW(updater, [](const WindowLook& w) { return w.visible && w.headline == kStarting; });
  updater.Screenshot("starting");
  EXPECT_WINDOW(updater, [](const WindowLook& w) { return w.status == kWaiting; });
  EXPECT_WINDOW(updater, [](const WindowLook& w) { return w.status == kDone && !w.minimised; });
  EXPECT_EQ(updater.WaitForExit(), 0u) << updater.Timeline();

  EXPECT_TRUE(updater.Saw([&](const WindowLook& w) {
    return w.title == kTitle && w.minimised && w.status == kWaiting && w.mainPath == app.mainPath &&
           w.newPath == app.newPath && !w.buttonVisible;
  })) << updater.Timeline();
  EXPECT_FALSE(updater.Saw([](const WindowLook& w) { return w.buttonVisible; }));
  EXPECT_EQ(ReadBytes(app.mainPath), RecordingMainProgram(2));
  EXPECT_FALSE(PathExists(app.newPath));
  EXPECT_FALSE(PathExists(BackupPathFor(app.mainPath)));
  ASSERT_TRUE(WaitUntil([&] { return RecordedStarts(app.mainPath).size() == 2; }, 20s));
  EXPECT_EQ(RecordedStarts(app.mainPath)[1], Quoted(app.mainPath));
}

TEST(Window, MissingNewFileShowsTheFailureAndRestartsTheMainProgram) {
  Installation app(/*withNewFile=*/false);
  UpdaterUnderTest updater(app.Arguments());
  EXPECT_WINDOW(updater, [](const WindowLook& w) {
    return w.headline == kFailed && w.status == L"文件不存在" && w.buttonVisible &&
           w.buttonEnabled && w.buttonText == L"重试" && !w.minimised;
  });
  updater.Screenshot("failed");
  ASSERT_TRUE(WaitUntil([&] { return RecordedStarts(app.mainPath).size() == 1; }, 20s));
  EXPECT_EQ(RecordedStarts(app.mainPath)[0], Quoted(app.mainPath));
  EXPECT_EQ(ReadBytes(app.mainPath), RecordingMainProgram(1));

  updater.CloseWindow();
  EXPECT_EQ(updater.WaitForExit(), 0u) << updater.Timeline();
}

TEST(Window, WithoutTwoArgumentsItOnlyAsksToBeClosed) {
  const std::wstring argumentLists[] = {L"", L"C:\\App\\Main.exe", L"\"\" \"\""};
  for (const std::wstring& arguments : argumentLists) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    UpdaterUnderTest updater(arguments);
    EXPECT_WINDOW(updater, [](const WindowLook& w) {
      return w.visible && w.title == kTitle && w.headline == kIdle;
    });
    ::Sleep(1500);  // no timer runs: nothing changes
    const WindowLook idle = updater.Look();
    EXPECT_TRUE(idle.exists && !idle.minimised && !idle.buttonVisible) << updater.Timeline();
    EXPECT_EQ(idle.status, L"");
    EXPECT_EQ(idle.mainPath, L"");
    if (arguments.empty()) updater.Screenshot("idle");
    updater.CloseWindow();
    EXPECT_EQ(updater.WaitForExit(), 0u) << updater.Timeline();
  }
}

TEST(Window, RetryAnsweredNoLeavesTheFailure) {
  Installation app(/*withNewFile=*/false);
  UpdaterUnderTest updater(app.Arguments());
  EXPECT_WINDOW(updater, [](const WindowLook& w) { return w.buttonVisible && w.buttonEnabled; });

  updater.ClickRetry();
  EXPECT_WINDOW(updater, [](const WindowLook& w) {
    return w.questionOpen && w.questionCaption == L"提示" &&
           w.questionText == L"主程序正在运行中，退出主程序再重试？" && !w.buttonEnabled;
  });
  updater.Screenshot("question");
  updater.AnswerQuestion(IDNO);
  EXPECT_WINDOW(updater, [](const WindowLook& w) {
    return !w.questionOpen && w.buttonVisible && w.buttonEnabled && w.headline == kFailed;
  });
  ::Sleep(500);
  EXPECT_TRUE(updater.Look().exists);
  updater.CloseWindow();
  EXPECT_EQ(updater.WaitForExit(), 0u) << updater.Timeline();
}

TEST(Window, RetryAnsweredYesWaitsForTheMainProgramThenUpdates) {
  Installation app(/*withNewFile=*/false);
  UpdaterUnderTest updater(app.Arguments());
  EXPECT_WINDOW(updater, [](const WindowLook& w) { return w.buttonVisible && w.buttonEnabled; });
  ASSERT_TRUE(WaitUntil([&] { return RecordedStarts(app.mainPath).size() == 1; }, 20s));

  // The new file arrives, and the user starts the main program again before retrying.
  WriteBytes(app.newPath, RecordingMainProgram(2));
  ChildProcess running = StartProcess(app.mainPath, L"--stay 2500");
  ASSERT_TRUE(WaitUntil([&] { return RecordedStarts(app.mainPath).size() == 2; }, 20s));
  updater.ClickRetry();
  EXPECT_WINDOW(updater, [](const WindowLook& w) { return w.questionOpen; });
  updater.AnswerQuestion(IDYES);
  EXPECT_WINDOW(updater, [](const WindowLook& w) {
    return !w.questionOpen && w.status == kWaiting && !w.buttonEnabled && !w.minimised;
  });
  updater.Screenshot("waiting");
  EXPECT_WINDOW(updater, [](const WindowLook& w) { return w.status == kDone; });
  EXPECT_EQ(updater.WaitForExit(), 0u) << updater.Timeline();
  EXPECT_EQ(ReadBytes(app.mainPath), RecordingMainProgram(2));
  EXPECT_FALSE(PathExists(app.newPath));
  ASSERT_TRUE(WaitUntil([&] { return RecordedStarts(app.mainPath).size() == 3; }, 20s));
}

TEST(Window, ClosingDuringTheReleaseWaitEndsTheUpdaterAndTouchesNothing) {
  Installation app;
  ChildProcess running = StartProcess(app.mainPath, L"--stay 60000");
  ASSERT_TRUE(WaitUntil([&] { return RecordedStarts(app.mainPath).size() == 1; }, 20s));

  UpdaterUnderTest updater(app.Arguments());
  EXPECT_WINDOW(updater, [](const WindowLook& w) { return w.status == kWaiting; });
  updater.CloseWindow();
  EXPECT_EQ(updater.WaitForExit(10s), 0u) << updater.Timeline();
  running.Kill();
  EXPECT_EQ(ReadBytes(app.mainPath), RecordingMainProgram(1));
  EXPECT_EQ(ReadBytes(app.newPath), RecordingMainProgram(2));
  EXPECT_FALSE(PathExists(BackupPathFor(app.mainPath)));
  EXPECT_EQ(RecordedStarts(app.mainPath).size(), 1u);
  EXPECT_FALSE(updater.Saw([](const WindowLook& w) { return w.headline == kFailed; }));
}

TEST(Window, StartedMaximisedItOpensMaximised) {
  UpdaterUnderTest updater(L"", SW_SHOWMAXIMIZED);
  EXPECT_WINDOW(
      updater, [](const WindowLook& w) { return w.visible && w.maximised && w.headline == kIdle; });
  updater.CloseWindow();
  EXPECT_EQ(updater.WaitForExit(), 0u) << updater.Timeline();
}

// Started minimised, the window waits on the taskbar: the first attempt begins only once the
// user has restored it.
TEST(Window, StartedMinimisedItWaitsForTheUserBeforeTheFirstAttempt) {
  Installation app;
  UpdaterUnderTest updater(app.Arguments(), SW_SHOWMINNOACTIVE);
  EXPECT_WINDOW(updater, [](const WindowLook& w) { return w.minimised; });
  ::Sleep(1500);
  const WindowLook waiting = updater.Look();
  EXPECT_TRUE(waiting.minimised && waiting.headline == kStarting && waiting.mainPath.empty())
      << updater.Timeline();
  EXPECT_EQ(ReadBytes(app.mainPath), RecordingMainProgram(1));

  updater.RestoreWindow();
  EXPECT_WINDOW(updater, [](const WindowLook& w) { return w.status == kDone; });
  EXPECT_EQ(updater.WaitForExit(), 0u) << updater.Timeline();
  EXPECT_EQ(ReadBytes(app.mainPath), RecordingMainProgram(2));
}

}  // namespace
}  // namespace ktupdate::testing
