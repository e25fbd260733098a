// Two updaters for one main file (a person clicking "update" twice, two copies of the host): the
// second waits for the first as for a program still running, so one of them installs the new
// file.
#include <gtest/gtest.h>

#include <thread>

#include "engine/win32/updater_turn.h"
#include "tests/reliability/installation.h"

namespace ktupdate::testing {
namespace {

using namespace std::chrono_literals;

// This test takes the turn on the main file itself, under another spelling of its path, and so
// stands for an updater at work: the real one waits, touching nothing, until the turn is given up.
TEST(TwoUpdaters, TheSecondWaitsForTheTurnOfTheFirst) {
  const std::string oldProgram = ProgramOfSize(4 * kMiB, 1);
  const std::string newProgram = ProgramOfSize(4 * kMiB, 2);
  InstalledVersions app(oldProgram, newProgram);
  UpdaterTurn first;
  std::wstring otherSpelling = L"\\\\?\\" + app.mainPath;
  ::CharUpperBuffW(otherSpelling.data(), static_cast<DWORD>(otherSpelling.size()));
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

// Started together on large files, the two race for every name unless one waits: then one
// installs the new file and the other finds it gone.
TEST(TwoUpdaters, StartedTogetherOneOfThemInstalls) {
  for (const size_t size : {size_t{0}, 32 * kMiB}) {
    SCOPED_TRACE(size);
    const std::string newProgram = ProgramOfSize(size, 2);
    InstalledVersions app(ProgramOfSize(size, 1), newProgram);
    RunEnd ends[2];
    std::thread other([&] { ends[1] = RunToTheEnd(app.Arguments()); });
    ends[0] = RunToTheEnd(app.Arguments());
    other.join();

    EXPECT_TRUE(ends[0].showedDone || ends[1].showedDone) << ends[0].timeline << "\n---\n"
                                                          << ends[1].timeline;
    EXPECT_TRUE(HoldsExactly(app.mainPath, newProgram));
    for (const std::wstring& helper : {app.newPath, app.backupPath, app.stagingPath}) {
      EXPECT_FALSE(PathExists(helper)) << Utf8(helper);
    }
    WaitUntilLetGo(app.mainPath);
  }
}

}  // namespace
}  // namespace ktupdate::testing
