// The real KTUpdate.exe, followed from outside through its window.
#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "engine/helper_files.h"
#include "forms/form.h"
#include "tests/support/each_row.h"
#include "tests/support/installation.h"
#include "tests/support/test_files.h"
#include "tests/support/updater_under_test.h"
#include "tests/support/window_texts.h"
#include "window/control_ids.h"

namespace ktupdate::testing {
namespace {

using namespace std::chrono_literals;

const std::wstring kWaiting = L"等待主程序退出";
const std::wstring kDone = L"完成";
const std::wstring kMissing = L"文件不存在";
const std::wstring kReplacing = L"重命名文件";

#define EXPECT_WINDOW(updater, condition) \
  EXPECT_TRUE((updater).WaitFor(condition)) << "never saw " #condition "\n" << (updater).Timeline()

// Waits until the main program at `mainPath` has been started `starts` times and the last start has
// had time to open its window (windowed_main's, or the console of recording_main) and take the
// front, as it does after the failure came forward.
void TheRestartedProgramHasComeUp(const std::wstring& mainPath, size_t starts = 1) {
  ASSERT_TRUE(WaitUntil([&] { return RecordedStarts(mainPath).size() >= starts; }, 20s));
  ::Sleep(1500);
}

TEST(Window, UpdatesWhileTheMainProgramStillRunsThenClosesItself) {
  Installation app;
  // The main program runs until the window has been seen waiting for it, and only then quits:
  // however slow the machine, the wait is seen (a program that quit after a fixed time could be
  // gone before the updater came up).
  ChildProcess running = StartProcess(app.mainPath, L"--stay 600000");
  ASSERT_TRUE(WaitUntil([&] { return RecordedStarts(app.mainPath).size() == 1; }, 20s));

  UpdaterUnderTest updater(app.Arguments());
  EXPECT_WINDOW(updater, [](const WindowLook& w) { return w.visible && w.headline == kStarting; });
  updater.Screenshot("starting");
  EXPECT_WINDOW(updater, [](const WindowLook& w) { return w.status == kWaiting && w.minimised; });
  running.Kill();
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
    return w.headline == kFailed && w.status == kMissing && w.buttonVisible && w.buttonEnabled &&
           w.buttonText == kRetry && !w.minimised;
  });
  // Brought forward, with the keyboard on the retry button.
  EXPECT_WINDOW(updater, [](const WindowLook& w) { return w.inFront && w.buttonFocused; });
  updater.Screenshot("failed");
  ASSERT_TRUE(WaitUntil([&] { return RecordedStarts(app.mainPath).size() == 1; }, 20s));
  EXPECT_EQ(RecordedStarts(app.mainPath)[0], Quoted(app.mainPath));
  EXPECT_EQ(ReadBytes(app.mainPath), RecordingMainProgram(1));

  updater.CloseWindow();
  EXPECT_EQ(updater.WaitForExit(), 0u) << updater.Timeline();
}

// The two timers, read from the timeline: the first attempt starts half a second after the
// window is shown, and the window goes 200 ms after it has come back with a success. The bounds
// are wide, to hold on a loaded machine; they catch a timer left at its stored interval, one that
// never fires, or a window that closes at once.
TEST(Window, TheFirstAttemptWaitsHalfASecondAndASuccessClosesSoonAfter) {
  Installation app;
  UpdaterUnderTest updater(app.Arguments());
  EXPECT_WINDOW(updater, [](const WindowLook& w) { return w.status == kDone && !w.minimised; });
  EXPECT_EQ(updater.WaitForExit(), 0u) << updater.Timeline();

  const auto shown = updater.FirstSeen([](const WindowLook& w) { return w.visible; });
  const auto minimised = updater.FirstSeen([](const WindowLook& w) { return w.minimised; });
  const auto restored = updater.FirstSeen(
      [](const WindowLook& w) { return w.status == kDone && !w.minimised && w.exists; });
  const auto gone = updater.FirstSeen([restored = false](const WindowLook& w) mutable {
    restored = restored || (w.status == kDone && !w.minimised && w.exists);
    return restored && !w.exists;
  });
  ASSERT_TRUE(shown && minimised && restored && gone) << updater.Timeline();
  EXPECT_GE(*minimised - *shown, 300ms) << updater.Timeline();
  EXPECT_LE(*minimised - *shown, 5000ms) << updater.Timeline();
  EXPECT_GE(*gone - *restored, 80ms) << updater.Timeline();
  EXPECT_LE(*gone - *restored, 5000ms) << updater.Timeline();
}

// The keys as a person presses them, on every state of the window that waits for one: Tab,
// Shift+Tab, Enter, Space, Escape and Alt+F4, alone and after a Tab. The window behaves as a
// dialog with the retry button as its default push button: wherever the focus is within the
// window, Enter presses the button while it is shown and enabled; Space presses it when it has
// the focus; Tab and Shift+Tab keep the focus on it (the one control that takes the focus); Escape
// does nothing (there is nothing to cancel); Alt+F4 closes the window. The keys go to the active
// window, aimed at none.
enum class KeyState {
  kNoRequest,         // started without arguments
  kAfterRestart,      // after the first run failed and restarted the main program
  kAfterNo,           // after the question was answered No with the keys
  kAfterEscape,       // after the question was closed with Escape (or No on Windows)
  kAfterFailedRetry,  // after a retry that failed again and restarted the program
  kQuestionOpen,      // the question is open
  kRetryWaiting,      // a retry waits for the main program to exit
};

enum class KeyEffect {
  kNothing,    // the window stays as it was, the focus on the button where it is shown
  kAsks,       // the retry button is pressed: the question opens
  kAnswersNo,  // the question closes without a run
  kRetries,    // the question closes with a run, which fails again and restarts the program
  kCloses,     // the window closes and the program ends
};

struct KeyRow {
  KeyState state;
  std::vector<Key> keys;
  KeyEffect effect;
};

std::string Describe(const KeyRow& row) {
  static const char* const kStates[] = {
      "idle",   "failed", "failed after No", "failed after Escape", "failed after a failed retry",
      "asking", "waiting"};
  std::string text = kStates[static_cast<int>(row.state)];
  text += ":";
  for (const Key& key : row.keys) text += std::string(" ") + key.xdotoolName;
  return text;
}

bool ReadyAfterFailure(const WindowLook& w) {
  return w.headline == kFailed && !w.questionOpen && w.buttonVisible && w.buttonEnabled &&
         w.buttonFocused && w.buttonDefault && w.inFront && !w.minimised;
}

bool Asking(const WindowLook& w) { return w.questionOpen && !w.buttonEnabled; }

// Closes the question with Escape: Wine closes a Yes/No box on Escape, as No; Windows ignores
// Escape there, and No is chosen with Tab and Enter instead.
void CloseQuestionWithEscape(UpdaterUnderTest& updater) {
  ASSERT_TRUE(PressKey(kEscape));
  if (!updater.WaitFor([](const WindowLook& w) { return !w.questionOpen; }, 2s)) {
    EXPECT_FALSE(RunsUnderWine()) << "Escape did not close the question";
    ASSERT_TRUE(PressKey(kTab));
    ASSERT_TRUE(PressKey(kEnter));
  }
}

TEST(Window, TheKeysWorkAsInADialogInEveryState) {
  using enum KeyState;
  using enum KeyEffect;
  const KeyRow rows[] = {
      {.state = kNoRequest, .keys = {kTab, kShiftTab, kEnter, kSpace, kEscape}, .effect = kNothing},
      {.state = kNoRequest, .keys = {kAltF4}, .effect = kCloses},
      {.state = kAfterRestart, .keys = {kEnter}, .effect = kAsks},
      {.state = kAfterRestart, .keys = {kSpace}, .effect = kAsks},
      {.state = kAfterRestart, .keys = {kTab, kEnter}, .effect = kAsks},
      {.state = kAfterRestart, .keys = {kShiftTab, kEnter}, .effect = kAsks},
      {.state = kAfterRestart, .keys = {kTab, kSpace}, .effect = kAsks},
      {.state = kAfterRestart, .keys = {kTab, kShiftTab, kEscape}, .effect = kNothing},
      {.state = kAfterRestart, .keys = {kAltF4}, .effect = kCloses},
      {.state = kAfterNo, .keys = {kTab, kEnter}, .effect = kAsks},
      {.state = kAfterEscape, .keys = {kShiftTab, kEnter}, .effect = kAsks},
      {.state = kAfterFailedRetry, .keys = {kTab, kEnter}, .effect = kAsks},
      {.state = kAfterFailedRetry, .keys = {kAltF4}, .effect = kCloses},
      {.state = kQuestionOpen, .keys = {kTab, kEnter}, .effect = kAnswersNo},  // Yes is the default
      {.state = kQuestionOpen, .keys = {kSpace}, .effect = kRetries},
      {.state = kRetryWaiting, .keys = {kEnter, kTab, kSpace, kEscape}, .effect = kNothing},
      {.state = kRetryWaiting, .keys = {kAltF4}, .effect = kCloses},
  };
  ForEachRow(rows, [&](const KeyRow& row) {
    SCOPED_TRACE(Describe(row));
    Installation app(/*withNewFile=*/false);
    ChildProcess running;
    std::optional<UpdaterUnderTest> started;
    if (row.state == kNoRequest) {
      started.emplace(L"");
      UpdaterUnderTest& updater = *started;
      EXPECT_WINDOW(updater, [](const WindowLook& w) {
        return w.visible && w.headline == kIdle && w.inFront;
      });
    } else {
      started.emplace(app.Arguments());
      UpdaterUnderTest& updater = *started;
      EXPECT_WINDOW(updater, [](const WindowLook& w) { return w.headline == kFailed; });
      TheRestartedProgramHasComeUp(app.mainPath, 1);
      ASSERT_TRUE(ReadyAfterFailure(updater.Look())) << updater.Timeline();
      if (row.state == kAfterNo || row.state == kAfterEscape) {
        ASSERT_TRUE(PressKey(kEnter));
        EXPECT_WINDOW(updater, Asking);
        if (row.state == kAfterNo) {
          ASSERT_TRUE(PressKey(kTab));
          ASSERT_TRUE(PressKey(kEnter));
        } else {
          CloseQuestionWithEscape(updater);
        }
        EXPECT_WINDOW(updater, ReadyAfterFailure);
      } else if (row.state == kAfterFailedRetry) {
        ASSERT_TRUE(PressKey(kEnter));
        EXPECT_WINDOW(updater, Asking);
        ASSERT_TRUE(PressKey(kEnter));
        TheRestartedProgramHasComeUp(app.mainPath, 2);
        EXPECT_WINDOW(updater, ReadyAfterFailure);
      } else if (row.state == kQuestionOpen) {
        ASSERT_TRUE(PressKey(kEnter));
        EXPECT_WINDOW(updater, Asking);
      } else if (row.state == kRetryWaiting) {
        // The new file arrives and the main program runs again, for longer than the row lasts.
        WriteBytes(app.newPath, RecordingMainProgram(2));
        running = StartProcess(app.mainPath, L"--stay 60000");
        ASSERT_TRUE(WaitUntil([&] { return RecordedStarts(app.mainPath).size() == 2; }, 20s));
        ASSERT_TRUE(PressKey(kEnter));
        EXPECT_WINDOW(updater, Asking);
        ASSERT_TRUE(PressKey(kEnter));
        EXPECT_WINDOW(updater, [](const WindowLook& w) {
          return !w.questionOpen && w.status == kWaiting && w.inFront;
        });
      }
    }
    UpdaterUnderTest& updater = *started;
    const WindowLook before = updater.Look();
    const size_t startsBefore = RecordedStarts(app.mainPath).size();
    for (const Key& key : row.keys) ASSERT_TRUE(PressKey(key));
    switch (row.effect) {
      case kNothing:
        ::Sleep(1000);
        EXPECT_EQ(updater.Look(), before) << updater.Timeline();
        break;
      case kAsks:
        EXPECT_WINDOW(updater, Asking);
        updater.AnswerQuestion(IDNO);
        EXPECT_WINDOW(updater, ReadyAfterFailure);
        break;
      case kAnswersNo:
        EXPECT_WINDOW(updater, ReadyAfterFailure);
        ::Sleep(1000);
        EXPECT_EQ(RecordedStarts(app.mainPath).size(), startsBefore);
        break;
      case kRetries:
        TheRestartedProgramHasComeUp(app.mainPath, startsBefore + 1);
        EXPECT_WINDOW(updater, ReadyAfterFailure);
        break;
      case kCloses:
        EXPECT_EQ(updater.WaitForExit(), 0u) << updater.Timeline();
        break;
    }
    if (row.state == kRetryWaiting) {
      // Nothing was touched while the program ran.
      EXPECT_EQ(ReadBytes(app.mainPath), RecordingMainProgram(1));
      EXPECT_EQ(ReadBytes(app.newPath), RecordingMainProgram(2));
    }
    if (updater.Look().exists) updater.CloseWindow();
    EXPECT_EQ(updater.WaitForExit(), 0u) << updater.Timeline();
  });
}

// The usual failure: the run starts the main program again, which opens its own window (a
// console for recording_main, a window for windowed_main) after the failure came forward. The
// failure stays in front, with the focus on the retry button, and takes the keys a person
// presses: after the restart, after No (and Escape), after a retry that failed again, which
// restarts the program once more, and Alt+F4 at the end. Each answer is given with the keyboard.
TEST(Window, TheFailureKeepsTheFrontAndTheKeysWhenTheMainProgramComesUpAgain) {
  ForEachRow(std::array{L"recording_main.exe", L"windowed_main.exe"}, [&](const wchar_t* fixture) {
    SCOPED_TRACE(Utf8(fixture));
    Installation app(/*withNewFile=*/false, fixture);
    UpdaterUnderTest updater(app.Arguments());
    const auto ready = [](const WindowLook& w) {
      return w.headline == kFailed && !w.questionOpen && w.buttonEnabled && w.buttonFocused &&
             w.inFront && !w.minimised;
    };
    const auto asking = [](const WindowLook& w) { return w.questionOpen && !w.buttonEnabled; };
    EXPECT_WINDOW(updater, [](const WindowLook& w) { return w.headline == kFailed; });
    TheRestartedProgramHasComeUp(app.mainPath, 1);
    EXPECT_TRUE(ready(updater.Look())) << "after the restart\n" << updater.Timeline();

    ASSERT_TRUE(PressKey(kEnter));
    EXPECT_WINDOW(updater, asking);
    ASSERT_TRUE(PressKey(kTab));  // from Yes, the default, to No
    ASSERT_TRUE(PressKey(kEnter));
    EXPECT_WINDOW(updater, ready) << "after No";

    ASSERT_TRUE(PressKey(kSpace));
    EXPECT_WINDOW(updater, asking);
    ASSERT_TRUE(PressKey(kEscape));
    // Wine closes a Yes/No box on Escape, as No; Windows ignores Escape there.
    if (!updater.WaitFor([](const WindowLook& w) { return !w.questionOpen; }, 2s)) {
      EXPECT_FALSE(RunsUnderWine()) << "Escape did not close the question";
      ASSERT_TRUE(PressKey(kTab));
      ASSERT_TRUE(PressKey(kEnter));
    }
    EXPECT_WINDOW(updater, ready) << "after Escape";

    ASSERT_TRUE(PressKey(kEnter));
    EXPECT_WINDOW(updater, asking);
    ASSERT_TRUE(PressKey(kEnter));  // Yes: the retry fails again and restarts the program
    TheRestartedProgramHasComeUp(app.mainPath, 2);
    EXPECT_WINDOW(updater, ready) << "after the failed retry";
    EXPECT_EQ(updater.Look().status, kMissing);

    ASSERT_TRUE(PressKey(kAltF4));
    EXPECT_EQ(updater.WaitForExit(), 0u) << updater.Timeline();
  });
}

// A path too long for its line is shortened in the middle, as the system shortens paths: on the
// screen the line begins with the drive and ends with the file name, within the window, while
// its text stays whole.
TEST(Window, ALongPathIsShortenedInTheMiddleAndKeepsItsFileName) {
  const TempFolder folder;
  std::wstring deep = folder.path();
  for (int i = 1; i <= 3; ++i) {
    deep += L"\\一个很长的文件夹名称 A Rather Long Folder Name " + std::to_wstring(i);
    ASSERT_TRUE(::CreateDirectoryW(deep.c_str(), nullptr));
  }
  const std::wstring mainPath = deep + L"\\主程序 Main.exe";
  const std::wstring newPath = mainPath + L".temp";
  // No new file: the failure stays on the screen with both paths.
  WriteBytes(mainPath, RecordingMainProgram(1));
  UpdaterUnderTest updater(Quoted(mainPath) + L" " + Quoted(newPath));
  EXPECT_WINDOW(updater, [&](const WindowLook& w) {
    return w.headline == kFailed && w.mainPath == mainPath && w.newPath == newPath;
  });
  TheRestartedProgramHasComeUp(mainPath);
  const COLORREF gray = RGB(128, 128, 128);
  const UniqueFont font = forms::CreateFormFont({L"宋体", -12, gray});
  for (const auto& [lineId, path] :
       {std::pair{control_ids::klblfile1, mainPath}, std::pair{control_ids::klblfile2, newPath}}) {
    SCOPED_TRACE(lineId);
    const std::wstring fileName = path.substr(path.find_last_of(L'\\'));
    const UpdaterUnderTest::PathLineLook line =
        updater.PathLine(lineId, font.get(), gray, path.substr(0, 3), fileName);
    EXPECT_TRUE(line.withinWindow) << "the line runs past the window";
    EXPECT_TRUE(line.startsWith) << "the line does not begin with " << Utf8(path.substr(0, 3));
    EXPECT_TRUE(line.endsWith) << "the line does not end with the file name " << Utf8(fileName);
  }
  updater.Screenshot("long-paths", 0ms);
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
    return w.questionOpen && w.questionCaption == kQuestionCaption && w.questionText == kQuestion &&
           !w.buttonEnabled;
  });
  // Yes and No, Yes the default, with the question icon.
  EXPECT_EQ(updater.Look().questionButtons, (std::vector<int>{IDYES, IDNO})) << updater.Timeline();
  EXPECT_EQ(updater.Look().questionDefault, IDYES) << updater.Timeline();
  ::Sleep(300);  // the box is painted
  EXPECT_EQ(updater.QuestionIcon(), IDI_QUESTION);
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

// A retry that fails again changes only what the run writes: the headline stays, the button is
// enabled again and the window, activated again as the question closes, is still in front.
TEST(Window, RetryThatFailsAgainLeavesTheFailure) {
  Installation app(/*withNewFile=*/false);
  UpdaterUnderTest updater(app.Arguments());
  EXPECT_WINDOW(updater, [](const WindowLook& w) { return w.buttonEnabled && w.inFront; });
  ASSERT_TRUE(WaitUntil([&] { return RecordedStarts(app.mainPath).size() == 1; }, 20s));

  updater.ClickRetry();
  EXPECT_WINDOW(updater, [](const WindowLook& w) { return w.questionOpen; });
  updater.AnswerQuestion(IDYES);
  // The retried run restarts the main program, which is still in place.
  ASSERT_TRUE(WaitUntil([&] { return RecordedStarts(app.mainPath).size() == 2; }, 20s))
      << updater.Timeline();
  EXPECT_WINDOW(updater, [](const WindowLook& w) {
    return !w.questionOpen && w.headline == kFailed && w.status == kMissing && w.buttonVisible &&
           w.buttonEnabled && w.inFront && !w.minimised;
  });
  EXPECT_FALSE(updater.Saw([](const WindowLook& w) { return w.status == kDone; }));
  ::Sleep(500);  // no close timer runs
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
  // During the replacement no message is handled: the screen keeps whole texts, and the new
  // status waits for the next paint rather than being squeezed into the old one's size.
  EXPECT_WINDOW(updater, [](const WindowLook& w) { return w.status == kReplacing; });
  updater.Screenshot("retrying", 0ms);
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
