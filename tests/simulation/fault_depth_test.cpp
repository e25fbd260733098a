// The enumeration's further reaches (tests/simulation/fault_space.h), in an optimised build
// without the sanitizers, which make it about twelve times slower: every schedule of up to three
// faults, each at every call after the one before, and schedules of any number of faults along the
// recovery paths, until no fault adds a call to fault.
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

}  // namespace
}  // namespace ktupdate::simulation
