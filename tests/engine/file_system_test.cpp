// The file steps that write, delete or rename refuse whatever is not a plain file on a disk: a
// folder, a pipe, a device path. Each is tried on each such thing, and the thing stays as it was.
#include "engine/win32_file_system.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/test_files.h"

namespace ktupdate {
namespace {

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
  const std::wstring pipeName =
      L"\\\\.\\pipe\\ktupdate-steps-" + std::to_wstring(::GetCurrentProcessId());
  UniqueFile pipe(::CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                     PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr));
  ASSERT_TRUE(pipe);
  UniqueKernelHandle connected(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED overlapped = {};
  overlapped.hEvent = connected.get();
  ::ConnectNamedPipe(pipe.get(), &overlapped);

  const std::wstring notPlain[] = {subfolder, pipeName, L"\\\\.\\" + plain,
                                   L"\\\\?\\GLOBALROOT\\??\\" + plain, L"NUL"};
  const std::wstring elsewhere = folder / L"elsewhere.exe";
  Win32FileSystem files;
  const struct {
    const char* step;
    std::function<bool(const std::wstring&)> run;
  } steps[] = {
      {"exists", [&](const std::wstring& p) { return files.FileExists(p); }},
      {"delete",
       [&](const std::wstring& p) { return files.DeletePlainFile(p, ReadOnlyFile::kClear); }},
      {"remove", [&](const std::wstring& p) { return files.RemoveFileOrLink(p); }},
      {"rename from it",
       [&](const std::wstring& p) { return files.RenameToFreeName(p, elsewhere, nullptr); }},
      {"copy from it",
       [&](const std::wstring& p) { return files.CopyToFreshFile(p, elsewhere, nullptr); }},
      {"copy onto it",
       [&](const std::wstring& p) { return files.CopyToFreshFile(plain, p, nullptr); }},
      {"hold",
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
  EXPECT_NE(::WaitForSingleObject(connected.get(), 0), WAIT_OBJECT_0) << "a step opened the pipe";
  ::CancelIo(pipe.get());
  DWORD transferred = 0;
  ::GetOverlappedResult(pipe.get(), &overlapped, &transferred, TRUE);
}

}  // namespace
}  // namespace ktupdate
