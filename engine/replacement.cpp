#include "engine/replacement.h"

#include <optional>

#include "engine/helper_files.h"
#include "engine/vendor_rule.h"

namespace ktupdate {
namespace {

// Brings the old main file back from the backup this run made, once the main path is empty. A
// rename: it needs no disk space, and the backup is gone exactly when the restore is in place.
// Only that backup is renamed: a file another process put at its name stays where it is.
void RestoreFromBackup(FileSystem& files, const std::wstring& mainPath,
                       const std::wstring& backupPath, const FileIdentity& backup) {
  if (files.FileExists(mainPath)) return;
  files.RenameToFreeName(backupPath, mainPath, &backup, nullptr);
}

// The new file's copy beside the main file. It is removed when this object ends unless it was
// moved into place: a staged copy never outlives a failed replacement.
class StagedCopy {
 public:
  StagedCopy(FileSystem& files, std::wstring path) : files_(files), path_(std::move(path)) {}
  ~StagedCopy() {
    if (made_ && !moved_) files_.DeletePlainFile(path_, ReadOnlyFile::kClear);
  }
  StagedCopy(const StagedCopy&) = delete;
  StagedCopy& operator=(const StagedCopy&) = delete;

  bool MakeFrom(const std::wstring& source) {
    made_ = files_.CopyToFreshFile(source, path_, &identity_);
    return made_;
  }
  std::uint64_t Size() const { return identity_.size; }
  // Only this copy is moved: another file put at the staging name stays there. With `check`,
  // only if its rule allows it as it moves: a copy changed since it was made stays.
  bool MoveTo(const std::wstring& destination, RuleCheck* check) {
    moved_ = files_.RenameToFreeName(path_, destination, &identity_, check);
    return moved_;
  }

 private:
  FileSystem& files_;
  std::wstring path_;
  FileIdentity identity_;
  bool made_ = false;
  bool moved_ = false;
};

}  // namespace

bool RestoreLostProgram(FileSystem& files, const std::wstring& mainPath) {
  const std::wstring backupPath = BackupPathFor(mainPath);
  if (mainPath.empty() || files.FileExists(mainPath) || !files.FileExists(backupPath)) {
    return false;
  }
  // Whatever stands at the backup name is put in place and started: only what would pass as a
  // new file does. Never an empty file, and from a signed updater only a file its vendor signed,
  // checked as it is renamed.
  std::uint64_t size = 0;
  if (!files.FileSize(backupPath, size) || size == 0) return false;
  const Publisher* vendor = files.UpdaterPublisher();
  if (vendor == nullptr) return files.RenameToFreeName(backupPath, mainPath, nullptr, nullptr);
  const VendorRule rule(*vendor);
  RuleCheck check{rule};
  return files.RenameToFreeName(backupPath, mainPath, nullptr, &check);
}

bool ReplaceMainFile(FileSystem& files, const std::wstring& mainPath, const std::wstring& newPath,
                     StatusLines& status) {
  const std::wstring backupPath = BackupPathFor(mainPath);

  if (!files.FileExists(newPath)) return false;
  // An empty new file is a download that never arrived: put in place, it would leave the user
  // with no program at all, and the backup would be removed as if all were well.
  std::uint64_t newSize = 0;
  if (files.FileSize(newPath, newSize) && newSize == 0) return false;
  // Replacing a file by itself would delete the only copy of it.
  if (files.NameSameFile(mainPath, newPath)) return false;
  // A signed updater is its vendor's deputy (engine/vendor_rule.h): whoever gets its consent
  // prompt approved can neither put a file of their own in place, nor overwrite another vendor's
  // program, nor put an older release or another product in place of the vendor's program. The
  // main file and the new file are judged before anything is touched, from what they say of
  // themselves without a hash of either; what decides is the staged copy's full check as it
  // moves into place. A refusal says why on the status line.
  const Publisher* vendor = files.UpdaterPublisher();
  std::optional<VendorRule> rule;
  bool mainJudged = false;
  if (vendor) {
    rule.emplace(*vendor);
    SignedFileFacts facts;
    if (files.FileExists(mainPath)) {
      if (!files.ReadSignedFacts(mainPath, facts) || !rule->IsVendorsProgram(facts)) {
        status.SetStatus(RefusalText(Refusal::kSignature));
        return false;
      }
      rule->CompareWith(facts.release);
      mainJudged = true;
    }
    facts = {};
    const Refusal refusal =
        files.ReadSignedFacts(newPath, facts) ? rule->Judge(facts) : Refusal::kSignature;
    if (refusal != Refusal::kNone) {
      status.SetStatus(RefusalText(refusal));
      return false;
    }
  }

  // A backup left by an earlier run is never trusted: only a fresh copy made now licenses the
  // delete of the main file below.
  std::optional<FileIdentity> backup;
  if (files.FileExists(mainPath)) {
    // Without this backup the main file is not deleted below: a main file that a signed updater
    // did not judge above (one that appeared since) is never deleted.
    if (rule && !mainJudged) return false;
    FileIdentity made;
    if (files.CopyToFreshFile(mainPath, backupPath, &made)) backup = made;
    files.Pause(kSettleTime);
  }
  if (files.FileExists(mainPath) && !backup) return false;

  // Staged first, so that a copy that fails (a full disk) fails before anything is deleted, and
  // so that the main path never holds a partial file.
  StagedCopy staged(files, StagingPathFor(mainPath));
  if (!staged.MakeFrom(newPath)) return false;
  // The host may have emptied the new file since its size was read: the copy is what counts.
  if (staged.Size() == 0) return false;

  bool inPlace = false;
  {
    // Held from before the delete until the new file is in place: a cleaner or a scanner that
    // took the backup away (or put another file at its name) between a check and the delete, or
    // while it is the only copy of the old program, would leave no program at all.
    std::optional<FileHold> hold;
    if (files.FileExists(mainPath)) {
      if (!backup || !hold.emplace(files, backupPath, *backup)) return false;
      // A read-only main file is not made writable: it stays, and the failure is shown.
      if (!files.DeletePlainFile(mainPath, ReadOnlyFile::kRefuse)) {
        status.SetStatus(L"删除主文件失败");
      }
      files.Pause(kSettleTime);
    }
    if (files.FileExists(mainPath)) return false;

    std::optional<RuleCheck> check;
    if (rule) check.emplace(RuleCheck{*rule});
    if (staged.MoveTo(mainPath, check ? &*check : nullptr)) {
      files.Pause(kSettleTime);
      inPlace = files.FileExists(mainPath);
    } else if (check && check->refusal != Refusal::kNone) {
      status.SetStatus(RefusalText(check->refusal));
    }
    // The old program goes back through the hold itself: between a hold let go and a rename by
    // name, a cleaner could still take the only copy away. While the backup is that only copy it
    // stays held: when it cannot be moved back, a fresh copy of it, made from the hold, goes into
    // place instead. The hold ends (and the backup stays for the next run) only once a program
    // stands at the main path or neither step could put one there.
    if (!inPlace && hold) {
      if (!files.FileExists(mainPath) && !hold->MoveTo(mainPath)) hold->CopyTo(mainPath);
      return false;
    }
  }
  if (!inPlace) {
    // No main file stood when the hold would have been taken: the backup goes back by name.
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
