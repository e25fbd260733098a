// What the reliability, signing and crash-state tests share: an installed main program with a new
// version beside it, the real KTUpdate.exe run to its end from outside, and byte-exact looks at
// the files it works on.
#pragma once

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_files.h"
#include "tests/support/updater_under_test.h"

namespace ktupdate::testing {

inline constexpr size_t kMiB = size_t{1} << 20;

// The recording main program followed by pseudo-random padding (from `seed`) up to `size` bytes:
// a program that still starts (Windows ignores data appended to an image) and whose versions
// differ in every block of the padding. `size` below the program's own size gives the program.
std::string ProgramOfSize(size_t size, unsigned seed);

// The main program and its new version in a fresh folder (under `parent`, or the temporary
// folder), named with spaces and Chinese characters as users' programs are.
struct InstalledVersions {
  InstalledVersions(const std::string& oldProgram, const std::string& newProgram,
                    const std::wstring& parent = L"");
  ~InstalledVersions();
  // "<main>" "<new>", the command line tail the host program passes.
  std::wstring Arguments() const { return Quoted(mainPath) + L" " + Quoted(newPath); }

  TempFolder folder;
  std::wstring mainPath, newPath, backupPath, stagingPath;
};

// True when `path` is a file holding exactly `bytes`; read in large blocks, without a copy.
bool HoldsExactly(const std::wstring& path, const std::string& bytes);

// Waits (at most 20 s) until no process holds `path` any more, for example the main program the
// updater started, so that its folder can be removed. A missing file counts as let go.
void WaitUntilLetGo(const std::wstring& path);

// Processes running the program at `path` (its image, the path compared without regard to case),
// each opened so that it can be waited for and ended.
std::vector<UniqueKernelHandle> ProcessesRunning(const std::wstring& path);

// Ends every process running the program at `path` and waits until each is gone: the programs
// that a test's programs started, which the test holds no handle to.
void EndProcessesRunning(const std::wstring& path);

// How a run of the real program ended.
struct RunEnd {
  bool endedByItself = false;     // it closed its window itself
  bool showedDone = false;        // its status line said "完成" at some moment
  std::optional<DWORD> exitCode;  // nothing: it did not end within the bound
  // The last look of its window before the test closed it, or, when it closed itself, the last
  // before it went (which may be caught half torn down).
  WindowLook last;
  std::string timeline;
};

// Runs KTUpdate.exe (the one built, or the copy at `updater`) with `arguments` until it ends by
// itself, or its window comes to rest (the failure with the retry button, or the request to be
// closed), or `patience` has passed; then closes the window as the user would and waits (at most
// 20 s) for the exit.
RunEnd RunToTheEnd(const std::wstring& arguments,
                   std::chrono::milliseconds patience = std::chrono::seconds(30),
                   const std::wstring& updater = L"");

}  // namespace ktupdate::testing
