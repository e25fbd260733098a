// A sample host program: the model of how an application hands its own update to KTUpdate.
//
// The rules a host follows:
//  1. Download the new version of its executable into a folder of its own where it can write
//     (here "%LOCALAPPDATA%\<name> updates\", for SampleHost.exe), on any local volume. The
//     program's folder is writable by administrators only, so the host cannot write beside its
//     executable; the updater copies the new file from wherever it is. Check the download (size,
//     hash or signature) before anything else; only then give it its final name, ending in ".temp"
//     (here "SampleHost.exe.temp"). The updater runs with administrator rights and starts what it
//     is given: never hand it an unchecked file.
//  2. Start KTUpdate.exe with KTUpdateStart (include/ktupdate/start_updater.h): it quotes both
//     paths and goes through the shell, so that the user is asked for consent.
//  3. Start it at most once for one download. After a failed attempt the updater keeps the
//     ".temp" file and starts the old version again: a host that starts the updater whenever it
//     finds a ".temp" file starts it again and again (on Windows, a consent prompt each time).
//     This host records which file it handed over before the start (KTUpdateRecordHandedFile:
//     its volume, file id, size and last write time); when it meets that same file again
//     (KTUpdateIsHandedFile), the attempt failed: it keeps running the old version, tells the user
//     and keeps the ".temp" for a retry the user asks for.
//  4. If the user refuses (ERROR_CANCELLED), nothing has changed: keep running the old version and
//     keep the .temp file for a later attempt.
//  5. Otherwise exit promptly: the updater waits until the executable is no longer in use.
// The updater's exit code is always 0; afterwards, the host learns the outcome at its next start:
// it runs as the new version and the ".temp" is gone, or it runs as the old version and meets the
// ".temp" it already handed over.
//
// This sample shows its version in a small window and writes each step to "<exe>.log" (UTF-8),
// beside itself, so that tools and tests can follow it (a real host in an administrators' folder
// would log elsewhere).
//
// It builds on its own from the release, with only the header shipped beside it:
//   x86_64-w64-mingw32-g++ -std=c++17 -municode -mwindows -I include examples/host/sample_host.cpp
//   -o SampleHost.exe cl /std:c++17 /EHsc /DUNICODE /I include examples\host\sample_host.cpp
//   user32.lib shell32.lib
// or with CMake from examples/host/ (see its CMakeLists.txt).
// The wide-character forms of the system's names (IDC_ARROW and the like), however it is compiled.
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>

#include <shlobj.h>

#include <string>

#include "ktupdate/start_updater.h"

#ifndef SAMPLE_HOST_VERSION
#define SAMPLE_HOST_VERSION 1
#endif

namespace {

// The one owner of a file handle of this sample.
class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  ~FileHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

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
std::wstring NameOf(const std::wstring& path) { return path.substr(path.find_last_of(L'\\') + 1); }

// "%LOCALAPPDATA%\SampleHost updates\SampleHost.exe.temp" for SampleHost.exe: a folder of the
// user's own, which the host can write without administrator rights.
std::wstring DownloadPath(const std::wstring& mainPath) {
  wchar_t localAppData[MAX_PATH] = {};
  if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT,
                                localAppData))) {
    return L"";
  }
  const std::wstring name = NameOf(mainPath);
  const std::wstring stem = name.substr(0, name.find_last_of(L'.'));
  return std::wstring(localAppData) + L"\\" + stem + L" updates\\" + name + L".temp";
}

bool FileExists(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string Utf8(const std::wstring& text) {
  std::string utf8(text.size() * 4, '\0');
  utf8.resize(static_cast<size_t>(
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(),
                            static_cast<int>(utf8.size()), nullptr, nullptr)));
  return utf8;
}

void Log(const std::wstring& line) {
  const std::string utf8 =
      Utf8(L"version " + std::to_wstring(SAMPLE_HOST_VERSION) + L": " + line + L"\n");
  const FileHandle log(::CreateFileW((OwnPath() + L".log").c_str(), FILE_APPEND_DATA,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!log) return;
  DWORD written = 0;
  ::WriteFile(log.get(), utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

// The record of the download handed to the updater, beside the download itself.
std::wstring AttemptRecordPath(const std::wstring& newPath) { return newPath + L".attempt"; }

void ForgetAttempt(const std::wstring& newPath) {
  ::DeleteFileW(AttemptRecordPath(newPath).c_str());
}

// Hands the download to the updater (rules 2 to 5). True when the updater runs: the host exits.
bool StartUpdate(const std::wstring& mainPath, const std::wstring& newPath) {
  // Recorded before the start, so that the record stands even if this host is ended right after.
  const DWORD recorded =
      KTUpdateRecordHandedFile(newPath.c_str(), AttemptRecordPath(newPath).c_str());
  if (recorded != ERROR_SUCCESS) {
    Log(L"cannot record the attempt for " + newPath + L" (error " + std::to_wstring(recorded) +
        L"); not starting the updater");
    return false;
  }
  Log(L"starting the updater for " + newPath);
  const std::wstring updater = FolderOf(mainPath) + L"\\KTUpdate.exe";
  const DWORD error = KTUpdateStart(updater.c_str(), mainPath.c_str(), newPath.c_str());
  if (error == ERROR_SUCCESS) {
    Log(L"updater started, exiting");
    return true;
  }
  // No updater ran, so this download has not been tried: the next start may offer it again.
  ForgetAttempt(newPath);
  if (error == ERROR_CANCELLED) {
    Log(L"the user refused the update; carrying on with this version");
  } else {
    Log(L"the updater could not be started (error " + std::to_wstring(error) +
        L"); carrying on with this version");
  }
  return false;
}

constexpr int kRetryButton = 100;

struct Application {
  std::wstring mainPath, newPath;
};
Application* application = nullptr;

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COMMAND && LOWORD(wParam) == kRetryButton && application != nullptr) {
    // A retry the user asked for: one more start for the same download.
    Log(L"the user asked to try the update again");
    if (StartUpdate(application->mainPath, application->newPath)) ::DestroyWindow(window);
    return 0;
  }
  if (message == WM_DESTROY) {
    ::PostQuitMessage(0);
    return 0;
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

// The application itself: a window that says which version runs and, when the update handed over
// earlier failed, says so and offers to try it again.
int RunApplication(HINSTANCE instance, int showCommand, const std::wstring& notice) {
  WNDCLASSW windowClass = {};
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  windowClass.lpszClassName = L"SampleHost";
  ::RegisterClassW(&windowClass);
  const std::wstring title = L"示例主程序 版本 " + std::to_wstring(SAMPLE_HOST_VERSION);
  const HWND window = ::CreateWindowExW(0, L"SampleHost", title.c_str(), WS_OVERLAPPEDWINDOW, 40,
                                        40, 480, 170, nullptr, nullptr, instance, nullptr);
  ::CreateWindowExW(0, L"STATIC",
                    (L"Sample host, version " + std::to_wstring(SAMPLE_HOST_VERSION)).c_str(),
                    WS_CHILD | WS_VISIBLE, 16, 16, 400, 20, window, nullptr, instance, nullptr);
  if (!notice.empty()) {
    ::CreateWindowExW(0, L"STATIC", notice.c_str(), WS_CHILD | WS_VISIBLE, 16, 40, 440, 36, window,
                      nullptr, instance, nullptr);
    ::CreateWindowExW(0, L"BUTTON", L"Try the update again", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 16,
                      84, 180, 26, window, reinterpret_cast<HMENU>(kRetryButton), instance,
                      nullptr);
  }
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
  Application app{OwnPath(), L""};
  app.newPath = DownloadPath(app.mainPath);
  application = &app;
  Log(L"started");
  // Rule 1 happened earlier: a checked new version waits in the download folder.
  if (app.newPath.empty() || !FileExists(app.newPath)) {
    // Installed, or removed: either way no attempt is pending.
    if (!app.newPath.empty()) ForgetAttempt(app.newPath);
    return RunApplication(instance, showCommand, L"");
  }
  Log(L"found " + app.newPath);
  if (KTUpdateIsHandedFile(app.newPath.c_str(), AttemptRecordPath(app.newPath).c_str())) {
    // Rule 3: this very file was handed over before, and here is the old version again.
    Log(L"the update at " + app.newPath +
        L" was handed to the updater before and did not install; carrying on with this version");
    return RunApplication(instance, showCommand,
                          L"The update could not be installed. This is still version " +
                              std::to_wstring(SAMPLE_HOST_VERSION) + L".");
  }
  if (StartUpdate(app.mainPath, app.newPath)) return 0;
  return RunApplication(instance, showCommand, L"The update was not installed.");
}
