#include "tests/support/installation.h"

#include <gtest/gtest.h>

#include <tlhelp32.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/helper_files.h"
#include "tests/support/window_texts.h"

namespace ktupdate::testing {

using namespace std::chrono_literals;

std::string ProgramOfSize(size_t size, unsigned seed) {
  static const std::string program = ReadBytes(FixturePath(L"recording_main.exe")).value_or("");
  std::string bytes = program;
  if (bytes.size() >= size) return bytes;
  bytes.resize(size);
  // xorshift64: fast, and a different sequence for every seed.
  uint64_t state = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (size_t at = program.size(); at < size; at += sizeof(state)) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(bytes.data() + at, &state, std::min(sizeof(state), size - at));
  }
  return bytes;
}

namespace {

// CreateToolhelp32Snapshot handles: empty is INVALID_HANDLE_VALUE, closed with CloseHandle.
using UniqueSnapshot = UniqueHandle<FileHandleTraits>;

bool SamePath(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

std::vector<UniqueKernelHandle> ProcessesRunning(const std::wstring& mainPath) {
  std::vector<UniqueKernelHandle> found;
  UniqueSnapshot processes(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = processes && ::Process32FirstW(processes.get(), &entry); more;
       more = ::Process32NextW(processes.get(), &entry)) {
    UniqueKernelHandle process(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                      entry.th32ProcessID));
    wchar_t image[32768];
    DWORD length = 32768;
    if (process && ::QueryFullProcessImageNameW(process.get(), 0, image, &length) &&
        SamePath(std::wstring(image, length), mainPath)) {
      found.push_back(std::move(process));
    }
  }
  return found;
}

void EndProcessesRunning(const std::wstring& path) {
  for (const UniqueKernelHandle& process : ProcessesRunning(path)) {
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), 10000);
  }
}

Installation::Installation(bool withNewFile, const std::wstring& fixture)
    : Installation(Layout{
          .main = RecordingMainProgram(1, fixture),
          .newFile = withNewFile ? std::optional<std::string>(RecordingMainProgram(2, fixture))
                                 : std::nullopt}) {}

Installation::Installation(const Layout& layout)
    : folder(layout.parent.empty() ? TempFolder() : TempFolder(layout.parent)),
      mainPath(folder / layout.mainName),
      newPath((layout.newFolder.empty() ? folder.path() : layout.newFolder) + L"\\" +
              layout.mainName + L".temp"),
      backupPath(BackupPathFor(mainPath)),
      stagingPath(StagingPathFor(mainPath)) {
  if (layout.main) WriteBytes(mainPath, *layout.main);
  if (layout.newFile) WriteBytes(newPath, *layout.newFile);
}

Installation::~Installation() { WaitUntilLetGo(mainPath); }

bool HoldsExactly(const std::wstring& path, const std::string& bytes) {
  UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  LARGE_INTEGER size;
  if (!file || !::GetFileSizeEx(file.get(), &size) ||
      static_cast<unsigned long long>(size.QuadPart) != bytes.size()) {
    return false;
  }
  std::vector<char> block(4 * kMiB);
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD read = 0;
    if (!::ReadFile(file.get(), block.data(), static_cast<DWORD>(block.size()), &read, nullptr) ||
        read == 0 || read > bytes.size() - done ||
        std::memcmp(block.data(), bytes.data() + done, read) != 0) {
      return false;
    }
    done += read;
  }
  return true;
}

void WaitUntilLetGo(const std::wstring& path) {
  // Opening without any sharing succeeds only once no other handle (a running image included)
  // is open on the file.
  WaitUntil(
      [&] {
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
          return true;
        }
        UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        return file || ::GetLastError() == ERROR_FILE_NOT_FOUND ||
               ::GetLastError() == ERROR_PATH_NOT_FOUND;
      },
      20s);
}

RunEnd RunToTheEnd(const std::wstring& arguments, std::chrono::milliseconds patience,
                   const std::wstring& updaterPath) {
  RunEnd end;
  UpdaterUnderTest updater(arguments, std::nullopt, updaterPath);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    end.exitCode = updater.WaitForExit(15ms);
    if (end.exitCode) {
      end.endedByItself = true;
      break;
    }
    const WindowLook look = updater.Look();
    if (look.exists) end.last = look;
    const bool failed = look.headline == kFailed && look.buttonVisible && look.buttonEnabled;
    const bool idle = look.headline == kIdle;
    if (failed || idle || std::chrono::steady_clock::now() > deadline) {
      updater.CloseWindow();
      end.exitCode = updater.WaitForExit(20s);
      break;
    }
  }
  end.showedDone = updater.Saw([](const WindowLook& w) { return w.status == L"完成"; });
  end.timeline = updater.Timeline();
  return end;
}

}  // namespace ktupdate::testing
