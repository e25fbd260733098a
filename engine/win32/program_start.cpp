#include "engine/win32/program_start.h"

#include <windows.h>

#include "base/unique_handle.h"
#include "engine/path_rules.h"
#include "engine/win32/release_wait.h"

namespace ktupdate {
namespace {

STARTUPINFOW ShownNormally() {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWNORMAL;
  return startup;
}

// The application name is always given as well, so that the system never searches for the
// program by the first word of the command line.
std::wstring QuotedCommandLine(const std::wstring& mainPath) { return L"\"" + mainPath + L"\""; }

// The program starts in its own folder, as from a shortcut, never in the updater's (for an
// elevated start that can be the system folder). A folder too long to be a current folder is
// left to the system.
const wchar_t* StartFolderOf(const std::wstring& folder) {
  return folder.empty() || folder.size() >= MAX_PATH - 1 ? nullptr : folder.c_str();
}

// Takes ownership of the handles of a started process, which the updater does not need.
bool Started(BOOL created, const PROCESS_INFORMATION& started) {
  if (!created) return false;
  UniqueKernelHandle process(started.hProcess);
  UniqueKernelHandle thread(started.hThread);
  return true;
}

// A primary token of the process that runs the desktop shell: the person at the desktop, with
// the rights that person's programs normally have.
UniqueKernelHandle DesktopUserToken() {
  const HWND shell = ::GetShellWindow();
  DWORD shellProcessId = 0;
  if (!shell || !::GetWindowThreadProcessId(shell, &shellProcessId) || shellProcessId == 0) {
    return {};
  }
  UniqueKernelHandle shellProcess(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, shellProcessId));
  if (!shellProcess) return {};
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(shellProcess.get(), TOKEN_DUPLICATE, &raw)) return {};
  UniqueKernelHandle shellToken(raw);
  raw = nullptr;
  // Exactly the rights CreateProcessWithTokenW asks of the token it is given.
  if (!::DuplicateTokenEx(shellToken.get(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY,
                          nullptr, SecurityImpersonation, TokenPrimary, &raw)) {
    return {};
  }
  return UniqueKernelHandle(raw);
}

}  // namespace

bool StartAsDesktopUser(const std::wstring& mainPath) {
  const UniqueKernelHandle token = DesktopUserToken();
  if (!token) return false;
  std::wstring commandLine = QuotedCommandLine(mainPath);
  const std::wstring folder = FolderOf(mainPath);
  STARTUPINFOW startup = ShownNormally();
  PROCESS_INFORMATION started = {};
  return Started(::CreateProcessWithTokenW(token.get(), 0, mainPath.c_str(), commandLine.data(), 0,
                                           nullptr, StartFolderOf(folder), &startup, &started),
                 started);
}

bool StartDirectly(const std::wstring& mainPath) {
  std::wstring commandLine = QuotedCommandLine(mainPath);
  const std::wstring folder = FolderOf(mainPath);
  STARTUPINFOW startup = ShownNormally();
  PROCESS_INFORMATION started = {};
  return Started(::CreateProcessW(mainPath.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                                  nullptr, StartFolderOf(folder), &startup, &started),
                 started);
}

bool StartMainProgram(const std::wstring& mainPath) {
  return StartAsDesktopUser(mainPath) || StartDirectly(mainPath);
}

namespace {

// The file a path leads to, for its identity only: it opens whoever else holds the file.
UniqueFile OpenForIdentity(const wchar_t* path) {
  return UniqueFile(::CreateFileW(
      path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
      nullptr));
}

std::wstring OwnExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

bool Win32MainProgram::IsTheUpdater(const std::wstring& mainPath) {
  if (!IsDiskFilePathForm(mainPath)) return false;
  const UniqueFile main = OpenForIdentity(mainPath.c_str());
  const UniqueFile own = OpenForIdentity(OwnExecutablePath().c_str());
  BY_HANDLE_FILE_INFORMATION mainInfo;
  BY_HANDLE_FILE_INFORMATION ownInfo;
  // Both files exist now, so the index of one cannot have been taken over by the other.
  return main && own && ::GetFileInformationByHandle(main.get(), &mainInfo) &&
         ::GetFileInformationByHandle(own.get(), &ownInfo) &&
         mainInfo.dwVolumeSerialNumber == ownInfo.dwVolumeSerialNumber &&
         mainInfo.nFileIndexHigh == ownInfo.nFileIndexHigh &&
         mainInfo.nFileIndexLow == ownInfo.nFileIndexLow;
}

bool Win32MainProgram::WaitUntilReleased(const std::wstring& mainPath) {
  return WaitFileWritable(mainPath);
}

void Win32MainProgram::Start(const std::wstring& mainPath) { StartMainProgram(mainPath); }

}  // namespace ktupdate
