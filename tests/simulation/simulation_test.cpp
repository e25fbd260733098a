// The replacement and the run over the simulated file system: every fault at every call, and the
// schedules that once broke an invariant, kept as rows.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/simulation/fault_space.h"

namespace ktupdate::simulation {
namespace {

TEST(Simulation, EveryFaultAtEveryCallKeepsTheInvariants) {
  const Figures figures = EnumerateSingleFaults();
  // tools/test shows this line in its own output.
#ifdef _WIN32
  const char* build = "the Windows build";
#else
  const char* build = "the native build";
#endif
  std::printf("%s (%s)\n", FiguresLine(figures).c_str(), build);
  std::fflush(stdout);
  EXPECT_EQ(figures.breaks, 0);
  for (const std::string& found : figures.firstBreaks) ADD_FAILURE() << found;
  // Every state has calls to fault, and no state is out of reach of the world's changes.
  EXPECT_EQ(figures.states, static_cast<int>(StartingStates().size()));
  EXPECT_GT(figures.runs, 100L * figures.states);
  EXPECT_LT(figures.notApplicable, figures.runs / 10);
}

// One fault of a schedule, its call named by kind and occurrence in the run without faults (an
// occurrence of 0 keeps the call number the fault already has: a call only a fault before it
// leads to).
struct At {
  Call call;
  int occurrence;
  Fault fault;
};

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

// Each row broke an invariant before the engine was mended; the fix is named with it.
TEST(Simulation, SchedulesThatOnceBrokeAnInvariant) {
  const std::string update = "an update: the old program and the new file";
  const struct {
    const char* what;
    std::string state;
    std::vector<At> faults;
    bool applicable = true;  // false: the world alone spoiled the program, no updater can help
  } rows[] = {
      {"the new file emptied after its size was read was installed: the staged copy's size counts",
       update,
       {{Call::kCopyOpenSource, 2, Changing(Change::kEmptyNewFile)}}},
      {"an empty new file whose size could not be read was installed",
       "an empty new file",
       {{Call::kSize, 1, Failing(Error::kAccessDenied)}}},
      {"another file put at the staging name was moved into place: only the staged copy moves",
       update,
       {{Call::kRename, 1, Changing(Change::kTakeStagingName)}}},
      {"the backup removed between its check and the delete of the main file left no program: "
       "the backup is held until the new file is in place",
       update,
       {{Call::kDelete, 1, Changing(Change::kRemoveBackup)}}},
      {"another file put at the backup name right before the delete of the main file left no "
       "program",
       update,
       {{Call::kDelete, 1, Changing(Change::kTakeBackupName)}}},
      {"a scanner holding the backup kept it after the update, and the second run left it: a run "
       "with no update left removes it",
       update,
       {{Call::kRemove, 1, Changing(Change::kHoldBackupLikeScanner)}}},
      {"a left-over staged copy stayed for good: a run that leaves a program removes it",
       "only the backup, and the new file gone since",
       {{Call::kExists, 1, Changing(Change::kTakeStagingName)}}},
      {"several faults at once: a stop inside the staging copy, then a cleaner",
       update,
       {{Call::kCopyWrite, 2, CuttingPower(CutData::kTorn, 1)},
        {Call::kCopyOpenSource, 2, Changing(Change::kRemoveBackup)}}},
      {"a stop right after the move into place", update, {{Call::kRename, 1, Stopping()}}},
      {"another vendor's main file, its look-up failing once, was replaced unchecked: its "
       "signature is checked where the backup is made, and nothing is deleted without a backup",
       "a signed updater and another vendor's main file",
       {{Call::kExists, 4, Failing(Error::kNotFound)}}},
      {"a staged copy changed in place, its size and times kept, would be installed: its "
       "signature is read as it is renamed",
       "a signed updater: the vendor's old program and new file",
       {{Call::kRename, 1, Changing(Change::kTamperStagedCopy)}}},
      {"an unsigned file at the backup name was put in place and started by a signed updater",
       "a signed updater, only an unsigned file at the backup name",
       {}},
      // Found by the fuzzer; each once stopped it on a rule of the checker, now written down.
      {"a hard link as the new file, its identity unreadable, then a power cut",
       "main and new file are one file (a hard link)",
       {{Call::kSameFile, 1, Failing(Error::kAccessDenied)},
        {Call::kRename, 0, AtCall(30, CuttingPower(CutData::kTorn, 0))}}},
      {"no program yet, another file at the backup name, the new file emptied",
       "no main file: a first installation, or a retry after the copy into place failed",
       {{Call::kExists, 1, Changing(Change::kTakeBackupName)},
        {Call::kSize, 1, Changing(Change::kEmptyNewFile)}},
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const StartingState& state = StateNamed(row.state);
    ASSERT_EQ(state.what, row.state);
    std::vector<Fault> faults;
    for (const At& at : row.faults) {
      Fault fault = at.fault;
      if (at.occurrence > 0) fault.call = CallNumber(state, at.call, at.occurrence);
      ASSERT_GE(fault.call, 0) << Describe(at.call) << " #" << at.occurrence;
      faults.push_back(fault);
    }
    const Verdict verdict = RunSchedule(state, faults);
    EXPECT_EQ(verdict.applicable, row.applicable);
    if (!verdict.applicable) continue;
    for (const std::string& found : verdict.breaks) ADD_FAILURE() << found;
  }
}

}  // namespace
}  // namespace ktupdate::simulation
