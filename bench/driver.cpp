// Follows programs from outside and prints one "name value" line per measurement, for tools/bench.
//
//   bench_driver latency RUNS WORKDIR KTUPDATE_EXE BATCH_FILE MAIN_EXE
//     Release latency. Per run and per contender (KTUpdate.exe, then the batch file under cmd), a
//     fresh folder gets a copy of MAIN_EXE as the main program and a longer new file beside it;
//     this driver holds the main file as a running program does (reading, sharing only reading),
//     starts the contender, lets go of the file and polls every millisecond for the moment the
//     main path has the new file's size ("in place") and the moment the helper files are gone
//     ("finished"). Both are in ms after the release. Also KTUpdate's peak working set, read
//     once its update has finished.
//
//   bench_driver startup RUNS EXE...
//     Start-up of each program (started with no arguments, in turns): ms from CreateProcessW to
//     "shown" (a visible top-level window with a visible child that has text) and to "painted"
//     (on the screen, the client area's corner shows the window's white background and the
//     rectangle of that child has dark pixels of text). Then its peak working set at rest. A
//     first round warms the caches and is not reported.
//
//   bench_driver pollcost RUNS WORKDIR
//     CPU in microseconds of the calls of one poll of the release wait: its 50 ms sleep alone,
//     and its two other calls back to back.
#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_handle.h"
#include "tests/support/plain_files.h"
#include "tests/support/screen_pixels.h"

namespace {

using ktupdate::UniqueFile;
using ktupdate::UniqueKernelHandle;

double NowMs() {
  static const LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  return 1000.0 * static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

[[noreturn]] void Fail(const char* what) {
  std::printf("error %s (Win32 error %lu)\n", what, ::GetLastError());
  std::fflush(stdout);
  std::exit(1);
}

void Report(const std::string& name, double value) {
  std::printf("%s %.3f\n", name.c_str(), value);
  std::fflush(stdout);
}

using ktupdate::testing::IsInk;
using ktupdate::testing::ScreenPixels;
using ktupdate::testing::TextOf;
using ktupdate::testing::TopLevelWindowOf;
using ktupdate::testing::Utf8;

std::string ReadAll(const std::wstring& path) {
  std::optional<std::string> bytes = ktupdate::testing::ReadBytes(path);
  if (!bytes) Fail("cannot read a file");
  return std::move(*bytes);
}

void WriteAll(const std::wstring& path, const std::string& bytes) {
  UniqueFile file(
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  DWORD written = 0;
  if (!file ||
      !::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
    Fail("cannot write a file");
  }
}

// Size of the file at `path`, or -1 when nothing stands there. Opens no handle, so that the
// polling never stands in the way of the program being measured.
long long SizeOf(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

struct Started {
  UniqueKernelHandle process;
  DWORD id = 0;
  double at = 0;
};

Started Start(const std::wstring& exe, std::wstring commandLine) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  Started started;
  started.at = NowMs();
  if (!::CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &info)) {
    Fail("cannot start a program");
  }
  UniqueKernelHandle thread(info.hThread);
  started.process.reset(info.hProcess);
  started.id = info.dwProcessId;
  return started;
}

bool WaitExit(const Started& started, DWORD timeoutMs) {
  return ::WaitForSingleObject(started.process.get(), timeoutMs) == WAIT_OBJECT_0;
}

double PeakWorkingSet(const Started& started) {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof(counters);
  if (!::GetProcessMemoryInfo(started.process.get(), &counters, sizeof(counters))) return -1;
  return static_cast<double>(counters.PeakWorkingSetSize);
}

// Window texts are read without sending a message (TextOf), so that a program that sleeps never
// stalls the driver.
HWND VisibleTopWindowOf(DWORD processId) {
  return TopLevelWindowOf(processId, [](HWND window) { return ::IsWindowVisible(window) != 0; });
}

HWND ChildWithText(HWND window, const std::wstring& wanted) {
  for (HWND child = ::GetWindow(window, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
    if (!::IsWindowVisible(child)) continue;
    const std::wstring text = TextOf(child);
    if (wanted.empty() ? !text.empty() : text == wanted) return child;
  }
  return nullptr;
}

// ---- release latency ----------------------------------------------------------------------

void MeasureRelease(int run, int runs, const std::wstring& folder, const std::string& mainBytes,
                    bool updater, const std::wstring& ktupdate, const std::wstring& batch) {
  ::CreateDirectoryW(folder.c_str(), nullptr);
  const std::wstring mainPath = folder + L"\\Main App.exe";
  const std::wstring newPath = mainPath + L".temp";
  const std::string newBytes = mainBytes + "version 2";
  WriteAll(mainPath, mainBytes);
  WriteAll(newPath, newBytes);

  // Held as a running program holds its own file: others may read it, nothing else.
  UniqueFile held(::CreateFileW(mainPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr));
  if (!held) Fail("cannot hold the main file");

  const std::wstring quoted = L"\"" + mainPath + L"\" \"" + newPath + L"\"";
  Started started;
  std::vector<std::wstring> helpers = {newPath};
  if (updater) {
    started = Start(ktupdate, L"\"" + ktupdate + L"\" " + quoted);
    helpers.push_back(mainPath + L".kttempfile");
    helpers.push_back(mainPath + L".ktnewfile");
    // Released only once the updater is in its wait.
    const double deadline = NowMs() + 20000;
    for (;;) {
      const HWND form = VisibleTopWindowOf(started.id);
      if (form && ChildWithText(form, L"等待主程序退出")) break;
      if (NowMs() > deadline) Fail("the updater never showed its wait");
      ::Sleep(5);
    }
  } else {
    wchar_t system[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
    const std::wstring cmd = std::wstring(system, length) + L"\\cmd.exe";
    started = Start(cmd, L"cmd.exe /c \"\"" + batch + L"\" " + quoted + L"\"");
    helpers.push_back(mainPath + L".old");
    ::Sleep(1500);  // long enough for cmd to start and fail its first rename
    if (SizeOf(mainPath + L".old") >= 0 || SizeOf(mainPath) < 0) {
      Fail("the batch file never waited");
    }
  }
  // Release moments spread evenly over both polling periods (50 ms and 1 s), so that the median
  // is that of a release at a random moment.
  ::Sleep(static_cast<DWORD>(500 + run * 1050 / runs));

  held.reset();
  const double released = NowMs();
  const long long newSize = static_cast<long long>(newBytes.size());
  double inPlace = -1;
  double finished = -1;
  while (finished < 0) {
    const double now = NowMs();
    if (inPlace < 0 && SizeOf(mainPath) == newSize) inPlace = now;
    if (inPlace >= 0) {
      bool helpersGone = true;
      for (const std::wstring& helper : helpers) helpersGone = helpersGone && SizeOf(helper) < 0;
      if (helpersGone) finished = now;
    }
    if (now - released > 30000) Fail("the new main file never came into place");
    ::Sleep(1);
  }
  const std::string name = updater ? "ktupdate" : "batch";
  Report("latency.inplace." + name, inPlace - released);
  Report("latency.finished." + name, finished - released);
  if (updater) Report("memory.update.ktupdate", PeakWorkingSet(started));
  if (!WaitExit(started, 20000)) Fail("the contender did not end");
  if (ReadAll(mainPath) != newBytes) Fail("the main file is not the new file");
}

int Latency(int runs, const std::wstring& workdir, const std::wstring& ktupdate,
            const std::wstring& batch, const std::wstring& mainExe) {
  const std::string mainBytes = ReadAll(mainExe);
  for (int run = 0; run < runs; ++run) {
    for (const bool updater : {true, false}) {
      const std::wstring folder =
          workdir + L"\\latency-" + std::to_wstring(run) + (updater ? L"-ktupdate" : L"-batch");
      MeasureRelease(run, runs, folder, mainBytes, updater, ktupdate, batch);
      ::Sleep(300);  // the restarted main program records its start and ends
    }
  }
  return 0;
}

// ---- start-up -----------------------------------------------------------------------------

using ktupdate::UniqueScreenDc;

bool IsWhite(COLORREF pixel) { return (pixel & 0xFFFFFF) == 0xFFFFFF; }

// True when the screen shows the window painted: the corner of its client area in white, the
// window's background, and ink of text in the rectangle of `label`.
bool LooksPainted(HWND window, HWND label) {
  RECT client;
  ::GetClientRect(window, &client);
  const int width = client.right;
  const int height = client.bottom;
  if (width <= 8 || height <= 8) return false;
  ::MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&client), 2);
  const std::vector<RGBQUAD> pixels = ScreenPixels(client);
  if (pixels.empty()) return false;
  auto at = [&](LONG x, LONG y) { return pixels[y * width + x]; };  // in client coordinates

  const RGBQUAD corner = at(width - 6, height - 6);
  if (!IsWhite(RGB(corner.rgbRed, corner.rgbGreen, corner.rgbBlue))) return false;
  RECT text;
  ::GetWindowRect(label, &text);
  ::MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&text), 2);
  for (LONG y = std::max<LONG>(text.top, 0); y < std::min<LONG>(text.bottom, height); ++y) {
    for (LONG x = std::max<LONG>(text.left, 0); x < std::min<LONG>(text.right, width); ++x) {
      if (IsInk(at(x, y))) return true;
    }
  }
  return false;
}

std::string StemOf(const std::wstring& exe) {
  const size_t slash = exe.find_last_of(L"\\/");
  std::wstring name = exe.substr(slash == std::wstring::npos ? 0 : slash + 1);
  name = name.substr(0, name.find_last_of(L'.'));
  std::string stem = Utf8(name);
  for (char& c : stem) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return stem;
}

int Startup(int runs, const std::vector<std::wstring>& programs) {
  // Round -1 warms the file cache and the fonts and is not reported.
  for (int run = -1; run < runs; ++run) {
    for (const std::wstring& exe : programs) {
      const std::string name = StemOf(exe);
      Started started = Start(exe, L"\"" + exe + L"\"");
      double shown = -1;
      double painted = -1;
      HWND window = nullptr;
      HWND label = nullptr;
      while (painted < 0) {
        if (!window) {
          window = VisibleTopWindowOf(started.id);
          label = window ? ChildWithText(window, L"") : nullptr;
          if (!label) window = nullptr;
          if (window) shown = NowMs();
        }
        if (window && LooksPainted(window, label)) painted = NowMs();
        if (NowMs() - started.at > 20000) Fail("the window was never painted");
        ::Sleep(1);
      }
      ::Sleep(500);
      if (run >= 0) {
        Report("startup.shown." + name, shown - started.at);
        Report("startup.painted." + name, painted - started.at);
        Report("memory.idle." + name, PeakWorkingSet(started));
      }
      RECT client;
      ::GetClientRect(window, &client);
      POINT corner = {client.right - 6, client.bottom - 6};
      ::ClientToScreen(window, &corner);
      ::PostMessageW(window, WM_CLOSE, 0, 0);
      if (!WaitExit(started, 10000)) Fail("the program did not close");
      // The next program opens at the same place: its window must not be taken for painted
      // while the screen still shows this one.
      const UniqueScreenDc screen(::GetDC(nullptr));
      const double deadline = NowMs() + 5000;
      while (IsWhite(::GetPixel(screen.get(), corner.x, corner.y))) {
        if (NowMs() > deadline) Fail("the closed window stays on the screen");
        ::Sleep(10);
      }
      ::Sleep(100);
    }
  }
  return 0;
}

// ---- cost of one poll of the release wait ---------------------------------------------------

// CPU time of the calling thread. Under Wine, from the Linux scheduler's count in nanoseconds
// (GetThreadTimes counts in 10 ms ticks there); elsewhere from GetThreadTimes.
double ThreadCpuMicroseconds() {
  UniqueFile stat(::CreateFileW(L"Z:\\proc\\thread-self\\schedstat", GENERIC_READ, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, 0, nullptr));
  char text[128] = {};
  DWORD read = 0;
  if (stat && ::ReadFile(stat.get(), text, sizeof(text) - 1, &read, nullptr) && read > 0) {
    return std::strtod(text, nullptr) / 1000.0;
  }
  FILETIME created, exited, kernel, user;
  ::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel, &user);
  auto us = [](FILETIME t) {
    return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                               t.dwLowDateTime) /
           10.0;
  };
  return us(kernel) + us(user);
}

// The calls the updater makes in each poll of its wait: a 50 ms sleep, a look at an empty message
// queue (the thread has a window, as the updater's has) and an open for writing that fails because
// the file is held. The sleep is timed alone, as the floor of any wait that polls every 50 ms; the
// two other calls back to back.
int PollCost(int runs, const std::wstring& workdir) {
  const std::wstring path = workdir + L"\\held.bin";
  WriteAll(path, "held");
  UniqueFile held(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                0, nullptr));
  const ktupdate::UniqueWindow window(::CreateWindowExW(0, L"STATIC", L"poll", WS_OVERLAPPEDWINDOW,
                                                        0, 0, 100, 100, nullptr, nullptr, nullptr,
                                                        nullptr));
  ::ShowWindow(window.get(), SW_SHOWMINNOACTIVE);
  auto perCall = [](int count, auto call) {
    const double start = ThreadCpuMicroseconds();
    for (int i = 0; i < count; ++i) call();
    return (ThreadCpuMicroseconds() - start) / count;
  };
  auto peek = [] {
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
  };
  auto open = [&] {
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  };
  // Round -1 lets the process settle after its start and is not reported.
  for (int run = -1; run < runs; ++run) {
    const double sleep = perCall(40, [] { ::Sleep(50); });
    const double calls = perCall(2000, [&] {
      peek();
      open();
    });
    if (run < 0) continue;
    Report("poll.sleep", sleep);
    Report("poll.calls", calls);
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring command = argc > 1 ? argv[1] : L"";
  if (command == L"latency" && argc == 7) {
    return Latency(_wtoi(argv[2]), argv[3], argv[4], argv[5], argv[6]);
  }
  if (command == L"startup" && argc >= 4) {
    return Startup(_wtoi(argv[2]), std::vector<std::wstring>(argv + 3, argv + argc));
  }
  if (command == L"pollcost" && argc == 4) return PollCost(_wtoi(argv[2]), argv[3]);
  std::fprintf(stderr,
               "usage: bench_driver latency RUNS WORKDIR KTUPDATE_EXE BATCH_FILE MAIN_EXE\n"
               "       bench_driver startup RUNS EXE...\n"
               "       bench_driver pollcost RUNS WORKDIR\n");
  return 2;
}
