// Real files for the tests: a fresh folder per case, byte-exact reads and writes, and fixture
// processes started from the folder of the test program.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_handle.h"
#include "tests/support/plain_files.h"

namespace ktupdate::testing {

// A new empty folder under the temporary folder, with spaces and Chinese characters in its name,
// removed with everything in it when the object goes: each name in it is removed itself, a link
// as a link (never what it points to), and a read-only file that has other names elsewhere keeps
// its mark there. A folder that cannot be made fails the test at once, with the reason (an
// exception, which the test framework reports).
class TempFolder {
 public:
  TempFolder();
  // The same, under the folder or drive root `parent` (for example K:\) instead.
  explicit TempFolder(const std::wstring& parent);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::wstring& path() const { return path_; }
  std::wstring operator/(const std::wstring& name) const { return path_ + L"\\" + name; }

 private:
  std::wstring path_;
};

// Like every fixture below, fails the test at once, with the reason, when it cannot do its part.
void WriteBytes(const std::wstring& path, const std::string& bytes);
// True when anything (file or folder) stands at `path`.
bool PathExists(const std::wstring& path);
// Which file stands at `path` (its volume and index), whatever its bytes: a copy renamed into
// its place, the same bytes, is another file. Nothing when no file can be opened there.
std::optional<std::uint64_t> FileIndexOf(const std::wstring& path);
void MakeReadOnly(const std::wstring& path);
bool IsReadOnly(const std::wstring& path);

// Whether the tests run under Wine rather than on Windows (Wine's ntdll names its version), for
// the tests where Wine differs from Windows and say so. The one probe of the tests.
bool RunsUnderWine();

// Symbolic links and junctions. Windows makes them (a symbolic link needs administrator rights or
// developer mode, a junction nothing); Wine 8 cannot, and these return false there.
bool IsLink(const std::wstring& path);
bool MakeFileLink(const std::wstring& link, const std::wstring& target);
bool MakeJunction(const std::wstring& link, const std::wstring& targetFolder);

// Windows refuses to open a read-only file for writing, whoever asks. Wine run as root does not:
// root may write any Unix file, whatever its mode bits say. Tests whose outcome hangs on that show
// Windows behaviour only where this is true (on Windows, or under Wine as an ordinary user).
bool ReadOnlyRefusesWriting();

// The folder of the running test program, where the fixture programs are built.
std::wstring ProgramFolder();
std::wstring FixturePath(const std::wstring& exeName);

// A process started by a test; killed and waited for when the object goes.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(UniqueKernelHandle process) : process_(std::move(process)) {}
  ChildProcess(ChildProcess&&) = default;
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    Kill();
    process_ = std::move(other.process_);
    return *this;
  }
  ~ChildProcess() { Kill(); }

  // Ends the process if it still runs and waits until it is gone.
  void Kill();

  explicit operator bool() const { return static_cast<bool>(process_); }
  HANDLE handle() const { return process_.get(); }
  // Waits for the exit; returns the exit code, or nothing if it did not exit in time.
  std::optional<DWORD> WaitForExit(std::chrono::milliseconds timeout);

 private:
  UniqueKernelHandle process_;
};

// Starts `exe` with `arguments` (already quoted as needed) as its command line tail, in the show
// state `showCommand` if one is given.
ChildProcess StartProcess(const std::wstring& exe, const std::wstring& arguments,
                          std::optional<WORD> showCommand = std::nullopt);

// A named event that a fixture started by the test sets once it is ready (hold_file, given its
// name): nothing is left in the test's folders, and the test waits on the event itself, not on a
// file that the fixture may still hold open when it appears.
class ReadySignal {
 public:
  ReadySignal();
  const std::wstring& name() const { return name_; }
  // Waits until the fixture has set the event, or has ended without it, or `timeout` passed;
  // true only in the first case.
  bool WaitFor(const ChildProcess& fixture, std::chrono::milliseconds timeout) const;

 private:
  std::wstring name_;
  UniqueKernelHandle event_;
};

// Starts the hold_file fixture on `path` with the given share letters ("r", "w", "d", or "-" for
// none) and returns once it holds the file. It lets go after `holdMs` (or never, for -1). It opens
// the file for `access` ("read", "write", "delete", "attributes", see the fixture).
ChildProcess HoldFile(const std::wstring& path, const std::wstring& share, int holdMs,
                      const std::wstring& access = L"read");

// A named pipe served by the test at \\.\pipe\NAME, waiting for a client from its construction
// on, so that a test can tell whether anything opened it. The wait is cancelled and finished when
// the object goes.
class ListeningPipe {
 public:
  explicit ListeningPipe(const std::wstring& name);
  ~ListeningPipe();
  ListeningPipe(const ListeningPipe&) = delete;
  ListeningPipe& operator=(const ListeningPipe&) = delete;

  explicit operator bool() const { return static_cast<bool>(pipe_); }
  bool SawClient() const;
  // The impersonation level a client that connected granted the pipe's server.
  SECURITY_IMPERSONATION_LEVEL ClientGrants() const;

 private:
  UniqueFile pipe_;
  UniqueKernelHandle connected_;
  OVERLAPPED overlapped_ = {};
  bool connectedAtOnce_ = false;
};

// Waits until `condition` holds or `timeout` passes; returns whether it held.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::Sleep(10);
  }
  return true;
}

// The bytes of the recording_main fixture (or of another fixture, such as windowed_main, the same
// program with a window) as version 1 of a main program, or as version 2 (the same program with a
// few more bytes at its end, which Windows ignores).
std::string RecordingMainProgram(int version, const std::wstring& fixture = L"recording_main.exe");

std::wstring Quoted(const std::wstring& path);

// The starts recorded by the recording_main fixture copied to `mainPath`: one command line each.
std::vector<std::wstring> RecordedStarts(const std::wstring& mainPath);
// The folders those starts ran in, one per start.
std::vector<std::wstring> RecordedFolders(const std::wstring& mainPath);
// The rights of the token each of those starts ran with (RightsOf), one per start.
std::vector<std::wstring> RecordedRights(const std::wstring& mainPath);
// The default security of each start's token (DefaultSecurityOf), one line per start.
std::vector<std::wstring> RecordedSecurity(const std::wstring& mainPath);

// Files in a folder of their own that a test's links or planted names point at: a read-only file
// and a folder with a file in it, none of which any step may change.
struct FilesOutside {
  FilesOutside();
  // Fails the test if any of them changed, the read-only mark included.
  void ExpectUntouched() const;

  TempFolder folder;
  std::wstring file = folder / L"system.dll";
  std::wstring subfolder = folder / L"System32";
  std::wstring fileInSubfolder = subfolder + L"\\kernel.dll";
};

}  // namespace ktupdate::testing
