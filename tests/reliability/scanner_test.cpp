// An on-access scanner, played by the scanner fixture, opens every new or renamed file in the
// program's folder for a moment, sharing reading (and, as many do, deletion), as antivirus and
// indexers do on Windows. The real KTUpdate.exe waits for it at each step it blocks and finishes
// the update; a scanner that never lets go of the staged copy fails the update as before, with the
// old program whole and started again. An indexer that keeps the main file open for its
// attributes all along does not hold up the update, nor take the program with it.
#include <gtest/gtest.h>

#include "tests/support/installation.h"
#include "tests/support/window_texts.h"

namespace ktupdate::testing {
namespace {

using namespace std::chrono_literals;

// Starts the scanner on `folder` and returns once it watches. It holds each new file for
// `holdMs`, and a file whose name ends with `neverLetGo` (if given) until it is killed, sharing
// `share` ("r" or "rd").
ChildProcess StartScanner(const std::wstring& folder, int holdMs, const std::wstring& neverLetGo,
                          const std::wstring& share = L"r") {
  const std::wstring ready = folder + L".scanning";
  ::DeleteFileW(ready.c_str());
  const std::wstring arguments = Quoted(folder) + L" " + std::to_wstring(holdMs) + L" " +
                                 Quoted(ready) + L" " + (neverLetGo.empty() ? L"-" : neverLetGo) +
                                 L" " + share;
  ChildProcess scanner = StartProcess(FixturePath(L"scanner.exe"), arguments);
  EXPECT_TRUE(WaitUntil([&] { return PathExists(ready); }, 20s)) << "the scanner did not start";
  ::DeleteFileW(ready.c_str());
  return scanner;
}

const std::string kOldProgram = ProgramOfSize(256 * 1024, 1);
const std::string kNewProgram = ProgramOfSize(256 * 1024 + 100, 2);

// A scanner on the program's folder that holds each new file for 700 ms (and a file whose name
// ends with `neverLetGo`, if given, for good). The host renames its checked download to the
// ".temp" name just before it starts the updater, so the scanner takes that file too.
ChildProcess ScannerWhileTheHostHandsOver(const Installation& app, const std::wstring& neverLetGo,
                                          const std::wstring& share = L"r") {
  const std::wstring download = app.newPath + L".part";
  EXPECT_TRUE(::MoveFileW(app.newPath.c_str(), download.c_str()));
  ChildProcess scanner = StartScanner(app.folder.path(), 700, neverLetGo, share);
  EXPECT_TRUE(::MoveFileW(download.c_str(), app.newPath.c_str()));
  return scanner;
}

TEST(Scanner, AnUpdateFinishesWhileAScannerHoldsEachNewFile) {
  Installation app({.main = kOldProgram, .newFile = kNewProgram});
  ChildProcess scanner = ScannerWhileTheHostHandsOver(app, L"");

  const RunEnd end = RunToTheEnd(app.Arguments());
  EXPECT_TRUE(end.endedByItself) << end.timeline;
  EXPECT_TRUE(end.showedDone) << end.timeline;
  EXPECT_EQ(end.exitCode, 0u);
  scanner.Kill();
  EXPECT_TRUE(HoldsExactly(app.mainPath, kNewProgram));
  EXPECT_FALSE(PathExists(app.backupPath));
  EXPECT_FALSE(PathExists(app.stagingPath));
  EXPECT_FALSE(PathExists(app.newPath));
  EXPECT_TRUE(WaitUntil([&] { return RecordedStarts(app.mainPath).size() == 1; }, 20s));
}

TEST(Scanner, OneThatNeverLetsGoOfTheStagedCopyFailsTheUpdateAndLosesNothing) {
  Installation app({.main = kOldProgram, .newFile = kNewProgram});
  ChildProcess scanner = ScannerWhileTheHostHandsOver(app, L".ktnewfile");

  const RunEnd end = RunToTheEnd(app.Arguments());
  EXPECT_EQ(end.last.headline, kFailed) << end.timeline;
  EXPECT_EQ(end.last.status, L"重命名文件") << end.timeline;
  EXPECT_EQ(end.exitCode, 0u);
  // The old program is back in place by the time the failure shows, and started again.
  EXPECT_TRUE(HoldsExactly(app.mainPath, kOldProgram));
  EXPECT_FALSE(PathExists(app.backupPath));
  EXPECT_TRUE(HoldsExactly(app.newPath, kNewProgram));
  EXPECT_TRUE(WaitUntil([&] { return RecordedStarts(app.mainPath).size() == 1; }, 20s));
  scanner.Kill();
}

// An indexer holds the main file for its attributes from before the start to after the end, and
// a scanner that shares deletion takes every new file. Neither blocks the release wait or the
// delete; the delete must free the main file's name at once, or the new program could never take
// it, and the old one would go when the indexer lets go.
TEST(Scanner, AnIndexerOnTheMainFileAndAScannerSharingDeletionLoseNothing) {
  Installation app({.main = kOldProgram, .newFile = kNewProgram});
  ChildProcess indexer = HoldFile(app.mainPath, L"rwd", -1, L"attributes");
  ChildProcess scanner = ScannerWhileTheHostHandsOver(app, L"", L"rd");

  const RunEnd end = RunToTheEnd(app.Arguments());
  EXPECT_TRUE(end.endedByItself) << end.timeline;
  EXPECT_TRUE(end.showedDone) << end.timeline;
  EXPECT_EQ(end.exitCode, 0u);
  indexer.Kill();
  scanner.Kill();
  EXPECT_TRUE(HoldsExactly(app.mainPath, kNewProgram));
  EXPECT_FALSE(PathExists(app.backupPath));
  EXPECT_FALSE(PathExists(app.stagingPath));
  EXPECT_FALSE(PathExists(app.newPath));
  EXPECT_TRUE(WaitUntil([&] { return RecordedStarts(app.mainPath).size() == 1; }, 20s));
}

}  // namespace
}  // namespace ktupdate::testing
