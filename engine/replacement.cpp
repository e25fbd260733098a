#include "engine/replacement.h"

#include <optional>

#include "engine/helper_files.h"
#include "engine/path_rules.h"
#include "engine/settle_time.h"
#include "engine/tidy_up.h"
#include "engine/vendor_rule.h"
#include "resources/texts.h"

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
    made_ = files_.CopyToFreshFile(source, nullptr, path_, &identity_);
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

// What may take the main file's place (engine/vendor_rule.h): for any updater, where the main
// file is a program file, only a whole one of its kind; for a signed updater, its vendor's deputy,
// nothing that lets whoever gets its consent prompt approved put a file of their own in place,
// overwrite another vendor's program, put another program, an older release or another product
// in place of the vendor's program, or create a program where none of the vendor's stands. The
// main file (or where none stands, the backup a run lost it to) and the new file are judged
// here, before anything is touched, from what they say of themselves without a hash of either;
// what decides is the staged copy's full check as it moves into place (MoveIntoPlace). A refusal
// says why on the status line. `judgedMain` gets the identity of the main file that stood and
// passed, read through the open that judged it: the backup is copied from that file only, and
// only that file is deleted.
bool PassesRule(FileSystem& files, VendorRule& rule, const std::wstring& mainPath,
                const std::wstring& newPath, StatusLines& status,
                std::optional<FileIdentity>& judgedMain) {
  const std::wstring_view mainName = std::wstring_view(mainPath).substr(FolderOf(mainPath).size());
  SignedFileFacts facts;
  if (files.FileExists(mainPath)) {
    // A main file that an unsigned updater cannot read (held without read sharing) is not
    // judged: it gets no backup, so it is never deleted, and nothing of it is compared.
    FileIdentity identity;
    const bool read = files.ReadSignedFacts(mainPath, facts, &identity);
    if (!read && !rule.IsSigned()) return true;
    if (!read || !rule.IsVendorsProgram(facts)) {
      status.SetStatus(RefusalText(Refusal::kSignature));
      return false;
    }
    rule.CompareWith(facts, mainName);
    judgedMain = identity;
  } else if (const std::wstring backupPath = BackupPathFor(mainPath);
             rule.IsSigned() && files.FileExists(backupPath)) {
    // A run that lost its main file left the vendor's program at the backup name: the new file
    // takes its place as it would have taken the main file's.
    if (files.ReadSignedFacts(backupPath, facts, nullptr) && rule.IsVendorsProgram(facts)) {
      rule.CompareWith(facts, mainName);
    }
  }
  if (!rule.JudgesFiles()) return true;
  facts = {};
  const Refusal refusal = files.ReadSignedFacts(newPath, facts, nullptr)
                              ? rule.Judge(facts)
                              : (rule.IsSigned() ? Refusal::kSignature : Refusal::kNotWholeProgram);
  if (refusal == Refusal::kNone) return true;
  status.SetStatus(RefusalText(refusal));
  return false;
}

// A fresh copy of the judged main file at the backup path, then the pause, whether the copy was
// made or not. A backup left by an earlier run is never trusted: only this copy licenses the
// delete of the main file. The copy takes the judged identity and refuses any other file, rather
// than telling the engine what it copied: a file put at the main name since is then never copied,
// so there is no backup of the wrong file to remove again.
// A main file that was not judged (an unsigned updater could not read it) gets no backup, and so
// is never deleted; what stood at the backup name is removed all the same, as the copy would
// have, so that a backup of an earlier run is never left beside it to be taken for this one's.
std::optional<FileIdentity> MakeFreshBackup(FileSystem& files, const std::wstring& mainPath,
                                            const std::optional<FileIdentity>& judgedMain,
                                            const std::wstring& backupPath) {
  std::optional<FileIdentity> backup;
  FileIdentity made;
  if (!judgedMain) {
    files.RemoveFileOrLink(backupPath);
  } else if (files.CopyToFreshFile(mainPath, &*judgedMain, backupPath, &made)) {
    backup = made;
  }
  files.Pause(kSettleTime);
  return backup;
}

// Deletes the main file judged and backed up, then the pause, whether it went or not. A
// read-only main file is not made writable: it stays, and the failure is shown. Another file put
// at the main name since stays too, for no backup of it was made: the delete fails.
void DeleteMainFile(FileSystem& files, const std::wstring& mainPath, const FileIdentity& judgedMain,
                    StatusLines& status) {
  if (!files.DeletePlainFile(mainPath, &judgedMain, ReadOnlyFile::kRefuse))
    status.SetStatus(texts::kMainNotDeleted);
  files.Pause(kSettleTime);
}

// Moves the staged copy into the empty main path (where the rule judges files, only if it allows
// the copy as it moves, the bytes that go into place: a refusal says why), then the pause.
// Whether the new file stands there.
bool MoveIntoPlace(FileSystem& files, StagedCopy& staged, const std::wstring& mainPath,
                   const VendorRule& rule, StatusLines& status) {
  std::optional<RuleCheck> check;
  if (rule.JudgesFiles()) check.emplace(RuleCheck{rule});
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
                   const std::optional<FileIdentity>& judgedMain,
                   const std::optional<FileIdentity>& backup, StagedCopy& staged,
                   const VendorRule& rule, StatusLines& status, std::optional<FileHold>& hold) {
  // `hold` has a value exactly while it holds the backup.
  if (files.FileExists(mainPath)) {
    if (!judgedMain || !backup || !hold.emplace(files, backupPath, *backup)) {
      hold.reset();
      return false;
    }
    DeleteMainFile(files, mainPath, *judgedMain, status);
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

bool RestoreLostProgram(FileSystem& files, const VendorRule& rule, const std::wstring& mainPath,
                        std::optional<FileHold>& backupHold) {
  if (backupHold.has_value()) return PutBackThroughHold(files, mainPath, backupHold);
  return RestoreLostProgram(files, rule, mainPath);
}

bool RestoreLostProgram(FileSystem& files, const VendorRule& rule, const std::wstring& mainPath) {
  const std::wstring backupPath = BackupPathFor(mainPath);
  if (mainPath.empty() || files.FileExists(mainPath) || !files.FileExists(backupPath)) {
    return false;
  }
  // Whatever stands at the backup name is put in place and started: only what would pass as a
  // new file does. Never an empty file, and from a signed updater only a file its vendor signed,
  // checked as it is renamed.
  std::uint64_t size = 0;
  if (!files.FileSize(backupPath, size) || size == 0) return false;
  VendorRule puttingBack = rule;
  puttingBack.PutsBackTheOldProgram();
  std::optional<RuleCheck> check;
  if (rule.IsSigned()) check.emplace(RuleCheck{puttingBack});
  return files.RenameToFreeName(backupPath, mainPath, nullptr, check ? &*check : nullptr);
}

VendorRule UpdaterRule(FileSystem& files) { return VendorRule(files.UpdaterPublisher()); }

bool ReplaceMainFile(FileSystem& files, const std::wstring& mainPath, const std::wstring& newPath,
                     StatusLines& status) {
  std::optional<FileHold> backupHold;
  return ReplaceMainFile(files, UpdaterRule(files), mainPath, newPath, status, backupHold);
}

bool ReplaceMainFile(FileSystem& files, const std::wstring& mainPath, const std::wstring& newPath,
                     StatusLines& status, std::optional<FileHold>& backupHold) {
  return ReplaceMainFile(files, UpdaterRule(files), mainPath, newPath, status, backupHold);
}

bool ReplaceMainFile(FileSystem& files, const VendorRule& updaterRule, const std::wstring& mainPath,
                     const std::wstring& newPath, StatusLines& status,
                     std::optional<FileHold>& backupHold) {
  const std::wstring backupPath = BackupPathFor(mainPath);
  if (!IsReplaceable(files, mainPath, newPath)) return false;
  // The run's rule, with the program this new file takes the place of to compare it with.
  VendorRule rule = updaterRule;
  std::optional<FileIdentity> judgedMain;
  if (!PassesRule(files, rule, mainPath, newPath, status, judgedMain)) return false;

  std::optional<FileIdentity> backup;
  if (files.FileExists(mainPath)) {
    // A main file that a signed updater did not judge above (one that appeared since) gets no
    // backup, and so is never deleted.
    if (rule.IsSigned() && !judgedMain) return false;
    backup = MakeFreshBackup(files, mainPath, judgedMain, backupPath);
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
  if (!SwapUnderHold(files, mainPath, backupPath, judgedMain, backup, staged, rule, status,
                     backupHold)) {
    return false;
  }

  TidyUpAfterReplacement(files, backupPath, newPath);
  return true;
}

}  // namespace ktupdate
