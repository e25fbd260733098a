// What the tests that update real files share: an installed main program with a new version
// beside it, the real KTUpdate.exe run to its end from outside, and byte-exact looks at the files
// it works on.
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

// The one installation of the tests: a fresh folder with a main file and its new version, and
// the names of the updater's own files beside the main file, taken from the engine's rules
// (engine/helper_files.h) and never spelled here.
struct Installation {
  // What the folder holds at the start and where its names are; each default is the usual case.
  struct Layout {
    // The main file's bytes and the new file's; nothing: no such file.
    std::optional<std::string> main = std::nullopt;
    std::optional<std::string> newFile = std::nullopt;
    // The folder's parent (a drive root such as K:\ too); empty: the temporary folder.
    std::wstring parent = L"";
    // The main file's name: spaces and Chinese characters, as users' programs have.
    std::wstring mainName = L"主程序 Main.exe";
    // The new file's folder (made by the test before it writes the new file there); empty: the
    // installation's own. The new file's name is the main file's with ".temp" appended.
    std::wstring newFolder = L"";
  };

  // Version 1 of the recording main program (or of `fixture`) and, unless told otherwise,
  // version 2 beside it as the new file.
  explicit Installation(bool withNewFile = true,
                        const std::wstring& fixture = L"recording_main.exe");
  explicit Installation(const Layout& layout);
  // Waits until no process holds the main file any more (the program the updater started
  // there), so that the folder can be removed.
  ~Installation();
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  // "<main>" "<new>", the command line tail the host program passes.
  std::wstring Arguments() const { return Quoted(mainPath) + L" " + Quoted(newPath); }

  TempFolder folder;
  std::wstring mainPath, newPath, backupPath, stagingPath;
};

// True when `path` is a file holding exactly `bytes`; read in large blocks, without a copy.
bool HoldsExactly(const std::wstring& path, const std::string& bytes);

// Waits (at most 20 s) until no process holds `path` any more, for example the main program the
// updater started, so that its folder can be removed. Anything but a file at `path` (nothing, a
// folder) counts as let go.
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
