/* Starting KTUpdate from a host program, for C and C++ alike: include this header, call
 * KTUpdateStart with the updater's path, the host's executable and the checked new copy (in a
 * download folder of the host's own, on any local volume, its name ending in ".temp"), and exit at
 * once if it returns ERROR_SUCCESS. Start it at most once for one download: after a failed
 * attempt the updater keeps the new copy and starts the old version again, which must then carry
 * on instead of starting the updater for the same file again (KTUpdateRecordHandedFile and
 * KTUpdateIsHandedFile, at the end, tell that file from a new download). Needs only kernel32 and
 * shell32.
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

/* The host's one rule as code: start the updater at most once for one download. Before
 * KTUpdateStart the host records the file it hands over (KTUpdateRecordHandedFile); when it later
 * finds a download, KTUpdateIsHandedFile tells whether that is the very file handed over before
 * (the attempt failed: carry on as the old version, start nothing) or another (a new download,
 * which may be handed over). A host deletes the record (DeleteFileW) when no updater ran
 * (KTUpdateStart failed, or the user refused) and when no download is left.
 *
 *   recordPath: newPath and ".attempt"
 *   if (KTUpdateIsHandedFile(newPath, recordPath)) { ... tell the user; start nothing ... }
 *   else if (KTUpdateRecordHandedFile(newPath, recordPath) == ERROR_SUCCESS &&
 *            KTUpdateStart(updaterPath, mainPath, newPath) == ERROR_SUCCESS) ExitProcess(0);
 *
 * A file is known by its volume, its file id, its size and its last write time: the id alone is
 * not enough, as a file system may give a deleted file's id to the next new file (the next
 * download), whose size or time then differs. The record is a small file of the host's own, kept
 * beside the download in the host's own folder (for example the download's path and ".attempt"). */

/* The words of a record: a tag, then the volume serial number, the file id (high, low), the size
 * (high, low) and the last write time (high, low), as GetFileInformationByHandle gives them. */
#define KTUPDATE_RECORD_WORDS 8
#define KTUPDATE_RECORD_TAG 0x4855544BUL /* "KTUH" */

/* Reads the record of the file at `path` into `record`: ERROR_SUCCESS, or the error of opening
 * the file or of asking for its information. The file is opened for its attributes only, sharing
 * everything, so that whoever else has it open is never in the way. Used by the two below. */
KTUPDATE_INLINE DWORD KTUpdateReadFileRecord(const wchar_t* path,
                                             DWORD record[KTUPDATE_RECORD_WORDS]) {
  BY_HANDLE_FILE_INFORMATION info;
  DWORD error = ERROR_SUCCESS;
  const HANDLE file = CreateFileW(path, FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  if (!GetFileInformationByHandle(file, &info)) error = GetLastError();
  CloseHandle(file);
  if (error != ERROR_SUCCESS) return error;
  record[0] = KTUPDATE_RECORD_TAG;
  record[1] = info.dwVolumeSerialNumber;
  record[2] = info.nFileIndexHigh;
  record[3] = info.nFileIndexLow;
  record[4] = info.nFileSizeHigh;
  record[5] = info.nFileSizeLow;
  record[6] = info.ftLastWriteTime.dwHighDateTime;
  record[7] = info.ftLastWriteTime.dwLowDateTime;
  return ERROR_SUCCESS;
}

/* Records the file at `newPath`, the download about to be handed to the updater, in the file
 * `recordPath` (replaced if it exists), written through to the disk before it returns, so that the
 * record stands even if the host is ended right after the start. Call it before KTUpdateStart,
 * and start nothing unless it returns ERROR_SUCCESS. Otherwise:
 *   ERROR_INVALID_PARAMETER (87)  a path is empty, or both are the same path (the record would
 *                                 take the download's place);
 *   the error of reading the download (ERROR_FILE_NOT_FOUND, 2: no download there) or of writing
 *   the record (ERROR_PATH_NOT_FOUND, 3: no such folder); ERROR_WRITE_FAULT (29) when the record
 *   was written short. A record that could not be written whole is never taken for one. */
KTUPDATE_INLINE DWORD KTUpdateRecordHandedFile(const wchar_t* newPath, const wchar_t* recordPath) {
  DWORD record[KTUPDATE_RECORD_WORDS];
  DWORD written = 0;
  DWORD error;
  BOOL whole = FALSE;
  HANDLE file;
  if (newPath == NULL || *newPath == L'\0' || recordPath == NULL || *recordPath == L'\0' ||
      lstrcmpiW(newPath, recordPath) == 0) {
    return ERROR_INVALID_PARAMETER;
  }
  if ((error = KTUpdateReadFileRecord(newPath, record)) != ERROR_SUCCESS) return error;
  file =
      CreateFileW(recordPath, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  whole = WriteFile(file, record, sizeof(record), &written, NULL);
  if (whole && written != sizeof(record)) {
    SetLastError(ERROR_WRITE_FAULT);
    whole = FALSE;
  }
  whole = whole && FlushFileBuffers(file);
  if (!whole) error = GetLastError();
  CloseHandle(file);
  /* A failure must never read as a record, whatever the thread's last error said. */
  if (!whole && error == ERROR_SUCCESS) error = ERROR_WRITE_FAULT;
  return error;
}

/* TRUE when the file at `newPath` is the very file recorded in `recordPath` by
 * KTUpdateRecordHandedFile: the same volume, file id, size and last write time. FALSE when it is
 * another file (a new download, the same file changed since), when no file stands at `newPath`,
 * and when there is no record or it cannot be read whole. */
KTUPDATE_INLINE BOOL KTUpdateIsHandedFile(const wchar_t* newPath, const wchar_t* recordPath) {
  /* One word more than a record: a longer file is no record either. */
  DWORD recorded[KTUPDATE_RECORD_WORDS + 1] = {0};
  DWORD found[KTUPDATE_RECORD_WORDS] = {0};
  DWORD read = 0;
  BOOL whole;
  int i;
  HANDLE file;
  if (newPath == NULL || *newPath == L'\0' || recordPath == NULL || *recordPath == L'\0') {
    return FALSE;
  }
  file = CreateFileW(recordPath, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return FALSE;
  whole = ReadFile(file, recorded, sizeof(recorded), &read, NULL) &&
          read == KTUPDATE_RECORD_WORDS * sizeof(DWORD);
  CloseHandle(file);
  if (!whole || recorded[0] != KTUPDATE_RECORD_TAG ||
      KTUpdateReadFileRecord(newPath, found) != ERROR_SUCCESS) {
    return FALSE;
  }
  for (i = 0; i < KTUPDATE_RECORD_WORDS; ++i) {
    if (recorded[i] != found[i]) return FALSE;
  }
  return TRUE;
}
