#include "engine/win32/release_wait.h"

#include <windows.h>

#include "base/unique_handle.h"

namespace ktupdate {
namespace {

constexpr DWORD kPollInterval = 50;

// Dispatches every waiting message. Returns false, with the quit code, when a quit request was
// among them.
bool DispatchWaitingMessages(WPARAM& quitCode) {
  MSG message;
  while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) {
      quitCode = message.wParam;
      return false;
    }
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return true;
}

bool TryOpenForWriting(const std::wstring& path) {
  // Sharing only writing: the open fails while any other handle reads, runs or deletes the file,
  // or does not share writing, that is while the main program still has it.
  // Nothing is written. The open follows a link to the program it names, since that is what
  // runs; a pipe server behind the path could at most identify the updater.
  UniqueFile file(::CreateFileW(
      path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  return static_cast<bool>(file);
}

}  // namespace

bool WaitFileWritable(const std::wstring& mainPath) {
  const HANDLE thread = ::GetCurrentThread();
  ::SetThreadPriority(thread, THREAD_PRIORITY_LOWEST);
  for (;;) {
    ::Sleep(kPollInterval);
    WPARAM quitCode = 0;
    if (!DispatchWaitingMessages(quitCode)) {
      ::SetThreadPriority(thread, THREAD_PRIORITY_NORMAL);
      ::PostQuitMessage(static_cast<int>(quitCode));
      return false;
    }
    if (TryOpenForWriting(mainPath)) break;
  }
  ::SetThreadPriority(thread, THREAD_PRIORITY_NORMAL);
  return true;
}

}  // namespace ktupdate
