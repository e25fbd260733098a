// The file steps that write, delete or rename refuse whatever is not a plain file on a disk: a
// folder, a pipe, a device path. Each is tried on each such thing, and the thing stays as it was.
#include "engine/win32/file_system.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/helper_files.h"
#include "engine/replacement.h"
#include "tests/support/each_row.h"
#include "tests/support/recording_status.h"
#include "tests/support/test_files.h"

namespace ktupdate {
namespace {

// The real file system, as the updater uses it.
Win32FileSystem disk;

using testing::PathExists;
using testing::ReadBytes;
using testing::TempFolder;
using testing::WriteBytes;

TEST(FileSteps, RefuseWhatIsNotAPlainDiskFile) {
  TempFolder folder;
  const std::wstring plain = folder / L"plain.exe";
  const std::wstring subfolder = folder / L"a folder.exe";
  WriteBytes(plain, "a plain file");
  ASSERT_TRUE(::CreateDirectoryW(subfolder.c_str(), nullptr));
  const std::wstring pipeLeaf = L"ktupdate-steps-" + std::to_wstring(::GetCurrentProcessId());
  const std::wstring pipeName = L"\\\\.\\pipe\\" + pipeLeaf;
  const testing::ListeningPipe pipe(pipeLeaf);
  ASSERT_TRUE(pipe);

  const std::wstring notPlain[] = {subfolder, pipeName, L"\\\\.\\" + plain,
                                   L"\\\\?\\GLOBALROOT\\??\\" + plain, L"NUL"};
  const std::wstring elsewhere = folder / L"elsewhere.exe";
  Win32FileSystem files;
  const struct {
    const char* step;
    std::function<bool(const std::wstring&)> run;
  } steps[] = {
      {.step = "exists", .run = [&](const std::wstring& p) { return files.FileExists(p); }},
      {.step = "delete",
       .run =
           [&](const std::wstring& p) {
             return files.DeletePlainFile(p, nullptr, ReadOnlyFile::kClear);
           }},
      {.step = "remove", .run = [&](const std::wstring& p) { return files.RemoveFileOrLink(p); }},
      {.step = "rename from it",
       .run =
           [&](const std::wstring& p) {
             return files.RenameToFreeName(p, elsewhere, nullptr, nullptr);
           }},
      {.step = "copy from it",
       .run =
           [&](const std::wstring& p) {
             return files.CopyToFreshFile(p, nullptr, elsewhere, nullptr);
           }},
      {.step = "copy onto it",
       .run =
           [&](const std::wstring& p) {
             return files.CopyToFreshFile(plain, nullptr, p, nullptr);
           }},
      {.step = "hold",
       .run =
           [&](const std::wstring& p) {
             FileIdentity any;
             return files.Hold(p, any);
           }},
  };
  for (const std::wstring& path : notPlain) {
    for (const auto& step : steps) {
      SCOPED_TRACE(testing::Utf8(path) + ": " + step.step);
      EXPECT_FALSE(step.run(path));
    }
  }
  EXPECT_EQ(ReadBytes(plain), "a plain file");
  EXPECT_TRUE(PathExists(subfolder));
  EXPECT_FALSE(PathExists(elsewhere));
  EXPECT_FALSE(pipe.SawClient()) << "a step opened the pipe";
}

// Symbolic links and junctions (testing::MakeFileLink, testing::MakeJunction). Windows makes
// them (a symbolic link needs administrator rights or developer mode, a junction nothing); Wine 8
// cannot, so there these tests skip.
using testing::IsLink;
using testing::MakeFileLink;
using testing::MakeJunction;

// A read-only mark is cleared through the handle of the entry that is then deleted, and only on a
// file that has no other name: a hard link planted at a helper name to a read-only file elsewhere
// is neither removed nor made writable (a mark cleared by name would clear it on that file).
// Windows refuses to delete a read-only file whoever asks; Wine run as root does not always, so
// this also runs as an ordinary user.
TEST(FileSteps, AReadOnlyMarkIsClearedOnlyOnAFileWithNoOtherName) {
  TempFolder folder;
  const testing::FilesOutside outside;
  Win32FileSystem files;
  const struct {
    const char* step;
    const wchar_t* name;
    std::function<bool(const std::wstring&)> run;
  } steps[] = {
      {.step = "remove",
       .name = L"1",
       .run = [&](const std::wstring& p) { return files.RemoveFileOrLink(p); }},
      {.step = "delete, clearing the mark",
       .name = L"2",
       .run =
           [&](const std::wstring& p) {
             return files.DeletePlainFile(p, nullptr, ReadOnlyFile::kClear);
           }},
  };
  testing::ForEachRow(steps, [&](const auto& step) {
    SCOPED_TRACE(step.step);
    const std::wstring own = folder / L"Main.exe.temp";
    WriteBytes(own, "a read-only file of its own");
    testing::MakeReadOnly(own);
    EXPECT_TRUE(step.run(own));
    EXPECT_FALSE(PathExists(own));

    // A name of its own for each step: the test's folder removes them all at the end.
    const std::wstring planted = folder / (std::wstring(L"Main.exe.kttempfile ") + step.name);
    ASSERT_TRUE(::CreateHardLinkW(planted.c_str(), outside.file.c_str(), nullptr));
    EXPECT_FALSE(step.run(planted));
    EXPECT_EQ(ReadBytes(planted), "precious");
    outside.ExpectUntouched();
  });
}

TEST(FileSteps, ALinkAtTheNameIsActedOnItselfNeverFollowed) {
  const testing::FilesOutside outside;
  TempFolder folder;
  const std::wstring fileLink = folder / L"file link.exe";
  const std::wstring junction = folder / L"junction.exe";
  if (!MakeFileLink(fileLink, outside.file)) {
    GTEST_SKIP() << "this system makes no symbolic links (Wine, or Windows without developer mode "
                    "or administrator rights)";
  }
  ASSERT_TRUE(MakeJunction(junction, outside.subfolder));
  const std::wstring elsewhere = folder / L"elsewhere.exe";
  Win32FileSystem files;
  for (const std::wstring& link : {fileLink, junction}) {
    SCOPED_TRACE(testing::Utf8(link));
    FileIdentity any;
    EXPECT_FALSE(files.DeletePlainFile(link, nullptr, ReadOnlyFile::kClear));
    EXPECT_FALSE(files.RenameToFreeName(link, elsewhere, nullptr, nullptr));
    EXPECT_FALSE(files.Hold(link, any));
    EXPECT_TRUE(IsLink(link));
    // A link left at a helper name is removed as a link.
    EXPECT_TRUE(files.RemoveFileOrLink(link));
    EXPECT_FALSE(PathExists(link));
    outside.ExpectUntouched();
  }
  EXPECT_FALSE(PathExists(elsewhere));
}

TEST(FileSteps, AReplacementNeverActsThroughALink) {
  const struct {
    const char* what;
    bool junctionAtBackup = false, linkAtBackup = false, linkAtStaging = false;
    bool mainIsLink = false, newIsLink = false;
    bool replaced;
  } cases[] = {
      {.what = "a junction at the backup name", .junctionAtBackup = true, .replaced = true},
      {.what = "a symbolic link at the backup name", .linkAtBackup = true, .replaced = true},
      {.what = "a symbolic link at the staging name", .linkAtStaging = true, .replaced = true},
      {.what = "the main file is a symbolic link: it is not copied, nor deleted",
       .mainIsLink = true,
       .replaced = false},
      {.what = "the new file is a symbolic link: it is not copied",
       .newIsLink = true,
       .replaced = false},
  };
  // A row this system cannot arrange (no symbolic links) is skipped alone: the rows after it run.
  testing::ForEachRow(cases, [&](const auto& c) {
    const testing::FilesOutside outside;
    TempFolder folder;
    const std::wstring main = folder / L"Main.exe";
    const std::wstring newFile = main + L".temp";
    if (c.newIsLink) {
      if (!MakeFileLink(newFile, outside.file))
        GTEST_SKIP() << "this system makes no symbolic links";
    } else {
      WriteBytes(newFile, "new program");
    }
    if (c.mainIsLink) {
      if (!MakeFileLink(main, outside.file)) GTEST_SKIP() << "this system makes no symbolic links";
    } else {
      WriteBytes(main, "old program");
    }
    bool planted = true;
    if (c.junctionAtBackup) planted = MakeJunction(BackupPathFor(main), outside.subfolder);
    if (c.linkAtBackup) planted = MakeFileLink(BackupPathFor(main), outside.file);
    if (c.linkAtStaging) planted = MakeFileLink(StagingPathFor(main), outside.file);
    if (!planted) GTEST_SKIP() << "this system makes no symbolic links or junctions";

    testing::RecordingStatus status;
    EXPECT_EQ(ReplaceMainFile(disk, main, newFile, status), c.replaced);
    outside.ExpectUntouched();
    if (c.replaced) {
      EXPECT_EQ(ReadBytes(main), "new program");
      EXPECT_FALSE(PathExists(BackupPathFor(main)));
      EXPECT_FALSE(PathExists(StagingPathFor(main)));
    } else {
      // Refused before anything is deleted: no backup of what a link at the main path names (the
      // fresh backup of a plain main file stays, as after any copy that could not be staged), and
      // no staged copy of what a link at the new path names.
      EXPECT_TRUE(c.mainIsLink ? IsLink(main) : ReadBytes(main) == "old program");
      EXPECT_TRUE(c.newIsLink ? IsLink(newFile) : ReadBytes(newFile) == "new program");
      EXPECT_EQ(ReadBytes(BackupPathFor(main)),
                c.mainIsLink ? std::nullopt : std::optional<std::string>("old program"));
      EXPECT_FALSE(PathExists(StagingPathFor(main)));
      EXPECT_TRUE(status.statuses.empty());
    }
  });
}

}  // namespace
}  // namespace ktupdate
