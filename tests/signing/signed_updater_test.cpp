// The real KTUpdate.exe signed by publisher A (make_test_signatures.sh), followed through its
// window: it installs only A's files, refuses any other with nothing lost, and cannot be made to
// take itself for unsigned by a swap of its own file while it runs.
#include <gtest/gtest.h>

#include "tests/reliability/installation.h"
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
    bool replaced;
  } cases[] = {
      {"the vendor's new version", Bytes(L"main-v1-A.exe"), Bytes(L"main-v2-A.exe"), true},
      {"another publisher's file", Bytes(L"main-v1-A.exe"), Bytes(L"main-v2-B.exe"), false},
      {"an unsigned file", Bytes(L"main-v1-A.exe"), RecordingMainProgram(2), false},
      {"a file changed after signing", Bytes(L"main-v1-A.exe"), tampered, false},
      {"another publisher's main file", Bytes(L"main-v1-B.exe"), Bytes(L"main-v2-A.exe"), false},
      // The version installed before the vendor signed: the first signed release needs an
      // installer, as the updater never replaces a file its vendor did not sign.
      {"an unsigned main file", RecordingMainProgram(1), Bytes(L"main-v2-A.exe"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstalledVersions app(c.main, c.newFile);
    const RunEnd end = RunToTheEnd(app.Arguments(), 30s, Signed(L"KTUpdate-A.exe"));
    EXPECT_EQ(end.exitCode, 0u);
    if (c.replaced) {
      EXPECT_TRUE(end.endedByItself && end.showedDone) << end.timeline;
      EXPECT_TRUE(HoldsExactly(app.mainPath, c.newFile)) << "the new version is not in place";
      EXPECT_FALSE(PathExists(app.newPath));
    } else {
      EXPECT_EQ(end.last.headline, kFailed) << end.timeline;
      EXPECT_EQ(end.last.status, L"重命名文件") << end.timeline;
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
// its file away and put an unsigned copy at its name. The updater that then read its signature
// from the file at its name would take itself for unsigned and install anything; it reads from
// its loaded image that it was signed, so a file at its name without that signature installs
// nothing.
TEST(SignedUpdater, ASwapOfItsOwnFileDoesNotMakeItUnsigned) {
  ASSERT_TRUE(PathExists(Signed(L"KTUpdate-A.exe")));
  TempFolder own;
  const std::wstring updater = own / L"KTUpdate.exe";
  ASSERT_TRUE(::CopyFileW(Signed(L"KTUpdate-A.exe").c_str(), updater.c_str(), FALSE));
  InstalledVersions app(Bytes(L"main-v1-A.exe"), RecordingMainProgram(2));
  // Held, so that the updater waits for the release while its file is swapped.
  ChildProcess holder = HoldFile(app.mainPath, L"rd", -1);
  UpdaterUnderTest run(app.Arguments(), std::nullopt, updater);
  ASSERT_TRUE(run.WaitFor([](const WindowLook& w) { return w.status == L"等待主程序退出"; }))
      << run.Timeline();
  ASSERT_TRUE(::MoveFileW(updater.c_str(), (own / L"renamed away.exe").c_str()))
      << "the running updater's file cannot be renamed here, error " << ::GetLastError();
  ASSERT_TRUE(::CopyFileW(FixturePath(L"KTUpdate.exe").c_str(), updater.c_str(), FALSE));
  holder.Kill();

  ASSERT_TRUE(run.WaitFor([](const WindowLook& w) {
    return w.headline == kFailed && w.buttonVisible;
  })) << run.Timeline();
  EXPECT_EQ(run.Look().status, L"重命名文件");
  EXPECT_TRUE(HoldsExactly(app.mainPath, Bytes(L"main-v1-A.exe")))
      << "the unsigned file was installed";
  EXPECT_TRUE(HoldsExactly(app.newPath, RecordingMainProgram(2)));
  run.CloseWindow();
  EXPECT_TRUE(run.WaitForExit().has_value());
  WaitUntilLetGo(updater);
}

}  // namespace
}  // namespace ktupdate::testing
