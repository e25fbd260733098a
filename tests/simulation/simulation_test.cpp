// The replacement and the run over the simulated file system: every fault at every call, the
// schedules that once broke an invariant, kept as rows, the schedules left unjudged, and faulty
// engines that the checker must catch.
#include <gtest/gtest.h>

#include "engine/helper_files.h"
#include "engine/update_request.h"
#include "tests/simulation/fault_space.h"
#include "tests/simulation/no_breaks.h"
#include "tests/support/forwarding_file_system.h"

namespace ktupdate::simulation {
namespace {

TEST(Simulation, EveryFaultAtEveryCallKeepsTheInvariants) {
#ifdef _WIN32
  const char* build = "the Windows build";
#else
  const char* build = "the native build";
#endif
  // No figure is pinned: a run count moves with any call the engine gains, and an exemption is
  // judged by its rule (ExemptionCovers), not by how many schedules it covers.
  ExpectNoBreaks(EnumerateFaults(), build);
}

// A run stopped or cut, or one that left the program only at the backup name, is followed by a
// recovery run on what it left: that run faulted in its turn, every fault at every call.
TEST(Simulation, EveryFaultOfTheRunAfterAnInterruptedOneKeepsTheInvariants) {
#ifdef _WIN32
  const char* build = "the Windows build, the recovery runs";
#else
  const char* build = "the native build, the recovery runs";
#endif
  const Figures figures =
      EnumerateFaults(RunUpdate, {.everyCallFaults = 1, .mostFaults = 1, .recoveryRunFaults = 1});
  ExpectNoBreaks(figures, build);
  EXPECT_GT(figures.recoveryRuns, 0);
}

// One fault of a schedule, its call named by kind and occurrence in the run it hits (Fault::run)
// with the faults before it in the schedule (an occurrence of 0 keeps the call number the fault
// already has), and `later` calls after that one.
struct At {
  Call call;
  int occurrence;
  Fault fault;
  int later = 0;
};

// The faults of a schedule on `state`, each call found by kind and occurrence in `run`.
std::vector<Fault> Schedule(const StartingState& state, const std::vector<At>& schedule,
                            const UpdateRun& run = RunUpdate) {
  std::vector<Fault> faults;
  for (const At& at : schedule) {
    Fault fault = at.fault;
    if (at.occurrence > 0) {
      fault.call = CallNumber(state, at.call, at.occurrence, faults, run, fault.run);
    }
    EXPECT_GE(fault.call, 0) << Describe(at.call) << " #" << at.occurrence;
    fault.call += at.later;
    faults.push_back(fault);
  }
  return faults;
}

Fault Failing(Error error) {
  Fault fault;
  fault.kind = FaultKind::kFail;
  fault.error = error;
  return fault;
}
Fault Changing(Change change) {
  Fault fault;
  fault.kind = FaultKind::kChange;
  fault.change = change;
  return fault;
}
Fault CuttingPower(CutData data, int namesKept) {
  Fault fault;
  fault.kind = FaultKind::kPowerCut;
  fault.data = data;
  fault.namesKept = namesKept;
  return fault;
}
Fault AtCall(int call, Fault fault) {
  fault.call = call;
  return fault;
}
Fault Stopping() {
  Fault fault;
  fault.kind = FaultKind::kStop;
  return fault;
}
Fault InTheRecoveryRun(Fault fault) {
  fault.run = 1;
  return fault;
}

// Each row broke an invariant before the engine was mended; the fix is named with it.
TEST(Simulation, SchedulesThatOnceBrokeAnInvariant) {
  const std::string update = "an update: the old program and the new file";
  const struct {
    const char* what;
    std::string state;
    std::vector<At> faults;
  } rows[] = {
      {.what = "the new file emptied after its size was read was installed: the staged copy's size "
               "counts",
       .state = update,
       .faults = {{.call = Call::kCopyOpenSource,
                   .occurrence = 2,
                   .fault = Changing(Change::kEmptyNewFile)}}},
      {.what = "an empty new file whose size could not be read was installed",
       .state = "an empty new file",
       .faults = {{.call = Call::kSize, .occurrence = 1, .fault = Failing(Error::kAccessDenied)}}},
      {.what =
           "another file put at the staging name was moved into place: only the staged copy moves",
       .state = update,
       .faults = {{.call = Call::kRename,
                   .occurrence = 1,
                   .fault = Changing(Change::kTakeStagingName)}}},
      {.what = "the backup removed between its check and the delete of the main file left no "
               "program: the backup is held until the new file is in place",
       .state = update,
       .faults = {{.call = Call::kDelete,
                   .occurrence = 1,
                   .fault = Changing(Change::kRemoveBackup)}}},
      {.what = "another file put at the backup name right before the delete of the main file left "
               "no program",
       .state = update,
       .faults = {{.call = Call::kDelete,
                   .occurrence = 1,
                   .fault = Changing(Change::kTakeBackupName)}}},
      {.what = "a scanner holding the backup kept it after the update, and the second run left it: "
               "a run with no update left removes it",
       .state = update,
       .faults = {{.call = Call::kRemove,
                   .occurrence = 1,
                   .fault = Changing(Change::kHoldBackupLikeScanner)}}},
      {.what = "a left-over staged copy stayed for good: a run that leaves a program removes it",
       .state = "only the backup, and the new file gone since",
       .faults = {{.call = Call::kExists,
                   .occurrence = 1,
                   .fault = Changing(Change::kTakeStagingName)}}},
      {.what = "several faults at once: a stop inside the staging copy, then a cleaner",
       .state = update,
       .faults = {{.call = Call::kCopyWrite,
                   .occurrence = 2,
                   .fault = CuttingPower(CutData::kTorn, 1)},
                  {.call = Call::kCopyOpenSource,
                   .occurrence = 2,
                   .fault = Changing(Change::kRemoveBackup)}}},
      {.what = "a stop right after the move into place",
       .state = update,
       .faults = {{.call = Call::kRename, .occurrence = 1, .fault = Stopping()}}},
      {.what = "the move into place failed (a scanner held the staged copy), so did the move of "
               "the backup back through its hold, and a cleaner removed the backup once the hold "
               "ended: no program was left anywhere. The backup stays held until a fresh copy made "
               "from the hold stands at the main path",
       .state = update,
       .faults = {{.call = Call::kRename,
                   .occurrence = 1,
                   .fault = Changing(Change::kHoldStagingLikeScanner)},
                  {.call = Call::kRename, .occurrence = 2, .fault = Failing(Error::kNotFound)},
                  {.call = Call::kLetGo,
                   .occurrence = 1,
                   .fault = Changing(Change::kRemoveBackup),
                   .later = 1}}},
      {.what = "the move into place failed, and so did both steps that put the old program back "
               "through the hold; the hold ended there, and a cleaner removed the backup before "
               "the run looked for a program left at its name: no program was left anywhere. The "
               "hold stays until a program stands at the main path or the run ends, and the run's "
               "own restore tries again through it",
       .state = update,
       .faults = {{.call = Call::kRename, .occurrence = 1, .fault = Failing(Error::kAccessDenied)},
                  {.call = Call::kRename, .occurrence = 2, .fault = Failing(Error::kAccessDenied)},
                  {.call = Call::kRename, .occurrence = 3, .fault = Failing(Error::kAccessDenied)},
                  {.call = Call::kRename,
                   .occurrence = 3,
                   .fault = Changing(Change::kRemoveBackup),
                   .later = 2}}},
      {.what =
           "another vendor's main file, its look-up failing once, was replaced unchecked: its "
           "signature is checked where the backup is made, and nothing is deleted without a backup",
       .state = "a signed updater and another vendor's main file",
       .faults = {{.call = Call::kExists, .occurrence = 4, .fault = Failing(Error::kNotFound)}}},
      {.what = "a staged copy changed in place, its size and times kept, would be installed: its "
               "signature is read as it is renamed",
       .state = "a signed updater: the vendor's old program and new file",
       .faults = {{.call = Call::kRename,
                   .occurrence = 1,
                   .fault = Changing(Change::kTamperStagedCopy)}}},
      {.what =
           "an unsigned file at the backup name was put in place and started by a signed updater",
       .state = "a signed updater, only an unsigned file at the backup name",
       .faults = {}},
      // Found by the fuzzer; each once stopped it on a rule of the checker, now written down.
      {.what = "a hard link as the new file, its identity unreadable, then a power cut",
       .state = "main and new file are one file (a hard link)",
       .faults = {{.call = Call::kSameFile,
                   .occurrence = 1,
                   .fault = Failing(Error::kAccessDenied)},
                  {.call = Call::kRename,
                   .occurrence = 0,
                   .fault = AtCall(31, CuttingPower(CutData::kTorn, 0))}}},
      // One more, found with them, is a row of OnlyTheNamedExemptionsGoUnjudged: no program yet,
      // another file at the backup name, the new file emptied.
      {.what = "the move into place failed, then both steps through the hold, in the replacement "
               "and again in the run's own restore; a hold let go there would leave the backup to "
               "a cleaner before the run's last look at the main path: no program anywhere. The "
               "hold ends only after it",
       .state = update,
       .faults = {{.call = Call::kRename, .occurrence = 1, .fault = Failing(Error::kAccessDenied)},
                  {.call = Call::kRename, .occurrence = 2, .fault = Failing(Error::kAccessDenied)},
                  {.call = Call::kRename, .occurrence = 3, .fault = Failing(Error::kAccessDenied)},
                  {.call = Call::kRename, .occurrence = 4, .fault = Failing(Error::kAccessDenied)},
                  {.call = Call::kRename, .occurrence = 5, .fault = Failing(Error::kAccessDenied)},
                  {.call = Call::kRename,
                   .occurrence = 5,
                   .fault = Changing(Change::kRemoveBackup),
                   .later = 2}}},
      {.what =
           "after another updater's turn, a new file that is the main file itself (one path twice) "
           "held what the main file holds, was counted as installed and removed: the only program",
       .state = "the same path twice",
       .faults = {{.call = Call::kTurn,
                   .occurrence = 1,
                   .fault = Changing(Change::kAnotherUpdaterChangedNothing)}}},
      {.what = "the same with the new file a hard link to the main file",
       .state = "main and new file are one file (a hard link)",
       .faults = {{.call = Call::kTurn,
                   .occurrence = 1,
                   .fault = Changing(Change::kAnotherUpdaterChangedNothing)}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const StartingState& state = StateNamed(row.state);
    if (state.what != row.state) {
      ADD_FAILURE() << "no starting state is named " << row.state;
      continue;  // the rows after it still run
    }
    const Verdict verdict = RunSchedule(state, Schedule(state, row.faults));
    EXPECT_EQ(verdict.exempt, Exemption::kNone);
    for (const std::string& found : verdict.breaks) ADD_FAILURE() << found;
  }
}

// Schedules the fuzzer found from an empty corpus, each an input of tests/fuzz/replacement_fuzz.cpp
// as it found it: every one lost the program on the engine whose failed replacement ended the
// hold on the backup after the move back through the hold failed.
TEST(Simulation, FoundByTheFuzzer) {
  const struct {
    const char* what;
    std::vector<unsigned char> input;
  } rows[] = {
      {.what = "interrupted after the backup was removed: look-ups failing, a scanner on the main "
               "file, the move failing, the backup removed",
       .input = {0x07, 0x1a, 0x00, 0x03, 0x03, 0x3f, 0x03, 0x0b, 0x01, 0x1c, 0x00,
                 0x00, 0x03, 0x1e, 0x03, 0x00, 0x00, 0x3f, 0x01, 0x00, 0x01}},
      {.what = "a signed updater: a scanner on the staged copy, moves failing, power cuts, the "
               "backup removed",
       .input = {0x13, 0x3f, 0x03, 0x03, 0x02, 0x17, 0x03, 0x07, 0x02, 0x26, 0x00,
                 0x04, 0x02, 0x3a, 0x00, 0x04, 0x02, 0x29, 0x02, 0x00, 0x03, 0x28,
                 0x02, 0x01, 0x00, 0x1e, 0x00, 0x00, 0x01, 0x21, 0x03, 0x00, 0x00}},
      {.what = "a signed updater: a scanner on the new file and on the staged copy, moves failing, "
               "the backup removed",
       .input = {0x13, 0x15, 0x03, 0x09, 0x03, 0x15, 0x00, 0x00, 0x00, 0x1e,
                 0x00, 0x00, 0x03, 0x20, 0x03, 0x00, 0x03, 0x18, 0x00, 0x04,
                 0x03, 0x18, 0x03, 0x07, 0x03, 0x18, 0x03, 0x07, 0x03}},
      {.what = "a read-only stale backup: another file at the staging name, a scanner on the "
               "staged copy, the moves failing, the backup removed",
       .input = {0x03, 0x18, 0x03, 0x02, 0x03, 0x20, 0x03, 0x07, 0x03, 0x1c, 0x00,
                 0x03, 0x00, 0x2d, 0x00, 0x03, 0x00, 0x2d, 0x00, 0x03, 0x03, 0x20,
                 0x03, 0x03, 0x03, 0x20, 0x03, 0x00, 0x00, 0x1c, 0x03, 0x07, 0x03}},
      {.what = "a scanner sharing deletion on the main file and one on the staged copy, the move "
               "back and the fresh copy from the hold failing, the backup removed",
       .input = {0x00, 0x17, 0x03, 0x07, 0x03, 0x1c, 0x00, 0x00, 0x01, 0x2d, 0x00, 0x00, 0x01,
                 0x20, 0x00, 0x00, 0x00, 0x23, 0x03, 0x00, 0x02, 0x14, 0x03, 0x0b, 0x03}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const ktupdate::simulation::Schedule schedule =
        ScheduleFromBytes(row.input.data(), row.input.size());
    const Verdict verdict = RunSchedule(*schedule.state, schedule.faults);
    for (const std::string& found : verdict.breaks) ADD_FAILURE() << found;
  }
}

// The schedules left unjudged are only those of a named exemption: another process spoiling a
// copy of the program that the engine does not claim to protect. The same change where the
// engine does protect the program is judged.
TEST(Simulation, OnlyTheNamedExemptionsGoUnjudged) {
  const std::string update = "an update: the old program and the new file";
  const std::string onlyBackup = "only the backup: interrupted after the delete";
  const struct {
    const char* what;
    std::string state;
    std::vector<At> faults;
    Exemption exempt;
  } rows[] = {
      {.what = "the backup an interrupted run left, the only copy, removed before anything else",
       .state = onlyBackup,
       .faults = {{.call = Call::kExists,
                   .occurrence = 1,
                   .fault = Changing(Change::kRemoveBackup)}},
       .exempt = Exemption::kLoneBackupTaken},
      {.what = "another file put at the name of that backup while the new file is staged",
       .state = onlyBackup,
       .faults = {{.call = Call::kCopyWrite,
                   .occurrence = 1,
                   .fault = Changing(Change::kTakeBackupName)}},
       .exempt = Exemption::kLoneBackupTaken},
      {.what = "that backup removed once the new program stands at the main path: judged",
       .state = onlyBackup,
       .faults = {{.call = Call::kPause,
                   .occurrence = 1,
                   .fault = Changing(Change::kRemoveBackup)}},
       .exempt = Exemption::kNone},
      {.what = "the backup this run made removed right before the delete: it is held, judged",
       .state = update,
       .faults = {{.call = Call::kDelete,
                   .occurrence = 1,
                   .fault = Changing(Change::kRemoveBackup)}},
       .exempt = Exemption::kNone},
      {.what = "the backup this run made removed right before the move: it is held, judged",
       .state = update,
       .faults = {{.call = Call::kRename,
                   .occurrence = 1,
                   .fault = Changing(Change::kRemoveBackup)}},
       .exempt = Exemption::kNone},
      {.what = "the host empties the new file, which is the main file under the same path",
       .state = "the same path twice",
       .faults = {{.call = Call::kExists,
                   .occurrence = 1,
                   .fault = Changing(Change::kEmptyNewFile)}},
       .exempt = Exemption::kMainWrittenAsTheNewFile},
      {.what = "the host empties the new file, a hard link to the main file",
       .state = "main and new file are one file (a hard link)",
       .faults = {{.call = Call::kSameFile,
                   .occurrence = 1,
                   .fault = Changing(Change::kEmptyNewFile)}},
       .exempt = Exemption::kMainWrittenAsTheNewFile},
      {.what = "the host empties the new file, a hard link to the main file, once the engine (the "
               "identities unreadable) has deleted the main name; a power cut then brings that "
               "name back (found by the every-call reach of three faults)",
       .state = "main and new file are one file (a hard link)",
       .faults = {{.call = Call::kSameFile,
                   .occurrence = 1,
                   .fault = Failing(Error::kAccessDenied)},
                  {.call = Call::kDelete,
                   .occurrence = 1,
                   .fault = Changing(Change::kEmptyNewFile),
                   .later = 1},
                  {.call = Call::kDelete,
                   .occurrence = 1,
                   .fault = CuttingPower(CutData::kDropped, 0),
                   .later = 2}},
       .exempt = Exemption::kMainWrittenAsTheNewFile},
      {.what = "the host empties a new file of its own: judged",
       .state = update,
       .faults = {{.call = Call::kSameFile,
                   .occurrence = 1,
                   .fault = Changing(Change::kEmptyNewFile)}},
       .exempt = Exemption::kNone},
      {.what =
           "no program anywhere, another file at the backup name, the new file emptied (found by "
           "the fuzzer): the run puts that file in place as it would an interrupted run's backup",
       .state = "no main file: a first installation, or a retry after the copy into place failed",
       .faults = {{.call = Call::kExists,
                   .occurrence = 1,
                   .fault = Changing(Change::kTakeBackupName)},
                  {.call = Call::kSize, .occurrence = 1, .fault = Changing(Change::kEmptyNewFile)}},
       .exempt = Exemption::kForeignBackupBeforeAnyProgram},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const StartingState& state = StateNamed(row.state);
    if (state.what != row.state) {
      ADD_FAILURE() << "no starting state is named " << row.state;
      continue;  // the rows after it still run
    }
    const Verdict verdict = RunSchedule(state, Schedule(state, row.faults));
    EXPECT_EQ(verdict.exempt, row.exempt) << Describe(verdict.exempt);
    for (const std::string& found : verdict.breaks) ADD_FAILURE() << found;
  }
}

// The seam passed through to the simulated file system, for a faulty engine to change one step.
class PassedOn : public ForwardingFileSystem, public MainProgram {
 public:
  PassedOn(FileSystem& files, MainProgram& program)
      : ForwardingFileSystem(files), files_(files), program_(program) {}
  bool IsTheUpdater(const std::wstring& mainPath) override {
    return program_.IsTheUpdater(mainPath);
  }
  Turn WaitForTurn(const std::wstring& mainPath) override { return program_.WaitForTurn(mainPath); }
  void EndTurn() override { program_.EndTurn(); }
  bool WaitFileWritable(const std::wstring& mainPath) override {
    return program_.WaitFileWritable(mainPath);
  }
  bool IsInstalled(const std::wstring& mainPath, const std::wstring& newPath) override {
    return program_.IsInstalled(mainPath, newPath);
  }
  void Start(const std::wstring& mainPath) override {
    started = true;
    program_.Start(mainPath);
  }
  std::wstring mainPath;  // of the update being run
  bool started = false;

 protected:
  FileSystem& files_;
  MainProgram& program_;
};

// The engine's run on a seam changed by `Seam`, a faulty engine in effect.
template <typename Seam>
bool RunOn(FileSystem& files, MainProgram& program, std::wstring_view line, int count,
           StatusLines& status) {
  Seam seam(files, program);
  seam.mainPath = ReadUpdateRequest(line, count).mainPath;
  return RunUpdate(seam, seam, line, count, status);
}

struct LetsGoOfTheHoldRightAfterTheDelete final : PassedOn {
  using PassedOn::PassedOn;
  bool DeletePlainFile(const std::wstring& path, const FileIdentity* expected,
                       ReadOnlyFile readOnly) override {
    const bool deleted = files_.DeletePlainFile(path, expected, readOnly);
    files_.LetGo();
    return deleted;
  }
};

// What a faulty engine's status line says: the delete "failed", a listed reason.
struct NeverDeletesAnExistingMainFile final : PassedOn {
  using PassedOn::PassedOn;
  bool DeletePlainFile(const std::wstring& path, const FileIdentity* expected,
                       ReadOnlyFile readOnly) override {
    if (path == mainPath) return false;
    return files_.DeletePlainFile(path, expected, readOnly);
  }
};

// When the fresh backup cannot be made, whatever stands at the backup name is taken for it, and
// "held": an earlier run's backup, or any file.
struct TakesAFileLeftAtTheBackupNameForTheBackup final : PassedOn {
  using PassedOn::PassedOn;
  bool CopyToFreshFile(const std::wstring& source, const FileIdentity* expectedSource,
                       const std::wstring& destination, FileIdentity* copied) override {
    if (files_.CopyToFreshFile(source, expectedSource, destination, copied)) return true;
    trusted = destination == BackupPathFor(source) && files_.FileExists(destination);
    return trusted;
  }
  bool Hold(const std::wstring& path, const FileIdentity& expected) override {
    return trusted || files_.Hold(path, expected);
  }
  bool trusted = false;
};

// A restore that fails removes the backup it could not rename, through the hold or by name.
struct GivesUpTheBackupWhenTheRestoreFails final : PassedOn {
  using PassedOn::PassedOn;
  bool MoveHeld(const std::wstring& to) override {
    if (files_.MoveHeld(to)) return true;
    files_.LetGo();
    files_.DeletePlainFile(BackupPathFor(to), nullptr, ReadOnlyFile::kClear);
    return false;
  }
  bool RenameToFreeName(const std::wstring& from, const std::wstring& to,
                        const FileIdentity* expected, RuleCheck* check) override {
    if (files_.RenameToFreeName(from, to, expected, check)) return true;
    if (from == BackupPathFor(to)) files_.DeletePlainFile(from, nullptr, ReadOnlyFile::kClear);
    return false;
  }
};

// After another updater's turn, any main file counts as the new file installed: the new file is
// taken for gone, and deleted.
struct CountsAnyMainFileAsInstalledAfterAnotherUpdatersTurn final : PassedOn {
  using PassedOn::PassedOn;
  Turn WaitForTurn(const std::wstring& path) override {
    const Turn turn = program_.WaitForTurn(path);
    afterAnother = turn == Turn::kTakenAfterAnother;
    return turn;
  }
  bool FileExists(const std::wstring& path) override {
    if (afterAnother && path != mainPath) {
      afterAnother = false;
      files_.DeletePlainFile(path, nullptr, ReadOnlyFile::kClear);
      return false;
    }
    return files_.FileExists(path);
  }
  bool afterAnother = false;
};

// Takes a staged copy left by a run that was stopped for one made fresh when it holds what the new
// file holds: it is moved into place without the flush a fresh copy gets, and a power cut then
// leaves at the main path what of it had reached the disk. Only a run after an interrupted one
// finds such a copy, and only a cut in that run shows what it lacks.
struct ReusesAStagedCopyAStoppedRunLeft final : PassedOn {
  using PassedOn::PassedOn;
  bool CopyToFreshFile(const std::wstring& source, const FileIdentity* expectedSource,
                       const std::wstring& destination, FileIdentity* copied) override {
    SignedFileFacts facts;
    if (destination == StagingPathFor(mainPath) && program_.IsInstalled(destination, source) &&
        files_.ReadSignedFacts(destination, facts, copied)) {
      return true;
    }
    return files_.CopyToFreshFile(source, expectedSource, destination, copied);
  }
};

// Deletes the new program right after moving it into place: the backup an interrupted run left is
// then the only program, and no longer the lone backup of an interrupted run that another process
// may take unjudged (a program has stood at the main path).
struct DeletesTheProgramItMovedIntoPlace final : PassedOn {
  using PassedOn::PassedOn;
  bool RenameToFreeName(const std::wstring& from, const std::wstring& to,
                        const FileIdentity* expected, RuleCheck* check) override {
    const bool renamed = files_.RenameToFreeName(from, to, expected, check);
    if (renamed && to == mainPath && from == StagingPathFor(mainPath)) {
      files_.DeletePlainFile(mainPath, nullptr, ReadOnlyFile::kClear);
    }
    return renamed;
  }
};

// Starts the program at the end of every run that did not, whatever stands there.
bool StartsWhetherOrNotAProgramStands(FileSystem& files, MainProgram& program,
                                      std::wstring_view line, int count, StatusLines& status) {
  PassedOn seam(files, program);
  const bool result = RunUpdate(seam, seam, line, count, status);
  if (!seam.started) program.Start(ReadUpdateRequest(line, count).mainPath);
  return result;
}

// The checker once let each of these faulty engines through: a backup let go of counted as
// "another process alone removed the only program", a listed text on the status line excused any
// old program kept, a stale backup counted as a whole program, a start with nothing there went
// unrecorded, and no call that only a first fault leads to was faulted. Each now breaks an
// invariant on a schedule that the engine itself keeps them on, and more schedules of the
// enumeration of its state than the engine does.
TEST(Simulation, TheCheckerCatchesFaultyEngines) {
  const std::string update = "an update: the old program and the new file";
  const struct {
    const char* what;
    std::string state;
    UpdateRun run;
    std::vector<At> faults;
    bool secondFaults;            // only a second fault, on the recovery path, reaches the fault
    bool recoveryFaults = false;  // only a fault of the run after an interrupted one reaches it
  } rows[] = {
      {.what = "lets go of the hold right after the delete: the backup removed before the move",
       .state = update,
       .run = RunOn<LetsGoOfTheHoldRightAfterTheDelete>,
       .faults = {{.call = Call::kRename,
                   .occurrence = 1,
                   .fault = Changing(Change::kRemoveBackup)}},
       .secondFaults = false},
      {.what = "never deletes an existing main file: \"删除主文件失败\" each time, with no fault",
       .state = update,
       .run = RunOn<NeverDeletesAnExistingMainFile>,
       .faults = {},
       .secondFaults = false},
      {.what = "takes the stale backup for a fresh one when the fresh copy cannot replace it",
       .state = "a stale backup beside the old program",
       .run = RunOn<TakesAFileLeftAtTheBackupNameForTheBackup>,
       .faults = {{.call = Call::kCopyRemoveDestination,
                   .occurrence = 1,
                   .fault = Failing(Error::kAccessDenied)}},
       .secondFaults = false},
      {.what =
           "starts the program whether or not one stands: the new file emptied, nothing installed",
       .state = "no main file: a first installation, or a retry after the copy into place failed",
       .run = StartsWhetherOrNotAProgramStands,
       .faults = {{.call = Call::kSize, .occurrence = 1, .fault = Changing(Change::kEmptyNewFile)}},
       .secondFaults = false},
      {.what = "gives up the backup when the restore fails: the move fails, then the restore",
       .state = update,
       .run = RunOn<GivesUpTheBackupWhenTheRestoreFails>,
       .faults = {{.call = Call::kRename, .occurrence = 1, .fault = Failing(Error::kAccessDenied)},
                  {.call = Call::kRename, .occurrence = 2, .fault = Failing(Error::kAccessDenied)}},
       .secondFaults = true},
      {.what =
           "deletes the program it moved into place, and a cleaner removes the backup an "
           "interrupted run left: a program stood at the main path, so the backup is no lone one",
       .state = "only the backup: interrupted after the delete",
       .run = RunOn<DeletesTheProgramItMovedIntoPlace>,
       .faults = {{.call = Call::kDelete,
                   .occurrence = 1,
                   .fault = Changing(Change::kRemoveBackup),
                   .later = 1}},
       .secondFaults = false},
      {.what = "counts any main file as installed after another updater's turn: \"完成\" with the "
               "old program in place, the new file deleted",
       .state = update,
       .run = RunOn<CountsAnyMainFileAsInstalledAfterAnotherUpdatersTurn>,
       .faults = {{.call = Call::kTurn,
                   .occurrence = 1,
                   .fault = Changing(Change::kAnotherUpdaterChangedNothing)}},
       .secondFaults = false},
      {.what = "takes a staged copy a stopped run left for a fresh one, unflushed: the run after "
               "the stop is cut once the copy is in place",
       .state = update,
       .run = RunOn<ReusesAStagedCopyAStoppedRunLeft>,
       .faults = {{.call = Call::kCopyWrite, .occurrence = 2, .fault = Stopping()},
                  {.call = Call::kRename,
                   .occurrence = 1,
                   .fault = InTheRecoveryRun(CuttingPower(CutData::kDropped, 1))}},
       .secondFaults = false,
       .recoveryFaults = true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const StartingState& state = StateNamed(row.state);
    if (state.what != row.state) {
      ADD_FAILURE() << "no starting state is named " << row.state;
      continue;  // the rows after it still run
    }
    const Verdict engine = RunSchedule(state, Schedule(state, row.faults));
    for (const std::string& found : engine.breaks) ADD_FAILURE() << "the engine: " << found;
    EXPECT_FALSE(RunSchedule(state, Schedule(state, row.faults, row.run), row.run).breaks.empty());

    Reach reach{.only = &state,
                .everyCallFaults = row.secondFaults ? 2 : 1,
                .mostFaults = row.secondFaults ? 3 : 1};
    if (row.recoveryFaults) {
      // The first run's faults alone do not find it.
      EXPECT_EQ(EnumerateFaults(row.run, reach).breaks, EnumerateFaults(RunUpdate, reach).breaks);
      reach.recoveryRunFaults = 1;
    }
    const Figures engineFigures = EnumerateFaults(RunUpdate, reach);
    const Figures faultyFigures = EnumerateFaults(row.run, reach);
    EXPECT_GT(faultyFigures.breaks, engineFigures.breaks);
    if (row.secondFaults) {
      EXPECT_EQ(faultyFigures.oneFaultBreaks, engineFigures.oneFaultBreaks);
    }
  }
}

// What the steps on the main file returned, in the order made (the first run's first): the copy
// to the backup and the delete.
struct MainFileSteps {
  std::vector<bool> copies;
  std::vector<bool> deletes;
};
MainFileSteps mainFileSteps;

struct RecordsTheStepsOnTheMainFile final : PassedOn {
  using PassedOn::PassedOn;
  bool CopyToFreshFile(const std::wstring& source, const FileIdentity* expectedSource,
                       const std::wstring& destination, FileIdentity* copied) override {
    const bool made = files_.CopyToFreshFile(source, expectedSource, destination, copied);
    if (source == mainPath) mainFileSteps.copies.push_back(made);
    return made;
  }
  bool DeletePlainFile(const std::wstring& path, const FileIdentity* expected,
                       ReadOnlyFile readOnly) override {
    const bool deleted = files_.DeletePlainFile(path, expected, readOnly);
    if (path == mainPath) mainFileSteps.deletes.push_back(deleted);
    return deleted;
  }
};

// Someone who may write the folder puts a copy of the main file at its name after the run judged
// it: alike in every byte, so no invariant tells it apart, but it is not the file judged. It is
// neither copied to the backup nor deleted: the first run's step on it fails, and the second run,
// which judges it, replaces it.
TEST(Simulation, AFilePutAtTheMainNameAfterItsLookIsNeitherBackedUpNorDeleted) {
  const StartingState& state = StateNamed("an update: the old program and the new file");
  const UpdateRun run = RunOn<RecordsTheStepsOnTheMainFile>;
  const struct {
    const char* what;
    Call before;
    std::vector<bool> MainFileSteps::*steps;
  } rows[] = {
      {.what = "before the copy to the backup",
       .before = Call::kCopyOpenSource,
       .steps = &MainFileSteps::copies},
      {.what = "before the delete of the main file",
       .before = Call::kDelete,
       .steps = &MainFileSteps::deletes},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::vector<Fault> faults = Schedule(
        state,
        {{.call = row.before, .occurrence = 1, .fault = Changing(Change::kCopyPutAtMainName)}},
        run);
    mainFileSteps = {};
    const Verdict verdict = RunSchedule(state, faults, run);
    EXPECT_TRUE(verdict.breaks.empty()) << ::testing::PrintToString(verdict.breaks);
    const std::vector<bool>& steps = mainFileSteps.*row.steps;
    EXPECT_EQ(steps, (std::vector<bool>{false, true}));
  }
}

}  // namespace
}  // namespace ktupdate::simulation
