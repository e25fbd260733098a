#include "engine/win32/release_wait.h"

#include <windows.h>

#include <optional>

#include "base/unique_handle.h"
#include "engine/disk_file_path.h"
#include "engine/win32/named_entry.h"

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

// True when the file is free (it opened for writing) or gone.
bool ReleasedOrGone(const void* subject) {
  const DiskFilePath& path = *static_cast<const DiskFilePath*>(subject);
  // Sharing only writing: the open fails while any other handle reads, runs or deletes the file,
  // or does not share writing, that is while the main program still has it.
  // Nothing is written. The open follows a link to the program it names, since that is what
  // runs; a pipe server behind the path could at most identify the updater.
  const UniqueFile file =
      OpenByName(path, GENERIC_WRITE, FILE_SHARE_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (file) return true;
  // A file removed meanwhile (by the host, or by another updater that has failed since) leaves
  // nothing to wait for. A file pending deletion is refused with access denied, not this: the
  // wait goes on until its name is gone.
  const DWORD error = ::GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

}  // namespace

// One loop for every wait: a plain function and its argument, not a template for each.
bool WaitHandlingMessages(bool (*ready)(const void* subject), const void* subject) {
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
    if (ready(subject)) break;
  }
  ::SetThreadPriority(thread, THREAD_PRIORITY_NORMAL);
  return true;
}

bool WaitFileWritable(const std::wstring& mainPath) {
  const std::optional<DiskFilePath> path = DiskFilePath::Parse(mainPath);
  return !path || WaitHandlingMessages(&ReleasedOrGone, &*path);
}

}  // namespace ktupdate
