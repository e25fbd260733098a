#include "engine/update_run.h"

#include <optional>

#include "engine/replacement.h"
#include "engine/settle_time.h"
#include "engine/tidy_up.h"
#include "engine/update_request.h"
#include "engine/vendor_rule.h"
#include "resources/texts.h"

namespace ktupdate {
namespace {

// Whether another updater, which held the turn on the main file until now, installed this run's
// new file: a program stands at the main path, and the new file is gone (the other installed it
// from the same path), or the main file holds exactly the new file (the other installed a copy
// of it, or could not remove it after installing it; it goes now, as after an installation). A
// signed updater counts only a main file its vendor signed, as it would replace no other. A new
// file that is the main file itself (one path twice, a hard link) holds what the main file holds
// without anything installed, and is never removed: it is the program.
bool InstalledMeanwhile(FileSystem& files, const VendorRule& rule, MainProgram& program,
                        const UpdateRequest& request) {
  if (!files.FileExists(request.mainPath)) return false;
  if (!files.FileExists(request.newPath)) return true;
  if (NewFileKindOf(request.newPath) != NewFileKind::kReplacement ||
      files.NameSameFile(request.mainPath, request.newPath) ||
      !IsVendorsProgramAt(files, rule, request.mainPath) ||
      !program.IsInstalled(request.mainPath, request.newPath)) {
    return false;
  }
  RemoveInstalledNewFile(files, request.newPath);
  return true;
}

// What the turn and the release wait ended in.
enum class Waited { kReady, kQuit, kDoneByAnother };

// Takes the turn on the main file (two updaters at work on one main file would race for its
// names, and both could fail: this one waits for the other as for a program still running), then
// waits until the main file is released, then the pause. The other updater may have done this
// one's work: then the program it started is left alone, neither waited for nor started again.
Waited WaitForTurnAndRelease(FileSystem& files, std::optional<VendorRule>& rule,
                             MainProgram& program, UpdaterTurnGuard& turn,
                             const UpdateRequest& request, StatusLines& status) {
  const bool mainStood = files.FileExists(request.mainPath);
  if (mainStood) status.SetStatus(texts::kWaitingForMain);
  const Turn taken = turn.Take(request.mainPath);
  if (taken == Turn::kQuit) return Waited::kQuit;
  if (taken == Turn::kTakenAfterAnother) {
    // Whether the other updater did this run's work is judged by this run's rule, made here.
    rule.emplace(UpdaterRule(files));
    if (InstalledMeanwhile(files, *rule, program, request)) return Waited::kDoneByAnother;
  }
  // After another updater's turn a program may stand where none stood (a rival new file installed
  // on a first installation): it is waited for as any.
  const bool mainStands =
      taken == Turn::kTakenAfterAnother ? files.FileExists(request.mainPath) : mainStood;
  if (!mainStands) return Waited::kReady;
  if (!mainStood) status.SetStatus(texts::kWaitingForMain);
  if (!program.WaitFileWritable(request.mainPath)) return Waited::kQuit;
  status.SetStatus(L"");
  files.Pause(kSettleTime);
  return Waited::kReady;
}

// Acts on the new file by its kind: a ".temp" file replaces the main file, an archive is refused
// with a message, anything else is left alone. Whether the main file was replaced.
bool InstallNewFile(FileSystem& files, const VendorRule& rule, const UpdateRequest& request,
                    StatusLines& status, std::optional<FileHold>& backupHold) {
  switch (NewFileKindOf(request.newPath)) {
    case NewFileKind::kArchive:
      status.SetStatus(texts::kArchiveRefused);
      return false;
    case NewFileKind::kReplacement:
      status.SetStatus(texts::kRenaming);
      if (!ReplaceMainFile(files, rule, request.mainPath, request.newPath, status, backupHold)) {
        return false;
      }
      status.SetStatus(texts::kDone);
      return true;
    case NewFileKind::kOther:
      break;
  }
  return false;
}

// What an attempt whose main folder cannot be held shows: the texts a replacement that fails
// before touching anything shows (its new file missing, an archive, or the copy to the backup
// failing), with nothing acted on.
void ShowUnheldAttempt(FileSystem& files, const UpdateRequest& request, StatusLines& status) {
  if (!files.FileExists(request.newPath)) {
    status.SetStatus(texts::kNewFileMissing);
    return;
  }
  switch (NewFileKindOf(request.newPath)) {
    case NewFileKind::kArchive:
      status.SetStatus(texts::kArchiveRefused);
      break;
    case NewFileKind::kReplacement:
      status.SetStatus(texts::kRenaming);
      break;
    case NewFileKind::kOther:
      break;
  }
}

}  // namespace

bool RunUpdate(FileSystem& files, MainProgram& program, std::wstring_view commandLine, int argCount,
               StatusLines& status) {
  const UpdateRequest request = ReadUpdateRequest(commandLine, argCount);
  status.SetMainPath(request.mainPath);
  status.SetNewPath(request.newPath);

  // The updater's own executable can never be replaced, and starting it would start this update
  // again: nothing is touched and nothing is started.
  if (program.IsTheUpdater(request.mainPath)) return false;

  // The main file's folder is held from here to the end of the run: every later step on a name in
  // it acts in the folder named now, wherever a link of the path points later. A folder that
  // cannot be held is not acted in at all.
  const FolderHold folder(files, request.mainPath);
  if (!folder) {
    ShowUnheldAttempt(files, request, status);
    return false;
  }

  UpdaterTurnGuard turn(program);
  // What this run may install, decided once and handed to every step that judges a file. Made
  // once the main file is released (or where another updater's work is judged), as late as it
  // can be: the updater's vendor is proven from its own file then, so that a swap of that file
  // while it waited leaves it nobody's deputy.
  std::optional<VendorRule> rule;
  switch (WaitForTurnAndRelease(files, rule, program, turn, request, status)) {
    case Waited::kQuit:
      return false;
    case Waited::kDoneByAnother:
      status.SetStatus(texts::kDone);
      return true;
    case Waited::kReady:
      break;
  }

  if (!rule) rule.emplace(UpdaterRule(files));

  // The backup of a replacement that could not put the old program back: its only whole copy,
  // held until a program stands at the main path or the run has nothing left to do.
  std::optional<FileHold> backupHold;
  const bool newFileStood = files.FileExists(request.newPath);
  const bool replaced = newFileStood && InstallNewFile(files, *rule, request, status, backupHold);
  if (!newFileStood) status.SetStatus(texts::kNewFileMissing);

  // However this attempt went, a whole old program left only at its backup name (by this run,
  // or by an earlier one that was interrupted) is put back, so that there is a program to start.
  RestoreLostProgram(files, *rule, request.mainPath, backupHold);

  // With no program to start, a hold still on the backup ends after this last look, the run's
  // last step: the backup stays for the next run.
  if (!files.FileExists(request.mainPath)) return replaced;
  backupHold.reset();
  TidyUpBesideProgram(files, *rule, request.mainPath, replaced, newFileStood);
  files.Pause(kSettleTime);
  program.Start(files.PathToStart(request.mainPath));
  return replaced;
}

}  // namespace ktupdate
