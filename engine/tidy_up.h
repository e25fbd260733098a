// What the updater removes beside the main file, and when: said once here, done only here.
// Portable, written against the file-system seam (engine/file_system.h).
//
// Only the updater's own files (engine/helper_files.h) and the new file it installed are ever
// removed, and only once they can no longer be needed:
//  - the staged copy a replacement made, as soon as that replacement ends without moving it into
//    place: a staged copy never outlives a failed replacement;
//  - once the new file is in place: the backup and the new file;
//  - a new file that another updater installed meanwhile (the main file holds exactly it);
//  - at the end of a run, once a program stands at the main path: what an earlier run could not
//    remove (a scanner held it, or the run was stopped), that is a staged copy, and a backup when
//    no new file stood (no update is left for it to keep the old program for). A signed updater
//    does this only beside its vendor's program or after its own replacement: beside another
//    vendor's file it touches nothing.
// The main file is never removed here (the replacement deletes it only under the backup's hold).
// A failed removal is not reported: what stays goes at a later run.
#pragma once

#include <string>

#include "engine/file_system.h"

namespace ktupdate {

// A staged copy that was not moved into place: even a read-only one.
void RemoveStagedCopy(FileSystem& files, const std::wstring& stagingPath);

// After the new file was put in place: the backup and the new file, a read-only new file too
// (left behind, it would make the host start the same update again).
void TidyUpAfterReplacement(FileSystem& files, const std::wstring& backupPath,
                            const std::wstring& newPath);

// The new file that another updater installed: it goes as after an installation.
void RemoveInstalledNewFile(FileSystem& files, const std::wstring& newPath);

// At the end of a run with a program at `mainPath`: an earlier run's staged copy, and its backup
// unless a new file stood (`newFileStood`); `replaced` says this run put its new file in place.
// Beside a program that is not its vendor's, a signed updater (`rule`) removes nothing.
void TidyUpBesideProgram(FileSystem& files, const VendorRule& rule, const std::wstring& mainPath,
                         bool replaced, bool newFileStood);

// Whether the program at `mainPath` is one the updater whose rule is `rule` may act beside (tidy
// up beside it, or count it as the new file installed): any, for an unsigned updater; for a
// signed one, only its vendor's (VendorRule::IsVendorsProgram, read from the file's signer as for
// any main file).
bool IsVendorsProgramAt(FileSystem& files, const VendorRule& rule, const std::wstring& mainPath);

}  // namespace ktupdate
