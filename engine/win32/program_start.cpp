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

bool Win32MainProgram::WaitUntilReleased(const std::wstring& mainPath) {
  return WaitFileWritable(mainPath);
}

void Win32MainProgram::Start(const std::wstring& mainPath) { StartMainProgram(mainPath); }

}  // namespace ktupdate
