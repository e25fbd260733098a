#include "tests/simulation/fault_space.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <thread>

#include "engine/status_lines.h"
#include "engine/update_run.h"

namespace ktupdate::simulation {
namespace {

// Which of the update's names have a file, as bits.
constexpr unsigned kAtMain = 1, kAtBackup = 2, kAtStaging = 4, kAtNewFile = 8;

const std::string kOld = "old program, version 1";
const std::string kNew = "new program, version 2 (longer)";
const std::string kStale = "a backup of version 0 left by an earlier run";
const std::string kPartial = "part of a copy";
const std::string kOther = "another file of the program";
const std::string kOutside = "a system file outside the program's folder";

// The vendor whose signature a signed updater carries, and another one.
const Publisher kVendor{L"CN=Vendor", L"CN=Test Root", ""};
const Publisher kOtherVendor{L"CN=Other Vendor", L"CN=Test Root", ""};
const std::string kOldSigned = SimulatedFileSystem::Signed(kOld, kVendor);
const std::string kNewSigned = SimulatedFileSystem::Signed(kNew, kVendor);
const std::string kOldOfOther = SimulatedFileSystem::Signed(kOld, kOtherVendor);
const std::string kNewOfOther = SimulatedFileSystem::Signed(kNew, kOtherVendor);

const std::wstring kMainPath = L"C:\\App\\Main.exe";
const std::wstring kNewPath = L"C:\\App\\Main.exe.temp";
const std::wstring kOtherPath = L"C:\\App\\Other.dll";
const std::wstring kOutsidePath = L"C:\\Windows\\system.dll";

// A status text in UTF-8, for a break's description.
std::string Utf8(std::wstring_view text) {
  std::string out;
  for (const wchar_t c : text) {
    const auto u = static_cast<std::uint32_t>(c);
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

// Status lines of one process: what a stopped process would still write is never seen.
class ProcessStatus final : public StatusLines {
 public:
  explicit ProcessStatus(const SimulatedFileSystem& files) : files_(files) {}
  void SetStatus(std::wstring_view text) override {
    if (!files_.Stopped()) last = text;
  }
  void SetMainPath(std::wstring_view) override {}
  void SetNewPath(std::wstring_view) override {}
  std::wstring last;

 private:
  const SimulatedFileSystem& files_;
};

std::string Show(const std::optional<std::string>& contents) {
  if (!contents) return "nothing";
  if (*contents == kOld) return "the old program";
  if (*contents == kNew) return "the new program";
  if (*contents == kStale) return "the stale backup";
  if (*contents == kOldSigned) return "the vendor's old program";
  if (*contents == kNewSigned) return "the vendor's new program";
  if (*contents == kOldOfOther) return "another vendor's old program";
  if (*contents == kNewOfOther) return "another vendor's new program";
  if (contents->empty()) return "an empty file";
  return "\"" + contents->substr(0, 12) + "...\" (" + std::to_string(contents->size()) + " bytes)";
}

// Whether a fault of `faults` for run `run` that reached its call (within that run's `trace`) is a
// change of the world of one of `changes`.
bool Changed(const std::vector<Fault>& faults, int run,
             const std::vector<SimulatedFileSystem::CallRecord>& trace,
             std::initializer_list<Change> changes) {
  return std::any_of(faults.begin(), faults.end(), [&](const Fault& fault) {
    return fault.kind == FaultKind::kChange && fault.run == run &&
           fault.call < static_cast<int>(trace.size()) &&
           std::find(changes.begin(), changes.end(), fault.change) != changes.end();
  });
}

// One schedule on one state, with everything the invariants are measured against.
class Check {
 public:
  // With `standing`, notes there after each call of run `explored` (0: the first, 1: the run
  // after it) which of the update's names had a file (kAt... bits).
  // With `prefixes`, notes there right before each call of that run everything that decides the
  // rest of the schedule from that call on (PrefixKey).
  Check(const StartingState& state, const std::vector<Fault>& faults, const UpdateRun& run,
        std::vector<unsigned>* standing = nullptr, std::vector<std::string>* prefixes = nullptr,
        int explored = 0)
      : standing_(standing),
        prefixes_(prefixes),
        exploredRun_(explored),
        run_(run),
        state_(state),
        names_(NamesFor(state.samePath ? kNewPath : kMainPath, kNewPath)),
        files_(names_),
        faults_(faults) {
    if (state.signedUpdater) files_.updaterPublisher = kVendor;
    if (state.main) files_.Put(names_.main, *state.main, state.mainReadOnly);
    if (state.backup) files_.Put(names_.backup, *state.backup, state.backupReadOnly);
    if (state.staging) files_.Put(names_.staging, *state.staging);
    if (state.newFile && !state.samePath) {
      files_.Put(names_.newFile, *state.newFile, state.newReadOnly);
    }
    if (state.newLinkedToMain) files_.Link(names_.main, names_.newFile);
    files_.Put(kOtherPath, kOther);
    if (state.backupLinkedOutside || state.stagingLinkedOutside) files_.Put(kOutsidePath, kOutside);
    if (state.backupLinkedOutside) files_.Link(kOutsidePath, names_.backup);
    if (state.stagingLinkedOutside) files_.Link(kOutsidePath, names_.staging);

    // A whole program at the main path is one of this update's programs, byte for byte. At the
    // backup path it is the old program, or a copy of one that stood at the main path during
    // these runs: a backup left by an earlier version of the program is none.
    programs_ = {kOld, kNew, files_.newerProgram, kOldSigned, kNewSigned, kOldOfOther, kNewOfOther};
    backupPrograms_ = {kOld, kOldSigned, kOldOfOther};
    initialMain_ = files_.Contents(names_.main);
    // With one file at both names there is nothing new to install: whatever happens to one
    // name happens to the other.
    oneFile_ = state.samePath || state.newLinkedToMain;
    if (!oneFile_) {
      if (Installable(files_.newerProgram)) newPrograms_ = {files_.newerProgram};
      if (state.newFile && Installable(*state.newFile)) newPrograms_.insert(*state.newFile);
      expectedNew_ = files_.Contents(names_.newFile);
      if (expectedNew_ && !Installable(*expectedNew_)) expectedNew_.reset();
    }
    others_ = {{kOtherPath, files_.Contents(kOtherPath)},
               {kOutsidePath, files_.Contents(kOutsidePath)}};
    const Seen seen = Look();
    NoteProgramAtMain(seen);
    programStood_ = Stands(seen);
    programAtStart_ = programStood_;
    runStarts_.push_back(state);
    othersMain_ = state.signedUpdater && initialMain_ &&
                  !SimulatedFileSystem::IsSignedBy(*initialMain_, kVendor);
    helpersSeen_ = {seen.backup(), seen.staging()};
    files_.onMoment = [this](bool byWorld) { Moment(byWorld); };
    if (prefixes_) {
      files_.beforeCall = [this](int call) {
        if (runIndex_ == exploredRun_) {
          prefixes_->push_back(std::to_string(call) + "|" + PrefixKey());
        }
      };
    }
  }

  // What the updater may install: a program, and from a signed updater one its vendor signed,
  // only where a program of its vendor's stood (at the main path, or at the backup name after an
  // interrupted run): a signed updater creates no program.
  bool Installable(const std::string& contents) const {
    return !contents.empty() &&
           (!state_.signedUpdater ||
            (SimulatedFileSystem::IsSignedBy(contents, kVendor) && !NoVendorsProgramStood()));
  }
  bool NoVendorsProgramStood() const {
    return !state_.main &&
           !(state_.backup && SimulatedFileSystem::IsSignedBy(*state_.backup, kVendor));
  }

  Verdict Run() {
    const std::wstring line = L"KTUpdate.exe \"" + names_.main + L"\" \"" + names_.newFile + L"\"";
    const bool recoveryFaulted = std::any_of(faults_.begin(), faults_.end(),
                                             [](const Fault& fault) { return fault.run > 0; });
    RunFaulted("the first run", line);
    verdict_.leftARecovery = files_.Stopped() || (!files_.Contents(names_.main).has_value() &&
                                                  files_.Contents(names_.backup).has_value());
    NextProcess();
    if (recoveryFaulted) {
      RunFaulted("the second run", line);
      NextProcess();
    }

    const std::string name = recoveryFaulted ? "the third run" : "the second run";
    ProcessStatus last(files_);
    status_ = &last;
    const size_t startsBefore = files_.Starts().size();
    const bool lastResult = run_(files_, files_, line, 2, last);
    traces_.push_back(files_.Trace());
    CheckOthers();
    CheckResult(name, lastResult, last);
    CheckStarts(name, startsBefore, true);
    CheckOutcome(name, lastResult, last);
    status_ = nullptr;
    if (verdict_.exempt != Exemption::kNone &&
        !ExemptionCovers(verdict_.exempt, state_, faults_, traces_, runStarts_)) {
      BreakAlways("exempt as \"" + Describe(verdict_.exempt) +
                  "\", though neither the starting state nor the faults are of that kind");
    }
    verdict_.firstTrace = std::move(traces_[0]);
    verdict_.secondTrace = std::move(traces_[1]);
    return verdict_;
  }

 private:
  // A run that faults may hit (those of Fault::run equal to this one's number): a stop or a cut
  // may end it anywhere, and a quit request during a wait leaves the main program running.
  void RunFaulted(const std::string& name, const std::wstring& line) {
    std::vector<Fault> ofThisRun;
    for (const Fault& fault : faults_) {
      if (fault.run == runIndex_) ofThisRun.push_back(fault);
    }
    files_.SetFaults(std::move(ofThisRun));
    ProcessStatus status(files_);
    status_ = &status;
    const size_t startsBefore = files_.Starts().size();
    const bool result = run_(files_, files_, line, 2, status);
    const bool quit = FailedAt(Call::kWaitForRelease, Error::kQuitRequested) ||
                      FailedAt(Call::kTurn, Error::kQuitRequested);
    if (!files_.Stopped()) CheckResult(name, result, status);
    // A look-up that fails says "no file there", and no program is started for a file the run
    // cannot see: the failure display leaves that to the user. A quit request during the wait
    // leaves the main program running: it is not started again.
    CheckStarts(name, startsBefore,
                !files_.Stopped() && !quit && !FailedAt(Call::kExists, std::nullopt));
    const auto& starts = files_.Starts();
    if (quit &&
        std::any_of(starts.begin() + static_cast<std::ptrdiff_t>(startsBefore), starts.end(),
                    [](const auto& start) { return !start.byAnotherUpdater; })) {
      Break(name + " started the program although a quit request ended the wait");
    }
    traces_.push_back(files_.Trace());
    status_ = nullptr;
  }

  // The next process on the same disk, and what stands at the update's names as it starts.
  void NextProcess() {
    files_.StartAgain();
    ++runIndex_;
    // The other processes' opens ended with the run before: deletes they left pending are done.
    if (othersMain_) {
      helpersSeen_ = {files_.Contents(names_.backup), files_.Contents(names_.staging)};
      helpersOwn_ = {false, false};
    }
    StartingState start = state_;
    start.main = files_.Contents(names_.main);
    start.backup = files_.Contents(names_.backup);
    start.staging = files_.Contents(names_.staging);
    start.newFile = files_.Contents(names_.newFile);
    runStarts_.push_back(start);
    programAtMainThisRun_ = IsProgram(start.main);
  }

  // What stands at the update's names at one moment, each read once, and only if a check of
  // that moment needs it.
  class Seen {
   public:
    Seen(const SimulatedFileSystem& files, const Names& names) : files_(files), names_(names) {}
    const std::optional<std::string>& main() const { return Read(main_, names_.main); }
    const std::optional<std::string>& backup() const { return Read(backup_, names_.backup); }
    const std::optional<std::string>& staging() const { return Read(staging_, names_.staging); }
    const std::optional<std::string>& newFile() const { return Read(newFile_, names_.newFile); }

   private:
    using Slot = std::optional<std::optional<std::string>>;
    const std::optional<std::string>& Read(Slot& slot, const std::wstring& path) const {
      if (!slot) slot = files_.Contents(path);
      return *slot;
    }
    const SimulatedFileSystem& files_;
    const Names& names_;
    mutable Slot main_, backup_, staging_, newFile_;
  };
  Seen Look() const { return Seen(files_, names_); }
  // For a signed updater, a program the run must keep is its vendor's, or the main file it
  // found: an unsigned file at the backup name is nobody's program to put back.
  bool Keeps(const std::string& contents) const {
    return !state_.signedUpdater || SimulatedFileSystem::IsSignedBy(contents, kVendor) ||
           contents == initialMain_;
  }
  bool IsProgram(const std::optional<std::string>& contents) const {
    return contents && programs_.count(*contents) > 0 && Keeps(*contents);
  }
  bool IsBackupProgram(const std::optional<std::string>& contents) const {
    return contents && backupPrograms_.count(*contents) > 0 && Keeps(*contents);
  }
  bool IsNewProgram(const std::optional<std::string>& contents) const {
    return contents && newPrograms_.count(*contents) > 0;
  }
  bool Stands(const Seen& seen) const {
    return IsProgram(seen.main()) || IsBackupProgram(seen.backup());
  }
  static bool OnlyLooks(Call call) {
    return call == Call::kExists || call == Call::kSize || call == Call::kSameFile ||
           call == Call::kHold || call == Call::kStart || call == Call::kTurn;
  }
  void NoteStanding(const Seen& seen) {
    standing_->resize(files_.Trace().size());
    standing_->back() = (seen.main() ? kAtMain : 0) | (seen.backup() ? kAtBackup : 0) |
                        (seen.staging() ? kAtStaging : 0) | (seen.newFile() ? kAtNewFile : 0);
  }
  void NoteProgramAtMain(const Seen& seen) {
    if (!IsProgram(seen.main())) return;
    programAtMainThisRun_ = true;
    backupPrograms_.insert(*seen.main());
  }

  // Whether a fault of run `run` failed a call of kind `call` (with `error`, if given), among the
  // calls of that run's `trace`.
  bool FailedAt(Call call, std::optional<Error> error,
                const std::vector<SimulatedFileSystem::CallRecord>& trace, int run) const {
    return std::any_of(faults_.begin(), faults_.end(), [&](const Fault& f) {
      return f.kind == FaultKind::kFail && f.run == run && (!error || f.error == *error) &&
             f.call < static_cast<int>(trace.size()) && trace[f.call].call == call;
    });
  }
  // The same in the run being made (or just ended).
  bool FailedAt(Call call, std::optional<Error> error) const {
    return FailedAt(call, error, files_.Trace(), runIndex_);
  }
  // The same in this run or any run before it.
  bool FailedSoFar(Call call, Error error) const {
    for (int run = 0; run < static_cast<int>(traces_.size()) && run < runIndex_; ++run) {
      if (FailedAt(call, error, traces_[run], run)) return true;
    }
    return FailedAt(call, error);
  }

  // Right before a call of a run: the world's state (which the engine's own derives from,
  // SimulatedFileSystem::StateKey) and everything this checker has noted so far that its later
  // judgements read, including what the faults already made of the calls it asks about in this
  // run, and of the runs before it what the exemptions' rules and a cut's judgement read. Two
  // schedules with equal keys at one call number of one run, with the same faults from that call
  // on, get the same verdict.
  std::string PrefixKey() const {
    std::string key = files_.StateKey();
    key.reserve(key.size() + 256);
    const auto add = [&](const std::string& text) {
      key += std::to_string(text.size()) + ":" + text;
    };
    key += std::to_string(runIndex_) + "|";
    for (int run = 0; run < runIndex_; ++run) {
      std::uint64_t bits =
          (runStarts_[run].main ? 1 : 0) | (runStarts_[run].backup ? 2 : 0) |
          (FailedAt(Call::kRename, Error::kNameNotFlushed, traces_[run], run) ? 4 : 0);
      for (const Fault& fault : faults_) {
        if (fault.run == run && fault.kind == FaultKind::kChange &&
            fault.call < static_cast<int>(traces_[run].size())) {
          bits |= std::uint64_t{8} << static_cast<int>(fault.change);
        }
      }
      key += std::to_string(bits) + "|";
    }
    key += std::to_string((programStood_ ? 1 : 0) | (programAtMainThisRun_ ? 2 : 0) |
                          (foreignBackupBeforeAnyProgram_ ? 4 : 0) | (worldChanged_ ? 8 : 0) |
                          (FailedAt(Call::kExists, std::nullopt) ? 16 : 0) |
                          (FailedAt(Call::kWaitForRelease, Error::kQuitRequested) ? 32 : 0) |
                          (FailedAt(Call::kTurn, Error::kQuitRequested) ? 64 : 0) |
                          (FailedAt(Call::kRename, Error::kNameNotFlushed) ? 128 : 0) |
                          (static_cast<int>(verdict_.exempt) << 8));
    for (const std::string& program : backupPrograms_) add(program);
    key += expectedNew_ ? "+" : "-";
    add(expectedNew_.value_or(""));
    add(status_ ? Utf8(status_->last) : "");
    for (const std::string& found : verdict_.breaks) add(found);
    for (int i = 0; i < 2; ++i) {
      key += helpersSeen_[i] ? (helpersOwn_[i] ? "*" : "+") : "-";
      add(helpersSeen_[i].value_or(""));
    }
    return key;
  }

  // A break of an invariant that holds whatever another process did: it counts in an exempt
  // schedule too.
  void BreakAlways(const std::string& what) {
    if (std::find(verdict_.breaks.begin(), verdict_.breaks.end(), what) == verdict_.breaks.end()) {
      verdict_.breaks.push_back(what);
    }
  }
  void Break(const std::string& what) {
    if (verdict_.exempt != Exemption::kNone) return;
    if (std::find(verdict_.breaks.begin(), verdict_.breaks.end(), what) == verdict_.breaks.end()) {
      verdict_.breaks.push_back(what);
    }
  }
  // From here on nothing is judged; what was found before stays.
  void Exempt(Exemption exemption) {
    if (verdict_.exempt == Exemption::kNone) verdict_.exempt = exemption;
  }

  std::string Disk() const {
    return "main: " + Show(files_.Contents(names_.main)) +
           ", backup: " + Show(files_.Contents(names_.backup)) +
           ", staging: " + Show(files_.Contents(names_.staging)) +
           ", new file: " + Show(files_.Contents(names_.newFile));
  }

  // The invariants of every moment.
  void Moment(bool byWorld) {
    const bool noting = standing_ && runIndex_ == exploredRun_;
    if (!byWorld && !worldChanged_ && !files_.Stopped() && OnlyLooks(files_.Trace().back().call) &&
        (!noting || !standing_->empty())) {
      // A look-up changes nothing: the disk is as the last moment saw it.
      if (noting) standing_->push_back(standing_->back());
      return;
    }
    worldChanged_ = byWorld;
    const Seen seen = Look();
    if (!byWorld && noting) NoteStanding(seen);
    CheckBesideOthersProgram(seen, byWorld);
    if (verdict_.exempt != Exemption::kNone) {
      // Judged all the same: what no other process excuses.
      const Call last = files_.Trace().empty() ? Call::kExists : files_.Trace().back().call;
      if (!byWorld && (last == Call::kCopyWrite || last == Call::kCopyFlush || files_.Stopped())) {
        CheckOthers();
      }
      return;
    }
    if (byWorld) {
      WorldMoment(seen);
      return;
    }
    if (foreignBackupBeforeAnyProgram_ && !programStood_ && seen.main() == files_.foreignContents) {
      Exempt(Exemption::kForeignBackupBeforeAnyProgram);
      return;
    }
    const bool stands = Stands(seen);
    if (programStood_ && !stands && !NameTakenBackByTheCut(seen)) {
      Break("no whole program at the main path or the backup path (" + Disk() + ")");
    }
    programStood_ = programStood_ || stands;
    if (seen.main() && !IsProgram(seen.main())) {
      Break("something other than a whole program at the main path (" + Disk() + ")");
    }
    NoteProgramAtMain(seen);
    if (expectedNew_ && !IsNewProgram(seen.main()) && seen.newFile() != expectedNew_) {
      Break("the new file is gone before the new program stands at the main path (" + Disk() + ")");
    }
    // Only a write changes what a file holds: the copy's, or a power cut tearing one.
    const Call last = files_.Trace().back().call;
    if (last == Call::kCopyWrite || last == Call::kCopyFlush || files_.Stopped()) CheckOthers();
  }

  // Where no program stood at the start (a first installation), the only program that can stand
  // is the new one, moved into place. When the disk failed the folder flush after that move, its
  // name was never known to be on the disk, and a power cut may take it back: the starting state
  // returns, the new program still at the new file's name for the next run, or (when the host
  // emptied its new file meanwhile) at the staging name it was moved from. Nothing stood before,
  // so nothing is lost; with a program at the start its delete is taken back with the move.
  bool NameTakenBackByTheCut(const Seen& seen) {
    if (programAtStart_ || !files_.Stopped() ||
        !(IsNewProgram(seen.newFile()) || IsNewProgram(seen.staging())) ||
        !FailedSoFar(Call::kRename, Error::kNameNotFlushed)) {
      return false;
    }
    programStood_ = false;
    return true;
  }

  // A signed updater touches nothing beside another vendor's file that it did not make itself:
  // after each of its calls, a file that stood at the backup or staging name before the call
  // (left there at the start, or put there by another process) stands there unchanged. Its own
  // staged copy, made while a failed look-up hid the main file, it removes again, as it removes
  // every staged copy of a failed run: also when another process changed it or put a file in
  // its place meanwhile.
  // Where a failed look-up hid the main file, the run cannot know whose program stands there,
  // and the staging step clears its name as in any folder: the first run is not judged for this
  // from then on.
  void CheckBesideOthersProgram(const Seen& seen, bool byWorld) {
    if (!othersMain_) return;
    const bool hidden = FailedAt(Call::kExists, std::nullopt);
    const std::optional<std::string>* now[] = {&seen.backup(), &seen.staging()};
    for (int i = 0; i < 2; ++i) {
      if (*now[i] == helpersSeen_[i]) continue;
      // A power cut may undo what another process did: what stands then is nobody's change.
      const bool byUpdater = !byWorld && !files_.Stopped();
      if (byUpdater && !hidden && helpersSeen_[i] && !helpersOwn_[i]) {
        BreakAlways("a signed updater changed a file beside another vendor's program (" + Disk() +
                    ")");
      }
      helpersOwn_[i] = byUpdater ? helpersOwn_[i] || !helpersSeen_[i] : byWorld && helpersOwn_[i];
      helpersSeen_[i] = *now[i];
    }
  }

  void CheckOthers() {
    for (const auto& [path, contents] : others_) {
      if (files_.Contents(path) != contents)
        BreakAlways("a file outside the update's names changed");
    }
    const auto main = files_.Contents(names_.main);
    if (state_.signedUpdater && main && main != initialMain_ &&
        !SimulatedFileSystem::IsSignedBy(*main, kVendor)) {
      BreakAlways("a file its vendor did not sign at the main path (" + Disk() + ")");
    }
    if (state_.signedUpdater && initialMain_ &&
        !SimulatedFileSystem::IsSignedBy(*initialMain_, kVendor) && main != initialMain_) {
      BreakAlways("another vendor's main file was replaced or removed (" + Disk() + ")");
    }
  }

  // Right after another process changed something: only the named exemptions excuse a loss.
  void WorldMoment(const Seen& seen) {
    // The host wrote the main program's own file through the new file's name: seen at the main
    // path, or, once the engine deleted that name, at the new file's name alone (a power cut that
    // drops the delete brings the main name back to the written file).
    const bool mainWritten =
        seen.main() && !IsProgram(seen.main()) && files_.SameFile(names_.main, names_.newFile);
    const bool linkedMainWritten = oneFile_ && seen.newFile() && !IsProgram(seen.newFile());
    if (mainWritten || linkedMainWritten) {
      Exempt(Exemption::kMainWrittenAsTheNewFile);
      return;
    }
    if (programStood_ && !Stands(seen)) {
      // Before a program stood at the main path, the backup can only be the one an earlier run
      // left: the engine makes a backup only by copying the main file.
      if (!programAtMainThisRun_) {
        Exempt(Exemption::kLoneBackupTaken);
        return;
      }
      Break("another process took the only whole program (" + Disk() + ")");
    }
    if (seen.main() && !IsProgram(seen.main())) {
      Break("another process changed the main file (" + Disk() + ")");
    }
    if (!programStood_ && seen.backup() == files_.foreignContents) {
      foreignBackupBeforeAnyProgram_ = true;
    }
    if (!oneFile_) {
      expectedNew_.reset();
      if (IsNewProgram(seen.newFile())) expectedNew_ = seen.newFile();
    }
  }

  // A run whose turn came after another updater's takes a new file it cannot see for one the
  // other installed and removed: a look-up that fails right then makes it report the update done
  // with the old program in place. Nothing tells the two apart; a program stands either way.
  void CheckResult(const std::string& run, bool result, const ProcessStatus& status) {
    const Seen seen = Look();
    const bool hiddenAfterAnother =
        Changed(faults_, runIndex_, files_.Trace(),
                {Change::kAnotherUpdaterInstalled, Change::kAnotherUpdaterInstalledLeavingNewFile,
                 Change::kAnotherUpdaterChangedNothing}) &&
        FailedAt(Call::kExists, std::nullopt) && IsProgram(seen.main());
    if (result && !IsNewProgram(seen.main()) && !(oneFile_ && IsProgram(seen.main())) &&
        !hiddenAfterAnother) {
      Break(run + " returned true without the new program at the main path (" + Disk() + ")");
    }
    if (result && status.last != L"完成") Break(run + " returned true without \"完成\"");
  }

  // Every start is recorded with what stood at the main path right then. `mustStart`: a run
  // that ends with a program at the main path starts it.
  // Another updater that installed the new file while this run waited for its turn started the
  // program itself: the run starts it no more while that program runs, unless a look-up that
  // failed hid what the other one left.
  void CheckStarts(const std::string& run, size_t startsBefore, bool mustStart) {
    const auto& starts = files_.Starts();
    size_t own = 0;
    size_t others = 0;
    bool besideOthers = false;
    for (size_t i = startsBefore; i < starts.size(); ++i) {
      ++(starts[i].byAnotherUpdater ? others : own);
      besideOthers = besideOthers || starts[i].whileAnotherUpdatersProgramRuns;
      if (starts[i].path != names_.main) BreakAlways(run + " started a program at another path");
      if (!starts[i].contents) {
        Break(run + " started a program that is not there (" + Disk() + ")");
      } else if (programs_.count(*starts[i].contents) == 0) {
        Break(run + " started something that is not a whole program (" + Disk() + ")");
      }
    }
    if (own > 1) BreakAlways(run + " started the program more than once");
    if (besideOthers && !FailedAt(Call::kExists, std::nullopt)) {
      BreakAlways(run + " started the program again after another updater started it");
    }
    if (mustStart && own + others == 0 && files_.Contents(names_.main)) {
      Break(run + " left a program at the main path and did not start it");
    }
  }

  // Why a run without faults may end with the old program still in place, and the text its
  // status line then ends on; nothing when no correct engine would keep it. A holder of any
  // file is no reason: every other process's handle ended with the first run.
  std::optional<std::wstring> Refusal() const {
    // The new file is missing, or is no program (empty from the start, or emptied by the host).
    if (!expectedNew_) {
      const std::optional<std::string> newFile = files_.Contents(names_.newFile);
      if (!newFile) return L"文件不存在";
      // A signed updater says why it refuses a program its vendor did not sign.
      if (state_.signedUpdater && !newFile->empty() &&
          !SimulatedFileSystem::IsSignedBy(*newFile, kVendor)) {
        return L"签名不符";
      }
      if (state_.signedUpdater && !newFile->empty() && NoVendorsProgramStood()) {
        return L"主程序不存在";
      }
      return L"重命名文件";
    }
    // A read-only main file is not made writable: it stays, and the failure is shown.
    if (state_.mainReadOnly) return L"删除主文件失败";
    // A signed updater never replaces another vendor's file, and says so.
    if (state_.signedUpdater && initialMain_ &&
        !SimulatedFileSystem::IsSignedBy(*initialMain_, kVendor)) {
      return L"签名不符";
    }
    return std::nullopt;
  }

  void CheckOutcome(const std::string& run, bool result, const ProcessStatus& status) {
    const Seen seen = Look();
    const bool helpers = seen.backup() || seen.staging() || (!state_.samePath && seen.newFile());
    // A new file that is no program (the host emptied it) is refused, whatever stands.
    const bool refusedNewFile = !oneFile_ && seen.newFile() && !expectedNew_;
    if (IsNewProgram(seen.main()) && !refusedNewFile) {
      if (helpers)
        Break(run + " ended with the new program but left a helper file (" + Disk() + ")");
    } else if (IsProgram(seen.main())) {
      // A signed updater touches nothing beside another vendor's file, a left-over included.
      const bool othersFile = state_.signedUpdater && seen.main() == initialMain_ &&
                              !SimulatedFileSystem::IsSignedBy(*initialMain_, kVendor);
      if (seen.staging() && !othersFile) {
        Break(run + " kept the old program and left a staged copy (" + Disk() + ")");
      }
      // With one file at both names, installing it over itself is as good as refusing it.
      if (oneFile_) return;
      if (result) Break(run + " returned true but kept the old program");
      const auto refusal = Refusal();
      if (!refusal) {
        Break(run +
              " kept the old program although nothing in the starting state or "
              "the faults explains it (" +
              Disk() + ", status line \"" + Utf8(status.last) + "\")");
      } else if (status.last != *refusal) {
        Break(run + " kept the old program with \"" + Utf8(status.last) +
              "\" on the status line instead of \"" + Utf8(*refusal) + "\"");
      }
    } else if (programStood_) {
      Break(run + " ended with no program at the main path (" + Disk() + ")");
    }
  }

  std::vector<unsigned>* standing_;
  std::vector<std::string>* prefixes_;
  const int exploredRun_;
  const ProcessStatus* status_ = nullptr;  // the run being made
  const UpdateRun& run_;
  const StartingState& state_;
  Names names_;
  SimulatedFileSystem files_;
  std::vector<Fault> faults_;
  std::set<std::string> programs_, backupPrograms_, newPrograms_;
  std::optional<std::string> expectedNew_;
  std::optional<std::string> initialMain_;
  std::vector<std::pair<std::wstring, std::optional<std::string>>> others_;
  bool programStood_ = false;
  bool programAtStart_ = false;
  bool programAtMainThisRun_ = false;  // a whole program has stood at the main path in this run
  bool foreignBackupBeforeAnyProgram_ = false;
  bool oneFile_ = false;
  bool othersMain_ = false;  // a signed updater, and another vendor's main file
  // The backup and staging names as the last moment saw them, and whether the updater made
  // what stands there.
  std::array<std::optional<std::string>, 2> helpersSeen_;
  std::array<bool, 2> helpersOwn_ = {false, false};
  int runIndex_ = 0;  // the run being made: 0 the first
  std::vector<std::vector<SimulatedFileSystem::CallRecord>> traces_;  // of the runs ended
  std::vector<StartingState> runStarts_;  // what stood at the update's names as each run began
  bool worldChanged_ = false;             // since the last moment the invariants were checked at
  Verdict verdict_;
};

constexpr Change kChanges[] = {Change::kRemoveBackup,          Change::kTakeBackupName,
                               Change::kTakeStagingName,       Change::kEmptyNewFile,
                               Change::kReplaceNewFile,        Change::kHoldMainAsRunning,
                               Change::kHoldMainUnreadable,    Change::kHoldStagingLikeScanner,
                               Change::kHoldBackupLikeScanner, Change::kHoldNewFileLikeScanner,
                               Change::kOpenMainForAttributes, Change::kHoldMainSharingDelete,
                               Change::kCopyPutAtMainName};
// Another updater's turn, which ends only where this one waits for its own.
constexpr Change kTurnChanges[] = {Change::kAnotherUpdaterInstalled,
                                   Change::kAnotherUpdaterInstalledLeavingNewFile,
                                   Change::kAnotherUpdaterChangedNothing};
// Every change, for schedules read from bytes.
constexpr Change kEveryChange[] = {Change::kRemoveBackup,
                                   Change::kTakeBackupName,
                                   Change::kTakeStagingName,
                                   Change::kEmptyNewFile,
                                   Change::kReplaceNewFile,
                                   Change::kHoldMainAsRunning,
                                   Change::kHoldMainUnreadable,
                                   Change::kHoldStagingLikeScanner,
                                   Change::kHoldBackupLikeScanner,
                                   Change::kHoldNewFileLikeScanner,
                                   Change::kOpenMainForAttributes,
                                   Change::kHoldMainSharingDelete,
                                   Change::kTamperStagedCopy,
                                   Change::kCopyPutAtMainName,
                                   Change::kAnotherUpdaterInstalled,
                                   Change::kAnotherUpdaterInstalledLeavingNewFile,
                                   Change::kAnotherUpdaterChangedNothing};
static_assert(std::size(kEveryChange) ==
              static_cast<size_t>(Change::kAnotherUpdaterChangedNothing) + 1);

// The name whose file a change acts on, as kAt... bits: a change finding no file there does
// nothing. Another file put at a name always acts.
unsigned ActsOn(Change change) {
  switch (change) {
    case Change::kRemoveBackup:
    case Change::kHoldBackupLikeScanner:
      return kAtBackup;
    case Change::kEmptyNewFile:
    case Change::kReplaceNewFile:
    case Change::kHoldNewFileLikeScanner:
    case Change::kAnotherUpdaterInstalled:
    case Change::kAnotherUpdaterInstalledLeavingNewFile:
      return kAtNewFile;
    case Change::kHoldMainAsRunning:
    case Change::kHoldMainUnreadable:
    case Change::kOpenMainForAttributes:
    case Change::kHoldMainSharingDelete:
    case Change::kCopyPutAtMainName:
      return kAtMain;
    case Change::kHoldStagingLikeScanner:
    case Change::kTamperStagedCopy:
      return kAtStaging;
    case Change::kTakeBackupName:
    case Change::kTakeStagingName:
    case Change::kAnotherUpdaterChangedNothing:
      return 0;
  }
  return 0;
}

// Every fault that can hit call number `call`, given its record in a trace; with `standing` (the
// names that had a file right before the call), only the changes that find a file to act on.
std::vector<Fault> FaultsAt(int call, const SimulatedFileSystem::CallRecord& record,
                            bool signedUpdater, std::optional<unsigned> standing = std::nullopt,
                            int run = 0) {
  std::vector<Fault> faults;
  Fault fault;
  fault.call = call;
  fault.run = run;
  for (const Error error : ErrorsOf(record.call)) {
    fault.kind = FaultKind::kFail;
    fault.error = error;
    faults.push_back(fault);
  }
  fault.kind = FaultKind::kStop;
  faults.push_back(fault);
  fault.kind = FaultKind::kPowerCut;
  for (const CutData data : {CutData::kDropped, CutData::kTorn}) {
    if (data == CutData::kTorn && !record.unflushedData) continue;
    fault.data = data;
    for (int kept = 0; kept <= record.pendingNameChanges; ++kept) {
      fault.namesKept = kept;
      faults.push_back(fault);
    }
  }
  fault.kind = FaultKind::kChange;
  const auto acts = [&](Change change) {
    return !standing || ActsOn(change) == 0 || (*standing & ActsOn(change)) != 0;
  };
  for (const Change change : kChanges) {
    if (!acts(change)) continue;
    fault.change = change;
    faults.push_back(fault);
  }
  if (record.call == Call::kTurn) {
    for (const Change change : kTurnChanges) {
      if (!acts(change)) continue;
      fault.change = change;
      faults.push_back(fault);
    }
  }
  // Only a signature tells a staged copy changed in place from the updater's own: an unsigned
  // updater cannot, and is not asked to.
  if (signedUpdater && (!standing || (*standing & kAtStaging) != 0)) {
    fault.change = Change::kTamperStagedCopy;
    faults.push_back(fault);
  }
  return faults;
}

// A schedule as the enumeration extends it: its verdict, and of the run it adds faults to (0:
// the first, 1: the recovery run) the calls, the names standing after each call, and the key
// right before each call (Check::PrefixKey).
struct Explored {
  Verdict verdict;
  int run = 0;
  std::vector<unsigned> standing;
  std::vector<std::string> prefixes;
  const std::vector<SimulatedFileSystem::CallRecord>& Trace() const {
    return run == 0 ? verdict.firstTrace : verdict.secondTrace;
  }
};

Explored Explore(const StartingState& state, const std::vector<Fault>& faults, const UpdateRun& run,
                 int explored = 0) {
  Explored result;
  result.run = explored;
  result.verdict = Check(state, faults, run, &result.standing, &result.prefixes, explored).Run();
  return result;
}

// The first call of `faulted` from `from` on that the unfaulted run does not make at the same
// place: where the recovery path a fault led to begins.
int OffPath(const std::vector<SimulatedFileSystem::CallRecord>& faulted,
            const std::vector<SimulatedFileSystem::CallRecord>& unfaulted, int from) {
  int call = from;
  while (call < static_cast<int>(faulted.size()) && call < static_cast<int>(unfaulted.size()) &&
         faulted[call].call == unfaulted[call].call) {
    ++call;
  }
  return call;
}

}  // namespace

const std::vector<StartingState>& StartingStates() {
  static const std::vector<StartingState> kStates = [] {
    std::vector<StartingState> s;
    const auto add = [&](const char* what, std::optional<std::string> main,
                         std::optional<std::string> backup, std::optional<std::string> staging,
                         std::optional<std::string> newFile) {
      StartingState state;
      state.what = what;
      state.main = std::move(main);
      state.backup = std::move(backup);
      state.staging = std::move(staging);
      state.newFile = std::move(newFile);
      s.push_back(state);
      return &s.back();
    };
    const std::nullopt_t none = std::nullopt;
    add("an update: the old program and the new file", kOld, none, none, kNew);
    add("no main file: a first installation, or a retry after the copy into place failed", none,
        none, none, kNew);
    add("a stale backup beside the old program", kOld, kStale, none, kNew);
    add("a read-only stale backup", kOld, kStale, none, kNew)->backupReadOnly = true;
    add("only the backup: interrupted after the delete", none, kOld, none, kNew);
    add("only the backup, and the new file gone since", none, kOld, none, none);
    add("interrupted after the move: new program, old backup, new file", kNew, kOld, none, kNew);
    add("interrupted after the backup was removed", kNew, none, none, kNew);
    add("done: the new program only", kNew, none, none, none);
    add("a partial staged copy left over", kOld, none, kPartial, kNew);
    add("interrupted before the delete: backup and staged copy whole", kOld, kOld, kNew, kNew);
    add("a read-only main file", kOld, none, none, kNew)->mainReadOnly = true;
    add("a read-only new file", kOld, none, none, kNew)->newReadOnly = true;
    add("an empty new file", kOld, none, none, std::string());
    add("no new file", kOld, none, none, none);
    add("the same path twice", kOld, none, none, kOld)->samePath = true;
    add("main and new file are one file (a hard link)", kOld, none, none, none)->newLinkedToMain =
        true;
    add("a hard link at the backup name to a file outside", kOld, none, none, kNew)
        ->backupLinkedOutside = true;
    add("a hard link at the staging name to a file outside", kOld, none, none, kNew)
        ->stagingLinkedOutside = true;
    // A signed updater installs and replaces only its vendor's files.
    add("a signed updater: the vendor's old program and new file", kOldSigned, none, none,
        kNewSigned)
        ->signedUpdater = true;
    add("a signed updater, no main file, the vendor's new file", none, none, none, kNewSigned)
        ->signedUpdater = true;
    add("a signed updater and another vendor's new file", kOldSigned, none, none, kNewOfOther)
        ->signedUpdater = true;
    add("a signed updater and an unsigned new file", kOldSigned, none, none, kNew)->signedUpdater =
        true;
    add("a signed updater and another vendor's main file", kOldOfOther, none, none, kNewSigned)
        ->signedUpdater = true;
    add("a signed updater, only the vendor's program at the backup name", none, kOldSigned, none,
        none)
        ->signedUpdater = true;
    add("a signed updater, only an unsigned file at the backup name", none, kOld, none, none)
        ->signedUpdater = true;
    return s;
  }();
  return kStates;
}

std::string Describe(Exemption exemption) {
  switch (exemption) {
    case Exemption::kNone:
      return "none";
    case Exemption::kLoneBackupTaken:
      return "another process took the lone backup an interrupted run left";
    case Exemption::kMainWrittenAsTheNewFile:
      return "the host wrote into the main file as the new file";
    case Exemption::kForeignBackupBeforeAnyProgram:
      return "another process's file at the backup name before any program stood";
  }
  return "";
}

bool ExemptionCovers(Exemption exemption, const StartingState& state,
                     const std::vector<Fault>& faults,
                     const std::vector<std::vector<SimulatedFileSystem::CallRecord>>& traces,
                     const std::vector<StartingState>& runStarts) {
  const int runs = static_cast<int>(std::min(traces.size(), runStarts.size()));
  const auto inSomeRun = [&](const auto& ruleOfRun) {
    for (int run = 0; run < runs; ++run) {
      if (ruleOfRun(run)) return true;
    }
    return false;
  };
  switch (exemption) {
    case Exemption::kNone:
      return true;
    case Exemption::kLoneBackupTaken:
      return inSomeRun([&](int run) {
        return !runStarts[run].main && runStarts[run].backup &&
               Changed(faults, run, traces[run], {Change::kRemoveBackup, Change::kTakeBackupName});
      });
    case Exemption::kMainWrittenAsTheNewFile:
      return (state.samePath || state.newLinkedToMain) && inSomeRun([&](int run) {
               return Changed(faults, run, traces[run],
                              {Change::kEmptyNewFile, Change::kReplaceNewFile});
             });
    case Exemption::kForeignBackupBeforeAnyProgram:
      return !state.main && inSomeRun([&](int run) {
        return Changed(faults, run, traces[run], {Change::kTakeBackupName});
      });
  }
  return false;
}

Verdict RunSchedule(const StartingState& state, const std::vector<Fault>& faults,
                    const UpdateRun& run) {
  Check check(state, faults, run);
  return check.Run();
}

std::vector<Fault> SingleFaults(const StartingState& state, const UpdateRun& run) {
  // A run without faults shows the calls, and what a power cut after each could lose.
  const std::vector<SimulatedFileSystem::CallRecord> trace = RunSchedule(state, {}, run).firstTrace;
  std::vector<Fault> faults;
  for (int call = 0; call < static_cast<int>(trace.size()); ++call) {
    for (const Fault& fault : FaultsAt(call, trace[call], state.signedUpdater)) {
      faults.push_back(fault);
    }
  }
  return faults;
}

int CallNumber(const StartingState& state, Call call, int occurrence,
               const std::vector<Fault>& faults, const UpdateRun& run, int inRun) {
  const Verdict verdict = RunSchedule(state, faults, run);
  const std::vector<SimulatedFileSystem::CallRecord>& trace =
      inRun == 0 ? verdict.firstTrace : verdict.secondTrace;
  for (int i = 0; i < static_cast<int>(trace.size()); ++i) {
    if (trace[i].call == call && --occurrence == 0) return i;
  }
  return -1;
}

const StartingState& StateNamed(const std::string& what) {
  for (const StartingState& state : StartingStates()) {
    if (what == state.what) return state;
  }
  return StartingStates().front();
}

namespace {

// The schedules of one starting state, as EnumerateFaults describes them.
Figures EnumerateState(const StartingState& state, const UpdateRun& run, const Reach& reach) {
  Figures figures;
  figures.states = 1;
  const auto tally = [&](const std::vector<Fault>& faults, const Verdict& verdict) {
    if (verdict.breaks.empty()) {
      if (verdict.exempt != Exemption::kNone) ++figures.exempt[static_cast<int>(verdict.exempt)];
      return;
    }
    ++figures.breaks;
    if (faults.size() == 1) ++figures.oneFaultBreaks;
    if (figures.firstBreaks.size() >= 20) return;
    std::string found = state.what;
    for (const Fault& fault : faults) found += ", " + Describe(fault);
    figures.firstBreaks.push_back(found + ": " + verdict.breaks.front());
  };
  // The runs right before a call whose faults at that call are enumerated, keyed by the call's
  // number and Check::PrefixKey, with how far the schedules made there went on (Reaching): a
  // schedule whose run reaches an equal key there would only repeat them, fault for fault, with
  // the same verdicts, unless its own schedules would go further.
  //
  // The reach of the schedules that faults added at a call begin: 0 for the first faults (at
  // every call, going on at every later one), then one more for each fault a schedule already
  // has; the same for every schedule that only goes on along recovery paths when there is no
  // bound on their length; kEndsThere for faults that go on to none. A smaller one makes every
  // schedule a larger one makes, and more.
  constexpr int kEndsThere = std::numeric_limits<int>::max();
  const auto reaching = [&](int faultsBefore, bool goesOn) {
    if (!goesOn) return kEndsThere;
    return reach.mostFaults == 0 ? std::min(faultsBefore, reach.everyCallFaults - 1) : faultsBefore;
  };
  std::map<std::string, int> covered;
  Explored unfaulted = Explore(state, {}, run);
  for (std::string& prefix : unfaulted.prefixes) covered.emplace(std::move(prefix), 0);

  // Adds each fault at every call of `explored` from `from` on to `faults`, and goes on from
  // each longer schedule as Reach says. `offPathAt`: the first call of `explored` that the run of
  // `faults` without its last fault does not make at the same place; a fault from there on is on
  // the recovery path its last fault led to.
  std::function<void(const std::vector<Fault>&, Explored&, int, int)> extend;
  // The recovery run of a schedule whose first run left one: every fault at each of its calls,
  // each followed by any number of further faults along the recovery paths it leads to.
  const auto faultRecoveryRun = [&](const std::vector<Fault>& faults, const Verdict& verdict) {
    if (reach.recoveryRunFaults == 0 || !verdict.leftARecovery) return;
    Explored recovery = Explore(state, faults, run, 1);
    extend(faults, recovery, 0, 0);
  };
  extend = [&](const std::vector<Fault>& faults, Explored& explored, int from, int offPathAt) {
    const auto& trace = explored.Trace();
    const bool inRecovery = explored.run > 0;
    const int inThisRun =
        static_cast<int>(std::count_if(faults.begin(), faults.end(), [&](const Fault& fault) {
          return fault.run == explored.run;
        }));
    const int count = static_cast<int>(faults.size()) + 1;
    for (int call = from; call < static_cast<int>(trace.size()); ++call) {
      // In the recovery run the first fault is added at every call, each further one from where
      // the one before led the run off its path, up to Reach::recoveryRunFaults of them. Where
      // there is no bound, what follows a fault added at a call is the same whatever came before.
      const bool goesOn = inRecovery ? reach.recoveryRunFaults == kAnyNumber ||
                                           inThisRun + 1 < reach.recoveryRunFaults
                                     : (reach.mostFaults == 0 || count < reach.mostFaults) &&
                                           (count < reach.everyCallFaults || call >= offPathAt);
      const int reachHere = !inRecovery ? reaching(count - 1, goesOn)
                                        : (!goesOn                                 ? kEndsThere
                                           : reach.recoveryRunFaults == kAnyNumber ? 0
                                                                                   : inThisRun);
      // Each key names its run and call.
      const auto [seen, added] = covered.emplace(std::move(explored.prefixes[call]), reachHere);
      if (!added && seen->second <= reachHere) {
        ++(inRecovery ? figures.recoveryPrefixesLeftOut : figures.prefixesLeftOut);
        continue;
      }
      seen->second = std::min(seen->second, reachHere);
      const std::optional<unsigned> standing =
          call > 0 ? std::optional(explored.standing[call - 1]) : std::nullopt;
      for (const Fault& next :
           FaultsAt(call, trace[call], state.signedUpdater, standing, explored.run)) {
        std::vector<Fault> longer = faults;
        longer.push_back(next);
        if (inRecovery) {
          ++figures.recoveryRuns;
          figures.mostRecoveryFaults = std::max(figures.mostRecoveryFaults, inThisRun + 1);
        } else {
          ++figures.runsWith[std::min(count, kMostFaultsCounted)];
          figures.mostFaults = std::max(figures.mostFaults, count);
        }
        if (!goesOn) {
          const Verdict verdict = RunSchedule(state, longer, run);
          tally(longer, verdict);
          if (!inRecovery) faultRecoveryRun(longer, verdict);
          continue;
        }
        Explored further = Explore(state, longer, run, explored.run);
        tally(longer, further.verdict);
        if (!inRecovery) faultRecoveryRun(longer, further.verdict);
        const int furtherOff = OffPath(further.Trace(), trace, call + 1);
        const bool everyCall = !inRecovery && count < reach.everyCallFaults;
        extend(longer, further, everyCall ? call + 1 : furtherOff, furtherOff);
      }
    }
  };

  for (const Fault& first : SingleFaults(state, run)) {
    ++figures.runs;
    if (reach.mostFaults == 1) {
      const Verdict verdict = RunSchedule(state, {first}, run);
      tally({first}, verdict);
      faultRecoveryRun({first}, verdict);
      continue;
    }
    Explored explored = Explore(state, {first}, run);
    tally({first}, explored.verdict);
    faultRecoveryRun({first}, explored.verdict);
    const int off =
        OffPath(explored.verdict.firstTrace, unfaulted.verdict.firstTrace, first.call + 1);
    extend({first}, explored, reach.everyCallFaults > 1 ? first.call + 1 : off, off);
  }
  return figures;
}

}  // namespace

Figures EnumerateFaults(const UpdateRun& run, Reach reach) {
  std::vector<const StartingState*> states;
  for (const StartingState& state : StartingStates()) {
    if (!reach.only || reach.only == &state) states.push_back(&state);
  }
  // The states are independent: each on whichever thread is free, the figures added up in the
  // order of the states, so that they and the breaks listed do not depend on the threads. Under
  // Wine one thread: its heap serialises the threads' allocations, and with 15 threads the
  // enumeration took more than 12 minutes of processor time.
  std::vector<Figures> each(states.size());
  std::atomic<size_t> next = 0;
  const auto work = [&] {
    for (size_t i = next++; i < states.size(); i = next++) {
      each[i] = EnumerateState(*states[i], run, reach);
    }
  };
#ifdef _WIN32
  std::vector<std::thread> threads;
#else
  std::vector<std::thread> threads(std::max(1u, std::thread::hardware_concurrency()) - 1);
#endif
  for (std::thread& thread : threads) thread = std::thread(work);
  work();
  for (std::thread& thread : threads) thread.join();
  Figures figures;
  for (const Figures& one : each) {
    figures.states += one.states;
    figures.runs += one.runs;
    for (int i = 0; i <= kMostFaultsCounted; ++i) figures.runsWith[i] += one.runsWith[i];
    figures.mostFaults = std::max(figures.mostFaults, one.mostFaults);
    figures.prefixesLeftOut += one.prefixesLeftOut;
    figures.recoveryRuns += one.recoveryRuns;
    figures.mostRecoveryFaults = std::max(figures.mostRecoveryFaults, one.mostRecoveryFaults);
    figures.recoveryPrefixesLeftOut += one.recoveryPrefixesLeftOut;
    for (int i = 0; i < kExemptionCount; ++i) figures.exempt[i] += one.exempt[i];
    figures.breaks += one.breaks;
    figures.oneFaultBreaks += one.oneFaultBreaks;
    for (const std::string& found : one.firstBreaks) {
      if (figures.firstBreaks.size() < 20) figures.firstBreaks.push_back(found);
    }
  }
  return figures;
}

std::string FiguresLine(const Figures& figures) {
  long exempt = 0;
  std::string cases;
  for (int i = 1; i < kExemptionCount; ++i) {
    exempt += figures.exempt[i];
    cases += (i > 1 ? ", " : "") + std::to_string(figures.exempt[i]) + " where " +
             Describe(static_cast<Exemption>(i));
  }
  std::string longer;
  for (int count = 2; count <= std::min(figures.mostFaults, kMostFaultsCounted); ++count) {
    longer += ", " + std::to_string(figures.runsWith[count]) + " of " + std::to_string(count) +
              (count == kMostFaultsCounted && figures.mostFaults > count ? " or more" : "");
  }
  return "fault space: " + std::to_string(figures.states) +
         " starting states x every fault at every call = " + std::to_string(figures.runs) +
         " faulted runs; " +
         (figures.mostFaults > 1
              ? "schedules of more faults" + longer + " (" +
                    std::to_string(figures.prefixesLeftOut) +
                    " calls left out where an equal run had its faults there already); "
              : std::string("one fault in the first run; ")) +
         (figures.recoveryRuns > 0
              ? "recovery runs faulted: " + std::to_string(figures.recoveryRuns) +
                    " schedules with faults in the run after an interrupted one (" +
                    std::to_string(figures.recoveryPrefixesLeftOut) + " calls left out), up to " +
                    std::to_string(figures.mostRecoveryFaults) + " in one; "
              : std::string()) +
         "each followed by a second run (" + std::to_string(exempt) + " exempt: " + cases +
         "); invariant breaks found: " + std::to_string(figures.breaks);
}

Schedule ScheduleFromBytes(const unsigned char* data, size_t size) {
  const std::vector<StartingState>& states = StartingStates();
  Schedule schedule{&states[size > 0 ? data[0] % states.size() : 0], {}};
  for (size_t i = 1; i + 4 <= size && schedule.faults.size() < 8; i += 4) {
    Fault fault;
    fault.call = data[i] % 64;
    fault.kind = static_cast<FaultKind>(data[i + 1] % 4);
    fault.error = static_cast<Error>(data[i + 2] % kErrorKinds);
    fault.data = data[i + 2] % 2 ? CutData::kTorn : CutData::kDropped;
    fault.change = kEveryChange[data[i + 2] % std::size(kEveryChange)];
    fault.namesKept = data[i + 3] % 4;
    // A bit the inputs kept before held none: each still names the same first-run schedule.
    fault.run = (data[i + 3] >> 2) & 1;
    schedule.faults.push_back(fault);
  }
  return schedule;
}

}  // namespace ktupdate::simulation
