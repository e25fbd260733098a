#include "engine/win32/release_wait.h"

#include <windows.h>

#include <cstdint>
#include <cwchar>

#include "engine/win32/system_paths.h"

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

// Polls `ready` every 50 ms, after handling the waiting messages, at the lowest priority, until it
// returns true. False when a quit request arrived first; it is posted again for the message loop.
// One loop for both waits: a plain function and its argument, not a template for each.
bool WaitPolling(bool (*ready)(const void* subject), const void* subject) {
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

// True when the file is free (it opened for writing) or gone.
bool ReleasedOrGone(const void* subject) {
  const std::wstring& path = *static_cast<const std::wstring*>(subject);
  // Sharing only writing: the open fails while any other handle reads, runs or deletes the file,
  // or does not share writing, that is while the main program still has it.
  // Nothing is written. The open follows a link to the program it names, since that is what
  // runs; a pipe server behind the path could at most identify the updater.
  UniqueFile file(::CreateFileW(
      path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (file) return true;
  // A file removed meanwhile (by the host, or by another updater that has failed since) leaves
  // nothing to wait for. A file pending deletion is refused with access denied, not this: the
  // wait goes on until its name is gone.
  const DWORD error = ::GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// An abandoned mutex is a turn whose updater ended without giving it back: it is this one's now.
bool TakeNow(const void* mutex) {
  const DWORD result = ::WaitForSingleObject(*static_cast<const HANDLE*>(mutex), 0);
  return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

// The name of the turn's mutex: the full path without the long-path prefix, in upper case, so that
// every spelling of one path meets at one name; hashed (FNV-1a over the UTF-16 code units), since a
// mutex name allows no backslash.
std::wstring TurnNameFor(const std::wstring& mainPath) {
  std::wstring resolved = FullPathOf(mainPath);
  if (resolved.empty()) resolved = mainPath;
  const wchar_t* full = resolved.c_str();
  const DWORD length = static_cast<DWORD>(resolved.size());
  std::uint64_t hash = 14695981039346656037ull;
  DWORD first = 0;
  if (length >= 8 && ::_wcsnicmp(full, L"\\\\?\\UNC\\", 8) == 0) {
    first = 7;  // "\\?\UNC\server" is "\\server"
    hash = (hash ^ L'\\') * 1099511628211ull;
  } else if (length >= 4 && ::_wcsnicmp(full, L"\\\\?\\", 4) == 0) {
    first = 4;
  }
  for (DWORD i = first; i < length; ++i) {
    const wchar_t c = static_cast<wchar_t>(reinterpret_cast<UINT_PTR>(
        ::CharUpperW(reinterpret_cast<LPWSTR>(static_cast<UINT_PTR>(full[i])))));
    hash = (hash ^ static_cast<std::uint16_t>(c)) * 1099511628211ull;
  }
  std::wstring name = L"Local\\KTUpdate-turn-";
  for (int shift = 60; shift >= 0; shift -= 4)
    name.push_back(L"0123456789abcdef"[(hash >> shift) & 15]);
  return name;
}

}  // namespace

bool WaitFileWritable(const std::wstring& mainPath) {
  return WaitPolling(&ReleasedOrGone, &mainPath);
}

bool UpdaterTurn::Take(const std::wstring& mainPath) {
  End();
  mutex_ = UniqueKernelHandle(::CreateMutexW(nullptr, FALSE, TurnNameFor(mainPath).c_str()));
  if (!mutex_) return true;
  const HANDLE mutex = mutex_.get();
  owned_ = TakeNow(&mutex) || WaitPolling(&TakeNow, &mutex);
  return owned_;
}

void UpdaterTurn::End() {
  if (owned_) ::ReleaseMutex(mutex_.get());
  owned_ = false;
  mutex_.reset();
}

}  // namespace ktupdate
