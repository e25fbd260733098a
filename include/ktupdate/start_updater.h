/* Starting KTUpdate from a host program, for C and C++ alike: include this header, call
 * KTUpdateStart with the updater's path, the host's executable and the checked new copy (in a
 * download folder of the host's own, on any local volume, its name ending in ".temp"), and exit at
 * once if it returns ERROR_SUCCESS. Start it at most once for one download: after a failed
 * attempt the updater keeps the new copy and starts the old version again, which must then carry
 * on instead of starting the updater for the same file again. Needs only kernel32 and shell32.
 *
 *   #include "ktupdate/start_updater.h"
 *   DWORD error = KTUpdateStart(updaterPath, mainPath, newPath);
 *   if (error == ERROR_SUCCESS) ExitProcess(0);  // ERROR_CANCELLED: the user said no; carry on
 *
 * Language levels: C89 (C90) and every later C, and C++98 and every later C++; each of C89, C99,
 * C++98 and C++20 is compiled in the project's tests with the compiler's pedantic warnings as
 * errors. Before C99, where C has no "inline", the functions are "__inline" for MSVC and GCC-like
 * compilers, and plain static functions for any other.
 */
#pragma once

#include <windows.h>

#include <shellapi.h>

#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define KTUPDATE_INLINE static inline
#elif defined(_MSC_VER)
#define KTUPDATE_INLINE static __inline
#elif defined(__GNUC__)
#define KTUPDATE_INLINE static __inline__
#else
#define KTUPDATE_INLINE static
#endif

/* Writes the updater's command-line tail for the two paths to `buffer`: each path whole, in
 * double quotes, one space between them ("C:\App\App.exe" "C:\App\App.exe.temp"). The updater
 * reads its command line with no escape character, so a backslash before a quote is plain text;
 * a Windows path cannot hold a double quote, and such a path (or an empty one) is refused.
 * Returns the length written without the terminating NUL; 0 when a path is refused or the
 * buffer, of `capacity` characters, is too small. */
KTUPDATE_INLINE int KTUpdateQuoteArguments(const wchar_t* mainPath, const wchar_t* newPath,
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

/* The longest command line the system passes whole to a new process, its terminating NUL
 * included; a longer one is cut, and the updater would read a path cut short. */
#define KTUPDATE_COMMAND_LINE_LIMIT 32767

/* Whether `path` can reach the updater as itself: ERROR_SUCCESS, or the error KTUpdateStart
 * returns for it (see there). */
KTUPDATE_INLINE DWORD KTUpdateCheckPath(const wchar_t* path) {
  size_t length;
  const wchar_t* c;
  if (path == NULL || *path == L'\0') return ERROR_INVALID_PARAMETER;
  for (c = path; *c != L'\0'; ++c) {
    if (*c == L'"') return ERROR_INVALID_PARAMETER;
  }
  length = (size_t)(c - path);
  /* The updater trims spaces and control characters from both ends of each path. */
  if (path[0] <= L' ' || path[length - 1] <= L' ') return ERROR_INVALID_NAME;
  /* A drive with its root ("C:\" or "C:/"), or two separators (a UNC path, the long-path form):
   * anything else is read against a current folder or drive, the host's or the updater's. */
  if (length >= 3 &&
      ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
      path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) {
    return ERROR_SUCCESS;
  }
  if (length >= 3 && (path[0] == L'\\' || path[0] == L'/') &&
      (path[1] == L'\\' || path[1] == L'/')) {
    return ERROR_SUCCESS;
  }
  return ERROR_BAD_PATHNAME;
}

/* Starts the updater at `updaterPath` through the shell, with the "runas" verb: the system asks
 * the user for consent unless the host already runs elevated. (CreateProcessW from a host that
 * is not elevated fails with ERROR_ELEVATION_REQUIRED, 740, since the updater's manifest asks
 * for administrator rights.) Returns once the request is complete:
 *   ERROR_SUCCESS               the updater runs; the host should exit now, as the updater
 *                               waits until the host's executable is no longer in use;
 *   ERROR_CANCELLED (1223)      the user refused the prompt: nothing has changed, keep running
 *                               the old version and keep the ".temp" file for the next attempt;
 *   ERROR_INVALID_PARAMETER (87)     a path is empty or holds a double quote;
 *   ERROR_BAD_PATHNAME (161)         a path is relative (to a current folder or drive): give
 *                                    full paths;
 *   ERROR_INVALID_NAME (123)         a path begins or ends with a space or a control character,
 *                                    which the updater would trim, so reading another path;
 *   ERROR_FILENAME_EXCED_RANGE (206) the command line ("updater" "main" "new") would be longer
 *                                    than KTUPDATE_COMMAND_LINE_LIMIT, and the system would cut it;
 *   otherwise                   ShellExecuteExW's error: ERROR_FILE_NOT_FOUND (2), no updater at
 *                               that path; ERROR_PATH_NOT_FOUND (3), no such folder;
 *                               ERROR_GEN_FAILURE (31) when it failed and set no error.
 * Nothing is started when a path is refused. */
KTUPDATE_INLINE DWORD KTUpdateStart(const wchar_t* updaterPath, const wchar_t* mainPath,
                                    const wchar_t* newPath) {
  SHELLEXECUTEINFOW execute;
  wchar_t* parameters;
  DWORD error = ERROR_SUCCESS;
  /* The whole command line: the updater's path in quotes, a space, the arguments, the NUL. */
  const int capacity = KTUPDATE_COMMAND_LINE_LIMIT;
  int updaterLength;
  if ((error = KTUpdateCheckPath(updaterPath)) != ERROR_SUCCESS ||
      (error = KTUpdateCheckPath(mainPath)) != ERROR_SUCCESS ||
      (error = KTUpdateCheckPath(newPath)) != ERROR_SUCCESS) {
    return error;
  }
  updaterLength = lstrlenW(updaterPath);
  if (updaterLength + 3 >= capacity) return ERROR_FILENAME_EXCED_RANGE;
  parameters = (wchar_t*)HeapAlloc(GetProcessHeap(), 0, capacity * sizeof(wchar_t));
  if (parameters == NULL) return ERROR_NOT_ENOUGH_MEMORY;
  if (KTUpdateQuoteArguments(mainPath, newPath, parameters, capacity - (updaterLength + 3)) == 0) {
    HeapFree(GetProcessHeap(), 0, parameters);
    return ERROR_FILENAME_EXCED_RANGE;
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
