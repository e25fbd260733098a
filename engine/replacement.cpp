#include "engine/replacement.h"

#include <windows.h>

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

// Brings the old main file back from a backup made by this run, once the main path is empty.
// The backup goes only when the restored file is found in place.
void RestoreFromBackup(const std::wstring& mainPath, const std::wstring& backupPath) {
  if (FileExists(mainPath) || !FileExists(backupPath)) return;
  if (CopyToFreshFile(backupPath, mainPath) && FileExists(mainPath)) {
    ::DeleteFileW(backupPath.c_str());
  }
}

}  // namespace

std::wstring StagingPathFor(const std::wstring& mainPath) { return mainPath + L".ktnewfile"; }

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
  bool backupMade = false;
  if (FileExists(mainPath)) {
    backupMade = CopyToFreshFile(mainPath, backupPath);
    Pause(kSettleTime);
  }
  if (FileExists(mainPath) && !backupMade) return false;

  // Staged first, so that a copy that fails (a full disk) fails before anything is deleted, and
  // so that the main path never holds a partial file.
  if (!CopyToFreshFile(newPath, stagingPath)) return false;

  if (FileExists(mainPath)) {
    if (!::DeleteFileW(mainPath.c_str())) status.SetStatus(L"删除主文件失败");
    Pause(kSettleTime);
  }
  if (FileExists(mainPath)) {
    ::DeleteFileW(stagingPath.c_str());
    return false;
  }

  // No replace-existing flag: if anything took the main name meanwhile, it is left alone.
  if (!::MoveFileExW(stagingPath.c_str(), mainPath.c_str(), MOVEFILE_WRITE_THROUGH)) {
    ::DeleteFileW(stagingPath.c_str());
    if (backupMade) RestoreFromBackup(mainPath, backupPath);
    return false;
  }
  Pause(kSettleTime);
  if (!FileExists(mainPath)) {
    if (backupMade) RestoreFromBackup(mainPath, backupPath);
    return false;
  }

  if (FileExists(backupPath)) ::DeleteFileW(backupPath.c_str());
  if (FileExists(newPath)) ::DeleteFileW(newPath.c_str());
  return true;
}

}  // namespace ktupdate
