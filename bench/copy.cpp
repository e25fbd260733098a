// Times the replacement of a large main file against the system's own copy of the same bytes,
// for tools/bench. One measurement per start, so that the script can flush the disk in between.
//
//   bench_copy make FOLDER MIB   writes "Main App.exe" and "new.src", MIB MiB each, flushed
//   bench_copy replace FOLDER    ReplaceMainFile with "new.src" (through a hard link named
//                                "Main App.exe.temp"), its three pauses included
//   bench_copy steps FOLDER      the replacement's file steps as bare calls, without its pauses
//                                and checks: both copies flushed, the delete, the move, and the
//                                removal of the backup and of the new file
//   bench_copy copy FOLDER       CopyFileW of both files to fresh names
//   bench_copy copyflush FOLDER  the same, each copy flushed with FlushFileBuffers
//   bench_copy vendor FOLDER [UPDATER]
//                                ReplaceMainFile as "replace" does, on files a vendor signed, by
//                                an unsigned updater or, with UPDATER, by the updater whose
//                                signature is that file's (a signed updater's checks included)
// Prints "name milliseconds".
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/unique_handle.h"
#include "engine/replacement.h"
#include "engine/status_lines.h"
#include "engine/win32/file_system.h"

namespace {

using ktupdate::UniqueFile;

class NoStatus : public ktupdate::StatusLines {
 public:
  void SetStatus(std::wstring_view) override {}
  void SetMainPath(std::wstring_view) override {}
  void SetNewPath(std::wstring_view) override {}
};

double NowMs() {
  LARGE_INTEGER frequency;
  LARGE_INTEGER now;
  ::QueryPerformanceFrequency(&frequency);
  ::QueryPerformanceCounter(&now);
  return 1000.0 * static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

[[noreturn]] void Fail(const char* what) {
  std::printf("error %s (Win32 error %lu)\n", what, ::GetLastError());
  std::exit(1);
}

void Flush(const std::wstring& path) {
  UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr));
  if (!file || !::FlushFileBuffers(file.get())) Fail("cannot flush");
}

// Bytes that no file system can compress or share between the two files.
void WriteNoise(const std::wstring& path, unsigned long long mib, unsigned long long seed) {
  UniqueFile file(
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  if (!file) Fail("cannot create a file");
  std::vector<unsigned long long> block((16 << 20) / sizeof(unsigned long long));
  for (unsigned long long done = 0; done < mib; done += 16) {
    for (unsigned long long& word : block) {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      word = seed;
    }
    DWORD written = 0;
    if (!::WriteFile(file.get(), block.data(), static_cast<DWORD>(block.size() * 8), &written,
                     nullptr)) {
      Fail("cannot write");
    }
  }
  if (!::FlushFileBuffers(file.get())) Fail("cannot flush");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  const std::wstring command = argv[1];
  const std::wstring folder = argv[2];
  const std::wstring mainPath = folder + L"\\Main App.exe";
  const std::wstring source = folder + L"\\new.src";

  if (command == L"make" && argc == 4) {
    const unsigned long long mib = std::wcstoull(argv[3], nullptr, 10);
    WriteNoise(mainPath, mib, 0x9E3779B97F4A7C15ull);
    WriteNoise(source, mib, 0xD1B54A32D192ED03ull);
    return 0;
  }
  const bool vendor = command == L"vendor";
  if (command == L"replace" || command == L"steps" || vendor) {
    // The new file goes at the end of both: a second name for the source keeps the source.
    const std::wstring newPath = mainPath + L".temp";
    ::DeleteFileW(newPath.c_str());
    if (!::CreateHardLinkW(newPath.c_str(), source.c_str(), nullptr)) Fail("cannot link");
    const double start = NowMs();
    const bool signedUpdater = vendor && argc == 4;
    if (command == L"replace" || vendor) {
      NoStatus status;
      ktupdate::Win32FileSystem unsignedFiles;
      ktupdate::Win32FileSystem signedFiles(signedUpdater ? argv[3] : L"");
      if (signedUpdater && signedFiles.UpdaterPublisher() == nullptr) Fail("no signed updater");
      if (!ktupdate::ReplaceMainFile(signedUpdater ? signedFiles : unsignedFiles, mainPath, newPath,
                                     status)) {
        Fail("the replacement failed");
      }
    } else {
      const std::wstring backup = mainPath + L".kttempfile";
      const std::wstring staging = mainPath + L".ktnewfile";
      if (!::CopyFileW(mainPath.c_str(), backup.c_str(), TRUE)) Fail("cannot copy");
      Flush(backup);
      if (!::CopyFileW(newPath.c_str(), staging.c_str(), TRUE)) Fail("cannot copy");
      Flush(staging);
      if (!::DeleteFileW(mainPath.c_str())) Fail("cannot delete");
      if (!::MoveFileExW(staging.c_str(), mainPath.c_str(), MOVEFILE_WRITE_THROUGH)) {
        Fail("cannot move");
      }
      if (!::DeleteFileW(backup.c_str()) || !::DeleteFileW(newPath.c_str())) Fail("cannot delete");
    }
    const double end = NowMs();
    std::printf("copy.%ls%s %.3f\n", command.c_str(),
                vendor ? (signedUpdater ? ".signed" : ".unsigned") : "", end - start);
    return 0;
  }
  if (command == L"copy" || command == L"copyflush") {
    const bool flush = command == L"copyflush";
    const std::wstring first = folder + L"\\first.copy";
    const std::wstring second = folder + L"\\second.copy";
    const double start = NowMs();
    if (!::CopyFileW(mainPath.c_str(), first.c_str(), TRUE)) Fail("cannot copy");
    if (flush) Flush(first);
    if (!::CopyFileW(source.c_str(), second.c_str(), TRUE)) Fail("cannot copy");
    if (flush) Flush(second);
    const double end = NowMs();
    ::DeleteFileW(first.c_str());
    ::DeleteFileW(second.c_str());
    std::printf("copy.%ls %.3f\n", command.c_str(), end - start);
    return 0;
  }
  return 2;
}
