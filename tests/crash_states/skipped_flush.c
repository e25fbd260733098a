/* Linked into test builds of KTUpdate.exe that the crash-state exploration must find fault with:
 * the program calls the system's FlushFileBuffers through its import slot, and this object
 * defines that slot, so the linker takes it instead of kernel32's. The flush of a file whose
 * final path ends with SKIPPED_FLUSH_SUFFIX (every file when it is empty) reports success and
 * flushes nothing; every other flush is the system's own. The product's sources are the same as
 * in the real build: only which FlushFileBuffers they reach differs.
 *   SKIPPED_FLUSH_SUFFIX ""             the fresh copies are never flushed
 *   SKIPPED_FLUSH_SUFFIX ".kttempfile"  the main file is deleted before its backup is durable */
#include <wchar.h>
#include <windows.h>

#ifndef SKIPPED_FLUSH_SUFFIX
#error "SKIPPED_FLUSH_SUFFIX names the files whose flush is skipped"
#endif

typedef BOOL(WINAPI* FlushCall)(HANDLE);

static BOOL WINAPI FlushUnlessSkipped(HANDLE file) {
  const wchar_t* suffix = SKIPPED_FLUSH_SUFFIX;
  const size_t suffixLength = wcslen(suffix);
  wchar_t path[MAX_PATH * 4];
  const DWORD length = GetFinalPathNameByHandleW(file, path, MAX_PATH * 4, FILE_NAME_NORMALIZED);
  if (length > 0 && length < MAX_PATH * 4 && length >= suffixLength &&
      _wcsicmp(path + length - suffixLength, suffix) == 0) {
    return TRUE;
  }
  const FlushCall system =
      (FlushCall)(void*)GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "FlushFileBuffers");
  return system != NULL && system(file);
}

/* The name the compiler gives the import slot of a dllimport function. */
FlushCall __imp_FlushFileBuffers = FlushUnlessSkipped;
