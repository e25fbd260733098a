#include "engine/tidy_up.h"

#include "engine/helper_files.h"
#include "engine/vendor_rule.h"

namespace ktupdate {

void RemoveStagedCopy(FileSystem& files, const std::wstring& stagingPath) {
  files.DeletePlainFile(stagingPath, nullptr, ReadOnlyFile::kClear);
}

void TidyUpAfterReplacement(FileSystem& files, const std::wstring& backupPath,
                            const std::wstring& newPath) {
  if (files.FileExists(backupPath)) files.RemoveFileOrLink(backupPath);
  if (files.FileExists(newPath)) files.DeletePlainFile(newPath, nullptr, ReadOnlyFile::kClear);
}

void RemoveInstalledNewFile(FileSystem& files, const std::wstring& newPath) {
  files.DeletePlainFile(newPath, nullptr, ReadOnlyFile::kClear);
}

void TidyUpBesideProgram(FileSystem& files, const VendorRule& rule, const std::wstring& mainPath,
                         bool replaced, bool newFileStood) {
  if (!replaced && !IsVendorsProgramAt(files, rule, mainPath)) return;
  // A staged copy is never needed once a program stands.
  const std::wstring stagingPath = StagingPathFor(mainPath);
  if (files.FileExists(stagingPath)) files.RemoveFileOrLink(stagingPath);
  const std::wstring backupPath = BackupPathFor(mainPath);
  if (!newFileStood && files.FileExists(backupPath)) files.RemoveFileOrLink(backupPath);
}

bool IsVendorsProgramAt(FileSystem& files, const VendorRule& rule, const std::wstring& mainPath) {
  if (!rule.IsSigned()) return true;
  SignedFileFacts main;
  return files.ReadSignedFacts(mainPath, main, nullptr) && rule.IsVendorsProgram(main);
}

}  // namespace ktupdate
