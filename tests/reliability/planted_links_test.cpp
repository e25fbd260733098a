// Hard links planted beside the main program (at the backup name, at the staging name, as the new
// file, as the main file itself), each to a file outside the program's folder: a run of the real
// KTUpdate.exe never writes through them, so the outside files stay exactly as they were. Hard
// links, not symbolic ones: Wine shows a Unix symbolic link as the file it points to.
#include <gtest/gtest.h>

#include <array>

#include "tests/support/each_row.h"
#include "tests/support/installation.h"
#include "tests/support/window_texts.h"

namespace ktupdate::testing {
namespace {

struct PlantedLinksCase {
  const char* what;
  bool atBackup = false, atStaging = false, asNewFile = false, asMainFile = false;
};

TEST(PlantedLinks, FilesOutsideTheFolderAreNeverWrittenThrough) {
  const PlantedLinksCase cases[] = {
      {.what = "a link at the backup name", .atBackup = true},
      {.what = "a link at the staging name", .atStaging = true},
      {.what = "the new file is a link", .asNewFile = true},
      {.what = "the main file is a link", .asMainFile = true},
      {.what = "all at once",
       .atBackup = true,
       .atStaging = true,
       .asNewFile = true,
       .asMainFile = true},
  };
  const std::string oldProgram = ProgramOfSize(256 * 1024, 1);
  const std::string newProgram = ProgramOfSize(256 * 1024 + 100, 2);
  const std::string precious1 = "a system file the backup name links to";
  const std::string precious2 = "a system file the staging name links to";
  ForEachRow(cases, [&](const PlantedLinksCase& c) {
    TempFolder outside;
    Installation app({.main = oldProgram, .newFile = newProgram});
    const std::wstring backupTarget = outside / L"system1.dll";
    const std::wstring stagingTarget = outside / L"system2.dll";
    const std::wstring newTarget = outside / L"download.bin";
    const std::wstring mainTarget = outside / L"shared program.exe";
    WriteBytes(backupTarget, precious1);
    WriteBytes(stagingTarget, precious2);
    WriteBytes(newTarget, newProgram);
    WriteBytes(mainTarget, oldProgram);
    const auto plant = [](const std::wstring& link, const std::wstring& target) {
      ::DeleteFileW(link.c_str());
      return ::CreateHardLinkW(link.c_str(), target.c_str(), nullptr) != 0;
    };
    ASSERT_TRUE(!c.atBackup || plant(app.backupPath, backupTarget));
    ASSERT_TRUE(!c.atStaging || plant(app.stagingPath, stagingTarget));
    ASSERT_TRUE(!c.asNewFile || plant(app.newPath, newTarget));
    ASSERT_TRUE(!c.asMainFile || plant(app.mainPath, mainTarget));

    const RunEnd end = RunToTheEnd(app.Arguments());
    EXPECT_TRUE(end.endedByItself) << end.timeline;
    EXPECT_EQ(end.exitCode, 0u);
    EXPECT_EQ(ReadBytes(backupTarget), precious1);
    EXPECT_EQ(ReadBytes(stagingTarget), precious2);
    EXPECT_EQ(ReadBytes(newTarget), newProgram);
    EXPECT_EQ(ReadBytes(mainTarget), oldProgram);
    EXPECT_EQ(ReadBytes(app.mainPath), newProgram);
    EXPECT_FALSE(PathExists(app.backupPath));
    EXPECT_FALSE(PathExists(app.stagingPath));
    EXPECT_FALSE(PathExists(app.newPath));
  });
}

// A hard link planted at a helper name to a read-only file outside the folder: the updater would
// have to clear the read-only mark to remove that name, and the mark belongs to the shared file.
// It leaves both alone, so the attempt fails with the old program in place, and the file outside
// stays read-only and unchanged.
TEST(PlantedLinks, AReadOnlyFileOutsideTheFolderStaysReadOnly) {
  const std::string oldProgram = ProgramOfSize(64 * 1024, 1);
  const std::string newProgram = ProgramOfSize(64 * 1024 + 100, 2);
  const std::string precious = "a read-only system file";
  ForEachRow(std::array{true, false}, [&](const bool atBackup) {
    SCOPED_TRACE(atBackup ? "a link at the backup name" : "a link at the staging name");
    TempFolder outside;
    Installation app({.main = oldProgram, .newFile = newProgram});
    const std::wstring target = outside / L"system.dll";
    WriteBytes(target, precious);
    MakeReadOnly(target);
    const std::wstring& link = atBackup ? app.backupPath : app.stagingPath;
    ASSERT_TRUE(::CreateHardLinkW(link.c_str(), target.c_str(), nullptr));

    const RunEnd end = RunToTheEnd(app.Arguments());
    EXPECT_EQ(end.exitCode, 0u);
    EXPECT_EQ(end.last.headline, kFailed) << end.timeline;
    EXPECT_EQ(ReadBytes(target), precious);
    EXPECT_TRUE(IsReadOnly(target)) << "the file outside the folder was made writable";
    EXPECT_TRUE(HoldsExactly(app.mainPath, oldProgram)) << "the old program is not in place";
    EXPECT_TRUE(HoldsExactly(app.newPath, newProgram)) << "the new file changed";
    EXPECT_EQ(ReadBytes(link), precious);
  });
}

}  // namespace
}  // namespace ktupdate::testing
