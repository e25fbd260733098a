// The real KTUpdate.exe signed by publisher A (make_test_signatures.sh), followed through its
// window: it installs only what A's rule allows, refuses anything else with nothing lost and says
// why, and a swap of its own file while it runs makes it nobody's deputy.
#include <gtest/gtest.h>

#include <array>

#include "tests/support/each_row.h"
#include "tests/support/installation.h"
#include "tests/support/window_texts.h"

namespace ktupdate::testing {
namespace {

using namespace std::chrono_literals;

std::wstring Signed(const std::wstring& name) { return FixturePath(L"signed\\" + name); }
std::string Bytes(const std::wstring& signedName) {
  return ReadBytes(Signed(signedName)).value_or("");
}

// Waits for the start the updater makes at the end of its run, and a moment for a second one.
size_t StartsAfterRun(const std::wstring& mainPath) {
  WaitUntil([&] { return !RecordedStarts(mainPath).empty(); }, 20s);
  ::Sleep(300);
  return RecordedStarts(mainPath).size();
}

TEST(SignedUpdater, InstallsOnlyItsVendorsFilesAndLosesNothingOtherwise) {
  ASSERT_TRUE(PathExists(Signed(L"KTUpdate-A.exe")))
      << "no signed files: the signing_setup test makes them";
  std::string tampered = Bytes(L"main-v2-A.exe");
  tampered[tampered.rfind("version 2") + 8] = '3';
  const struct {
    const char* what;
    std::string main, newFile;
    const wchar_t* refusal;  // nothing: replaced
  } cases[] = {
      {.what = "the vendor's new version",
       .main = Bytes(L"main-v1-A.exe"),
       .newFile = Bytes(L"main-v2-A.exe"),
       .refusal = nullptr},
      {.what = "the vendor's newer release",
       .main = Bytes(L"app_1_2-A.exe"),
       .newFile = Bytes(L"app_2_0-A.exe"),
       .refusal = nullptr},
      {.what = "another publisher's file",
       .main = Bytes(L"main-v1-A.exe"),
       .newFile = Bytes(L"main-v2-B.exe"),
       .refusal = L"签名不符"},
      {.what = "an unsigned file",
       .main = Bytes(L"main-v1-A.exe"),
       .newFile = RecordingMainProgram(2),
       .refusal = L"签名不符"},
      {.what = "a file changed after signing",
       .main = Bytes(L"main-v1-A.exe"),
       .newFile = tampered,
       .refusal = L"签名不符"},
      {.what = "another publisher's main file",
       .main = Bytes(L"main-v1-B.exe"),
       .newFile = Bytes(L"main-v2-A.exe"),
       .refusal = L"签名不符"},
      {.what = "an older release",
       .main = Bytes(L"app_2_0-A.exe"),
       .newFile = Bytes(L"app_1_2-A.exe"),
       .refusal = L"版本过旧"},
      {.what = "another product",
       .main = Bytes(L"app_1_2-A.exe"),
       .newFile = Bytes(L"other_2_0-A.exe"),
       .refusal = L"产品不符"},
      {.what = "a file without a version record",
       .main = Bytes(L"app_1_2-A.exe"),
       .newFile = Bytes(L"main-v2-A.exe"),
       .refusal = L"无版本信息"},
      // The version installed before the vendor signed: the first signed release needs an
      // installer, as the updater never replaces a file its vendor did not sign.
      {.what = "an unsigned main file",
       .main = RecordingMainProgram(1),
       .newFile = Bytes(L"main-v2-A.exe"),
       .refusal = L"签名不符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installation app({.main = c.main, .newFile = c.newFile});
    const RunEnd end = RunToTheEnd(app.Arguments(), 30s, Signed(L"KTUpdate-A.exe"));
    EXPECT_EQ(end.exitCode, 0u);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(end.endedByItself && end.showedDone) << end.timeline;
      EXPECT_TRUE(HoldsExactly(app.mainPath, c.newFile)) << "the new version is not in place";
      EXPECT_FALSE(PathExists(app.newPath));
    } else {
      EXPECT_EQ(end.last.headline, kFailed) << end.timeline;
      EXPECT_EQ(end.last.status, c.refusal) << end.timeline;
      EXPECT_TRUE(HoldsExactly(app.mainPath, c.main)) << "the old program is not in place";
      EXPECT_TRUE(HoldsExactly(app.newPath, c.newFile)) << "the new file changed";
    }
    EXPECT_FALSE(PathExists(app.backupPath));
    EXPECT_FALSE(PathExists(app.stagingPath));
    // The program in place, new or old, is started again.
    EXPECT_EQ(StartsAfterRun(app.mainPath), 1u);
  }
}

// A user can copy the signed updater to a folder of their own, start it, and once it runs rename
// its file away and put another file at its name: a file of another publisher (whose deputy it
// would become), an unsigned one (which would make it take itself for unsigned and install
// anything), or one with its own publisher's renewed certificate (which is not the file it was
// loaded from either). Its vendor is read only from the very file its image came from, so after
// any such swap, right at its start or while it waits, it installs nothing: the old program stays
// and is started, and the status line says that the signature does not match.
TEST(SignedUpdater, ASwapOfItsOwnFileMakesItNobodysDeputy) {
  ASSERT_TRUE(PathExists(Signed(L"KTUpdate-A.exe")));
  const struct {
    const char* what;
    std::wstring swappedIn;  // what is put at the running updater's name
    std::string main, newFile;
  } swaps[] = {
      {.what = "another publisher's updater",
       .swappedIn = Signed(L"KTUpdate-B.exe"),
       .main = Bytes(L"main-v1-B.exe"),
       .newFile = Bytes(L"main-v2-B.exe")},
      {.what = "an unsigned updater",
       .swappedIn = FixturePath(L"KTUpdate.exe"),
       .main = Bytes(L"main-v1-A.exe"),
       .newFile = RecordingMainProgram(2)},
      {.what = "the updater with its publisher's renewed certificate",
       .swappedIn = Signed(L"KTUpdate-A-renewed.exe"),
       .main = Bytes(L"main-v1-A.exe"),
       .newFile = Bytes(L"main-v2-A.exe")},
  };
  ForEachRow(swaps, [&](const auto& swap) {
    ForEachRow(std::array{true, false}, [&](const bool atStart) {
      SCOPED_TRACE(atStart ? "at its start" : "while it waits");
      TempFolder own;
      const std::wstring updater = own / L"KTUpdate.exe";
      const std::wstring renamed = own / L"renamed away.exe";
      ASSERT_TRUE(::CopyFileW(Signed(L"KTUpdate-A.exe").c_str(), updater.c_str(), FALSE));
      Installation app({.main = swap.main, .newFile = swap.newFile});
      // Held, so that the updater waits for the release: it checks nothing before.
      ChildProcess holder = HoldFile(app.mainPath, L"rd", -1);
      UpdaterUnderTest run(app.Arguments(), std::nullopt, updater);
      // A failure of this row's swap, not of any row before it, ends this row.
      const auto swapFile = [&]() -> ::testing::AssertionResult {
        if (!::MoveFileW(updater.c_str(), renamed.c_str())) {
          return ::testing::AssertionFailure()
                 << "the running updater's file cannot be renamed here, error " << ::GetLastError();
        }
        if (!::CopyFileW(swap.swappedIn.c_str(), updater.c_str(), FALSE)) {
          return ::testing::AssertionFailure() << "no copy at its name, error " << ::GetLastError();
        }
        return ::testing::AssertionSuccess();
      };
      if (atStart) {
        ASSERT_TRUE(swapFile());
      }
      ASSERT_TRUE(run.WaitFor([](const WindowLook& w) { return w.status == L"等待主程序退出"; }))
          << run.Timeline();
      if (!atStart) {
        ASSERT_TRUE(swapFile());
      }
      holder.Kill();

      ASSERT_TRUE(run.WaitFor([](const WindowLook& w) {
        return w.headline == kFailed && w.buttonVisible;
      })) << run.Timeline();
      EXPECT_EQ(run.Look().status, L"签名不符") << run.Timeline();
      EXPECT_TRUE(HoldsExactly(app.mainPath, swap.main)) << "the main file was replaced";
      EXPECT_TRUE(HoldsExactly(app.newPath, swap.newFile));
      EXPECT_FALSE(PathExists(app.backupPath));
      EXPECT_FALSE(PathExists(app.stagingPath));
      EXPECT_EQ(StartsAfterRun(app.mainPath), 1u);
      run.CloseWindow();
      EXPECT_TRUE(run.WaitForExit().has_value());
      WaitUntilLetGo(renamed);
    });
  });
}

}  // namespace
}  // namespace ktupdate::testing
