// The real layer's own faults, seen on its system calls (tests/contract/system_calls.h): the flush
// of each copy after its last write and before the step that relies on it, the folder flush after
// every rename (the restores included) and what a flush that fails does, creates that never open
// what stands at the name, the pauses and their order, a file put at the target of every move, a
// source swapped between the check and the rename, and an access denied that passes. Each of these
// would pass every test that only looks at the disk afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "engine/replacement.h"
#include "engine/settle_time.h"
#include "engine/update_run.h"
#include "engine/win32/file_system.h"
#include "engine/win32/main_program.h"
#include "tests/contract/recorded_starts.h"
#include "tests/contract/system_calls.h"
#include "tests/support/each_row.h"
#include "tests/support/installation.h"
#include "tests/support/recording_status.h"
#include "tests/support/test_files.h"

namespace ktupdate::contract {
namespace {

using testing::ReadBytes;
using testing::TempFolder;
using testing::WriteBytes;

const std::string kOld = "old main program, version 1";
const std::string kNew = "new main program, version 2 (longer)";
const std::string kForeign = "a file another process put there";

// Two short texts as the programs: the layer's calls are under test here, not a program's start.
struct TextInstallation : testing::Installation {
  TextInstallation() : testing::Installation(Layout{.main = kOld, .newFile = kNew}) {}
};

bool PutForeignFile(const std::wstring& path) {
  const UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  return file && ::WriteFile(file.get(), kForeign.data(), static_cast<DWORD>(kForeign.size()),
                             &written, nullptr);
}

// The order the replacement's safety rests on: each fresh copy is flushed before the step that
// relies on it (the backup before the delete of the main file, the staged copy before its move
// into place), each rename is made durable by a flush of its folder before the next step, and
// the three pauses follow the backup, the delete and the move.
TEST(RealLayer, FlushesAndPausesComeInTheOrderTheReplacementReliesOn) {
  TextInstallation app;
  const std::wstring main = LeafOf(app.mainPath);
  const std::wstring folder = LeafOf(app.folder.path());
  Win32FileSystem files;
  testing::RecordingStatus status;
  std::vector<std::wstring> steps;
  {
    SystemCallHook hook;
    ASSERT_TRUE(ReplaceMainFile(files, app.mainPath, app.newPath, status));
    steps = hook.Steps(kSettleTime);
  }
  const std::vector<std::wstring> expected = {
      L"flush " + LeafOf(app.backupPath),
      L"pause 200",
      L"flush " + LeafOf(app.stagingPath),
      L"delete " + main,
      L"pause 200",
      L"rename " + LeafOf(app.stagingPath) + L" -> " + main,
      L"flush " + folder,
      L"pause 200",
      L"delete " + LeafOf(app.backupPath),
      L"delete " + LeafOf(app.newPath),
  };
  EXPECT_EQ(steps, expected);
}

// The files written since their last successful flush, named with the first rename or delete that
// came meanwhile (or with "the end"): each copy's data must be on the disk before any step that
// relies on it, so none may be named.
std::vector<std::wstring> WrittenButNotFlushed(const std::vector<SystemCall>& calls) {
  std::vector<std::wstring> unflushed;
  std::vector<std::wstring> reported;
  std::vector<std::wstring> pending;
  const auto report = [&](const std::wstring& step) {
    for (const std::wstring& path : pending) {
      if (std::find(reported.begin(), reported.end(), path) != reported.end()) continue;
      unflushed.push_back(LeafOf(path) + L" before " + step);
      reported.push_back(path);
    }
  };
  for (const SystemCall& call : calls) {
    switch (call.kind) {
      case SystemCall::Kind::kWrite:
        if (std::find(pending.begin(), pending.end(), call.path) == pending.end()) {
          pending.push_back(call.path);
        }
        break;
      case SystemCall::Kind::kFlush:
        if (call.succeeded) std::erase(pending, call.path);
        break;
      case SystemCall::Kind::kRename:
      case SystemCall::Kind::kDelete:
        report((call.kind == SystemCall::Kind::kRename ? L"the rename of " : L"the delete of ") +
               LeafOf(call.path));
        break;
      default:
        break;
    }
  }
  report(L"the end");
  return unflushed;
}

// A replacement of `app`'s main file that succeeds, with the system calls it made in `calls`.
void ReplaceRecordingTheCalls(const TextInstallation& app, std::vector<SystemCall>& calls) {
  Win32FileSystem files;
  testing::RecordingStatus status;
  SystemCallHook hook;
  ASSERT_TRUE(ReplaceMainFile(files, app.mainPath, app.newPath, status));
  calls = hook.calls();
}

// Every copy's flush comes after its last write: a flush made before it leaves the rest of the
// data in the cache, and a power cut right after the delete of the main file would leave a
// partial backup as the only copy of the old program.
TEST(RealLayer, EachCopyIsFlushedAfterItsLastWrite) {
  TextInstallation app;
  std::vector<SystemCall> calls;
  ASSERT_NO_FATAL_FAILURE(ReplaceRecordingTheCalls(app, calls));
  std::vector<std::wstring> written;
  for (const SystemCall& call : calls) {
    if (call.kind == SystemCall::Kind::kWrite) written.push_back(LeafOf(call.path));
  }
  EXPECT_NE(std::find(written.begin(), written.end(), LeafOf(app.backupPath)), written.end());
  EXPECT_NE(std::find(written.begin(), written.end(), LeafOf(app.stagingPath)), written.end());
  EXPECT_EQ(WrittenButNotFlushed(calls), std::vector<std::wstring>());
}

// Every create the layer makes is a new entry: CREATE_NEW fails on whatever stands at the name,
// where CREATE_ALWAYS or OPEN_ALWAYS would open it (a hard link planted there would be written
// through), and the entry itself is opened, never what a link there names.
TEST(RealLayer, EveryCreateMakesANewEntryAndFollowsNoLink) {
  TextInstallation app;
  std::vector<SystemCall> calls;
  ASSERT_NO_FATAL_FAILURE(ReplaceRecordingTheCalls(app, calls));
  std::vector<std::wstring> created;
  for (const SystemCall& call : calls) {
    if (call.kind != SystemCall::Kind::kCreate || call.disposition == OPEN_EXISTING) continue;
    SCOPED_TRACE(testing::Utf8(call.path));
    created.push_back(LeafOf(call.path));
    EXPECT_EQ(call.disposition, static_cast<DWORD>(CREATE_NEW));
    EXPECT_NE(call.flags & FILE_FLAG_OPEN_REPARSE_POINT, 0u);
  }
  EXPECT_EQ(created, (std::vector<std::wstring>{LeafOf(app.backupPath), LeafOf(app.stagingPath)}));
}

// Another process plants a hard link to a file elsewhere at the backup or the staging name after
// the left-over there was removed and right before the copy is created: the create fails on it,
// the file elsewhere is never written, and the old program stays in place.
TEST(RealLayer, ALinkPlantedRightBeforeACreateIsNeverWrittenThrough) {
  testing::ForEachRow(std::array{true, false}, [&](const bool atBackup) {
    TextInstallation app;
    SCOPED_TRACE(atBackup ? "at the backup name" : "at the staging name");
    const std::wstring name = atBackup ? app.backupPath : app.stagingPath;
    testing::TempFolder outside;
    const std::wstring precious = outside / L"system.dll";
    WriteBytes(precious, "precious");
    Win32FileSystem files;
    testing::RecordingStatus status;
    bool planted = false;
    bool replaced = true;
    {
      SystemCallHook hook;
      hook.beforeCreate = [&](const SystemCall& call) {
        if (call.disposition != OPEN_EXISTING && LeafOf(call.path) == LeafOf(name) && !planted) {
          planted = ::CreateHardLinkW(name.c_str(), precious.c_str(), nullptr) != 0;
        }
      };
      replaced = ReplaceMainFile(files, app.mainPath, app.newPath, status);
    }
    ASSERT_TRUE(planted);
    EXPECT_FALSE(replaced);
    EXPECT_EQ(ReadBytes(precious), "precious");
    EXPECT_EQ(ReadBytes(name), "precious") << "the planted link was not left as it was";
    EXPECT_EQ(ReadBytes(app.mainPath), kOld);
    EXPECT_EQ(ReadBytes(app.newPath), kNew);
  });
}

// A flush that fails is no flush. A folder flush refused with access denied (the folder opened
// only to list it) or failing on the disk fails the rename that relied on it: the file stands at
// its new name, its name not known to be on the disk, and a move through the hold keeps the
// hold. A file system that cannot flush folders at all (a network share answers "incorrect
// function") refuses every folder flush: there the rename succeeds. A copy whose own flush fails
// is removed.
TEST(RealLayer, AFlushThatFailsIsNoFlush) {
  const struct {
    const char* what;
    DWORD error;
    bool renamed;
  } rows[] = {
      {.what = "a file system that cannot flush folders",
       .error = ERROR_INVALID_FUNCTION,
       .renamed = true},
      {.what = "a file system that does not support it",
       .error = ERROR_NOT_SUPPORTED,
       .renamed = true},
      {.what = "a folder opened without write access",
       .error = ERROR_ACCESS_DENIED,
       .renamed = false},
      {.what = "a disk that fails", .error = ERROR_IO_DEVICE, .renamed = false},
  };
  testing::ForEachRow(rows, [&](const auto& row) {
    EXPECT_EQ(FolderFlushUnsupported(row.error), row.renamed);
    TempFolder folder;
    WriteBytes(folder / L"source.exe", "the program");
    Win32FileSystem files;
    FileIdentity made;
    ASSERT_TRUE(
        files.CopyToFreshFile(folder / L"source.exe", nullptr, folder / L"backup.exe", &made));
    SystemCallHook hook;
    const std::wstring folderName = LeafOf(folder.path());
    hook.failWith = [&](const SystemCall& call) -> DWORD {
      return call.kind == SystemCall::Kind::kFlush && LeafOf(call.path) == folderName ? row.error
                                                                                      : 0;
    };
    EXPECT_EQ(
        files.RenameToFreeName(folder / L"backup.exe", folder / L"renamed.exe", &made, nullptr),
        row.renamed);
    EXPECT_EQ(ReadBytes(folder / L"renamed.exe"), "the program");

    ASSERT_TRUE(files.Hold(folder / L"renamed.exe", made));
    EXPECT_EQ(files.MoveHeld(folder / L"moved.exe"), row.renamed);
    EXPECT_EQ(ReadBytes(folder / L"moved.exe"), "the program");
    // Still held: nobody may delete it.
    const UniqueFile deleting(::CreateFileW((folder / L"moved.exe").c_str(), DELETE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(static_cast<bool>(deleting), row.renamed);
    files.LetGo();
  });
  TempFolder folder;
  WriteBytes(folder / L"source.exe", "the program");
  Win32FileSystem files;
  SystemCallHook hook;
  hook.failWith = [&](const SystemCall& call) -> DWORD {
    return call.kind == SystemCall::Kind::kFlush ? ERROR_IO_DEVICE : 0;
  };
  EXPECT_FALSE(
      files.CopyToFreshFile(folder / L"source.exe", nullptr, folder / L"copy.exe", nullptr));
  EXPECT_FALSE(testing::PathExists(folder / L"copy.exe"));
}

// The restore through the hold is a rename like the others: its folder is flushed after it, so
// the old program's name is on the disk before anything else happens.
TEST(RealLayer, TheRestoreThroughTheHoldIsFlushed) {
  TextInstallation app;
  const std::wstring main = LeafOf(app.mainPath);
  const std::wstring folder = LeafOf(app.folder.path());
  Win32FileSystem files;
  testing::RecordingStatus status;
  std::vector<std::wstring> steps;
  {
    SystemCallHook hook;
    // The move into place fails as if another file had taken the main name meanwhile.
    hook.failWith = [&](const SystemCall& call) -> DWORD {
      const bool intoPlace = call.kind == SystemCall::Kind::kRename &&
                             LeafOf(call.path) == LeafOf(app.stagingPath) &&
                             LeafOf(call.target) == main;
      return intoPlace ? ERROR_ALREADY_EXISTS : 0;
    };
    EXPECT_FALSE(ReplaceMainFile(files, app.mainPath, app.newPath, status));
    steps = hook.Steps(kSettleTime);
  }
  const std::vector<std::wstring> expected = {
      L"flush " + LeafOf(app.backupPath),
      L"pause 200",
      L"flush " + LeafOf(app.stagingPath),
      L"delete " + main,
      L"pause 200",
      L"rename " + LeafOf(app.backupPath) + L" -> " + main,
      L"flush " + folder,
      L"delete " + LeafOf(app.stagingPath),
  };
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(ReadBytes(app.mainPath), kOld);
  EXPECT_EQ(ReadBytes(app.newPath), kNew);
}

// When the move back through the hold fails too, the old program goes back as a fresh copy made
// from the hold: its data flushed before it is renamed to the main name, and the folder flushed
// after that, so that a power cut at any moment leaves the whole old program at the main path or
// none there, never a zero-filled file the next run would copy over the backup. The program
// stands at the main path again, and the backup stays.
TEST(RealLayer, TheCopyFromTheHoldIsFlushedBeforeItsRenameAndItsFolderAfter) {
  TextInstallation app;
  const std::wstring main = LeafOf(app.mainPath);
  const std::wstring folder = LeafOf(app.folder.path());
  Win32FileSystem files;
  testing::RecordingStatus status;
  std::vector<SystemCall> calls;
  bool replaced = true;
  {
    SystemCallHook hook;
    // The disk refuses the move into place and the move of the backup back: only a rename of
    // another name to the main name (the copy's) goes through.
    hook.failWith = [&](const SystemCall& call) -> DWORD {
      const std::wstring from = LeafOf(call.path);
      const bool refused = call.kind == SystemCall::Kind::kRename && LeafOf(call.target) == main &&
                           (from == LeafOf(app.stagingPath) || from == LeafOf(app.backupPath));
      return refused ? ERROR_WRITE_FAULT : ERROR_SUCCESS;
    };
    replaced = ReplaceMainFile(files, app.mainPath, app.newPath, status);
    calls = hook.calls();
  }
  EXPECT_FALSE(replaced);
  EXPECT_EQ(ReadBytes(app.mainPath), kOld) << "no copy from the hold was put at the main path";
  EXPECT_EQ(ReadBytes(app.backupPath), kOld);
  EXPECT_EQ(WrittenButNotFlushed(calls), std::vector<std::wstring>());
  std::vector<std::wstring> afterTheCopy;
  bool copied = false;
  for (const SystemCall& call : calls) {
    if (call.kind == SystemCall::Kind::kRename && LeafOf(call.target) == main) {
      copied = true;
      afterTheCopy.push_back(L"rename to " + main);
    } else if (copied && call.kind == SystemCall::Kind::kFlush) {
      afterTheCopy.push_back(L"flush " + LeafOf(call.path) + (call.succeeded ? L"" : L" failed"));
    }
  }
  EXPECT_EQ(afterTheCopy, (std::vector<std::wstring>{L"rename to " + main, L"flush " + folder}));
}

// A program left only at the backup name goes back by name: that rename too is flushed before
// the run goes on to start it.
TEST(RealLayer, TheRestoreOfAProgramLeftAtTheBackupNameIsFlushed) {
  TextInstallation app;
  const std::wstring main = LeafOf(app.mainPath);
  ASSERT_TRUE(::MoveFileExW(app.mainPath.c_str(), app.backupPath.c_str(), 0));
  ASSERT_TRUE(::DeleteFileW(app.newPath.c_str()));
  Win32FileSystem files;
  RecordedStarts program;
  testing::RecordingStatus status;
  std::vector<std::wstring> steps;
  {
    SystemCallHook hook;
    EXPECT_FALSE(RunUpdate(
        files, program,
        L"KTUpdate.exe " + testing::Quoted(app.mainPath) + L" " + testing::Quoted(app.newPath), 2,
        status));
    steps = hook.Steps(kSettleTime);
  }
  const std::vector<std::wstring> expected = {
      L"rename " + LeafOf(app.backupPath) + L" -> " + main,
      L"flush " + LeafOf(app.folder.path()),
      L"pause 200",
  };
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(ReadBytes(app.mainPath), kOld);
}

// When neither the new version nor the old one can be renamed to the main name, the old one stands
// only at the backup name, and the run keeps it held to its end: a cleaner that tries to remove
// it before every later step of the run never can. The next attempt (a retry) puts a program in
// place.
TEST(RealLayer, ABackupThatCouldNotBePutBackStaysHeldToTheRunsEnd) {
  TextInstallation app;
  const std::wstring main = LeafOf(app.mainPath);
  const std::wstring commandLine =
      L"KTUpdate.exe " + testing::Quoted(app.mainPath) + L" " + testing::Quoted(app.newPath);
  Win32FileSystem files;
  RecordedStarts program;
  testing::RecordingStatus status;
  int renamesToMain = 0;
  int removedByCleaner = 0;
  {
    SystemCallHook hook;
    hook.failWith = [&](const SystemCall& call) -> DWORD {
      // From the delete of the main file on, the backup is the only copy of the old program.
      if (!testing::PathExists(app.mainPath) && ::DeleteFileW(app.backupPath.c_str()))
        ++removedByCleaner;
      const bool toMain = call.kind == SystemCall::Kind::kRename && LeafOf(call.target) == main;
      if (toMain) ++renamesToMain;
      return toMain ? ERROR_ALREADY_EXISTS : 0;
    };
    EXPECT_FALSE(RunUpdate(files, program, commandLine, 2, status));
  }
  // The move into place; then the move back through the hold and the rename of the copy made from
  // it, in the replacement and again in the run's own restore.
  EXPECT_EQ(renamesToMain, 5);
  EXPECT_EQ(removedByCleaner, 0);
  EXPECT_FALSE(testing::PathExists(app.mainPath));
  EXPECT_EQ(ReadBytes(app.backupPath), kOld);

  EXPECT_TRUE(RunUpdate(files, program, commandLine, 2, status));
  EXPECT_EQ(ReadBytes(app.mainPath), kNew);
  EXPECT_FALSE(testing::PathExists(app.backupPath));
}

// A read-only main file can never be opened for writing: the release wait goes on, trying again,
// until a quit request arrives (here after its third try), and then reports it. Windows refuses
// to open a read-only file for writing; Wine run as root does not, so this runs as an ordinary
// Unix user (contract_as_ordinary_user).
TEST(RealLayer, AReadOnlyMainFileKeepsTheReleaseWaitGoing) {
  if (!testing::ReadOnlyRefusesWriting()) {
    GTEST_SKIP() << "read-only files are written all the same here (Wine as root)";
  }
  TextInstallation app;
  testing::MakeReadOnly(app.mainPath);
  Win32MainProgram program;
  int tries = 0;
  bool released = true;
  {
    SystemCallHook hook;
    hook.beforeCreate = [&](const SystemCall& call) {
      if (call.path == app.mainPath && (call.access & GENERIC_WRITE) != 0 && ++tries == 3) {
        ::PostQuitMessage(0);
      }
    };
    released = program.WaitFileWritable(app.mainPath);
  }
  // The wait posts the quit request again for the message loop: it is not this test's.
  MSG quit;
  while (::PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }
  EXPECT_FALSE(released);
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(ReadBytes(app.mainPath), kOld);
  EXPECT_TRUE(testing::IsReadOnly(app.mainPath));
}

// Another process puts a file of its own at the target of one move, right before it: the move
// fails and that file stays, whichever move it was (the delete's own move aside, the move into
// place, the restore). One whole program stands all the same.
TEST(RealLayer, AFilePutAtTheTargetOfAnyMoveStaysThere) {
  for (int target = 0;; ++target) {
    SCOPED_TRACE("a file put at the target of move " + std::to_string(target));
    TextInstallation app;
    Win32FileSystem files;
    testing::RecordingStatus status;
    std::wstring planted;
    int moves = 0;
    {
      SystemCallHook hook;
      hook.beforeRename = [&](const SystemCall& call) {
        if (moves++ == target) {
          planted = call.target;
          EXPECT_TRUE(PutForeignFile(planted));
        }
      };
      ReplaceMainFile(files, app.mainPath, app.newPath, status);
    }
    if (planted.empty()) break;
    EXPECT_EQ(ReadBytes(planted), kForeign) << testing::Utf8(planted);
    const bool whole = ReadBytes(app.mainPath) == kNew || ReadBytes(app.mainPath) == kOld ||
                       ReadBytes(app.backupPath) == kOld;
    EXPECT_TRUE(whole);
    ASSERT_LT(target, 20);
  }
}

// Between the check of the source and its rename, another process moves the source away and puts
// a file of its own at its name. The file that was checked is renamed, or nothing is: never the
// one put there.
TEST(RealLayer, ASourceSwappedBetweenTheCheckAndTheRenameIsNeverMoved) {
  TempFolder folder;
  const std::wstring source = folder / L"Main.exe.ktnewfile";
  const std::wstring swappedAway = folder / L"elsewhere.exe";
  const std::wstring target = folder / L"Main.exe";
  WriteBytes(folder / L"new.exe", kNew);
  Win32FileSystem files;
  FileIdentity checked;
  ASSERT_TRUE(files.CopyToFreshFile(folder / L"new.exe", nullptr, source, &checked));
  bool swapped = false;
  bool renamed = false;
  {
    SystemCallHook hook;
    hook.beforeRename = [&](const SystemCall&) {
      testing::ChildProcess other = testing::StartProcess(
          testing::FixturePath(L"try_step.exe"),
          L"rename " + testing::Quoted(source) + L" " + testing::Quoted(swappedAway));
      swapped = other.WaitForExit(std::chrono::seconds(20)) == 0u;
      if (swapped) PutForeignFile(source);
    };
    renamed = files.RenameToFreeName(source, target, &checked, nullptr);
  }
  EXPECT_NE(ReadBytes(target), kForeign);
  if (renamed) {
    EXPECT_EQ(ReadBytes(target), kNew);
  }
  // The handle that was checked keeps the entry from being renamed meanwhile.
  EXPECT_FALSE(swapped);
}

// Access denied passes: a file whose last handle is closing, or a program that is exiting, refuse
// for a moment. Each step tries again; here the first try of each fails with it.
TEST(RealLayer, AccessDeniedIsTriedAgain) {
  TempFolder folder;
  Win32FileSystem files;
  WriteBytes(folder / L"deleted.exe", "a file");
  WriteBytes(folder / L"removed.exe", "a file");
  WriteBytes(folder / L"renamed.exe", "a file");
  SystemCallHook hook;
  bool failed = false;
  hook.failWith = [&](const SystemCall&) -> DWORD {
    return std::exchange(failed, true) ? 0 : ERROR_ACCESS_DENIED;
  };
  EXPECT_TRUE(files.DeletePlainFile(folder / L"deleted.exe", nullptr, ReadOnlyFile::kRefuse));
  failed = false;
  EXPECT_TRUE(files.RemoveFileOrLink(folder / L"removed.exe"));
  failed = false;
  EXPECT_TRUE(
      files.RenameToFreeName(folder / L"renamed.exe", folder / L"moved.exe", nullptr, nullptr));
  EXPECT_FALSE(testing::PathExists(folder / L"deleted.exe"));
  EXPECT_FALSE(testing::PathExists(folder / L"removed.exe"));
  EXPECT_EQ(ReadBytes(folder / L"moved.exe"), "a file");
}

// A relative path is taken against the current folder, by the rename as by every other step
// (Windows would take a bare new name against the file's own folder, Wine against the current
// one: the rename is given the full path).
TEST(RealLayer, ARenameTakesARelativeNewNameAgainstTheCurrentFolder) {
  TempFolder here;
  TempFolder elsewhere;
  WriteBytes(elsewhere / L"file.exe", "a file");
  wchar_t before[MAX_PATH];
  ::GetCurrentDirectoryW(MAX_PATH, before);
  ASSERT_TRUE(::SetCurrentDirectoryW(here.path().c_str()));
  Win32FileSystem files;
  const bool renamed =
      files.RenameToFreeName(elsewhere / L"file.exe", L"moved.exe", nullptr, nullptr);
  ::SetCurrentDirectoryW(before);
  EXPECT_TRUE(renamed);
  EXPECT_EQ(ReadBytes(here / L"moved.exe"), "a file");
}

}  // namespace
}  // namespace ktupdate::contract
