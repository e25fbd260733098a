// The real KTUpdate.exe signed by publisher A (make_test_signatures.sh), followed through its
// window: it installs only what A's rule allows, refuses anything else with nothing lost and says
// why, and a swap of its own file while it runs makes it nobody's deputy.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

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
  std::string tampered = Bytes(L"app_2_0-A.exe");
  tampered[tampered.find("DOS mode")] = 'd';
  std::string appended = Bytes(L"app_2_0-A.exe") + std::string(8, '\0');
  std::mt19937 random(30);
  std::string randomBytes(4096, '\0');
  for (char& byte : randomBytes) byte = static_cast<char>(random());
  const std::string v2 = RecordingMainProgram(2);
  const std::wstring unsignedUpdater = FixturePath(L"KTUpdate.exe");
  const struct {
    const char* what;
    std::optional<std::string> main;
    std::string newFile;
    const wchar_t* refusal;  // nothing: replaced
    std::wstring updater = Signed(L"KTUpdate-A.exe");
    std::wstring mainName = L"主程序 Main.exe";
    // Refused before anything is touched: only the digest of the copy that moves refuses a file
    // changed after signing, once the old program was backed up and deleted (and is put back).
    bool refusedAtOnce = true;
  } cases[] = {
      {.what = "the vendor's release over a program named as its record says",
       .main = Bytes(L"main-v1-A.exe"),
       .newFile = Bytes(L"app_2_0-A.exe"),
       .refusal = nullptr,
       .mainName = L"KTTestApp.exe"},
      {.what = "the vendor's newer release",
       .main = Bytes(L"app_1_2-A.exe"),
       .newFile = Bytes(L"app_2_0-A.exe"),
       .refusal = nullptr},
      {.what = "a reinstall of the same version",
       .main = Bytes(L"app_2_0-A.exe"),
       .newFile = Bytes(L"app_2_0_again-A.exe"),
       .refusal = nullptr},
      {.what = "the unsigned updater over a file that is no program",
       .main = "notes, version 1",
       .newFile = "notes, version 2",
       .refusal = nullptr,
       .updater = unsignedUpdater,
       .mainName = L"notes.txt"},
      {.what = "the unsigned updater and a random download",
       .main = RecordingMainProgram(1),
       .newFile = randomBytes,
       .refusal = L"文件无效",
       .updater = unsignedUpdater},
      {.what = "the unsigned updater and a truncated download",
       .main = RecordingMainProgram(1),
       .newFile = v2.substr(0, v2.size() / 2),
       .refusal = L"文件无效",
       .updater = unsignedUpdater},
      {.what = "another publisher's file",
       .main = Bytes(L"app_1_2-A.exe"),
       .newFile = Bytes(L"app_2_0-B.exe"),
       .refusal = L"签名不符"},
      {.what = "an unsigned file",
       .main = Bytes(L"main-v1-A.exe"),
       .newFile = RecordingMainProgram(2),
       .refusal = L"签名不符"},
      {.what = "a file changed after signing",
       .main = Bytes(L"app_1_2-A.exe"),
       .newFile = tampered,
       .refusal = L"签名不符",
       .refusedAtOnce = false},
      {.what = "an unauthenticated blob in the vendor's signature",
       .main = Bytes(L"app_1_2-A.exe"),
       .newFile = Bytes(L"app_2_0-A-blob.exe"),
       .refusal = L"签名不符"},
      {.what = "a certificate table that does not end the file",
       .main = Bytes(L"app_1_2-A.exe"),
       .newFile = appended,
       .refusal = L"签名不符"},
      // Refused by the full check of the staged copy, where the system builds its chain.
      {.what = "the vendor's names from another root of the same name",
       .main = Bytes(L"app_1_2-A.exe"),
       .newFile = Bytes(L"app_2_0-rogue.exe"),
       .refusal = L"签名不符",
       .refusedAtOnce = false},
      {.what = "another publisher's main file",
       .main = Bytes(L"main-v1-B.exe"),
       .newFile = Bytes(L"main-v2-A.exe"),
       .refusal = L"签名不符"},
      {.what = "a DLL of the same product",
       .main = Bytes(L"app_1_2-A.exe"),
       .newFile = Bytes(L"app_dll_2_0-A.dll"),
       .refusal = L"文件无效"},
      {.what = "another program of the same product",
       .main = Bytes(L"app_1_2-A.exe"),
       .newFile = Bytes(L"helper_2_0-A.exe"),
       .refusal = L"程序不符"},
      {.what = "no main file",
       .main = std::nullopt,
       .newFile = Bytes(L"app_2_0-A.exe"),
       .refusal = L"主程序不存在"},
      {.what = "a main file without a version record, of another name",
       .main = Bytes(L"main-v1-A.exe"),
       .newFile = Bytes(L"app_2_0-A.exe"),
       .refusal = L"程序不符"},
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
    Installation app({.main = c.main, .newFile = c.newFile, .mainName = c.mainName});
    const std::optional<std::uint64_t> mainFile = FileIndexOf(app.mainPath);
    const RunEnd end = RunToTheEnd(app.Arguments(), 30s, c.updater);
    EXPECT_EQ(end.exitCode, 0u);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(end.endedByItself && end.showedDone) << end.timeline;
      EXPECT_TRUE(HoldsExactly(app.mainPath, c.newFile)) << "the new version is not in place";
      EXPECT_FALSE(PathExists(app.newPath));
    } else {
      EXPECT_EQ(end.last.headline, kFailed) << end.timeline;
      EXPECT_EQ(end.last.status, c.refusal) << end.timeline;
      EXPECT_EQ(ReadBytes(app.mainPath), c.main) << "the old program is not in place";
      EXPECT_TRUE(HoldsExactly(app.newPath, c.newFile)) << "the new file changed";
      // Nothing changed: the main file is the very file it was, not a copy put back from a
      // backup after its delete.
      if (c.main && c.refusedAtOnce) {
        EXPECT_EQ(FileIndexOf(app.mainPath), mainFile) << "the main file was replaced by a copy";
      }
    }
    EXPECT_FALSE(PathExists(app.backupPath));
    EXPECT_FALSE(PathExists(app.stagingPath));
    // The program in place, new or old, is started again; a file that is no program records no
    // start, and where none stands none is started.
    const std::optional<std::string> mainAfter = ReadBytes(app.mainPath);
    if (mainAfter && mainAfter->starts_with("MZ")) {
      EXPECT_EQ(StartsAfterRun(app.mainPath), 1u);
    } else {
      EXPECT_TRUE(RecordedStarts(app.mainPath).empty());
    }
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
