// Two updaters for one main file (a person clicking "update" twice, two copies of the host): the
// second waits for the first as for a program still running, so one of them installs the new
// file.
#include <gtest/gtest.h>

#include <ranges>
#include <thread>

#include "engine/win32/updater_turn.h"
#include "tests/support/each_row.h"
#include "tests/support/installation.h"
#include "tests/support/window_texts.h"

namespace ktupdate::testing {
namespace {

using namespace std::chrono_literals;

// This test takes the turn on the main file itself, under another spelling of its path, and so
// stands for an updater at work: the real one waits, touching nothing, until the turn is given up.
TEST(TwoUpdaters, TheSecondWaitsForTheTurnOfTheFirst) {
  const std::string oldProgram = ProgramOfSize(4 * kMiB, 1);
  const std::string newProgram = ProgramOfSize(4 * kMiB, 2);
  Installation app({.main = oldProgram, .newFile = newProgram});
  UpdaterTurn first;
  // The short form, in upper case: another text altogether for the same file.
  std::wstring otherSpelling(32768, L'\0');
  otherSpelling.resize(::GetShortPathNameW(app.mainPath.c_str(), otherSpelling.data(), 32768));
  ::CharUpperBuffW(otherSpelling.data(), static_cast<DWORD>(otherSpelling.size()));
  ASSERT_NE(otherSpelling, app.mainPath);
  ASSERT_EQ(first.Take(otherSpelling), Turn::kTaken);

  UpdaterUnderTest second(app.Arguments());
  EXPECT_TRUE(second.WaitFor([](const WindowLook& w) { return w.status == L"等待主程序退出"; }))
      << second.Timeline();
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(HoldsExactly(app.mainPath, oldProgram)) << "it did not wait for its turn";
  EXPECT_TRUE(HoldsExactly(app.newPath, newProgram));
  EXPECT_FALSE(PathExists(app.backupPath));

  first.End();
  EXPECT_TRUE(second.WaitFor([](const WindowLook& w) { return w.status == L"完成"; }, 30s))
      << second.Timeline();
  EXPECT_TRUE(second.WaitForExit(20s).has_value()) << second.Timeline();
  EXPECT_TRUE(HoldsExactly(app.mainPath, newProgram));
  WaitUntilLetGo(app.mainPath);
}

bool Waiting(const WindowLook& w) { return w.status == L"等待主程序退出"; }
bool Done(const WindowLook& w) { return w.status == L"完成"; }

// The first updater is killed while it holds the turn and a second one waits for it (a person
// ending it in the task manager): the second takes the turn its holder left, and a third updater
// for the same main file, which comes while the second holds the turn, takes it as soon as the
// second's run is over, although the second's window stays open on its failure (its new file is
// empty, which it refuses). A turn taken twice and given back once would keep the third waiting
// for as long as the second's window is open.
TEST(TwoUpdaters, ATurnLeftByAKilledUpdaterIsTakenAndGivenBackWhole) {
  const std::string oldProgram = ProgramOfSize(kMiB, 1);
  const std::string newProgram = ProgramOfSize(kMiB, 2);
  Installation app({.main = oldProgram, .newFile = newProgram});
  const std::wstring emptyPath = app.mainPath + L".empty.temp";
  WriteBytes(emptyPath, "");
  // The running program, as its image holds its file: each updater waits for it in turn.
  ChildProcess running = HoldFile(app.mainPath, L"rd", -1);
  UpdaterUnderTest first(app.Arguments());
  ASSERT_TRUE(first.WaitFor(Waiting)) << first.Timeline();
  UpdaterUnderTest second(Quoted(app.mainPath) + L" " + Quoted(emptyPath));
  ASSERT_TRUE(second.WaitFor(Waiting)) << second.Timeline();
  std::this_thread::sleep_for(1s);  // the second is at its wait for the turn
  ASSERT_TRUE(first.Kill());
  std::this_thread::sleep_for(1s);  // the second has taken the turn, and waits for the program
  UpdaterUnderTest third(app.Arguments());
  ASSERT_TRUE(third.WaitFor(Waiting)) << third.Timeline();
  std::this_thread::sleep_for(1s);  // the third is at its wait for the turn
  EXPECT_TRUE(HoldsExactly(app.mainPath, oldProgram)) << "an updater did not wait for its turn";
  running.Kill();

  EXPECT_TRUE(second.WaitFor([](const WindowLook& w) { return w.headline == kFailed; }, 30s))
      << second.Timeline();
  EXPECT_EQ(second.Look().status, L"重命名文件") << second.Timeline();
  EXPECT_TRUE(third.WaitFor(Done, 30s))
      << "the third updater still waits for the turn of the second, whose run is over\n"
      << third.Timeline();
  EXPECT_TRUE(second.Look().exists) << "the second's window closed: the check saw nothing";
  second.CloseWindow();
  EXPECT_TRUE(second.WaitForExit().has_value()) << second.Timeline();
  EXPECT_TRUE(third.WaitForExit(30s).has_value()) << third.Timeline();
  EXPECT_TRUE(HoldsExactly(app.mainPath, newProgram));
  for (const std::wstring& helper : {app.newPath, app.backupPath, app.stagingPath}) {
    EXPECT_FALSE(PathExists(helper)) << Utf8(helper);
  }
  // The old program started again by the second, the new one by the third.
  WaitUntil([&] { return RecordedStarts(app.mainPath).size() == 2; }, 20s);
  WaitUntilLetGo(app.mainPath);
}

// While it waits for another updater's turn, the updater handles its window's messages: closing
// the window ends the wait and the updater at once, with nothing touched and nothing started,
// while the other updater still holds the turn.
TEST(TwoUpdaters, ClosingTheWindowEndsTheWaitForTheTurn) {
  const std::string oldProgram = ProgramOfSize(kMiB, 1);
  const std::string newProgram = ProgramOfSize(kMiB, 2);
  Installation app({.main = oldProgram, .newFile = newProgram});
  UpdaterTurn first;
  ASSERT_EQ(first.Take(app.mainPath), Turn::kTaken);
  UpdaterUnderTest second(app.Arguments());
  ASSERT_TRUE(second.WaitFor(Waiting)) << second.Timeline();
  std::this_thread::sleep_for(1s);  // at its wait for the turn
  second.CloseWindow();
  const bool ended = second.WaitForExit(5s).has_value();
  EXPECT_TRUE(ended) << "closing the window did not end the wait for the turn\n"
                     << second.Timeline();
  EXPECT_TRUE(HoldsExactly(app.mainPath, oldProgram));
  EXPECT_TRUE(HoldsExactly(app.newPath, newProgram));
  EXPECT_FALSE(PathExists(app.backupPath));
  EXPECT_TRUE(RecordedStarts(app.mainPath).empty());
  first.End();
  if (!ended) second.Kill();
}

// How two updaters for one main file meet.
enum class Timing {
  kStartedTogether,             // the same paths, both started at once (a double click)
  kOneDuringTheOthersWait,      // the same paths, the second started while the first waits for the
                                // running program
  kRivalNewFiles,               // two new files, both started while the program runs
  kRivalsOnAFirstInstallation,  // two new files, both started together, no program there yet
};

struct PairCase {
  const char* what;
  Timing timing;
  size_t installs;  // how many of the two install a file, each starting the program once
};

const PairCase kPairCases[] = {
    {.what = "started together", .timing = Timing::kStartedTogether, .installs = 1},
    {.what = "one during the other's wait",
     .timing = Timing::kOneDuringTheOthersWait,
     .installs = 1},
    {.what = "rival new files", .timing = Timing::kRivalNewFiles, .installs = 2},
    {.what = "rival new files on a first installation",
     .timing = Timing::kRivalsOnAFirstInstallation,
     .installs = 2},
};

// Follows both updaters until each has ended by itself (within a generous bound), looking at their
// windows meanwhile so that a passing "完成" is seen. True when both ended.
bool FollowBothToTheEnd(UpdaterUnderTest& first, UpdaterUnderTest& second) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool ended[2] = {false, false};
  UpdaterUnderTest* updaters[2] = {&first, &second};
  while (!(ended[0] && ended[1]) && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 2; ++i) {
      if (ended[i]) continue;
      ended[i] = updaters[i]->WaitForExit(15ms).has_value();
      if (!ended[i]) updaters[i]->Look();
    }
  }
  return ended[0] && ended[1];
}

// Two updaters for one main program, on files large enough that their copies would overlap: the
// program ends as exactly one of the new versions, no helper file is left, and it is started once
// by each updater that installed a file, after the release. An updater whose file the other
// installed says "完成" and ends without waiting for the program the other started and without
// starting it again; one with a rival file still to install waits for the program to exit, as
// any updater does. Each timing runs several rounds: the order in which the two come to their
// turn differs from round to round.
TEST(TwoUpdaters, WhateverTheTimingTheProgramEndsAsOneNewVersionStartedOnce) {
  constexpr int kRounds = 4;
  ForEachRow(kPairCases, [&](const PairCase& c) {
    ForEachRow(std::views::iota(1, kRounds + 1), [&](const int round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const std::string newProgram = ProgramOfSize(32 * kMiB, 2);
      const std::string rivalProgram = ProgramOfSize(32 * kMiB, 3);
      Installation app({.main = ProgramOfSize(32 * kMiB, 1), .newFile = newProgram});
      const std::wstring rivalPath = app.mainPath + L".other.temp";
      const bool rivals =
          c.timing == Timing::kRivalNewFiles || c.timing == Timing::kRivalsOnAFirstInstallation;
      if (rivals) WriteBytes(rivalPath, rivalProgram);
      if (c.timing == Timing::kRivalsOnAFirstInstallation) ::DeleteFileW(app.mainPath.c_str());
      const std::wstring rivalArguments = Quoted(app.mainPath) + L" " + Quoted(rivalPath);
      // The running program, as its image holds its file; it exits when the test lets go.
      ChildProcess running;
      if (c.timing == Timing::kOneDuringTheOthersWait || c.timing == Timing::kRivalNewFiles) {
        running = HoldFile(app.mainPath, L"rd", -1);
      }

      UpdaterUnderTest first(app.Arguments());
      if (c.timing == Timing::kOneDuringTheOthersWait) {
        ASSERT_TRUE(first.WaitFor(Waiting)) << first.Timeline();
      }
      UpdaterUnderTest second(rivals ? rivalArguments : app.Arguments());
      if (running) {
        // Both are at their waits (for the program, or for the other's turn) before it exits.
        ASSERT_TRUE(first.WaitFor(Waiting)) << first.Timeline();
        ASSERT_TRUE(second.WaitFor(Waiting)) << second.Timeline();
        running.Kill();
      }
      EXPECT_TRUE(FollowBothToTheEnd(first, second)) << "an updater did not end by itself\n"
                                                     << first.Timeline() << "\n---\n"
                                                     << second.Timeline();
      EXPECT_TRUE(first.Saw(Done) && second.Saw(Done)) << first.Timeline() << "\n---\n"
                                                       << second.Timeline();
      // A started program records its start a moment after its updater has gone (under Wine its
      // image is opened only then): the starts are counted once the expected ones are in and the
      // program has exited.
      WaitUntil([&] { return RecordedStarts(app.mainPath).size() >= c.installs; }, 20s);
      WaitUntilLetGo(app.mainPath);

      if (rivals) {
        EXPECT_TRUE(HoldsExactly(app.mainPath, newProgram) ||
                    HoldsExactly(app.mainPath, rivalProgram));
      } else {
        EXPECT_TRUE(HoldsExactly(app.mainPath, newProgram));
      }
      for (const std::wstring& helper : {app.newPath, rivalPath, app.backupPath, app.stagingPath}) {
        EXPECT_FALSE(PathExists(helper)) << Utf8(helper);
      }
      EXPECT_EQ(RecordedStarts(app.mainPath).size(), c.installs) << first.Timeline() << "\n---\n"
                                                                 << second.Timeline();
    });
  });
}

}  // namespace
}  // namespace ktupdate::testing
