#include "tests/simulation/fault_space.h"

#include <algorithm>
#include <set>

#include "engine/status_lines.h"
#include "engine/update_run.h"

namespace ktupdate::simulation {
namespace {

const std::string kOld = "old program, version 1";
const std::string kNew = "new program, version 2 (longer)";
const std::string kStale = "a backup of version 0 left by an earlier run";
const std::string kPartial = "part of a copy";
const std::string kOther = "another file of the program";
const std::string kOutside = "a system file outside the program's folder";

// The vendor whose signature a signed updater carries, and another one.
const Publisher kVendor{L"CN=Vendor", L"CN=Test Root"};
const Publisher kOtherVendor{L"CN=Other Vendor", L"CN=Test Root"};
const std::string kOldSigned = SimulatedFileSystem::Signed(kOld, kVendor);
const std::string kNewSigned = SimulatedFileSystem::Signed(kNew, kVendor);
const std::string kOldOfOther = SimulatedFileSystem::Signed(kOld, kOtherVendor);
const std::string kNewOfOther = SimulatedFileSystem::Signed(kNew, kOtherVendor);

const std::wstring kMainPath = L"C:\\App\\Main.exe";
const std::wstring kNewPath = L"C:\\App\\Main.exe.temp";
const std::wstring kOtherPath = L"C:\\App\\Other.dll";
const std::wstring kOutsidePath = L"C:\\Windows\\system.dll";

// The texts a failed run may leave on the status line, each saying why.
const std::set<std::wstring> kReasons = {L"重命名文件", L"删除主文件失败", L"文件不存在"};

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

// One schedule on one state, with everything the invariants are measured against.
class Check {
 public:
  Check(const StartingState& state, const std::vector<Fault>& faults)
      : state_(state),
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

    whole_ = {kOld,       kNew,       kStale,      files_.newerProgram,
              kOldSigned, kNewSigned, kOldOfOther, kNewOfOther};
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
    programStood_ = IsWhole(names_.main) || IsWhole(names_.backup);
    files_.onMoment = [this](bool byWorld) { Moment(byWorld); };
  }

  const std::vector<SimulatedFileSystem::CallRecord>& FirstTrace() const { return firstTrace_; }

  // What the updater may install: a program, and from a signed updater one its vendor signed.
  bool Installable(const std::string& contents) const {
    return !contents.empty() &&
           (!state_.signedUpdater || SimulatedFileSystem::IsSignedBy(contents, kVendor));
  }

  // A look-up that fails says "no file there", and no program is started for a file the run
  // cannot see: the failure display leaves that to the user.
  bool LookUpFailed() const {
    return std::any_of(faults_.begin(), faults_.end(), [&](const Fault& f) {
      return f.kind == FaultKind::kFail && f.call < static_cast<int>(files_.Trace().size()) &&
             files_.Trace()[f.call].call == Call::kExists;
    });
  }

  Verdict Run() {
    const std::wstring line = L"KTUpdate.exe \"" + names_.main + L"\" \"" + names_.newFile + L"\"";
    files_.SetFaults(faults_);
    ProcessStatus first(files_);
    const size_t startsBefore = files_.Starts().size();
    const bool firstResult = RunUpdate(files_, files_, line, 2, first);
    const bool quit = std::any_of(faults_.begin(), faults_.end(), [](const Fault& f) {
      return f.kind == FaultKind::kFail && f.error == Error::kQuitRequested;
    });
    if (!files_.Stopped()) {
      CheckResult("the first run", firstResult, first);
      if (!quit && !LookUpFailed()) CheckStarted("the first run", startsBefore);
    }

    firstTrace_ = files_.Trace();
    files_.StartAgain();
    ProcessStatus second(files_);
    const size_t startsBeforeSecond = files_.Starts().size();
    const bool secondResult = RunUpdate(files_, files_, line, 2, second);
    secondResult_ = secondResult;
    CheckResult("the second run", secondResult, second);
    CheckStarted("the second run", startsBeforeSecond);
    CheckOutcome(second);
    return verdict_;
  }

 private:
  // A whole program the run must keep: for a signed updater, its vendor's or the main file it
  // found (an unsigned file at the backup name is nobody's program to put back).
  bool IsWhole(const std::wstring& path) const {
    const auto contents = files_.Contents(path);
    return contents && whole_.count(*contents) > 0 &&
           (!state_.signedUpdater || SimulatedFileSystem::IsSignedBy(*contents, kVendor) ||
            contents == initialMain_);
  }
  bool IsNew(const std::wstring& path) const {
    const auto contents = files_.Contents(path);
    return contents && newPrograms_.count(*contents) > 0;
  }

  void Break(const std::string& what) {
    if (std::find(verdict_.breaks.begin(), verdict_.breaks.end(), what) == verdict_.breaks.end()) {
      verdict_.breaks.push_back(what);
    }
  }

  std::string Disk() const {
    return "main: " + Show(files_.Contents(names_.main)) +
           ", backup: " + Show(files_.Contents(names_.backup)) +
           ", staging: " + Show(files_.Contents(names_.staging)) +
           ", new file: " + Show(files_.Contents(names_.newFile));
  }

  // The invariants of every moment.
  void Moment(bool byWorld) {
    const bool stands = IsWhole(names_.main) || IsWhole(names_.backup);
    if (byWorld) {
      // Another process that removes the only copy of the program is beyond any updater; so is
      // one that puts its own file at the backup name while no program stands at the main path:
      // that is what an interrupted run leaves, and a second run must put it back.
      if (programStood_ && !stands) verdict_.applicable = false;
      if (files_.Contents(names_.backup) == files_.foreignContents && !IsWhole(names_.main)) {
        verdict_.applicable = false;
      }
      // Nor can it undo another process's writing into the main file itself (through a link).
      if (files_.Contents(names_.main) && !IsWhole(names_.main)) verdict_.applicable = false;
      if (!oneFile_) {
        const auto contents = files_.Contents(names_.newFile);
        expectedNew_.reset();
        if (contents && newPrograms_.count(*contents) > 0) expectedNew_ = contents;
      }
      return;
    }
    if (programStood_ && !stands) {
      Break("no whole program at the main path or the backup path (" + Disk() + ")");
    }
    programStood_ = programStood_ || stands;
    if (files_.Contents(names_.main) && !IsWhole(names_.main)) {
      Break("something partial at the main path (" + Disk() + ")");
    }
    if (expectedNew_ && !IsNew(names_.main) && files_.Contents(names_.newFile) != expectedNew_) {
      Break("the new file is gone before the new program stands at the main path (" + Disk() + ")");
    }
    for (const auto& [path, contents] : others_) {
      if (files_.Contents(path) != contents) Break("a file outside the update's names changed");
    }
    const auto main = files_.Contents(names_.main);
    if (state_.signedUpdater && main && main != initialMain_ &&
        !SimulatedFileSystem::IsSignedBy(*main, kVendor)) {
      Break("a file its vendor did not sign at the main path (" + Disk() + ")");
    }
    if (state_.signedUpdater && initialMain_ &&
        !SimulatedFileSystem::IsSignedBy(*initialMain_, kVendor) && main != initialMain_) {
      Break("another vendor's main file was replaced or removed (" + Disk() + ")");
    }
  }

  void CheckResult(const std::string& run, bool result, const ProcessStatus& status) {
    if (result && !IsNew(names_.main) && !(oneFile_ && IsWhole(names_.main))) {
      Break(run + " returned true without the new program at the main path (" + Disk() + ")");
    }
    if (result && status.last != L"完成") Break(run + " returned true without \"完成\"");
  }

  void CheckStarted(const std::string& run, size_t startsBefore) {
    const bool started = files_.Starts().size() > startsBefore;
    if (started != files_.Contents(names_.main).has_value()) {
      Break(run + (started ? " started a program that is not there"
                           : " left a program at the main path and did not start it"));
    }
  }

  void CheckOutcome(const ProcessStatus& second) {
    const bool helpers = files_.Contents(names_.backup) || files_.Contents(names_.staging) ||
                         (!state_.samePath && files_.Contents(names_.newFile));
    // A new file that is no program (the host emptied it) is refused, whatever stands.
    const bool refusedNewFile = !oneFile_ && files_.Contents(names_.newFile) && !expectedNew_;
    if (IsNew(names_.main) && !refusedNewFile) {
      if (helpers)
        Break("the second run ended with the new program but left a helper file (" + Disk() + ")");
    } else if (IsWhole(names_.main)) {
      // A signed updater touches nothing beside another vendor's file, a left-over included.
      const bool othersFile = state_.signedUpdater &&
                              files_.Contents(names_.main) == initialMain_ &&
                              !SimulatedFileSystem::IsSignedBy(*initialMain_, kVendor);
      if (files_.Contents(names_.staging) && !othersFile) {
        Break("the second run kept the old program and left a staged copy (" + Disk() + ")");
      }
      // With one file at both names, installing it over itself is as good as refusing it.
      if (oneFile_) return;
      if (secondResult_) Break("the second run returned true but kept the old program");
      if (kReasons.count(second.last) == 0) {
        Break("the second run kept the old program without a reason on the status line");
      }
    } else if (programStood_) {
      Break("the second run ended with no program at the main path (" + Disk() + ")");
    }
  }

  const StartingState& state_;
  Names names_;
  SimulatedFileSystem files_;
  std::vector<Fault> faults_;
  std::set<std::string> whole_, newPrograms_;
  std::optional<std::string> expectedNew_;
  std::optional<std::string> initialMain_;
  std::vector<std::pair<std::wstring, std::optional<std::string>>> others_;
  bool programStood_ = false;
  bool oneFile_ = false;
  bool secondResult_ = false;
  Verdict verdict_;
  std::vector<SimulatedFileSystem::CallRecord> firstTrace_;
};

constexpr Change kChanges[] = {Change::kRemoveBackup,          Change::kTakeBackupName,
                               Change::kTakeStagingName,       Change::kEmptyNewFile,
                               Change::kReplaceNewFile,        Change::kHoldMainAsRunning,
                               Change::kHoldMainUnreadable,    Change::kHoldStagingLikeScanner,
                               Change::kHoldBackupLikeScanner, Change::kHoldNewFileLikeScanner};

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

Verdict RunSchedule(const StartingState& state, const std::vector<Fault>& faults) {
  Check check(state, faults);
  return check.Run();
}

std::vector<Fault> SingleFaults(const StartingState& state) {
  // A run without faults shows the calls, and what a power cut after each could lose.
  Check unfaulted(state, {});
  unfaulted.Run();
  const std::vector<SimulatedFileSystem::CallRecord>& trace = unfaulted.FirstTrace();
  std::vector<Fault> faults;
  for (int call = 0; call < static_cast<int>(trace.size()); ++call) {
    const SimulatedFileSystem::CallRecord& record = trace[call];
    Fault fault;
    fault.call = call;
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
    for (const Change change : kChanges) {
      fault.change = change;
      faults.push_back(fault);
    }
    // Only a signature tells a staged copy changed in place from the updater's own: an unsigned
    // updater cannot, and is not asked to.
    if (state.signedUpdater) {
      fault.change = Change::kTamperStagedCopy;
      faults.push_back(fault);
    }
  }
  return faults;
}

int CallNumber(const StartingState& state, Call call, int occurrence) {
  Check unfaulted(state, {});
  unfaulted.Run();
  const std::vector<SimulatedFileSystem::CallRecord>& trace = unfaulted.FirstTrace();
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

Figures EnumerateSingleFaults() {
  Figures figures;
  for (const StartingState& state : StartingStates()) {
    ++figures.states;
    for (const Fault& fault : SingleFaults(state)) {
      ++figures.runs;
      const Verdict verdict = RunSchedule(state, {fault});
      if (!verdict.applicable) {
        ++figures.notApplicable;
        continue;
      }
      if (verdict.breaks.empty()) continue;
      ++figures.breaks;
      if (figures.firstBreaks.size() < 20) {
        figures.firstBreaks.push_back(std::string(state.what) + ", " + Describe(fault) + ": " +
                                      verdict.breaks.front());
      }
    }
  }
  return figures;
}

std::string FiguresLine(const Figures& figures) {
  return "fault space: " + std::to_string(figures.states) +
         " starting states x every fault at every call = " + std::to_string(figures.runs) +
         " faulted runs, each followed by a second run (" + std::to_string(figures.notApplicable) +
         " where another process alone removed the only program); invariant breaks found: " +
         std::to_string(figures.breaks);
}

Schedule ScheduleFromBytes(const unsigned char* data, size_t size) {
  const std::vector<StartingState>& states = StartingStates();
  Schedule schedule{&states[size > 0 ? data[0] % states.size() : 0], {}};
  for (size_t i = 1; i + 4 <= size && schedule.faults.size() < 8; i += 4) {
    Fault fault;
    fault.call = data[i] % 64;
    fault.kind = static_cast<FaultKind>(data[i + 1] % 4);
    fault.error = static_cast<Error>(data[i + 2] % 7);
    fault.data = data[i + 2] % 2 ? CutData::kTorn : CutData::kDropped;
    fault.change = static_cast<Change>(data[i + 2] % std::size(kChanges));
    fault.namesKept = data[i + 3] % 4;
    schedule.faults.push_back(fault);
  }
  return schedule;
}

}  // namespace ktupdate::simulation
