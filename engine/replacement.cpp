#include "engine/replacement.h"

#include <windows.h>

#include <optional>

#include "engine/file_system.h"
#include "engine/update_request.h"

namespace ktupdate {
namespace {

constexpr DWORD kSettleTime = 200;

// True only when the file's size can be read and is zero.
bool IsEmptyFile(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return ::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) &&
         data.nFileSizeHigh == 0 && data.nFileSizeLow == 0;
}

// True when the backup made by this run still stands at its name: a cleaner or a scanner may
// have removed or replaced it since.
bool StillStands(const std::wstring& backupPath, const FileIdentity& backup) {
  FileIdentity now;
  return PlainFileIdentity(backupPath, now) && now == backup;
}

// Brings the old main file back from the backup this run made, once the main path is empty. A
// rename: it needs no disk space, and the backup is gone exactly when the restore is in place.
void RestoreFromBackup(const std::wstring& mainPath, const std::wstring& backupPath,
                       const FileIdentity& backup) {
  if (FileExists(mainPath) || !StillStands(backupPath, backup)) return;
  RenameToFreeName(backupPath, mainPath);
}

}  // namespace

std::wstring StagingPathFor(const std::wstring& mainPath) { return mainPath + L".ktnewfile"; }

bool RestoreLostProgram(const std::wstring& mainPath) {
  const std::wstring backupPath = BackupPathFor(mainPath);
  if (mainPath.empty() || FileExists(mainPath) || !FileExists(backupPath)) return false;
  return RenameToFreeName(backupPath, mainPath);
}

bool ReplaceMainFile(const std::wstring& mainPath, const std::wstring& newPath,
                     StatusLines& status) {
  const std::wstring backupPath = BackupPathFor(mainPath);
  const std::wstring stagingPath = StagingPathFor(mainPath);

  if (!FileExists(newPath)) return false;
  // An empty new file is a download that never arrived: put in place, it would leave the user
  // with no program at all, and the backup would be removed as if all were well.
  if (IsEmptyFile(newPath)) return false;
  // Replacing a file by itself would delete the only copy of it.
  if (NameSameFile(mainPath, newPath)) return false;

  // A backup left by an earlier run is never trusted: only a fresh copy made now licenses the
  // delete of the main file below.
  std::optional<FileIdentity> backup;
  if (FileExists(mainPath)) {
    FileIdentity made;
    if (CopyToFreshFile(mainPath, backupPath, &made)) backup = made;
    Pause(kSettleTime);
  }
  if (FileExists(mainPath) && !backup) return false;

  // Staged first, so that a copy that fails (a full disk) fails before anything is deleted, and
  // so that the main path never holds a partial file.
  if (!CopyToFreshFile(newPath, stagingPath)) return false;

  if (FileExists(mainPath)) {
    if (!backup || !StillStands(backupPath, *backup)) {
      DeletePlainFile(stagingPath, ReadOnlyFile::kClear);
      return false;
    }
    // A read-only main file is not made writable: it stays, and the failure is shown.
    if (!DeletePlainFile(mainPath, ReadOnlyFile::kRefuse)) status.SetStatus(L"删除主文件失败");
    Pause(kSettleTime);
  }
  if (FileExists(mainPath)) {
    DeletePlainFile(stagingPath, ReadOnlyFile::kClear);
    return false;
  }

  if (!RenameToFreeName(stagingPath, mainPath)) {
    DeletePlainFile(stagingPath, ReadOnlyFile::kClear);
    if (backup) RestoreFromBackup(mainPath, backupPath, *backup);
    return false;
  }
  Pause(kSettleTime);
  if (!FileExists(mainPath)) {
    if (backup) RestoreFromBackup(mainPath, backupPath, *backup);
    return false;
  }

  // A read-only new file is removed all the same: left behind, it would make the host start the
  // same update again.
  if (FileExists(backupPath)) RemoveFileOrLink(backupPath);
  if (FileExists(newPath)) DeletePlainFile(newPath, ReadOnlyFile::kClear);
  return true;
}

}  // namespace ktupdate
