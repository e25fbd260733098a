// Runs the real KTUpdate.exe (the one beside this program) once, as the host starts it, until it
// ends by itself or its window comes to rest, and writes how it ended to a file that the crash-
// state explorer reads natively:
//   run_update RESULT_FILE MAIN NEW [NEVER_LET_GO_SUFFIX]
// RESULT_FILE gets three UTF-8 lines: "ended=1" or "ended=0" (it closed its window itself), the
// status line and the headline of the window's last look. With NEVER_LET_GO_SUFFIX, the scanner
// fixture watches the program's folder first and never lets go of a file whose name ends so.
// Once the run is over, it waits until the main program the updater started has let go of its
// file, so that whoever reads the folder next sees what the run left.
#include <windows.h>

#include <chrono>
#include <string>

#include "tests/reliability/installation.h"

namespace {

using namespace std::chrono_literals;
using namespace ktupdate::testing;

ChildProcess StartScanner(const std::wstring& folder, const std::wstring& neverLetGo,
                          const std::wstring& ready) {
  ::DeleteFileW(ready.c_str());
  ChildProcess scanner = StartProcess(FixturePath(L"scanner.exe"), Quoted(folder) + L" 200 " +
                                                                       Quoted(ready) + L" " +
                                                                       neverLetGo);
  WaitUntil([&] { return PathExists(ready); }, 20s);
  ::DeleteFileW(ready.c_str());
  return scanner;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4 && argc != 5) return 3;
  const std::wstring result = argv[1], mainPath = argv[2], newPath = argv[3];
  ChildProcess scanner;
  if (argc == 5) {
    const std::wstring folder = mainPath.substr(0, mainPath.find_last_of(L'\\'));
    // The scanner's own mark goes beside the folder, not into it.
    scanner = StartScanner(folder, argv[4], result + L".scanning");
  }
  const RunEnd end = RunToTheEnd(Quoted(mainPath) + L" " + Quoted(newPath));
  scanner.Kill();
  WaitUntilLetGo(mainPath);
  WriteBytes(result, std::string(end.endedByItself ? "ended=1\n" : "ended=0\n") +
                         Utf8(end.last.status) + "\n" + Utf8(end.last.headline) + "\n");
  return end.exitCode == 0u ? 0 : 1;
}
