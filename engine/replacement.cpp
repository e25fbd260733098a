#include "engine/replacement.h"

#include <optional>

#include "engine/update_request.h"

namespace ktupdate {
namespace {

constexpr unsigned kSettleTime = 200;

// Brings the old main file back from the backup this run made, once the main path is empty. A
// rename: it needs no disk space, and the backup is gone exactly when the restore is in place.
// Only that backup is renamed: a file another process put at its name stays where it is.
void RestoreFromBackup(FileSystem& files, const std::wstring& mainPath,
                       const std::wstring& backupPath, const FileIdentity& backup) {
  if (files.FileExists(mainPath)) return;
  files.RenameToFreeName(backupPath, mainPath, &backup);
}

}  // namespace

std::wstring StagingPathFor(const std::wstring& mainPath) { return mainPath + L".ktnewfile"; }

bool RestoreLostProgram(FileSystem& files, const std::wstring& mainPath) {
  const std::wstring backupPath = BackupPathFor(mainPath);
  if (mainPath.empty() || files.FileExists(mainPath) || !files.FileExists(backupPath)) {
    return false;
  }
  return files.RenameToFreeName(backupPath, mainPath, nullptr);
}

bool ReplaceMainFile(FileSystem& files, const std::wstring& mainPath, const std::wstring& newPath,
                     StatusLines& status) {
  const std::wstring backupPath = BackupPathFor(mainPath);
  const std::wstring stagingPath = StagingPathFor(mainPath);

  if (!files.FileExists(newPath)) return false;
  // An empty new file is a download that never arrived: put in place, it would leave the user
  // with no program at all, and the backup would be removed as if all were well.
  std::uint64_t newSize = 0;
  if (files.FileSize(newPath, newSize) && newSize == 0) return false;
  // Replacing a file by itself would delete the only copy of it.
  if (files.NameSameFile(mainPath, newPath)) return false;

  // A backup left by an earlier run is never trusted: only a fresh copy made now licenses the
  // delete of the main file below.
  std::optional<FileIdentity> backup;
  if (files.FileExists(mainPath)) {
    FileIdentity made;
    if (files.CopyToFreshFile(mainPath, backupPath, &made)) backup = made;
    files.Pause(kSettleTime);
  }
  if (files.FileExists(mainPath) && !backup) return false;

  // Staged first, so that a copy that fails (a full disk) fails before anything is deleted, and
  // so that the main path never holds a partial file.
  FileIdentity staged;
  if (!files.CopyToFreshFile(newPath, stagingPath, &staged)) return false;
  // The host may have emptied the new file since its size was read: the copy is what counts.
  if (staged.size == 0) {
    files.DeletePlainFile(stagingPath, ReadOnlyFile::kClear);
    return false;
  }

  if (files.FileExists(mainPath)) {
    // Held from here until the new file is in place: a cleaner or a scanner that took the backup
    // away (or put another file at its name) between a check and the delete, or while it is the
    // only copy of the old program, would leave no program at all.
    if (!backup || !files.Hold(backupPath, *backup)) {
      files.DeletePlainFile(stagingPath, ReadOnlyFile::kClear);
      return false;
    }
    // A read-only main file is not made writable: it stays, and the failure is shown.
    if (!files.DeletePlainFile(mainPath, ReadOnlyFile::kRefuse)) {
      status.SetStatus(L"删除主文件失败");
    }
    files.Pause(kSettleTime);
  }
  if (files.FileExists(mainPath)) {
    files.LetGo();
    files.DeletePlainFile(stagingPath, ReadOnlyFile::kClear);
    return false;
  }

  // Only the copy staged above is moved: another file put at the staging name stays there.
  if (!files.RenameToFreeName(stagingPath, mainPath, &staged)) {
    files.LetGo();
    files.DeletePlainFile(stagingPath, ReadOnlyFile::kClear);
    if (backup) RestoreFromBackup(files, mainPath, backupPath, *backup);
    return false;
  }
  files.Pause(kSettleTime);
  const bool inPlace = files.FileExists(mainPath);
  files.LetGo();
  if (!inPlace) {
    if (backup) RestoreFromBackup(files, mainPath, backupPath, *backup);
    return false;
  }

  // A read-only new file is removed all the same: left behind, it would make the host start the
  // same update again.
  if (files.FileExists(backupPath)) files.RemoveFileOrLink(backupPath);
  if (files.FileExists(newPath)) files.DeletePlainFile(newPath, ReadOnlyFile::kClear);
  return true;
}

}  // namespace ktupdate
