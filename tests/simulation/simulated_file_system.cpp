#include "tests/simulation/simulated_file_system.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include "engine/helper_files.h"
#include "engine/path_rules.h"

namespace ktupdate::simulation {
namespace {

std::wstring Key(const std::wstring& path) { return LowerAscii(path); }

// A signature written after the bytes it covers, as an Authenticode signature stands at the end
// of a file: the publisher's names (plain ASCII in the tests) and a digest of the rest.
constexpr std::string_view kSignatureMark = "\n[signed by ";

std::string SignatureOver(const std::string& contents, const Publisher& publisher) {
  return std::string(kSignatureMark) +
         std::string(publisher.subject.begin(), publisher.subject.end()) + " / " +
         std::string(publisher.issuer.begin(), publisher.issuer.end()) + " #" +
         std::to_string(std::hash<std::string>{}(contents)) + "]";
}

}  // namespace

const std::vector<Error>& ErrorsOf(Call call) {
  using enum Error;
  // A file being deleted by another process denies access to every open until its last handle
  // closes; a directory search can be denied too. Either way the engine sees "not there".
  static const std::vector<Error> kLookUp = {kAccessDenied, kNotFound};
  static const std::vector<Error> kSameFile = {kAccessDenied};
  // Not sharing deletion, the open fails while another process deletes or renames the file.
  static const std::vector<Error> kHold = {kAccessDenied, kNotFound, kSharingViolation};
  static const std::vector<Error> kRemoveName = {kAccessDenied, kSharingViolation};
  static const std::vector<Error> kOpenSource = {kNotFound, kPathNotFound, kAccessDenied,
                                                 kSharingViolation};
  static const std::vector<Error> kCreate = {kAccessDenied, kPathNotFound, kAlreadyExists,
                                             kDiskFull};
  static const std::vector<Error> kWrite = {kDiskFull};
  static const std::vector<Error> kDelete = {kAccessDenied, kSharingViolation, kNotFound};
  // Reading a file's signature opens it without write sharing.
  static const std::vector<Error> kReadSignature = {kAccessDenied, kSharingViolation, kNotFound};
  // A new name can need a new block of the folder, so even a rename can find the disk full.
  static const std::vector<Error> kRename = {kAccessDenied, kSharingViolation, kNotFound,
                                             kAlreadyExists, kDiskFull};
  static const std::vector<Error> kWait = {kQuitRequested};
  static const std::vector<Error> kNone = {};
  switch (call) {
    case Call::kExists:
    case Call::kSize:
      return kLookUp;
    case Call::kHold:
      return kHold;
    case Call::kSameFile:
      return kSameFile;
    case Call::kCopyRemoveDestination:
    case Call::kRemove:
      return kRemoveName;
    case Call::kCopyOpenSource:
      return kOpenSource;
    case Call::kCopyCreate:
      return kCreate;
    case Call::kCopyWrite:
    case Call::kCopyFlush:
      return kWrite;
    case Call::kDelete:
      return kDelete;
    case Call::kRename:
      return kRename;
    case Call::kWaitForRelease:
      return kWait;
    case Call::kSignedBy:
      return kReadSignature;
    case Call::kLetGo:
    case Call::kPause:
    case Call::kStart:
      return kNone;
  }
  return kNone;
}

std::string Describe(Call call) {
  static const char* const kNames[] = {"exists",
                                       "size",
                                       "same file",
                                       "copy: remove destination",
                                       "copy: open source",
                                       "copy: create",
                                       "copy: write",
                                       "copy: flush",
                                       "delete",
                                       "remove",
                                       "rename",
                                       "hold",
                                       "let go",
                                       "pause",
                                       "release wait",
                                       "start",
                                       "signed by"};
  return kNames[static_cast<int>(call)];
}

std::string Describe(const Fault& fault) {
  static const char* const kErrors[] = {"access denied", "sharing violation", "disk full",
                                        "not found",     "path not found",    "already exists",
                                        "quit requested"};
  static const char* const kChanges[] = {"the backup removed",
                                         "another file at the backup name",
                                         "another file at the staging name",
                                         "the new file emptied",
                                         "the new file replaced",
                                         "the main program started again",
                                         "the main file held unreadable",
                                         "a scanner holds the staged copy",
                                         "a scanner holds the backup",
                                         "a scanner holds the new file",
                                         "the staged copy changed in place"};
  const std::string at = "call " + std::to_string(fault.call) + ": ";
  switch (fault.kind) {
    case FaultKind::kFail:
      return at + "fails with " + kErrors[static_cast<int>(fault.error)];
    case FaultKind::kStop:
      return at + "the process stops after it";
    case FaultKind::kPowerCut:
      return at + "power cut after it, unflushed data " +
             (fault.data == CutData::kDropped ? "dropped" : "torn") + ", " +
             std::to_string(fault.namesKept) + " unsynced name changes kept";
    case FaultKind::kChange:
      return at + kChanges[static_cast<int>(fault.change)] + " right before it";
  }
  return at;
}

Names NamesFor(const std::wstring& mainPath, const std::wstring& newPath) {
  return {mainPath, newPath, BackupPathFor(mainPath), StagingPathFor(mainPath)};
}

std::string SimulatedFileSystem::Signed(const std::string& contents, const Publisher& publisher) {
  return contents + SignatureOver(contents, publisher);
}

bool SimulatedFileSystem::IsSignedBy(const std::string& contents, const Publisher& publisher) {
  const size_t mark = contents.rfind(kSignatureMark);
  return !publisher.issuer.empty() && mark != std::string::npos &&
         contents.compare(mark, std::string::npos,
                          SignatureOver(contents.substr(0, mark), publisher)) == 0;
}

void SimulatedFileSystem::Put(const std::wstring& path, const std::string& contents,
                              bool readOnly) {
  const int file = AddFile(contents);
  files_[file].readOnly = readOnly;
  live_[Key(path)] = file;
  durable_[Key(path)] = file;
}

void SimulatedFileSystem::Link(const std::wstring& existing, const std::wstring& path) {
  live_[Key(path)] = FileAt(existing);
  durable_[Key(path)] = FileAt(existing);
}

std::optional<std::string> SimulatedFileSystem::Contents(const std::wstring& path) const {
  const int file = FileAt(path);
  if (file < 0) return std::nullopt;
  return files_[file].contents;
}

bool SimulatedFileSystem::IsReadOnly(const std::wstring& path) const {
  const int file = FileAt(path);
  return file >= 0 && files_[file].readOnly;
}

bool SimulatedFileSystem::SameFile(const std::wstring& first, const std::wstring& second) const {
  return FileAt(first) >= 0 && FileAt(first) == FileAt(second);
}

void SimulatedFileSystem::StartAgain() {
  holders_.clear();
  faults_.clear();
  trace_.clear();
  stopped_ = false;
}

bool SimulatedFileSystem::HasUnflushedData() const {
  return std::any_of(files_.begin(), files_.end(),
                     [](const File& file) { return file.contents != file.durable; });
}

template <typename Step>
bool SimulatedFileSystem::Make(Call call, Step step) {
  if (stopped_) return false;
  const int index = static_cast<int>(trace_.size());
  trace_.push_back({call, 0, false});
  std::optional<Error> error;
  for (const Fault& fault : faults_) {
    if (fault.call != index) continue;
    if (fault.kind == FaultKind::kChange) {
      MakeChange(fault.change);
      if (onMoment) onMoment(true);
    }
    const std::vector<Error>& possible = ErrorsOf(call);
    if (fault.kind == FaultKind::kFail &&
        std::find(possible.begin(), possible.end(), fault.error) != possible.end()) {
      error = fault.error;
    }
  }
  const bool result = step(error);
  trace_[index].pendingNameChanges = static_cast<int>(journal_.size());
  trace_[index].unflushedData = HasUnflushedData();
  if (onMoment) onMoment(false);
  for (const Fault& fault : faults_) {
    if (fault.call != index) continue;
    if (fault.kind == FaultKind::kStop) stopped_ = true;
    if (fault.kind == FaultKind::kPowerCut && !stopped_) {
      CutPower(fault);
      if (onMoment) onMoment(false);
    }
  }
  return result;
}

void SimulatedFileSystem::MakeChange(Change change) {
  // Another process cannot remove or replace what is held without delete sharing.
  const auto removable = [&](const std::wstring& path) {
    return FileAt(path) < 0 || !HeldAgainst(FileAt(path), false, true);
  };
  const auto putForeign = [&](const std::wstring& path) {
    if (removable(path)) Journal({{Key(path), AddFile(foreignContents)}});
  };
  const auto hold = [&](const std::wstring& path, bool sharesRead, bool sharesDelete) {
    if (FileAt(path) >= 0) holders_.push_back({FileAt(path), sharesRead, sharesDelete});
  };
  const auto rewrite = [&](const std::wstring& path, const std::string& contents) {
    const int file = FileAt(path);
    if (file < 0) return;
    // Written by another process, which flushed it.
    files_[file].contents = files_[file].durable = contents;
    files_[file].lastWrite = ++clock_;
  };
  switch (change) {
    case Change::kRemoveBackup:
      if (FileAt(paths_.backup) >= 0 && removable(paths_.backup)) {
        Journal({{Key(paths_.backup), -1}});
      }
      break;
    case Change::kTakeBackupName:
      putForeign(paths_.backup);
      break;
    case Change::kTakeStagingName:
      putForeign(paths_.staging);
      break;
    case Change::kEmptyNewFile:
      rewrite(paths_.newFile, "");
      break;
    case Change::kReplaceNewFile:
      rewrite(paths_.newFile, newerProgram);
      break;
    case Change::kHoldMainAsRunning:
      hold(paths_.main, true, false);
      break;
    case Change::kHoldMainUnreadable:
      hold(paths_.main, false, true);
      break;
    case Change::kHoldStagingLikeScanner:
      hold(paths_.staging, true, false);
      break;
    case Change::kHoldBackupLikeScanner:
      hold(paths_.backup, true, false);
      break;
    case Change::kHoldNewFileLikeScanner:
      hold(paths_.newFile, true, false);
      break;
    case Change::kTamperStagedCopy: {
      // Written in place by someone who can write the folder, who then puts the size and the
      // times back: only the signature tells it from the updater's own copy. A holder that shares
      // no deletion (a scanner) shares no writing either.
      const int file = FileAt(paths_.staging);
      if (file >= 0 && !files_[file].contents.empty() && !HeldAgainst(file, true, true)) {
        files_[file].contents[0] ^= 1;
        files_[file].durable = files_[file].contents;
      }
      break;
    }
  }
}

void SimulatedFileSystem::CutPower(const Fault& fault) {
  SyncUpTo(std::min<size_t>(static_cast<size_t>(std::max(fault.namesKept, 0)), journal_.size()));
  journal_.clear();
  live_ = durable_;
  for (File& file : files_) {
    if (file.contents == file.durable) continue;
    if (fault.data == CutData::kTorn) {
      const size_t length = file.contents.size();
      file.contents = file.contents.substr(0, length / 2) + std::string(length - length / 2, '\0');
    } else {
      file.contents = file.durable;
    }
    file.durable = file.contents;
  }
  holders_.clear();
  stopped_ = true;
}

int SimulatedFileSystem::FileAt(const std::wstring& path) const {
  const auto found = live_.find(Key(path));
  return found == live_.end() ? -1 : found->second;
}

int SimulatedFileSystem::AddFile(std::string contents) {
  File file;
  file.durable = contents;
  file.contents = std::move(contents);
  file.lastWrite = ++clock_;
  files_.push_back(std::move(file));
  return static_cast<int>(files_.size()) - 1;
}

void SimulatedFileSystem::Journal(NameChange change) {
  for (const auto& [name, file] : change) {
    if (file < 0) {
      live_.erase(name);
    } else {
      live_[name] = file;
    }
  }
  journal_.push_back(std::move(change));
}

void SimulatedFileSystem::SyncUpTo(size_t entries) {
  for (size_t i = 0; i < entries; ++i) {
    for (const auto& [name, file] : journal_[i]) {
      if (file < 0) {
        durable_.erase(name);
      } else {
        durable_[name] = file;
      }
    }
  }
  journal_.erase(journal_.begin(), journal_.begin() + static_cast<std::ptrdiff_t>(entries));
}

void SimulatedFileSystem::SyncNamesOf(int file) {
  size_t last = 0;
  for (size_t i = 0; i < journal_.size(); ++i) {
    for (const auto& entry : journal_[i]) {
      if (entry.second == file) last = i + 1;
    }
  }
  SyncUpTo(last);
}

FileIdentity SimulatedFileSystem::IdentityOf(int file) const {
  return {1, 0, static_cast<std::uint32_t>(file), files_[file].contents.size(),
          files_[file].lastWrite};
}

bool SimulatedFileSystem::HeldAgainst(int file, bool reading, bool deleting) const {
  return std::any_of(holders_.begin(), holders_.end(), [&](const Holder& holder) {
    return holder.file == file &&
           ((reading && !holder.sharesRead) || (deleting && !holder.sharesDelete));
  });
}

bool SimulatedFileSystem::FileExists(const std::wstring& path) {
  return Make(Call::kExists,
              [&](std::optional<Error> error) { return !error && FileAt(path) >= 0; });
}

bool SimulatedFileSystem::FileSize(const std::wstring& path, std::uint64_t& size) {
  return Make(Call::kSize, [&](std::optional<Error> error) {
    if (error || FileAt(path) < 0) return false;
    size = files_[FileAt(path)].contents.size();
    return true;
  });
}

bool SimulatedFileSystem::NameSameFile(const std::wstring& first, const std::wstring& second) {
  return Make(Call::kSameFile, [&](std::optional<Error> error) {
    // Without both identities, the real one compares the full paths.
    if (!error && FileAt(first) >= 0 && FileAt(second) >= 0) return FileAt(first) == FileAt(second);
    return Key(first) == Key(second);
  });
}

bool SimulatedFileSystem::CopyToFreshFile(const std::wstring& source,
                                          const std::wstring& destination, FileIdentity* copied) {
  if (!RemoveFileOrLinkAs(Call::kCopyRemoveDestination, destination)) return false;
  int from = -1;
  std::string data;
  if (!Make(Call::kCopyOpenSource, [&](std::optional<Error> error) {
        from = FileAt(source);
        if (error || from < 0 || HeldAgainst(from, true, false)) return false;
        // The source is opened without write sharing: nobody changes it while it is copied.
        data = files_[from].contents;
        return true;
      })) {
    return false;
  }
  int to = -1;
  if (!Make(Call::kCopyCreate, [&](std::optional<Error> error) {
        if (error || FileAt(destination) >= 0) return false;
        to = AddFile("");
        Journal({{Key(destination), to}});
        return true;
      })) {
    return false;
  }
  // A failed write or flush removes the partial copy through the handle that made it.
  const auto removePartial = [&] {
    if (FileAt(destination) == to) Journal({{Key(destination), -1}});
    return false;
  };
  if (!Make(Call::kCopyWrite, [&](std::optional<Error> error) {
        if (error) return removePartial();
        files_[to].contents = data;
        files_[to].lastWrite = files_[from].lastWrite;  // the source's times
        return true;
      })) {
    return false;
  }
  return Make(Call::kCopyFlush, [&](std::optional<Error> error) {
    if (error) return removePartial();
    files_[to].durable = files_[to].contents;
    SyncNamesOf(to);
    if (copied) *copied = IdentityOf(to);
    return true;
  });
}

bool SimulatedFileSystem::DeletePlainFile(const std::wstring& path, ReadOnlyFile readOnly) {
  return Make(Call::kDelete, [&](std::optional<Error> error) {
    const int file = FileAt(path);
    if (error || file < 0 || HeldAgainst(file, false, true)) return false;
    if (files_[file].readOnly) {
      if (readOnly == ReadOnlyFile::kRefuse) return false;
      files_[file].readOnly = false;
    }
    Journal({{Key(path), -1}});
    return true;
  });
}

bool SimulatedFileSystem::RemoveFileOrLink(const std::wstring& path) {
  return RemoveFileOrLinkAs(Call::kRemove, path);
}

bool SimulatedFileSystem::RemoveFileOrLinkAs(Call call, const std::wstring& path) {
  return Make(call, [&](std::optional<Error> error) {
    if (error) return false;
    const int file = FileAt(path);
    if (file < 0) return true;
    if (HeldAgainst(file, false, true)) return false;
    files_[file].readOnly = false;
    Journal({{Key(path), -1}});
    return true;
  });
}

bool SimulatedFileSystem::RenameToFreeName(const std::wstring& from, const std::wstring& to,
                                           const FileIdentity* expected,
                                           const Publisher* signedBy) {
  return Make(Call::kRename, [&](std::optional<Error> error) {
    const int file = FileAt(from);
    if (error || file < 0 || FileAt(to) >= 0 || HeldAgainst(file, false, true)) return false;
    if (expected && IdentityOf(file) != *expected) return false;
    // Checked within the rename, as the real one checks through the open it renames.
    if (signedBy && !IsSignedBy(files_[file].contents, *signedBy)) return false;
    Journal({{Key(from), -1}, {Key(to), file}});
    SyncUpTo(journal_.size());  // write-through
    return true;
  });
}

bool SimulatedFileSystem::Hold(const std::wstring& path, const FileIdentity& expected) {
  LetGoNow();
  return Make(Call::kHold, [&](std::optional<Error> error) {
    const int file = FileAt(path);
    if (error || file < 0 || IdentityOf(file) != expected) return false;
    holders_.push_back({file, true, false, true});
    return true;
  });
}

void SimulatedFileSystem::LetGo() {
  Make(Call::kLetGo, [&](std::optional<Error>) {
    LetGoNow();
    return true;
  });
}

void SimulatedFileSystem::LetGoNow() {
  std::erase_if(holders_, [](const Holder& holder) { return holder.byEngine; });
}

const Publisher* SimulatedFileSystem::UpdaterPublisher() {
  return updaterPublisher ? &*updaterPublisher : nullptr;
}

bool SimulatedFileSystem::SignedBy(const std::wstring& path, const Publisher& publisher) {
  return Make(Call::kSignedBy, [&](std::optional<Error> error) {
    const int file = FileAt(path);
    // Read without write sharing: refused while another process holds the file for writing.
    return !error && file >= 0 && !HeldAgainst(file, true, false) &&
           IsSignedBy(files_[file].contents, publisher);
  });
}

void SimulatedFileSystem::Pause(unsigned) {
  Make(Call::kPause, [](std::optional<Error>) { return true; });
}

bool SimulatedFileSystem::WaitUntilReleased(const std::wstring& mainPath) {
  return Make(Call::kWaitForRelease, [&](std::optional<Error> error) {
    if (error) return false;
    // The wait ends when the main program has exited, and with it its hold on the file.
    const int file = FileAt(mainPath);
    std::erase_if(holders_,
                  [&](const Holder& holder) { return holder.file == file && !holder.byEngine; });
    return true;
  });
}

void SimulatedFileSystem::Start(const std::wstring& mainPath) {
  Make(Call::kStart, [&](std::optional<Error>) {
    if (FileAt(mainPath) >= 0) starts_.push_back(mainPath);
    return true;
  });
}

}  // namespace ktupdate::simulation
