// A sample host program: the model of how an application hands its own update to KTUpdate.
//
// The rules a host follows:
//  1. Download the new version of its executable beside it, on the same volume, under a temporary
//     name; check it (size, hash or signature) before anything else; only then rename it to the
//     executable's full name followed by ".temp" (App.exe -> App.exe.temp). The updater runs with
//     administrator rights and starts what it is given: never hand it an unchecked file.
//  2. Start KTUpdate.exe with KTUpdateStart (include/ktupdate/start_updater.h): it quotes both
//     paths and goes through the shell, so that the user is asked for consent.
//  3. If the user refuses (ERROR_CANCELLED), nothing has changed: keep running the old version and
//     keep the .temp file for the next start.
//  4. Otherwise exit promptly: the updater waits until the executable is no longer in use.
// The updater's exit code is always 0; afterwards, the host learns the outcome at its next start
// (it runs as the new version, and no App.exe.temp is left).
//
// This sample shows its version in a small window and writes each step to "<exe>.log" (UTF-8),
// so that tools/demo can follow it.
#include <windows.h>

#include <string>

#include "base/unique_handle.h"
#include "ktupdate/start_updater.h"

#ifndef SAMPLE_HOST_VERSION
#define SAMPLE_HOST_VERSION 1
#endif

namespace {

std::wstring OwnPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::wstring FolderOf(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\')); }

bool FileExists(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void Log(const std::wstring& line) {
  const std::wstring text =
      L"version " + std::to_wstring(SAMPLE_HOST_VERSION) + L": " + line + L"\n";
  std::string utf8(text.size() * 4, '\0');
  utf8.resize(::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                    utf8.data(), static_cast<int>(utf8.size()), nullptr, nullptr));
  const ktupdate::UniqueFile log(::CreateFileW((OwnPath() + L".log").c_str(), FILE_APPEND_DATA,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!log) return;
  DWORD written = 0;
  ::WriteFile(log.get(), utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DESTROY) {
    ::PostQuitMessage(0);
    return 0;
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

// The application itself: a window that says which version runs.
int RunApplication(HINSTANCE instance, int showCommand) {
  WNDCLASSW windowClass = {};
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  windowClass.lpszClassName = L"SampleHost";
  ::RegisterClassW(&windowClass);
  const std::wstring title = L"示例主程序 版本 " + std::to_wstring(SAMPLE_HOST_VERSION);
  const HWND window = ::CreateWindowExW(0, L"SampleHost", title.c_str(), WS_OVERLAPPEDWINDOW, 40,
                                        40, 360, 120, nullptr, nullptr, instance, nullptr);
  ::CreateWindowExW(0, L"STATIC",
                    (L"Sample host, version " + std::to_wstring(SAMPLE_HOST_VERSION)).c_str(),
                    WS_CHILD | WS_VISIBLE, 16, 16, 300, 20, window, nullptr, instance, nullptr);
  ::ShowWindow(window, showCommand);
  Log(L"running");
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
  const std::wstring mainPath = OwnPath();
  const std::wstring newPath = mainPath + L".temp";
  Log(L"started");
  // Rule 1 happened earlier (here, tools/demo put the new version in place): a checked new
  // version waits beside the executable.
  if (FileExists(newPath)) {
    Log(L"found " + newPath + L", starting the updater");
    const std::wstring updater = FolderOf(mainPath) + L"\\KTUpdate.exe";
    const DWORD error = KTUpdateStart(updater.c_str(), mainPath.c_str(), newPath.c_str());
    if (error == ERROR_SUCCESS) {
      Log(L"updater started, exiting");
      return 0;  // rule 4
    }
    if (error == ERROR_CANCELLED) {
      Log(L"the user refused the update; carrying on with this version");  // rule 3
    } else {
      Log(L"the updater could not be started (error " + std::to_wstring(error) +
          L"); carrying on with this version");
    }
  }
  return RunApplication(instance, showCommand);
}
