/* The host's helper compiled as C89, the oldest C its header states, with the shell's start
 * replaced by one that fails and sets no error (a shell extension or a policy hook can end a start
 * so): such a failure must come back to the host as an error, never as a started updater. The
 * record of the handed-over file, compiled so, decides as the C++ one does. */
#include <windows.h>

#include <shellapi.h>

static BOOL WINAPI ShellStartFailingWithoutError(SHELLEXECUTEINFOW* execute) {
  (void)execute;
  SetLastError(ERROR_SUCCESS);
  return FALSE;
}

#define ShellExecuteExW ShellStartFailingWithoutError
#include "ktupdate/start_updater.h"
#undef ShellExecuteExW

DWORD StartWithShellFailingWithoutError(const wchar_t* updaterPath, const wchar_t* mainPath,
                                        const wchar_t* newPath) {
  return KTUpdateStart(updaterPath, mainPath, newPath);
}

BOOL IsHandedFileFromC89(const wchar_t* newPath, const wchar_t* recordPath) {
  return KTUpdateIsHandedFile(newPath, recordPath);
}

DWORD RecordHandedFileFromC89(const wchar_t* newPath, const wchar_t* recordPath) {
  return KTUpdateRecordHandedFile(newPath, recordPath);
}
