#include "engine/update_run.h"

#include "engine/helper_files.h"
#include "engine/replacement.h"
#include "engine/update_request.h"
#include "engine/vendor_rule.h"

namespace ktupdate {
namespace {

// Whether the program at `mainPath` is one this updater may act beside: any, for an unsigned
// updater; for a signed one, only its vendor's (read from the file's signer, as for any file
// already at the program's path: engine/vendor_rule.h).
bool IsVendorsProgramAt(FileSystem& files, const std::wstring& mainPath) {
  const Publisher* vendor = files.UpdaterPublisher();
  if (vendor == nullptr) return true;
  SignedFileFacts main;
  return files.ReadSignedFacts(mainPath, main) && VendorRule(*vendor).IsVendorsProgram(main);
}

// Whether another updater, which held the turn on the main file until now, installed this run's
// new file: a program stands at the main path, and the new file is gone (the other installed it
// from the same path), or the main file holds exactly the new file (the other installed a copy
// of it, or could not remove it after installing it; it goes now, as after an installation). A
// signed updater counts only a main file its vendor signed, as it would replace no other.
bool InstalledMeanwhile(FileSystem& files, MainProgram& program, const UpdateRequest& request) {
  if (!files.FileExists(request.mainPath)) return false;
  if (!files.FileExists(request.newPath)) return true;
  if (NewFileKindOf(request.newPath) != NewFileKind::kReplacement ||
      !IsVendorsProgramAt(files, request.mainPath) ||
      !program.IsInstalled(request.mainPath, request.newPath)) {
    return false;
  }
  files.DeletePlainFile(request.newPath, ReadOnlyFile::kClear);
  return true;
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

  const bool mainStood = files.FileExists(request.mainPath);
  if (mainStood) status.SetStatus(L"等待主程序退出");
  // Two updaters at work on one main file would race for its names, and both could fail: this one
  // waits for the other as for a program still running.
  UpdaterTurnGuard turn(program);
  const Turn taken = turn.Take(request.mainPath);
  if (taken == Turn::kQuit) return false;
  // The other updater may have done this one's work: then the program it started is left alone,
  // neither waited for nor started again.
  if (taken == Turn::kTakenAfterAnother && InstalledMeanwhile(files, program, request)) {
    status.SetStatus(L"完成");
    return true;
  }
  // After another updater's turn a program may stand where none stood (a rival new file installed
  // on a first installation): it is waited for as any.
  const bool mainStands =
      taken == Turn::kTakenAfterAnother ? files.FileExists(request.mainPath) : mainStood;
  if (mainStands) {
    if (!mainStood) status.SetStatus(L"等待主程序退出");
    if (!program.WaitFileWritable(request.mainPath)) return false;
    status.SetStatus(L"");
    files.Pause(kSettleTime);
  }

  bool replaced = false;
  const bool newFileStood = files.FileExists(request.newPath);
  if (newFileStood) {
    switch (NewFileKindOf(request.newPath)) {
      case NewFileKind::kArchive:
        status.SetStatus(L"不支持zip文件");
        break;
      case NewFileKind::kReplacement:
        status.SetStatus(L"重命名文件");
        if (ReplaceMainFile(files, request.mainPath, request.newPath, status)) {
          status.SetStatus(L"完成");
          replaced = true;
        }
        break;
      case NewFileKind::kOther:
        break;
    }
  } else {
    status.SetStatus(L"文件不存在");
  }

  // However this attempt went, a whole old program left only at its backup name (by an earlier
  // run that was interrupted) is put back, so that there is a program to start.
  RestoreLostProgram(files, request.mainPath);

  if (files.FileExists(request.mainPath)) {
    // What an earlier run could not remove (a scanner held it, or the run was stopped) goes once
    // a program stands: a staged copy is never needed then, nor a backup with no update left. A
    // signed updater tidies only beside its vendor's program: beside another vendor's file it
    // touches nothing.
    if (replaced || IsVendorsProgramAt(files, request.mainPath)) {
      const std::wstring stagingPath = StagingPathFor(request.mainPath);
      if (files.FileExists(stagingPath)) files.RemoveFileOrLink(stagingPath);
      const std::wstring backupPath = BackupPathFor(request.mainPath);
      if (!newFileStood && files.FileExists(backupPath)) files.RemoveFileOrLink(backupPath);
    }
    files.Pause(kSettleTime);
    program.Start(request.mainPath);
  }
  return replaced;
}

}  // namespace ktupdate
