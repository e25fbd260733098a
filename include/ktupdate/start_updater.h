/* Starting KTUpdate from a host program, for C and C++ alike: include this header, call
 * KTUpdateStart with the updater's path, the host's executable and the checked new copy beside
 * it (named as the executable followed by ".temp"), and exit at once if it returns
 * ERROR_SUCCESS. Needs only kernel32 and shell32.
 *
 *   #include "ktupdate/start_updater.h"
 *   DWORD error = KTUpdateStart(updaterPath, mainPath, newPath);
 *   if (error == ERROR_SUCCESS) ExitProcess(0);  // ERROR_CANCELLED: the user said no; carry on
 */
#pragma once

#include <windows.h>

#include <shellapi.h>

/* Writes the updater's command-line tail for the two paths to `buffer`: each path whole, in
 * double quotes, one space between them ("C:\App\App.exe" "C:\App\App.exe.temp"). The updater
 * reads its command line with no escape character, so a backslash before a quote is plain text;
 * a Windows path cannot hold a double quote, and such a path (or an empty one) is refused.
 * Returns the length written without the terminating NUL; 0 when a path is refused or the
 * buffer, of `capacity` characters, is too small. */
static inline int KTUpdateQuoteArguments(const wchar_t* mainPath, const wchar_t* newPath,
                                         wchar_t* buffer, int capacity) {
  const wchar_t* paths[2];
  int length = 0;
  int i;
  paths[0] = mainPath;
  paths[1] = newPath;
  for (i = 0; i < 2; ++i) {
    const wchar_t* c = paths[i];
    if (c == NULL || *c == L'\0') return 0;
    if (i == 1) {
      if (length + 1 >= capacity) return 0;
      buffer[length++] = L' ';
    }
    if (length + 1 >= capacity) return 0;
    buffer[length++] = L'"';
    for (; *c != L'\0'; ++c) {
      if (*c == L'"' || length + 1 >= capacity) return 0;
      buffer[length++] = *c;
    }
    if (length + 1 >= capacity) return 0;
    buffer[length++] = L'"';
  }
  buffer[length] = L'\0';
  return length;
}

/* Starts the updater at `updaterPath` through the shell, with the "runas" verb: the system asks
 * the user for consent unless the host already runs elevated. (CreateProcessW from a host that
 * is not elevated fails with ERROR_ELEVATION_REQUIRED, 740, since the updater's manifest asks
 * for administrator rights.) Returns once the request is complete:
 *   ERROR_SUCCESS            the updater runs; the host should exit now, as the updater waits
 *                            until the host's executable is no longer in use;
 *   ERROR_CANCELLED (1223)   the user refused the prompt: nothing has changed, keep running the
 *                            old version and keep the ".temp" file for the next attempt;
 *   ERROR_INVALID_PARAMETER  a path is empty or holds a double quote;
 *   otherwise                ShellExecuteExW's error (ERROR_FILE_NOT_FOUND: no updater there). */
static inline DWORD KTUpdateStart(const wchar_t* updaterPath, const wchar_t* mainPath,
                                  const wchar_t* newPath) {
  SHELLEXECUTEINFOW execute;
  wchar_t* parameters;
  DWORD error = ERROR_SUCCESS;
  /* Two quoted paths of at most 32767 characters each, a space and the terminating NUL. */
  const int capacity = 2 * (32767 + 2) + 2;
  if (updaterPath == NULL || *updaterPath == L'\0') return ERROR_INVALID_PARAMETER;
  parameters = (wchar_t*)HeapAlloc(GetProcessHeap(), 0, capacity * sizeof(wchar_t));
  if (parameters == NULL) return ERROR_NOT_ENOUGH_MEMORY;
  if (KTUpdateQuoteArguments(mainPath, newPath, parameters, capacity) == 0) {
    HeapFree(GetProcessHeap(), 0, parameters);
    return ERROR_INVALID_PARAMETER;
  }
  ZeroMemory(&execute, sizeof(execute));
  execute.cbSize = sizeof(execute);
  /* The request is complete when the call returns, so the host may exit right after it; an
   * error comes back to the host instead of being shown by the shell (the consent prompt is
   * still shown). */
  execute.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  execute.lpVerb = L"runas";
  execute.lpFile = updaterPath;
  execute.lpParameters = parameters;
  execute.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&execute)) {
    error = GetLastError();
    /* A failure must never read as a start. */
    if (error == ERROR_SUCCESS) error = ERROR_GEN_FAILURE;
  }
  HeapFree(GetProcessHeap(), 0, parameters);
  return error;
}
