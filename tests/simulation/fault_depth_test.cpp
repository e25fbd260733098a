// The enumeration's further reaches (tests/simulation/fault_space.h), in an optimised build
// without the sanitizers, which make it about twelve times slower: every schedule of up to three
// faults, each at every call after the one before, schedules of any number of faults along the
// recovery paths, until no fault adds a call to fault, and the recovery runs faulted in their turn.
#include <gtest/gtest.h>

#include "engine/update_run.h"
#include "tests/simulation/fault_space.h"
#include "tests/simulation/no_breaks.h"

namespace ktupdate::simulation {
namespace {

TEST(FaultDepth, EveryScheduleOfThreeFaultsKeepsTheInvariants) {
  const Figures figures = EnumerateFaults(RunUpdate, {.everyCallFaults = 3, .mostFaults = 3});
  ExpectNoBreaks(figures, "three faults, each at every call");
}

// Four faults of which three are on the recovery path once lost the program (the move into place,
// the move back through the hold and the copy made from it failing, then a cleaner): that
// schedule, and any longer one down the paths the faults lead to, is among these.
TEST(FaultDepth, AnyNumberOfFaultsAlongTheRecoveryPathsKeepsTheInvariants) {
  const Figures figures = EnumerateFaults(RunUpdate, {.everyCallFaults = 2, .mostFaults = 0});
  ExpectNoBreaks(figures, "any number of faults along the recovery paths");
  // The schedules ended by themselves, well short of what the figures count apart.
  EXPECT_LT(figures.mostFaults, kMostFaultsCounted);
}

// The run after an interrupted one (stopped, cut, or the program left only at the backup name),
// faulted in its turn after every schedule of the suite's reach: every fault at every call of it.
TEST(FaultDepth, EveryRecoveryRunOfTheSuitesReachFaultedAtEveryCallKeepsTheInvariants) {
  const Figures figures =
      EnumerateFaults(RunUpdate, {.everyCallFaults = 2, .mostFaults = 3, .recoveryRunFaults = 1});
  ExpectNoBreaks(figures, "the recovery runs of the suite's reach, one fault at every call");
  EXPECT_GT(figures.recoveryRuns, 0);
}

// After every single fault of the first run that leaves a recovery: up to three faults in the
// recovery run, the first at every call, each further one along the recovery path the one before
// led to. Without a bound these schedules grew past 15 GB of keys and two hours of processor time.
TEST(FaultDepth, ThreeFaultsAlongTheRecoveryRunsPathsKeepTheInvariants) {
  const Figures figures =
      EnumerateFaults(RunUpdate, {.everyCallFaults = 1, .mostFaults = 1, .recoveryRunFaults = 3});
  ExpectNoBreaks(figures, "three faults along the recovery run's paths");
  EXPECT_EQ(figures.mostRecoveryFaults, 3);
}

}  // namespace
}  // namespace ktupdate::simulation
