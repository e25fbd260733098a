// Fuzz target for the replacement and the run over the simulated file system
// (tests/simulation): the input chooses a starting state and a schedule of up to eight faults of
// every kind for the first run and the run after it; those runs, and one without faults on what
// survived, must keep every invariant. A schedule that breaks one names it on stderr and stops with
// __builtin_trap(); keep it as a row of tests/simulation/simulation_test.cpp once the engine is
// mended.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "tests/simulation/fault_space.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ktupdate::simulation;
  const Schedule schedule = ScheduleFromBytes(data, size);
  const Verdict verdict = RunSchedule(*schedule.state, schedule.faults);
  // A schedule of a named exemption (another process spoiling a copy of the program that the
  // engine does not claim to protect) is judged up to that moment only.
  if (verdict.breaks.empty()) return 0;
  if (verdict.exempt != Exemption::kNone) {
    std::fprintf(stderr, "replacement_fuzz: exempt from then on: %s\n",
                 Describe(verdict.exempt).c_str());
  }
  std::fprintf(stderr, "replacement_fuzz: %s\n", schedule.state->what);
  for (const Fault& fault : schedule.faults)
    std::fprintf(stderr, "  %s\n", Describe(fault).c_str());
  for (const std::string& found : verdict.breaks)
    std::fprintf(stderr, "does not hold: %s\n", found.c_str());
  __builtin_trap();
}
