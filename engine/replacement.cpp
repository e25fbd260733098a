#include "engine/replacement.h"

#include <optional>

#include "engine/helper_files.h"
#include "engine/settle_time.h"
#include "engine/tidy_up.h"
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
    if (made_ && !moved_) RemoveStagedCopy(files_, path_);
  }
  StagedCopy(const StagedCopy&) = delete;
  StagedCopy& operator=(const StagedCopy&) = delete;

  // Whether a copy that is not empty was made: the host may have emptied the new file since its
  // size was read, and the copy is what counts.
  bool MakeFrom(const std::wstring& source) {
    made_ = files_.CopyToFreshFile(source, path_, &identity_);
    return made_ && identity_.size != 0;
  }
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

// The refusals that need no rule: a missing new file, an empty one (a download that never
// arrived: put in place, it would leave the user with no program at all, and the backup would be
// removed as if all were well), and a new file that is the main file (replacing a file by itself
// would delete the only copy of it).
bool IsReplaceable(FileSystem& files, const std::wstring& mainPath, const std::wstring& newPath) {
  if (!files.FileExists(newPath)) return false;
  std::uint64_t newSize = 0;
  if (files.FileSize(newPath, newSize) && newSize == 0) return false;
  return !files.NameSameFile(mainPath, newPath);
}

// A signed updater is its vendor's deputy (engine/vendor_rule.h): whoever gets its consent prompt
// approved can neither put a file of their own in place, nor overwrite another vendor's program,
// nor put an older release or another product in place of the vendor's program. The main file
// and the new file are judged here, before anything is touched, from what they say of themselves
// without a hash of either; what decides is the staged copy's full check as it moves into place
// (MoveIntoPlace). A refusal says why on the status line. `mainJudged` says a main file stood and
// passed.
bool PassesVendorRule(FileSystem& files, VendorRule& rule, const std::wstring& mainPath,
                      const std::wstring& newPath, StatusLines& status, bool& mainJudged) {
  SignedFileFacts facts;
  if (files.FileExists(mainPath)) {
    if (!files.ReadSignedFacts(mainPath, facts) || !rule.IsVendorsProgram(facts)) {
      status.SetStatus(RefusalText(Refusal::kSignature));
      return false;
    }
    rule.CompareWith(facts.release);
    mainJudged = true;
  }
  facts = {};
  const Refusal refusal =
      files.ReadSignedFacts(newPath, facts) ? rule.Judge(facts) : Refusal::kSignature;
  if (refusal == Refusal::kNone) return true;
  status.SetStatus(RefusalText(refusal));
  return false;
}

// A fresh copy of the main file at the backup path, then the pause, whether the copy was made or
// not. A backup left by an earlier run is never trusted: only this copy licenses the delete of
// the main file.
std::optional<FileIdentity> MakeFreshBackup(FileSystem& files, const std::wstring& mainPath,
                                            const std::wstring& backupPath) {
  std::optional<FileIdentity> backup;
  FileIdentity made;
  if (files.CopyToFreshFile(mainPath, backupPath, &made)) backup = made;
  files.Pause(kSettleTime);
  return backup;
}

// Deletes the main file, then the pause, whether it went or not. A read-only main file is not
// made writable: it stays, and the failure is shown.
void DeleteMainFile(FileSystem& files, const std::wstring& mainPath, StatusLines& status) {
  if (!files.DeletePlainFile(mainPath, ReadOnlyFile::kRefuse)) status.SetStatus(L"删除主文件失败");
  files.Pause(kSettleTime);
}

// Moves the staged copy into the empty main path (for a signed updater, only if its rule allows
// the copy as it moves: a refusal says why), then the pause. Whether the new file stands there.
bool MoveIntoPlace(FileSystem& files, StagedCopy& staged, const std::wstring& mainPath,
                   const std::optional<VendorRule>& rule, StatusLines& status) {
  std::optional<RuleCheck> check;
  if (rule) check.emplace(RuleCheck{*rule});
  if (!staged.MoveTo(mainPath, check ? &*check : nullptr)) {
    if (check && check->refusal != Refusal::kNone) status.SetStatus(RefusalText(check->refusal));
    return false;
  }
  files.Pause(kSettleTime);
  return files.FileExists(mainPath);
}

// Puts the old program back through the hold on the backup: the backup itself renamed into the
// empty main path, or when that fails a fresh copy of it, made from the hold. The hold ends once a
// program stands at the main path; while none does, it stays, for the backup is then the only
// whole copy of the old program and, let go, a cleaner could take it before anything else is
// tried. Whether a program stands at the main path.
bool PutBackThroughHold(FileSystem& files, const std::wstring& mainPath,
                        std::optional<FileHold>& hold) {
  if (files.FileExists(mainPath) || hold->MoveTo(mainPath) || hold->CopyTo(mainPath)) {
    hold.reset();
    return true;
  }
  return false;
}

// Puts the old program back after a move into place that failed: through the hold itself when
// there is one, for between a hold let go and a rename by name a cleaner could still take the
// only copy away. Without a hold (no main file stood when it would have been taken), the backup
// goes back by name.
void RestoreOldProgram(FileSystem& files, const std::wstring& mainPath,
                       const std::wstring& backupPath, const std::optional<FileIdentity>& backup,
                       std::optional<FileHold>& hold) {
  if (hold.has_value()) {
    PutBackThroughHold(files, mainPath, hold);
  } else if (backup) {
    RestoreFromBackup(files, mainPath, backupPath, *backup);
  }
}

// The swap: the main file deleted and the staged copy moved into its place, with the backup held
// from before the delete until a program stands at the main path again (a cleaner or a scanner
// that took the backup away, or put another file at its name, between a check and the delete, or
// while it is the only copy of the old program, would leave no program at all), and the old
// program put back when the move fails. Whether the new file stands at the main path.
bool SwapUnderHold(FileSystem& files, const std::wstring& mainPath, const std::wstring& backupPath,
                   const std::optional<FileIdentity>& backup, StagedCopy& staged,
                   const std::optional<VendorRule>& rule, StatusLines& status,
                   std::optional<FileHold>& hold) {
  // `hold` has a value exactly while it holds the backup.
  if (files.FileExists(mainPath)) {
    if (!backup || !hold.emplace(files, backupPath, *backup)) {
      hold.reset();
      return false;
    }
    DeleteMainFile(files, mainPath, status);
  }
  if (files.FileExists(mainPath)) {
    hold.reset();
    return false;
  }
  const bool inPlace = MoveIntoPlace(files, staged, mainPath, rule, status);
  if (inPlace) {
    hold.reset();
  } else {
    RestoreOldProgram(files, mainPath, backupPath, backup, hold);
  }
  return inPlace;
}

}  // namespace

bool RestoreLostProgram(FileSystem& files, const std::wstring& mainPath,
                        std::optional<FileHold>& backupHold) {
  if (backupHold.has_value()) return PutBackThroughHold(files, mainPath, backupHold);
  return RestoreLostProgram(files, mainPath);
}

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
  const std::optional<VendorRule> rule = UpdaterRule(files);
  std::optional<RuleCheck> check;
  if (rule) check.emplace(RuleCheck{*rule});
  return files.RenameToFreeName(backupPath, mainPath, nullptr, check ? &*check : nullptr);
}

bool ReplaceMainFile(FileSystem& files, const std::wstring& mainPath, const std::wstring& newPath,
                     StatusLines& status) {
  std::optional<FileHold> backupHold;
  return ReplaceMainFile(files, mainPath, newPath, status, backupHold);
}

bool ReplaceMainFile(FileSystem& files, const std::wstring& mainPath, const std::wstring& newPath,
                     StatusLines& status, std::optional<FileHold>& backupHold) {
  const std::wstring backupPath = BackupPathFor(mainPath);
  if (!IsReplaceable(files, mainPath, newPath)) return false;
  std::optional<VendorRule> rule = UpdaterRule(files);
  bool mainJudged = false;
  if (rule && !PassesVendorRule(files, *rule, mainPath, newPath, status, mainJudged)) return false;

  std::optional<FileIdentity> backup;
  if (files.FileExists(mainPath)) {
    // A main file that a signed updater did not judge above (one that appeared since) gets no
    // backup, and so is never deleted.
    if (rule && !mainJudged) return false;
    backup = MakeFreshBackup(files, mainPath, backupPath);
  }
  if (files.FileExists(mainPath) && !backup) return false;

  // Staged first, so that a copy that fails (a full disk) fails before anything is deleted, and
  // so that the main path never holds a partial file.
  // The new file is kept open from its copy to its removal after a success: what is copied and
  // what is removed is the file named now, wherever a link of its path points later.
  const SourceKeep download(files, newPath);
  if (!download) return false;
  StagedCopy staged(files, StagingPathFor(mainPath));
  if (!staged.MakeFrom(newPath)) return false;
  if (!SwapUnderHold(files, mainPath, backupPath, backup, staged, rule, status, backupHold)) {
    return false;
  }

  TidyUpAfterReplacement(files, backupPath, newPath);
  return true;
}

}  // namespace ktupdate
