// The fault space of an update run over the simulated file system: the starting states that
// matter, every fault at every call, and the invariants checked at every moment of a faulted run
// and of the second run that follows it on what survived.
#pragma once

#include <string>
#include <vector>

#include "tests/simulation/simulated_file_system.h"

namespace ktupdate::simulation {

struct StartingState {
  const char* what;
  std::optional<std::string> main, backup, staging, newFile;
  bool mainReadOnly = false, newReadOnly = false, backupReadOnly = false;
  bool samePath = false;         // the main path is also the new path
  bool newLinkedToMain = false;  // the new file is a hard link to the main file
  bool backupLinkedOutside = false, stagingLinkedOutside = false;  // planted hard links
  bool signedUpdater = false;  // the updater carries its vendor's signature
};

const std::vector<StartingState>& StartingStates();

// What running one schedule found.
struct Verdict {
  bool applicable = true;           // false when another process alone destroyed the program
  std::vector<std::string> breaks;  // invariants that did not hold, each said in a sentence
};

// Runs the update on `state` with `faults` (then, after a stop or power cut, or at once), runs it
// again with no fault on what stands on disk, and checks the invariants throughout.
Verdict RunSchedule(const StartingState& state, const std::vector<Fault>& faults);

// Every single fault that can hit the run of `state`: at each call, each error that call can
// return, a stop after it, a power cut after it (unflushed data dropped and torn, each number of
// unsynced name changes kept), and each change of the world right before it.
std::vector<Fault> SingleFaults(const StartingState& state);

struct Figures {
  int states = 0;
  long runs = 0;                         // schedules tried, over all states
  long notApplicable = 0;                // of those, where the world alone removed the only program
  long breaks = 0;                       // schedules after which some invariant did not hold
  std::vector<std::string> firstBreaks;  // the first few, described
};

Figures EnumerateSingleFaults();

// The number of the `occurrence`-th call (from 1) of kind `call` in the run of `state` without
// faults, or -1: a fault named so stays on the same step when the engine gains or loses calls.
int CallNumber(const StartingState& state, Call call, int occurrence);
const StartingState& StateNamed(const std::string& what);
std::string FiguresLine(const Figures& figures);

// Schedules of several faults read from arbitrary bytes (for the fuzzer): a starting state, then
// for the first run up to eight faults at calls within its reach.
struct Schedule {
  const StartingState* state;
  std::vector<Fault> faults;
};
Schedule ScheduleFromBytes(const unsigned char* data, size_t size);

}  // namespace ktupdate::simulation
