#include "engine/update_run.h"

#include "engine/helper_files.h"
#include "engine/replacement.h"
#include "engine/update_request.h"
#include "engine/vendor_rule.h"

namespace ktupdate {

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
  if (!turn.Take(request.mainPath)) return false;
  if (mainStood) {
    if (!program.WaitUntilReleased(request.mainPath)) return false;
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
    const Publisher* vendor = files.UpdaterPublisher();
    SignedFileFacts main;
    if (replaced || vendor == nullptr ||
        (files.ReadSignedFacts(request.mainPath, main) &&
         VendorRule(*vendor).IsVendorsProgram(main))) {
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
