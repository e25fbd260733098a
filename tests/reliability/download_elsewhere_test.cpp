// The new file where a host downloads it: in a folder of its own, on any local volume, away from
// the main file. The updater stages its own copy beside the main file, so the update is the same
// as with the new file beside it: the new version in place, the download and every helper file
// gone, the program started once.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/each_row.h"
#include "tests/support/installation.h"

namespace ktupdate::testing {
namespace {

using namespace std::chrono_literals;

// The drive root named by the environment variable `name` ("K:" gives "K:\"), or nothing.
std::optional<std::wstring> DriveFrom(const wchar_t* name) {
  wchar_t drive[8];
  const DWORD length = ::GetEnvironmentVariableW(name, drive, 8);
  if (length == 0 || length >= 8) return std::nullopt;
  return std::wstring(drive, length) + L"\\";
}

TEST(DownloadElsewhere, TheNewFileMayBeInAnyFolderOnAnyLocalVolume) {
  const std::string oldProgram = ProgramOfSize(kMiB, 1);
  const std::string newProgram = ProgramOfSize(kMiB, 2);
  const struct {
    const char* what;
    // The environment variable naming the download's drive; none: the temporary folder's drive.
    const wchar_t* driveVariable;
  } cases[] = {
      {.what = "another folder on the main file's drive", .driveVariable = nullptr},
      // Under Wine, with_small_disk.sh maps a drive letter to another Unix folder for the run.
      {.what = "another drive letter", .driveVariable = L"KTUPDATE_OTHER_DRIVE"},
      // A file system of its own (a tmpfs under Wine, a VHD on Windows).
      {.what = "another file system", .driveVariable = L"KTUPDATE_SMALL_DISK"},
  };
  ForEachRow(cases, [&](const auto& c) {
    std::wstring parent;
    if (c.driveVariable != nullptr) {
      const std::optional<std::wstring> drive = DriveFrom(c.driveVariable);
      if (!drive) {
        std::printf("skipped: %s, %ls is not set for this run\n", c.what, c.driveVariable);
        return;
      }
      parent = *drive;
    }
    Installation app({.main = oldProgram});
    const TempFolder downloads = parent.empty() ? TempFolder() : TempFolder(parent);
    const std::wstring newPath = downloads / L"下载 Main.exe.temp";
    WriteBytes(newPath, newProgram);

    const RunEnd end = RunToTheEnd(Quoted(app.mainPath) + L" " + Quoted(newPath));
    EXPECT_TRUE(end.showedDone) << end.timeline;
    EXPECT_TRUE(end.endedByItself) << end.timeline;
    EXPECT_TRUE(HoldsExactly(app.mainPath, newProgram));
    EXPECT_FALSE(PathExists(newPath));
    EXPECT_FALSE(PathExists(app.backupPath));
    EXPECT_FALSE(PathExists(app.stagingPath));
    ASSERT_TRUE(WaitUntil([&] { return RecordedStarts(app.mainPath).size() == 1; }, 20s));
    WaitUntilLetGo(app.mainPath);
  });
}

}  // namespace
}  // namespace ktupdate::testing
