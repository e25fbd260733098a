/* Linked into a test build of KTUpdate.exe whose restore of the old program must go through a
 * fresh copy of the held backup: the program is the real one, and only the system refuses it the
 * rename that would move the held backup back, so the crash-state exploration cuts the power
 * during the copy made instead, on the path the real program takes when that rename fails.
 *
 * The product's renames within its held folder call NtSetInformationFile, which it declares
 * without dllimport: the linker takes this object's definition before the thunk of ntdll's import
 * library. A rename (FileRenameInformation) of a file whose final path ends with ".kttempfile" to
 * a name that is not a delete's move aside ("~kt" and a number) is refused with access denied, as
 * a file system refuses it for a file it will not let go; every other call is ntdll's own. The
 * renames the program makes by path go through kernel32, which calls ntdll's own directly: a
 * restore of the backup by name (the recovery run's) is never refused, and the second runs use
 * the real build anyway. */
#include <stddef.h>
#include <wchar.h>
#include <windows.h>
#include <winternl.h>

#define REFUSED_SOURCE_SUFFIX L".kttempfile"
#define ASIDE_PREFIX L"~kt"
/* FileRenameInformation, which not every winternl.h names. */
#define RENAME_INFORMATION_CLASS 10
#define ACCESS_DENIED ((NTSTATUS)0xC0000022L)
#define ENTRY_POINT_NOT_FOUND ((NTSTATUS)0xC0000139L)

typedef NTSTATUS(NTAPI* SetInformationCall)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG,
                                            FILE_INFORMATION_CLASS);

static BOOL EndsWith(const wchar_t* text, size_t length, const wchar_t* suffix) {
  const size_t suffixLength = wcslen(suffix);
  return length >= suffixLength && _wcsicmp(text + length - suffixLength, suffix) == 0;
}

/* Whether the rename's target, a leaf within a folder or a full path, is a move aside. */
static BOOL RenamesAside(const FILE_RENAME_INFO* rename, ULONG size) {
  const size_t header = offsetof(FILE_RENAME_INFO, FileName);
  if (size < header || rename->FileNameLength > size - header) return FALSE;
  const size_t length = rename->FileNameLength / sizeof(wchar_t);
  size_t leaf = length;
  while (leaf > 0 && rename->FileName[leaf - 1] != L'\\') --leaf;
  const size_t prefixLength = wcslen(ASIDE_PREFIX);
  return length - leaf >= prefixLength &&
         _wcsnicmp(rename->FileName + leaf, ASIDE_PREFIX, prefixLength) == 0;
}

static BOOL MovesBackupBack(HANDLE file, PVOID information, ULONG size,
                            FILE_INFORMATION_CLASS kind) {
  if ((int)kind != RENAME_INFORMATION_CLASS) return FALSE;
  wchar_t path[MAX_PATH * 4];
  const DWORD length = GetFinalPathNameByHandleW(file, path, MAX_PATH * 4, FILE_NAME_NORMALIZED);
  if (length == 0 || length >= MAX_PATH * 4) return FALSE;
  return EndsWith(path, length, REFUSED_SOURCE_SUFFIX) &&
         !RenamesAside((const FILE_RENAME_INFO*)information, size);
}

NTSTATUS NTAPI NtSetInformationFile(HANDLE file, PIO_STATUS_BLOCK io, PVOID information, ULONG size,
                                    FILE_INFORMATION_CLASS kind) {
  if (MovesBackupBack(file, information, size, kind)) return ACCESS_DENIED;
  const SetInformationCall system = (SetInformationCall)(void*)GetProcAddress(
      GetModuleHandleW(L"ntdll.dll"), "NtSetInformationFile");
  return system != NULL ? system(file, io, information, size, kind) : ENTRY_POINT_NOT_FOUND;
}
