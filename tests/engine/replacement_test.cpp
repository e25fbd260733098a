#include "engine/replacement.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "base/unique_handle.h"
#include "engine/helper_files.h"
#include "engine/win32/file_system.h"
#include "tests/support/forwarding_file_system.h"
#include "tests/support/installation.h"
#include "tests/support/recording_status.h"
#include "tests/support/test_files.h"

namespace ktupdate {
namespace {

// The real file system, as the updater uses it.
Win32FileSystem disk;

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::HoldFile;
using testing::Installation;
using testing::PathExists;
using testing::ReadBytes;
using testing::RecordingStatus;
using testing::TempFolder;
using testing::WaitUntil;
using testing::WriteBytes;

const std::string kOld = "old main program, version 1";
const std::string kNew = "new main program, version 2 (longer)";
const std::string kStale = "a backup left by an earlier run";
const std::optional<std::string> kAbsent;
const std::vector<std::wstring> kNoText;

// A row names only what differs from the defaults: not replaced, nothing left at any of the names,
// no status line.
struct ReplacementCase {
  const char* what;
  // Changes the folder that holds the old main file and the new file; a process it returns
  // holds on during the replacement and is ended before the disk is looked at.
  std::function<ChildProcess(const Installation&)> arrange;
  bool replaced = false;
  std::optional<std::string> main = kAbsent, backup = kAbsent, newFile = kAbsent;
  bool somethingAtStaging = false;
  std::vector<std::wstring> statuses = kNoText;
};

ChildProcess Nothing() { return {}; }

TEST(ReplaceMainFile, OutcomesOnDisk) {
  const ReplacementCase cases[] = {
      {.what = "success",
       .arrange = [](const Installation&) { return Nothing(); },
       .replaced = true,
       .main = kNew},
      {.what = "no new file",
       .arrange =
           [](const Installation& p) {
             ::DeleteFileW(p.newPath.c_str());
             return Nothing();
           },
       .main = kOld},
      {.what = "no main file",
       .arrange =
           [](const Installation& p) {
             ::DeleteFileW(p.mainPath.c_str());
             return Nothing();
           },
       .replaced = true,
       .main = kNew},
      {.what = "no main file, a backup of an earlier failed run",
       .arrange =
           [](const Installation& p) {
             ::DeleteFileW(p.mainPath.c_str());
             WriteBytes(p.backupPath, kOld);
             return Nothing();
           },
       .replaced = true,
       .main = kNew},
      {.what = "main file held without delete sharing, as a running program holds it",
       .arrange = [](const Installation& p) { return HoldFile(p.mainPath, L"r", -1); },
       .main = kOld,
       .backup = kOld,
       .newFile = kNew,
       .statuses = {L"删除主文件失败"}},
      // Nothing of these blocks the release wait, and the delete succeeds: its name must go at
      // once, or the new file could never take it and the old one would vanish with the holder.
      {.what = "an indexer holds the main file for its attributes only, for good",
       .arrange =
           [](const Installation& p) { return HoldFile(p.mainPath, L"rwd", -1, L"attributes"); },
       .replaced = true,
       .main = kNew},
      {.what = "a scanner reads the main file sharing reading and deletion, for good",
       .arrange = [](const Installation& p) { return HoldFile(p.mainPath, L"rd", -1); },
       .replaced = true,
       .main = kNew},
      {.what = "a reader holds the main file for a moment, sharing only reading: the delete waits "
               "for it",
       .arrange = [](const Installation& p) { return HoldFile(p.mainPath, L"r", 1500); },
       .replaced = true,
       .main = kNew},
      {.what = "a reader holds the new file for a moment: it is removed once let go",
       .arrange = [](const Installation& p) { return HoldFile(p.newPath, L"r", 1500); },
       .replaced = true,
       .main = kNew},
      {.what = "main file held without read sharing: a stale backup never licenses the delete",
       .arrange =
           [](const Installation& p) {
             WriteBytes(p.backupPath, kStale);
             return HoldFile(p.mainPath, L"wd", -1);
           },
       .main = kOld,
       .newFile = kNew},
      {.what = "an empty new file (a download that never arrived) replaces nothing",
       .arrange =
           [](const Installation& p) {
             WriteBytes(p.newPath, "");
             return Nothing();
           },
       .main = kOld,
       .newFile = std::string()},
      {.what = "main and new file are one file (hard link)",
       .arrange =
           [](const Installation& p) {
             ::DeleteFileW(p.newPath.c_str());
             EXPECT_TRUE(::CreateHardLinkW(p.newPath.c_str(), p.mainPath.c_str(), nullptr));
             return Nothing();
           },
       .main = kOld,
       .newFile = kOld},
      {.what = "a folder at the staging name: nothing is deleted",
       .arrange =
           [](const Installation& p) {
             ::CreateDirectoryW(p.stagingPath.c_str(), nullptr);
             return Nothing();
           },
       .main = kOld,
       .backup = kOld,
       .newFile = kNew,
       .somethingAtStaging = true},
      {.what = "a folder at the backup name: no backup, so nothing is deleted",
       .arrange =
           [](const Installation& p) {
             ::CreateDirectoryW(p.backupPath.c_str(), nullptr);
             return Nothing();
           },
       .main = kOld,
       .newFile = kNew},
      {.what = "a folder at the main path: the copy into place fails",
       .arrange =
           [](const Installation& p) {
             ::DeleteFileW(p.mainPath.c_str());
             ::CreateDirectoryW(p.mainPath.c_str(), nullptr);
             return Nothing();
           },
       .newFile = kNew},
      {.what = "a read-only partial copy left at the staging name is cleared",
       .arrange =
           [](const Installation& p) {
             WriteBytes(p.stagingPath, "partial");
             testing::MakeReadOnly(p.stagingPath);
             return Nothing();
           },
       .replaced = true,
       .main = kNew},
  };
  for (const ReplacementCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Installation app({.main = kOld, .newFile = kNew});
    RecordingStatus status;
    bool replaced;
    {
      ChildProcess holder = c.arrange(app);
      replaced = ReplaceMainFile(disk, app.mainPath, app.newPath, status);
    }
    EXPECT_EQ(replaced, c.replaced);
    EXPECT_EQ(ReadBytes(app.mainPath), c.main);
    EXPECT_EQ(ReadBytes(app.backupPath), c.backup);
    EXPECT_EQ(ReadBytes(app.newPath), c.newFile);
    EXPECT_EQ(PathExists(app.stagingPath), c.somethingAtStaging);
    EXPECT_EQ(status.statuses, c.statuses);
  }
}

// Windows refuses to write or delete a read-only file. Wine run as root writes it all the same,
// so these rows show what Windows does only when run as an ordinary user: ctest runs them so as
// "engine_as_ordinary_user". Whatever the source, every copy made is writable, so that the next
// update's release wait can open the new main file for writing.
TEST(ReplaceMainFile, ReadOnlyFiles) {
  if (!testing::ReadOnlyRefusesWriting()) {
    std::printf(
        "note: read-only files are writable here (Wine as root); the rows below show "
        "Windows behaviour only when run as an ordinary user\n");
  }
  // As above, a row names only what differs from the defaults: nothing read-only, not replaced,
  // nothing left, no status line.
  struct ReadOnlyCase {
    const char* what;
    bool mainReadOnly = false, newReadOnly = false, staleBackupReadOnly = false;
    bool replaced = false;
    std::optional<std::string> main = kAbsent, backup = kAbsent, newFile = kAbsent;
    std::vector<std::wstring> statuses = kNoText;
  };
  const ReadOnlyCase cases[] = {
      {.what = "a read-only new file (from read-only media) is installed like any other",
       .newReadOnly = true,
       .replaced = true,
       .main = kNew},
      {.what = "a read-only main file: the fresh backup replaces the stale one, the delete fails",
       .mainReadOnly = true,
       .staleBackupReadOnly = true,
       .main = kOld,
       .backup = kOld,
       .newFile = kNew,
       .statuses = {L"删除主文件失败"}},
      {.what = "a read-only backup left by an earlier run is replaced",
       .staleBackupReadOnly = true,
       .replaced = true,
       .main = kNew},
  };
  for (const ReadOnlyCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Installation app({.main = kOld, .newFile = kNew});
    WriteBytes(app.backupPath, kStale);
    if (c.mainReadOnly) testing::MakeReadOnly(app.mainPath);
    if (c.newReadOnly) testing::MakeReadOnly(app.newPath);
    if (c.staleBackupReadOnly) testing::MakeReadOnly(app.backupPath);

    RecordingStatus status;
    EXPECT_EQ(ReplaceMainFile(disk, app.mainPath, app.newPath, status), c.replaced);
    EXPECT_EQ(ReadBytes(app.mainPath), c.main);
    EXPECT_EQ(ReadBytes(app.backupPath), c.backup);
    EXPECT_EQ(ReadBytes(app.newPath), c.newFile);
    EXPECT_FALSE(PathExists(app.stagingPath));
    EXPECT_EQ(status.statuses, c.statuses);
    // Only the main file that was never replaced keeps its read-only mark.
    EXPECT_EQ(testing::IsReadOnly(app.mainPath), c.mainReadOnly && !c.replaced);
    EXPECT_FALSE(testing::IsReadOnly(app.backupPath));
  }
}

TEST(ReplaceMainFile, SamePathTwiceTouchesNothing) {
  TempFolder folder;
  const std::wstring path = folder / L"Main.exe.temp";
  WriteBytes(path, kOld);
  RecordingStatus status;
  EXPECT_FALSE(ReplaceMainFile(disk, path, path, status));
  EXPECT_EQ(ReadBytes(path), kOld);
  EXPECT_FALSE(PathExists(BackupPathFor(path)));
}

// Links planted at the backup and staging names point at files outside the folder: those files
// are never written through.
TEST(ReplaceMainFile, PlantedLinksAreNotWrittenThrough) {
  TempFolder outside;
  const Installation app({.main = kOld, .newFile = kNew});
  const std::wstring target1 = outside / L"system1.dll";
  const std::wstring target2 = outside / L"system2.dll";
  WriteBytes(target1, "precious 1");
  WriteBytes(target2, "precious 2");
  ASSERT_TRUE(::CreateHardLinkW(app.backupPath.c_str(), target1.c_str(), nullptr));
  ASSERT_TRUE(::CreateHardLinkW(app.stagingPath.c_str(), target2.c_str(), nullptr));

  RecordingStatus status;
  EXPECT_TRUE(ReplaceMainFile(disk, app.mainPath, app.newPath, status));
  EXPECT_EQ(ReadBytes(app.mainPath), kNew);
  EXPECT_EQ(ReadBytes(target1), "precious 1");
  EXPECT_EQ(ReadBytes(target2), "precious 2");
}

// Runs the replacement while `saboteur` works on the folder from another thread.
bool ReplaceWhile(const Installation& app,
                  const std::function<void(const std::atomic<bool>&)>& saboteur) {
  std::atomic<bool> done = false;
  std::thread other([&] { saboteur(done); });
  RecordingStatus status;
  const bool replaced = ReplaceMainFile(disk, app.mainPath, app.newPath, status);
  done = true;
  other.join();
  return replaced;
}

TEST(ReplaceMainFile, RestoresTheOldFileWhenTheMoveIntoPlaceFails) {
  const Installation app({.main = kOld, .newFile = kNew});
  // Holding the staged copy without delete sharing makes its move onto the main name fail.
  const bool replaced = ReplaceWhile(app, [&](const std::atomic<bool>& done) {
    UniqueFile held;
    while (!done && !held) {
      if (ReadBytes(app.stagingPath) == kNew) {
        held.reset(::CreateFileW(app.stagingPath.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                 nullptr));
      }
      ::Sleep(1);
    }
    while (!done) ::Sleep(1);
  });
  EXPECT_FALSE(replaced);
  EXPECT_EQ(ReadBytes(app.mainPath), kOld);
  EXPECT_FALSE(PathExists(app.backupPath));
  EXPECT_EQ(ReadBytes(app.newPath), kNew);
}

// Between the backup and the delete of the main file, a cleaner or a scanner takes the backup
// away or puts another file at its name: the main file is then not deleted.
TEST(ReplaceMainFile, KeepsTheMainFileWhenItsBackupIsGoneBeforeTheDelete) {
  const struct {
    const char* what;
    std::optional<std::string> atBackupAfter;  // what the saboteur leaves at the backup name
  } cases[] = {{"the backup removed", kAbsent}, {"the backup replaced", kStale}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Installation app({.main = kOld, .newFile = kNew});
    const bool replaced = ReplaceWhile(app, [&](const std::atomic<bool>& done) {
      while (!done && ReadBytes(app.backupPath) != kOld) ::Sleep(1);
      if (done) return;
      ::DeleteFileW(app.backupPath.c_str());
      if (c.atBackupAfter) WriteBytes(app.backupPath, *c.atBackupAfter);
    });
    EXPECT_FALSE(replaced);
    EXPECT_EQ(ReadBytes(app.mainPath), kOld);
    EXPECT_EQ(ReadBytes(app.backupPath), c.atBackupAfter);
    EXPECT_EQ(ReadBytes(app.newPath), kNew);
    EXPECT_FALSE(PathExists(app.stagingPath));
  }
}

// The real file system, with an act of another process right after each rename the engine makes:
// the moment comes from the engine's own step, not from a thread that watches the folder and may
// come too late on a loaded machine.
class ActingAfterEachRename final : public ForwardingFileSystem {
 public:
  using Act = std::function<void(const std::wstring& from, const std::wstring& to)>;
  explicit ActingAfterEachRename(Act act) : ForwardingFileSystem(disk), act_(std::move(act)) {}

  bool RenameToFreeName(const std::wstring& from, const std::wstring& to,
                        const FileIdentity* expected, RuleCheck* check) override {
    const bool renamed = ForwardingFileSystem::RenameToFreeName(from, to, expected, check);
    if (renamed) act_(from, to);
    return renamed;
  }

 private:
  Act act_;
};

// A cleaner deletes the new main file right after it was moved into place: the old one goes back.
TEST(ReplaceMainFile, RestoresTheOldFileWhenTheNewOneVanishes) {
  const Installation app({.main = kOld, .newFile = kNew});
  bool vanished = false;
  ActingAfterEachRename files([&](const std::wstring& from, const std::wstring& to) {
    if (from == app.stagingPath && to == app.mainPath && !vanished) {
      vanished = ::DeleteFileW(app.mainPath.c_str()) != 0;
    }
  });
  RecordingStatus status;
  EXPECT_FALSE(ReplaceMainFile(files, app.mainPath, app.newPath, status));
  EXPECT_TRUE(vanished);
  EXPECT_EQ(ReadBytes(app.mainPath), kOld);
  EXPECT_FALSE(PathExists(app.backupPath));
  EXPECT_EQ(ReadBytes(app.newPath), kNew);
}

}  // namespace
}  // namespace ktupdate
