// The replacement of the main file, written against the file-system seam (engine/file_system.h):
// portable, so that the tests can run it natively over a simulated file system.
#pragma once

#include <optional>
#include <string>

#include "engine/file_system.h"
#include "engine/status_lines.h"
#include "engine/vendor_rule.h"

namespace ktupdate {

// Puts the new file in the place of the main file, keeping a backup of the old one until the new
// one is in place. Returns true when the main file has been replaced; the backup and the new file
// are then removed (a failed removal is not reported).
//
// A signed updater (FileSystem::UpdaterPublisher) replaces only a main file its vendor signed,
// with only a new file its vendor rule allows (engine/vendor_rule.h): anything else is refused
// with nothing touched and the refusal's text (RefusalText) on `status`, and a staged copy that
// the rule no longer allows as it moves into place is not moved (its refusal's text shown too).
// Of the new file only that staged copy's check hashes the whole file. The main file is known by
// the identity read as it was judged: the backup is copied from that file only, and only that
// file is deleted (another one put at the main name meanwhile is neither copied nor deleted).
//
// Whatever happens, one of these stands on disk afterwards (and at every moment in between): the
// whole old main file at the main path, the whole new file at the main path, or the whole old
// main file at the backup path. In detail, a false result leaves:
//  - nothing touched when the new file is missing or empty, or both paths name the same file, or
//    the rule refuses it (any updater: no whole program of the main file's kind where the main
//    file is one, "文件无效"), or the updater is signed and the main file is not signed by its
//    vendor or its rule refuses the new file;
//  - the old main file in place when it was not judged before the backup (it appeared since, or
//    could not be read: it gets no backup), when it could not be copied to a fresh backup, when
//    that backup
//    no longer stands right before the delete (a cleaner or scanner took it), when the main file
//    could not be deleted ("删除主文件失败" on `status`: also when another file stands at the
//    main path by then, which is left as it is), or when the new file could not be staged
//    beside it (or could not be kept open for that copy: KeepSource);
//  - the old main file restored by renaming the backup back into place when the staged copy
//    could not be moved into place (a signed updater: or its rule refused it as it moved) or
//    is not found there; when that rename fails, by a fresh copy made from the held backup and
//    renamed into place; if that fails too, the backup stays, still held (below).
// The staged copy never outlives a false result. The copies made (backup, staged copy, and so the
// new main file) have normal attributes, even from a read-only source: a read-only main file would
// make the next update wait for ever. The copy to the backup and the delete of the main file are
// each followed by a pause of kSettleTime (engine/settle_time.h), made or not; the move into
// place only when it moved. What is removed afterwards, and when: engine/tidy_up.h. The run's
// outcomes, this one's among them, in one table: docs/design.md, "The outcomes".
//
// The backup this run made is held (FileSystem::Hold) from before the delete of the main file until
// a program stands at the main path again. When neither step put the old program back, the
// backup is the only whole copy of it and stays held on return in `backupHold` (empty on entry):
// the caller keeps it until nothing more can be done (RestoreLostProgram through it), so that no
// cleaner can take that copy meanwhile. Without `backupHold`, the hold ends on return.
//
// The rule is the one RunUpdate made for the run (UpdaterRule); without one, the updater's own is
// made for the call.
bool ReplaceMainFile(FileSystem& files, const VendorRule& rule, const std::wstring& mainPath,
                     const std::wstring& newPath, StatusLines& status,
                     std::optional<FileHold>& backupHold);
bool ReplaceMainFile(FileSystem& files, const std::wstring& mainPath, const std::wstring& newPath,
                     StatusLines& status, std::optional<FileHold>& backupHold);
bool ReplaceMainFile(FileSystem& files, const std::wstring& mainPath, const std::wstring& newPath,
                     StatusLines& status);

// When no file stands at the main path and a file stands at its backup path (a run that was
// interrupted after the delete, and whose new file is gone since), renames the backup back into
// place if it would pass as a new file: not empty and, for a signed updater, signed by its
// vendor. Returns whether it did.
bool RestoreLostProgram(FileSystem& files, const VendorRule& rule, const std::wstring& mainPath);
// The same, through `backupHold` while it holds the backup a replacement could not put back: the
// backup renamed into place, or else a fresh copy of it made from the hold. The hold ends once a
// program stands at the main path, and stays otherwise (it ends when `backupHold` does).
bool RestoreLostProgram(FileSystem& files, const VendorRule& rule, const std::wstring& mainPath,
                        std::optional<FileHold>& backupHold);

// The running updater's rule (FileSystem::UpdaterPublisher), signed or not, made once per run.
VendorRule UpdaterRule(FileSystem& files);

}  // namespace ktupdate
