// The fault space of an update run over the simulated file system: the starting states that
// matter, every fault at every call, a second fault at every call of the recovery path each first
// fault leads to, and the invariants checked at every moment of a faulted run and of the second
// run that follows it on what survived.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/update_run.h"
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

// The only schedules not judged: another process spoils a copy of the program that the engine
// does not claim to protect. Each is named; every other loss is a break.
enum class Exemption {
  kNone,
  // The old program stood only at the backup name, left there by an interrupted run, and another
  // process removed it or put its own file at that name before this run put a program at the
  // main path. The engine holds only the backup it made itself.
  kLoneBackupTaken,
  // The main file is also the new file (one path twice, or a hard link), and the host wrote into
  // the new file: it wrote into the only copy of the program.
  kMainWrittenAsTheNewFile,
  // No program stood anywhere, another process put its own file at the backup name, and the run
  // took it for the backup an interrupted run leaves and put it at the main path.
  kForeignBackupBeforeAnyProgram,
};
inline constexpr int kExemptionCount = 4;
std::string Describe(Exemption exemption);

// What running one schedule found.
struct Verdict {
  Exemption exempt = Exemption::kNone;  // what ended the judging, if anything did
  std::vector<std::string> breaks;      // invariants that did not hold, each said in a sentence
  std::vector<SimulatedFileSystem::CallRecord> firstTrace;  // the calls of the faulted run
};

// The update run under test: the engine's RunUpdate, or in the checker's own tests a faulty one.
using UpdateRun = std::function<bool(FileSystem&, MainProgram&, std::wstring_view commandLine,
                                     int argCount, StatusLines&)>;

// Runs the update on `state` with `faults` (then, after a stop or power cut, or at once), runs it
// again with no fault on what stands on disk, and checks the invariants throughout.
Verdict RunSchedule(const StartingState& state, const std::vector<Fault>& faults,
                    const UpdateRun& run = RunUpdate);

// Every single fault that can hit the run of `state`: at each of its calls, each error that call
// can return, a stop after it, a power cut after it (unflushed data dropped and torn, each number
// of unsynced name changes kept), and each change of the world right before it.
std::vector<Fault> SingleFaults(const StartingState& state, const UpdateRun& run = RunUpdate);

struct Figures {
  int states = 0;
  long runs = 0;          // schedules of one fault, over all states
  long twoFaultRuns = 0;  // schedules of a first fault and a second on the path it led to
  long exempt[kExemptionCount] = {};     // schedules of either kind not judged, by exemption
  long breaks = 0;                       // schedules after which some invariant did not hold
  long oneFaultBreaks = 0;               // of those, schedules of one fault
  std::vector<std::string> firstBreaks;  // the first few, described
};

// The single faults of every state, and for each the second faults at every call of the run it
// led to from where that run leaves the path of the unfaulted one: the restore after a failed
// move, the tidying after a failure, and every look-up and pause between them.
struct Reach {
  const StartingState* only = nullptr;  // one state instead of all
  bool secondFaults = true;
};
Figures EnumerateFaults(const UpdateRun& run = RunUpdate, Reach reach = {});

// The number of the `occurrence`-th call (from 1) of kind `call` in the run of `state` with
// `faults` (none by default), or -1: a fault named so stays on the same step when the engine gains
// or loses calls.
int CallNumber(const StartingState& state, Call call, int occurrence,
               const std::vector<Fault>& faults = {}, const UpdateRun& run = RunUpdate);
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
