// The real layer's own faults, seen on its system calls (tests/contract/system_calls.h): the flush
// of each copy before the step that relies on it, the pauses and their order, a file put at the
// target of every move, a source swapped between the check and the rename, and an access denied
// that passes. Each of these would pass every test that only looks at the disk afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "engine/helper_files.h"
#include "engine/replacement.h"
#include "engine/win32/file_system.h"
#include "tests/contract/system_calls.h"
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

struct Installation {
  Installation() {
    WriteBytes(main, kOld);
    WriteBytes(newFile, kNew);
  }
  TempFolder folder;
  std::wstring main = folder / L"主程序 Main.exe";
  std::wstring newFile = main + L".temp";
  std::wstring backup = BackupPathFor(main);
  std::wstring staging = StagingPathFor(main);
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
  Installation app;
  const std::wstring main = LeafOf(app.main);
  const std::wstring folder = LeafOf(app.folder.path());
  Win32FileSystem files;
  testing::RecordingStatus status;
  std::vector<std::wstring> steps;
  {
    SystemCallHook hook;
    ASSERT_TRUE(ReplaceMainFile(files, app.main, app.newFile, status));
    steps = hook.Steps(kSettleTime);
  }
  const std::vector<std::wstring> expected = {
      L"flush " + main + L".kttempfile",
      L"pause 200",
      L"flush " + main + L".ktnewfile",
      L"delete " + main,
      L"pause 200",
      L"rename " + main + L".ktnewfile -> " + main,
      L"flush " + folder,
      L"pause 200",
      L"delete " + main + L".kttempfile",
      L"delete " + main + L".temp",
  };
  EXPECT_EQ(steps, expected);
}

// Another process puts a file of its own at the target of one move, right before it: the move
// fails and that file stays, whichever move it was (the delete's own move aside, the move into
// place, the restore). One whole program stands all the same.
TEST(RealLayer, AFilePutAtTheTargetOfAnyMoveStaysThere) {
  for (int target = 0;; ++target) {
    SCOPED_TRACE("a file put at the target of move " + std::to_string(target));
    Installation app;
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
      ReplaceMainFile(files, app.main, app.newFile, status);
    }
    if (planted.empty()) break;
    EXPECT_EQ(ReadBytes(planted), kForeign) << testing::Utf8(planted);
    const bool whole =
        ReadBytes(app.main) == kNew || ReadBytes(app.main) == kOld || ReadBytes(app.backup) == kOld;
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
  ASSERT_TRUE(files.CopyToFreshFile(folder / L"new.exe", source, &checked));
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
  if (renamed) EXPECT_EQ(ReadBytes(target), kNew);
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
  EXPECT_TRUE(files.DeletePlainFile(folder / L"deleted.exe", ReadOnlyFile::kRefuse));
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
