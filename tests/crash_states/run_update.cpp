// Runs the real KTUpdate.exe (the one beside this program) once, as the host starts it, until it
// ends by itself or its window comes to rest, and writes how it ended to a file that the crash-
// state explorer reads natively:
//   run_update RESULT_FILE MAIN NEW [NEVER_LET_GO_SUFFIX]
// RESULT_FILE gets three UTF-8 lines: "ended=1" or "ended=0" (it closed its window itself), the
// status line and the headline of the window's last look. With NEVER_LET_GO_SUFFIX, the scanner
// fixture watches the program's folder first and never lets go of a file whose name ends so.
// Once the run is over and a program stands at the main path, it waits until that program has
// recorded its start (at most 60 s) and let go of its file, so that whoever reads the folder next
// sees everything the run did.
#include <windows.h>

#include <chrono>
#include <string>

#include "tests/support/installation.h"
#include "tests/support/window_texts.h"

namespace {

using namespace std::chrono_literals;
using namespace ktupdate::testing;

ChildProcess StartScanner(const std::wstring& folder, const std::wstring& neverLetGo,
                          const std::wstring& ready) {
  ::DeleteFileW(ready.c_str());
  ChildProcess scanner = StartProcess(
      FixturePath(L"scanner.exe"), Quoted(folder) + L" 200 " + Quoted(ready) + L" " + neverLetGo);
  WaitUntil([&] { return PathExists(ready); }, 20s);
  ::DeleteFileW(ready.c_str());
  return scanner;
}

// The window is looked at ten times a second, not more: under strace every look is a dozen calls
// to the Wine server, each stopped and printed. The run ends by itself or comes to rest; the
// deadline only stops a hang, far above a traced run on two loaded cores (one takes up to 15 s
// alone).
WindowLook RunUntilAtRest(UpdaterUnderTest& updater, bool& endedByItself) {
  WindowLook last;
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  for (;;) {
    if (updater.WaitForExit(100ms)) {
      endedByItself = true;
      return last;
    }
    const WindowLook look = updater.Look();
    if (look.exists) last = look;
    const bool failed = look.headline == kFailed && look.buttonVisible && look.buttonEnabled;
    const bool idle = look.headline == kIdle;
    if (failed || idle || std::chrono::steady_clock::now() > deadline) {
      updater.CloseWindow();
      updater.WaitForExit(20s);
      return last;
    }
  }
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
  bool endedByItself = false;
  WindowLook last;
  {
    UpdaterUnderTest updater(Quoted(mainPath) + L" " + Quoted(newPath));
    last = RunUntilAtRest(updater, endedByItself);
  }
  if (PathExists(mainPath)) WaitUntil([&] { return PathExists(mainPath + L".starts"); }, 60s);
  WaitUntilLetGo(mainPath);
  scanner.Kill();
  WriteBytes(result, std::string(endedByItself ? "ended=1\n" : "ended=0\n") + Utf8(last.status) +
                         "\n" + Utf8(last.headline) + "\n");
  return 0;
}
