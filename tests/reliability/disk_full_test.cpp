// The real KTUpdate.exe on a disk too small for one of its copies: a tmpfs of a few MiB that
// with_small_disk.sh mounts for the run and maps to a drive letter. The copy that does not fit
// fails, the old program stays in place, whole, and is started again; nothing partial is left.
#include <gtest/gtest.h>

#include "tests/support/each_row.h"
#include "tests/support/installation.h"
#include "tests/support/window_texts.h"

namespace ktupdate::testing {
namespace {

using namespace std::chrono_literals;

// The drive root of the small disk mounted for this run ("K:\"), or nothing.
std::optional<std::wstring> SmallDisk() {
  wchar_t drive[8];
  const DWORD length = ::GetEnvironmentVariableW(L"KTUPDATE_SMALL_DISK", drive, 8);
  if (length == 0 || length >= 8) return std::nullopt;
  return std::wstring(drive, length) + L"\\";
}

unsigned long long FreeBytesOn(const std::wstring& folder) {
  ULARGE_INTEGER available = {};
  ::GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr);
  return available.QuadPart;
}

struct DiskFullCase {
  const char* what;
  // Sizes of the old and the new program, as shares of the free room on the empty disk; both
  // files stand on the disk, the new one beside the main file as the host leaves it.
  double oldShare, newShare;
  bool backupFits;  // the whole backup is made (and stays), and the staging copy fails
};

TEST(DiskFull, ACopyThatDoesNotFitLeavesTheOldProgramInPlaceAndNothingPartial) {
  const std::optional<std::wstring> disk = SmallDisk();
  if (!disk) {
    GTEST_SKIP() << "no small disk for this run: KTUPDATE_SMALL_DISK is not set. Under Wine, "
                    "tests/reliability/with_small_disk.sh mounts one where mounting a tmpfs is "
                    "allowed (as root, outside a locked-down container); on Windows, name a small "
                    "empty drive (for example a VHD of a few MiB) as KTUPDATE_SMALL_DISK=K:";
  }
  const DiskFullCase cases[] = {
      // old + new fill 84%; the backup (42%) does not fit in the 16% left.
      {.what = "the backup does not fit", .oldShare = 0.42, .newShare = 0.42, .backupFits = false},
      // old + new + backup fill 84%; the staging copy (50%) does not fit in the 16% left.
      {.what = "the staging copy does not fit",
       .oldShare = 0.17,
       .newShare = 0.50,
       .backupFits = true},
  };
  // Each case on its own: the worse outcome of one case must not hide behind the failure of
  // another that comes first.
  ForEachRow(cases, [&](const DiskFullCase& c) {
    const unsigned long long room = FreeBytesOn(*disk);
    ASSERT_GT(room, 4 * kMiB) << "the small disk is not empty or smaller than expected";
    const std::string oldProgram = ProgramOfSize(static_cast<size_t>(room * c.oldShare), 1);
    const std::string newProgram = ProgramOfSize(static_cast<size_t>(room * c.newShare), 2);
    Installation app({.main = oldProgram, .newFile = newProgram, .parent = *disk});
    // The disk is as full as the case says: the copy meant to fail cannot fit, the one before it
    // can.
    const unsigned long long left = FreeBytesOn(app.folder.path());
    if (c.backupFits) {
      ASSERT_GE(left, oldProgram.size());
      ASSERT_LT(left - oldProgram.size(), newProgram.size());
    } else {
      ASSERT_LT(left, oldProgram.size());
    }

    const RunEnd end = RunToTheEnd(app.Arguments());
    EXPECT_EQ(end.exitCode, 0u) << end.timeline;
    EXPECT_FALSE(end.endedByItself) << end.timeline;
    EXPECT_EQ(end.last.headline, kFailed) << end.timeline;
    EXPECT_TRUE(HoldsExactly(app.mainPath, oldProgram));
    EXPECT_TRUE(HoldsExactly(app.newPath, newProgram));
    EXPECT_FALSE(PathExists(app.stagingPath)) << "a partial staging copy was left";
    if (c.backupFits) {
      EXPECT_TRUE(HoldsExactly(app.backupPath, oldProgram)) << "the backup is not whole";
    } else {
      EXPECT_FALSE(PathExists(app.backupPath)) << "a partial backup was left";
    }
    ASSERT_TRUE(WaitUntil([&] { return RecordedStarts(app.mainPath).size() == 1; }, 20s))
        << "the old program was not started again";
    EXPECT_EQ(RecordedStarts(app.mainPath)[0], Quoted(app.mainPath));
  });
}

}  // namespace
}  // namespace ktupdate::testing
