#include "tests/simulation/simulated_file_system.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#include "engine/helper_files.h"
#include "engine/path_rules.h"

namespace ktupdate::simulation {
namespace {

std::wstring Key(const std::wstring& path) { return LowerAscii(path); }

// Appends a value to a state key as its bytes, behind its length, so that no two sequences of
// values give one key.
void Append(std::string& key, std::uint64_t value) {
  key.append(reinterpret_cast<const char*>(&value), sizeof(value));
}
void Append(std::string& key, const std::string& text) {
  Append(key, text.size());
  key += text;
}
void Append(std::string& key, const std::wstring& text) {
  Append(key, text.size());
  key.append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}
void Append(std::string& key, const std::map<std::wstring, int>& names) {
  Append(key, names.size());
  for (const auto& [name, file] : names) {
    Append(key, name);
    Append(key, static_cast<std::uint64_t>(file));
  }
}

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
  // And the folder flush after it can fail once it is made.
  static const std::vector<Error> kRename = {kAccessDenied,  kSharingViolation, kNotFound,
                                             kAlreadyExists, kDiskFull,         kNameNotFlushed};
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
    case Call::kTurn:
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
                                       "signed by",
                                       "turn"};
  return kNames[static_cast<int>(call)];
}

std::string Describe(const Fault& fault) {
  static const char* const kErrors[] = {"access denied",  "sharing violation",
                                        "disk full",      "not found",
                                        "path not found", "already exists",
                                        "quit requested", "renamed, but its folder flush failed"};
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
                                         "an indexer opens the main file for its attributes",
                                         "a scanner sharing deletion holds the main file",
                                         "the staged copy changed in place",
                                         "a copy of the main file put at its name",
                                         "another updater's turn ended, the new file installed",
                                         ("another updater's turn ended, the new file "
                                          "installed and left"),
                                         "another updater's turn ended, nothing changed"};
  const std::string at = std::string(fault.run > 0 ? "the recovery run's call " : "call ") +
                         std::to_string(fault.call) + ": ";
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

SignedFileFacts SimulatedFileSystem::FactsOf(const std::string& contents) {
  SignedFileFacts facts;
  const size_t mark = contents.rfind(kSignatureMark);
  const size_t names = mark + kSignatureMark.size();
  const size_t between = contents.find(" / ", names);
  const size_t hash = contents.find(" #", between);
  if (mark == std::string::npos || between == std::string::npos || hash == std::string::npos) {
    return facts;
  }
  const std::string subject = contents.substr(names, between - names);
  const std::string issuer = contents.substr(between + 3, hash - between - 3);
  facts.signer = {std::wstring(subject.begin(), subject.end()),
                  std::wstring(issuer.begin(), issuer.end()), ""};
  facts.signatureValid = IsSignedBy(contents, facts.signer);
  facts.soleSignature = true;
  // Every signed program here is a release of one program, of one version.
  facts.release = ReleaseRecord{.version = 1,
                                .product = L"KT Simulated App",
                                .originalFilename = L"App.exe",
                                .internalName = L""};
  return facts;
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

bool SimulatedFileSystem::DeletePending(const std::wstring& path) const {
  return pendingDeletes_.contains(Key(path));
}

namespace {

struct Wants {
  bool read, write, del;
};

Wants WantsOf(Access access) {
  switch (access) {
    case Access::kAttributes:
      return {false, false, false};
    case Access::kRead:
    case Access::kRunningImage:
      return {true, false, false};
    case Access::kWrite:
      return {false, true, false};
    case Access::kDelete:
      return {false, false, true};
    case Access::kReadAndDelete:
      return {true, false, true};
  }
  return {false, false, false};
}

// What the engine's steps open a file for, as the real layer does: a copy reads its source
// sharing only reading; a delete, a removal and a rename open it for deletion sharing reading
// and writing; a hold reads it sharing only reading.
constexpr Sharing kSharesReading = {true, false, false};
constexpr Sharing kSharesReadingAndWriting = {true, true, false};
constexpr Sharing kSharesEverything = {true, true, true};

}  // namespace

bool SimulatedFileSystem::Conflicts(int file, Access access, Sharing sharing) const {
  const Wants wants = WantsOf(access);
  return std::any_of(holders_.begin(), holders_.end(), [&](const Holder& holder) {
    if (holder.file != file) return false;
    const Wants held = WantsOf(holder.access);
    return (wants.read && !holder.sharing.read) || (wants.write && !holder.sharing.write) ||
           (wants.del && !holder.sharing.del) || (held.read && !sharing.read) ||
           (held.write && !sharing.write) || (held.del && !sharing.del);
  });
}

bool SimulatedFileSystem::IsRunningImage(int file) const {
  return std::any_of(holders_.begin(), holders_.end(), [&](const Holder& holder) {
    return holder.file == file && holder.access == Access::kRunningImage;
  });
}

int SimulatedFileSystem::OpenableAt(const std::wstring& path) const {
  // A file whose delete is pending refuses every open (on Windows with access denied).
  return DeletePending(path) ? -1 : FileAt(path);
}

int SimulatedFileSystem::Hold(int file, Access access, Sharing sharing, bool byEngine) {
  if (access == Access::kRunningImage) sharing = {true, false, true};
  holders_.push_back({nextHolder_, file, access, sharing, byEngine});
  return nextHolder_++;
}

void SimulatedFileSystem::FinishPendingDeletes() {
  for (auto pending = pendingDeletes_.begin(); pending != pendingDeletes_.end();) {
    const int file = pending->second;
    const bool open = std::any_of(holders_.begin(), holders_.end(),
                                  [&](const Holder& holder) { return holder.file == file; });
    if (open) {
      ++pending;
      continue;
    }
    if (FileAt(pending->first) == file) Journal({{pending->first, -1}});
    pending = pendingDeletes_.erase(pending);
  }
}

std::optional<int> SimulatedFileSystem::OpenAsOther(const std::wstring& path, Access access,
                                                    Sharing sharing) {
  const int file = OpenableAt(path);
  if (file < 0 || (access == Access::kWrite && files_[file].readOnly)) return std::nullopt;
  if (access == Access::kRunningImage) sharing = {true, false, true};
  if (Conflicts(file, access, sharing)) return std::nullopt;
  return Hold(file, access, sharing, false);
}

void SimulatedFileSystem::CloseAsOther(int open) {
  std::erase_if(holders_, [&](const Holder& holder) { return holder.id == open; });
  FinishPendingDeletes();
}

bool SimulatedFileSystem::OtherDeletes(const std::wstring& path) {
  const int file = OpenableAt(path);
  if (file < 0 || Conflicts(file, Access::kDelete, kSharesEverything) || IsRunningImage(file) ||
      files_[file].readOnly) {
    return false;
  }
  pendingDeletes_[Key(path)] = file;
  FinishPendingDeletes();
  return true;
}

bool SimulatedFileSystem::OtherRenames(const std::wstring& from, const std::wstring& to) {
  const int file = OpenableAt(from);
  if (file < 0 || FileAt(to) >= 0 || Conflicts(file, Access::kDelete, kSharesEverything)) {
    return false;
  }
  Journal({{Key(from), -1}, {Key(to), file}});
  return true;
}

bool SimulatedFileSystem::OtherWrites(const std::wstring& path, const std::string& contents) {
  const int file = OpenableAt(path);
  if (file < 0 || files_[file].readOnly || IsRunningImage(file) ||
      Conflicts(file, Access::kWrite, kSharesEverything)) {
    return false;
  }
  // Written by another process, which flushed it.
  files_[file].contents = files_[file].durable = contents;
  files_[file].lastWrite = ++clock_;
  return true;
}

bool SimulatedFileSystem::OtherCreates(const std::wstring& path, const std::string& contents) {
  if (FileAt(path) >= 0) return false;
  Journal({{Key(path), AddFile(contents)}});
  return true;
}

void SimulatedFileSystem::StartAgain() {
  holders_.clear();
  FinishPendingDeletes();
  faults_.clear();
  trace_.clear();
  told_.clear();
  startsOfThisProcess_ = starts_.size();
  stopped_ = false;
}

bool SimulatedFileSystem::HasUnflushedData() const {
  return std::any_of(files_.begin(), files_.end(),
                     [](const File& file) { return file.contents != file.durable; });
}

std::string SimulatedFileSystem::StateKey() const {
  std::string key;
  key.reserve(2048);
  Append(key, files_.size());
  for (const File& file : files_) {
    Append(key, file.contents);
    Append(key, file.durable);
    Append(key, (file.readOnly ? 1 : 0) | (file.lastWrite << 1));
  }
  Append(key, live_);
  Append(key, durable_);
  Append(key, pendingDeletes_);
  Append(key, journal_.size());
  for (const NameChange& change : journal_) {
    Append(key, change.size());
    for (const auto& [name, file] : change) {
      Append(key, name);
      Append(key, static_cast<std::uint64_t>(file));
    }
  }
  Append(key, holders_.size());
  for (const Holder& holder : holders_) {
    Append(key, static_cast<std::uint64_t>(holder.file));
    Append(key, static_cast<unsigned>(holder.access) | (holder.sharing.read ? 16 : 0) |
                    (holder.sharing.write ? 32 : 0) | (holder.sharing.del ? 64 : 0) |
                    (holder.byEngine ? 128 : 0));
  }
  Append(key, heldName_);
  Append(key, starts_.size() - startsOfThisProcess_);
  for (size_t i = startsOfThisProcess_; i < starts_.size(); ++i) {
    const StartRecord& start = starts_[i];
    Append(key, start.path);
    Append(key, start.contents ? 1 : 0);
    Append(key, start.contents.value_or(""));
    Append(key, (start.byAnotherUpdater ? 1 : 0) | (start.whileAnotherUpdatersProgramRuns ? 2 : 0));
  }
  Append(key, clock_);
  Append(key, static_cast<std::uint64_t>(copiesOfHeld_));
  Append(key, (stopped_ ? 1 : 0) | (turnAfterAnother_ ? 2 : 0));
  Append(key, static_cast<std::uint64_t>(anotherUpdatersProgram_.value_or(-1)));
  Append(key, told_);
  return key;
}

template <typename Step>
bool SimulatedFileSystem::Make(Call call, Step step) {
  if (stopped_) return false;
  const int index = static_cast<int>(trace_.size());
  if (beforeCall) beforeCall(index);
  trace_.push_back({call, 0, false});
  std::optional<Error> error;
  const std::vector<Error>& possible = ErrorsOf(call);
  const auto canFailWith = [&](Error with) {
    return std::find(possible.begin(), possible.end(), with) != possible.end();
  };
  for (const Fault& fault : faults_) {
    if (fault.call != index) continue;
    if (fault.kind == FaultKind::kChange) {
      MakeChange(fault.change, call);
      if (onMoment) onMoment(true);
    }
    if (fault.kind == FaultKind::kFail && canFailWith(fault.error)) error = fault.error;
  }
  if (!error && failEvery && failEvery->first == call && canFailWith(failEvery->second)) {
    error = failEvery->second;
  }
  const bool result = step(error);
  told_ += static_cast<char>(static_cast<int>(call) * 2 + (result ? 1 : 0));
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

void SimulatedFileSystem::MakeChange(Change change, Call before) {
  // Another process puts its own file at a name: whatever stood there is deleted first, which
  // fails while it is held without delete sharing, and leaves the name taken while it is open.
  const auto putForeign = [&](const std::wstring& path) {
    if (FileAt(path) >= 0) OtherDeletes(path);
    OtherCreates(path, foreignContents);
  };
  const auto hold = [&](const std::wstring& path, Access access, Sharing sharing) {
    OpenAsOther(path, access, sharing);
  };
  switch (change) {
    case Change::kRemoveBackup:
      OtherDeletes(paths_.backup);
      break;
    case Change::kTakeBackupName:
      putForeign(paths_.backup);
      break;
    case Change::kTakeStagingName:
      putForeign(paths_.staging);
      break;
    case Change::kEmptyNewFile:
      OtherWrites(paths_.newFile, "");
      break;
    case Change::kReplaceNewFile:
      OtherWrites(paths_.newFile, newerProgram);
      break;
    case Change::kHoldMainAsRunning:
      hold(paths_.main, Access::kRunningImage, {});
      break;
    case Change::kHoldMainUnreadable:
      hold(paths_.main, Access::kRead, {false, true, true});
      break;
    case Change::kHoldStagingLikeScanner:
      hold(paths_.staging, Access::kRead, kSharesReading);
      break;
    case Change::kHoldBackupLikeScanner:
      hold(paths_.backup, Access::kRead, kSharesReading);
      break;
    case Change::kHoldNewFileLikeScanner:
      hold(paths_.newFile, Access::kRead, kSharesReading);
      break;
    case Change::kOpenMainForAttributes:
      hold(paths_.main, Access::kAttributes, kSharesEverything);
      break;
    case Change::kHoldMainSharingDelete:
      hold(paths_.main, Access::kRead, {true, false, true});
      break;
    case Change::kTamperStagedCopy: {
      // Written in place by someone who can write the folder, who then puts the size and the
      // times back: only the signature tells it from the updater's own copy. A holder that shares
      // no deletion (a scanner) shares no writing either.
      // Only a copy the updater made there: a hard link planted at the name is another file's.
      // And only beside a signed updater: nothing but a signature tells the changed copy from
      // the updater's own, and an unsigned updater is not asked to.
      const int file = FileAt(paths_.staging);
      if (updaterPublisher && file >= 0 && !files_[file].contents.empty() && NamesOf(file) == 1 &&
          !Conflicts(file, Access::kWrite, {true, true, true})) {
        files_[file].contents[0] ^= 1;
        files_[file].durable = files_[file].contents;
      }
      break;
    }
    case Change::kCopyPutAtMainName: {
      const int file = OpenableAt(paths_.main);
      const bool open = std::any_of(holders_.begin(), holders_.end(),
                                    [&](const Holder& holder) { return holder.file == file; });
      if (file < 0 || open || files_[file].readOnly) break;
      // Written under another name and renamed over the main name: one name change, which a
      // power cut keeps or drops whole.
      const int copy = AddFile(files_[file].contents);
      Journal({{Key(paths_.main), copy}});
      break;
    }
    // Another updater's turn can only end where this one waits for it, and another updater at
    // work on this run's new file found it standing.
    case Change::kAnotherUpdaterInstalled:
    case Change::kAnotherUpdaterInstalledLeavingNewFile:
    case Change::kAnotherUpdaterChangedNothing:
      if (before != Call::kTurn || OpenableAt(paths_.newFile) < 0) break;
      turnAfterAnother_ = true;
      AnotherUpdatersTurn(change != Change::kAnotherUpdaterChangedNothing,
                          change == Change::kAnotherUpdaterInstalledLeavingNewFile);
      break;
  }
}

// The other updater keeps the same rules as this one: it installs only a new file that is not
// empty, is not the main file itself, and, from a signed updater, is its vendor's, over a main
// file of that vendor (or, where no main file stands, beside a backup of that vendor: a signed
// updater creates no program); it waits for no holder, so one that keeps the main file from being
// deleted keeps it from installing. What it made is durable: it flushed as this one does. Either
// way it ends as every run does, starting whatever program stands at the main path: the one it
// installed runs on, the one it left has exited already (its user closed it).
void SimulatedFileSystem::AnotherUpdatersTurn(bool installs, bool leavesNewFile) {
  const int newFile = OpenableAt(paths_.newFile);
  const int main = FileAt(paths_.main);
  const int backup = FileAt(paths_.backup);
  const int vendorsProgram = main >= 0 ? main : backup;
  const auto startMain = [&](int file, bool runsOn) {
    starts_.push_back({paths_.main, files_[file].contents, true});
    if (runsOn) anotherUpdatersProgram_ = Hold(file, Access::kRunningImage, {}, false);
  };
  const bool mayInstall =
      installs && newFile >= 0 && newFile != main && !files_[newFile].contents.empty() &&
      (!updaterPublisher ||
       (IsSignedBy(files_[newFile].contents, *updaterPublisher) && vendorsProgram >= 0 &&
        IsSignedBy(files_[vendorsProgram].contents, *updaterPublisher))) &&
      (main < 0 || !(files_[main].readOnly || IsRunningImage(main) || DeletePending(paths_.main) ||
                     Conflicts(main, Access::kDelete, kSharesReadingAndWriting)));
  if (!mayInstall) {
    if (main >= 0 && !DeletePending(paths_.main)) startMain(main, false);
    return;
  }
  const std::string contents = files_[newFile].contents;
  const int installed = AddFile(contents);
  files_[installed].lastWrite = files_[newFile].lastWrite;
  Journal({{Key(paths_.main), installed}});
  for (const std::wstring* helper : {&paths_.backup, &paths_.staging}) {
    if (FileAt(*helper) >= 0) OtherDeletes(*helper);
  }
  if (!leavesNewFile) OtherDeletes(paths_.newFile);
  SyncUpTo(journal_.size());
  startMain(installed, true);
}

Turn SimulatedFileSystem::WaitForTurn(const std::wstring&) {
  Turn turn = Turn::kTaken;
  Make(Call::kTurn, [&](std::optional<Error> error) {
    if (error) {
      turn = Turn::kQuit;
    } else if (turnAfterAnother_) {
      turn = Turn::kTakenAfterAnother;
    }
    turnAfterAnother_ = false;
    Append(told_, static_cast<std::uint64_t>(turn));
    return turn != Turn::kQuit;
  });
  return turn;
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
  // A delete still pending never reached the disk: its name stays.
  holders_.clear();
  pendingDeletes_.clear();
  stopped_ = true;
}

int SimulatedFileSystem::FileAt(const std::wstring& path) const {
  const auto found = live_.find(Key(path));
  return found == live_.end() ? -1 : found->second;
}

int SimulatedFileSystem::NamesOf(int file) const {
  const auto named = [&](const auto& entry) { return entry.second == file; };
  return static_cast<int>(std::count_if(live_.begin(), live_.end(), named) +
                          std::count_if(pendingDeletes_.begin(), pendingDeletes_.end(), named));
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

// Every look-up of the real layer opens the file (for its attributes only), so a name whose
// delete is pending is not seen as a file (Windows refuses the open; Wine does not, see the
// contract suite).
bool SimulatedFileSystem::FileExists(const std::wstring& path) {
  return Make(Call::kExists,
              [&](std::optional<Error> error) { return !error && OpenableAt(path) >= 0; });
}

bool SimulatedFileSystem::FileSize(const std::wstring& path, std::uint64_t& size) {
  return Make(Call::kSize, [&](std::optional<Error> error) {
    if (error || OpenableAt(path) < 0) return false;
    size = files_[OpenableAt(path)].contents.size();
    Append(told_, size);
    return true;
  });
}

bool SimulatedFileSystem::NameSameFile(const std::wstring& first, const std::wstring& second) {
  return Make(Call::kSameFile, [&](std::optional<Error> error) {
    // Without both identities, the real one compares the full paths.
    const int a = OpenableAt(first);
    const int b = OpenableAt(second);
    if (!error && a >= 0 && b >= 0) return a == b;
    return Key(first) == Key(second);
  });
}

bool SimulatedFileSystem::CopyToFreshFile(const std::wstring& source,
                                          const FileIdentity* expectedSource,
                                          const std::wstring& destination, FileIdentity* copied) {
  if (!RemoveFileOrLinkAs(Call::kCopyRemoveDestination, destination)) return false;
  int from = -1;
  std::string data;
  if (!Make(Call::kCopyOpenSource, [&](std::optional<Error> error) {
        from = OpenableAt(source);
        if (error || from < 0 || Conflicts(from, Access::kRead, kSharesReading)) return false;
        // Checked through the open that is read: another file at the name is not copied.
        if (expectedSource && IdentityOf(from) != *expectedSource) return false;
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
    const FileIdentity identity = IdentityOf(to);
    for (const std::uint64_t part :
         {std::uint64_t{identity.indexLow}, identity.size, identity.lastWrite}) {
      Append(told_, part);
    }
    if (copied) *copied = identity;
    return true;
  });
}

// The real layer renames the entry aside before its delete, through the one handle: the name is
// free at once even while others keep the file open, and the file goes when they let go.
bool SimulatedFileSystem::DeletePlainFile(const std::wstring& path, const FileIdentity* expected,
                                          ReadOnlyFile readOnly) {
  return Make(Call::kDelete, [&](std::optional<Error> error) {
    const int file = OpenableAt(path);
    if (error || file < 0 || Conflicts(file, Access::kDelete, kSharesReadingAndWriting) ||
        IsRunningImage(file)) {
      return false;
    }
    // Checked through the open that deletes: another file at the name stays.
    if (expected && IdentityOf(file) != *expected) return false;
    if (files_[file].readOnly) {
      // The mark belongs to the file: one with another name stays read-only, and so stays.
      if (readOnly == ReadOnlyFile::kRefuse || NamesOf(file) > 1) return false;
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
    if (error || DeletePending(path)) return false;
    const int file = FileAt(path);
    if (file < 0) return true;
    if (Conflicts(file, Access::kDelete, kSharesReadingAndWriting) || IsRunningImage(file) ||
        (files_[file].readOnly && NamesOf(file) > 1)) {
      return false;
    }
    files_[file].readOnly = false;
    Journal({{Key(path), -1}});
    return true;
  });
}

namespace {

// A rename fails before it is made, except when only the flush of its folder fails.
bool FailsBeforeRenaming(std::optional<Error> error) {
  return error && *error != Error::kNameNotFlushed;
}

}  // namespace

// Checked and renamed through one handle: nothing can come between the check and the rename.
// The folder is flushed after it: the new name is durable, with every change before it.
bool SimulatedFileSystem::RenameToFreeName(const std::wstring& from, const std::wstring& to,
                                           const FileIdentity* expected, RuleCheck* check) {
  return Make(Call::kRename, [&](std::optional<Error> error) {
    const int file = OpenableAt(from);
    if (FailsBeforeRenaming(error) || file < 0 || FileAt(to) >= 0 ||
        Conflicts(file, Access::kDelete, kSharesReadingAndWriting)) {
      return false;
    }
    if (expected && IdentityOf(file) != *expected) return false;
    // Checked within the rename, as the real one checks through the open it renames.
    if (check) {
      check->refusal = check->rule.Judge(FactsOf(files_[file].contents));
      if (check->refusal != Refusal::kNone) return false;
    }
    Journal({{Key(from), -1}, {Key(to), file}});
    if (error) return false;
    SyncUpTo(journal_.size());
    return true;
  });
}

// Read and delete sharing only reading, as the real layer holds it: nobody can write, rename,
// replace or remove the file meanwhile, and scanners that share deletion may read it.
bool SimulatedFileSystem::Hold(const std::wstring& path, const FileIdentity& expected) {
  LetGoNow();
  return Make(Call::kHold, [&](std::optional<Error> error) {
    const int file = OpenableAt(path);
    if (error || file < 0 || IdentityOf(file) != expected ||
        Conflicts(file, Access::kReadAndDelete, kSharesReading)) {
      return false;
    }
    Hold(file, Access::kReadAndDelete, kSharesReading, true);
    heldName_ = Key(path);
    return true;
  });
}

// A rename through the hold: it can fail as any rename can (a name taken, an error), but nobody
// can take the held file away first.
bool SimulatedFileSystem::MoveHeld(const std::wstring& to) {
  return Make(Call::kRename, [&](std::optional<Error> error) {
    const auto held = std::find_if(holders_.begin(), holders_.end(),
                                   [](const Holder& holder) { return holder.byEngine; });
    if (FailsBeforeRenaming(error) || held == holders_.end() || FileAt(to) >= 0) return false;
    // Held without delete sharing, the file still stands at the name it was held by.
    Journal({{heldName_, -1}, {Key(to), held->file}});
    if (error) {
      // Still held, at its new name.
      heldName_ = Key(to);
      return false;
    }
    SyncUpTo(journal_.size());
    LetGoNow();
    return true;
  });
}

// The steps of the real one: a fresh file created beside `to` under a name nobody uses, the held
// file's data written into it, a flush, and a rename that replaces nothing. A failed step removes
// the copy; a stop or a power cut leaves it under that name.
bool SimulatedFileSystem::CopyHeldToFreeName(const std::wstring& to) {
  const auto heldFile = [&] {
    const auto held = std::find_if(holders_.begin(), holders_.end(),
                                   [](const Holder& holder) { return holder.byEngine; });
    return held == holders_.end() ? -1 : held->file;
  };
  const std::wstring aside = FolderOf(to) + L"~ktcopy" + std::to_wstring(++copiesOfHeld_);
  int copy = -1;
  if (!Make(Call::kCopyCreate, [&](std::optional<Error> error) {
        if (error || heldFile() < 0 || FileAt(aside) >= 0) return false;
        copy = AddFile("");
        Journal({{Key(aside), copy}});
        return true;
      })) {
    return false;
  }
  const auto removeCopy = [&] {
    if (FileAt(aside) == copy) Journal({{Key(aside), -1}});
    return false;
  };
  if (!Make(Call::kCopyWrite, [&](std::optional<Error> error) {
        const int held = heldFile();
        if (error || held < 0) return removeCopy();
        files_[copy].contents = files_[held].contents;
        files_[copy].lastWrite = files_[held].lastWrite;
        return true;
      })) {
    return false;
  }
  if (!Make(Call::kCopyFlush, [&](std::optional<Error> error) {
        if (error) return removeCopy();
        files_[copy].durable = files_[copy].contents;
        SyncNamesOf(copy);
        return true;
      })) {
    return false;
  }
  return Make(Call::kRename, [&](std::optional<Error> error) {
    if (FailsBeforeRenaming(error) || FileAt(to) >= 0 || FileAt(aside) != copy) return removeCopy();
    Journal({{Key(aside), -1}, {Key(to), copy}});
    if (error) return false;
    SyncUpTo(journal_.size());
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
  FinishPendingDeletes();
}

const Publisher* SimulatedFileSystem::UpdaterPublisher() {
  return updaterPublisher ? &*updaterPublisher : nullptr;
}

bool SimulatedFileSystem::ReadSignedFacts(const std::wstring& path, SignedFileFacts& facts,
                                          FileIdentity* identity) {
  return Make(Call::kSignedBy, [&](std::optional<Error> error) {
    const int file = OpenableAt(path);
    // Read without write sharing: refused while another process holds the file for writing.
    if (error || file < 0 || Conflicts(file, Access::kRead, kSharesReading)) return false;
    facts = FactsOf(files_[file].contents);
    if (identity) {
      *identity = IdentityOf(file);
      for (const std::uint64_t part :
           {std::uint64_t{identity->indexLow}, identity->size, identity->lastWrite}) {
        Append(told_, part);
      }
    }
    return true;
  });
}

void SimulatedFileSystem::Pause(unsigned) {
  Make(Call::kPause, [](std::optional<Error>) { return true; });
}

bool SimulatedFileSystem::IsInstalled(const std::wstring& mainPath, const std::wstring& newPath) {
  const int main = FileAt(mainPath);
  const int newFile = FileAt(newPath);
  return main >= 0 && newFile >= 0 && files_[main].contents == files_[newFile].contents;
}

bool SimulatedFileSystem::WaitFileWritable(const std::wstring& mainPath) {
  return Make(Call::kWaitForRelease, [&](std::optional<Error> error) {
    if (error) return false;
    // The wait ends when every open of the main file that conflicts with its open for writing
    // (sharing only writing) has let go: the main program has exited. An open for attributes
    // only conflicts with nothing and may stay.
    const int file = FileAt(mainPath);
    std::erase_if(holders_, [&](const Holder& holder) {
      return holder.file == file && !holder.byEngine && holder.access != Access::kAttributes;
    });
    FinishPendingDeletes();
    return true;
  });
}

void SimulatedFileSystem::Start(const std::wstring& mainPath) {
  Make(Call::kStart, [&](std::optional<Error>) {
    const bool othersRuns =
        anotherUpdatersProgram_ &&
        std::any_of(holders_.begin(), holders_.end(),
                    [&](const Holder& holder) { return holder.id == *anotherUpdatersProgram_; });
    starts_.push_back({mainPath, Contents(mainPath), false, othersRuns});
    // The program runs from its file, which the system holds as its image until it exits.
    const int file = OpenableAt(mainPath);
    if (file >= 0) startedPrograms_.push_back(Hold(file, Access::kRunningImage, {}, false));
    return true;
  });
}

bool SimulatedFileSystem::ProgramRuns(const std::wstring& path) const {
  const int file = FileAt(path);
  return std::any_of(holders_.begin(), holders_.end(), [&](const Holder& holder) {
    return holder.file == file && holder.access == Access::kRunningImage &&
           std::find(startedPrograms_.begin(), startedPrograms_.end(), holder.id) !=
               startedPrograms_.end();
  });
}

void SimulatedFileSystem::EndStartedPrograms() {
  for (const int program : std::exchange(startedPrograms_, {})) CloseAsOther(program);
}

}  // namespace ktupdate::simulation
