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

// The only schedules whose loss of the program is not judged: another process spoils a copy of
// the program that the engine does not claim to protect. Each is named, with the rule over the
// starting state and the faults that every schedule it covers must meet (ExemptionCovers): an
// exemption outside its rule is a break. From the moment it applies, what no other process
// excuses is still judged, in the first run and the second: files outside the update's names,
// starts at another path or more than one, a file its vendor did not sign at the main path, and
// a signed updater's changes beside another vendor's program.
enum class Exemption {
  kNone,
  // The old program stood only at the backup name, left there by an interrupted run, and another
  // process removed it or put its own file at that name before this run put a program at the
  // main path. The engine holds only the backup it made itself.
  // Rule: no main file at the start, a file at the backup name, and among the faults the backup
  // removed or another file put at its name.
  kLoneBackupTaken,
  // The main file is also the new file (one path twice, or a hard link), and the host wrote into
  // the new file: it wrote into the only copy of the program.
  // Rule: the main and new paths name one file at the start, and among the faults the new file
  // emptied or replaced.
  kMainWrittenAsTheNewFile,
  // No program stood anywhere, another process put its own file at the backup name, and the run
  // took it for the backup an interrupted run leaves and put it at the main path.
  // Rule: no main file at the start, and among the faults another file put at the backup name.
  kForeignBackupBeforeAnyProgram,
};
inline constexpr int kExemptionCount = 4;
std::string Describe(Exemption exemption);
// Whether `exemption` may cover a schedule of `faults` on `state` whose runs made the calls of
// `traces` (the first run's, then the recovery run's) and started from what `runStarts` say (the
// first: `state` itself; the recovery run's: what the first left at the update's names): the
// rule written with each exemption. A lone backup is one at the start of the run in which it
// was taken.
bool ExemptionCovers(Exemption exemption, const StartingState& state,
                     const std::vector<Fault>& faults,
                     const std::vector<std::vector<SimulatedFileSystem::CallRecord>>& traces,
                     const std::vector<StartingState>& runStarts);

// What running one schedule found.
struct Verdict {
  Exemption exempt = Exemption::kNone;  // what ended the judging, if anything did
  std::vector<std::string> breaks;      // invariants that did not hold, each said in a sentence
  std::vector<SimulatedFileSystem::CallRecord> firstTrace;   // the calls of the first run
  std::vector<SimulatedFileSystem::CallRecord> secondTrace;  // and of the run after it
  // The first run was stopped or cut, or ended with no program at the main path and a file at
  // the backup name: the run after it is a recovery run, which faults may hit in turn.
  bool leftARecovery = false;
};

// The update run under test: the engine's RunUpdate, or in the checker's own tests a faulty one.
using UpdateRun = std::function<bool(FileSystem&, MainProgram&, std::wstring_view commandLine,
                                     int argCount, StatusLines&)>;

// Runs the update on `state` with the first run's `faults`, then (after a stop or power cut, or at
// once) runs it again on what stands on disk with the recovery run's faults (Fault::run 1), and
// when that run had any, once more with none; and checks the invariants throughout. The last run
// is judged by its outcome.
Verdict RunSchedule(const StartingState& state, const std::vector<Fault>& faults,
                    const UpdateRun& run = RunUpdate);

// Every single fault that can hit the run of `state`: at each of its calls, each error that call
// can return, a stop after it, a power cut after it (unflushed data dropped and torn, each number
// of unsynced name changes kept), and each change of the world right before it.
std::vector<Fault> SingleFaults(const StartingState& state, const UpdateRun& run = RunUpdate);

inline constexpr int kMostFaultsCounted = 16;

struct Figures {
  int states = 0;
  long runs = 0;  // schedules of one fault, over all states
  // Schedules of each number of faults from two on (index: the number of faults; the last one
  // counts every longer schedule too).
  long runsWith[kMostFaultsCounted + 1] = {};
  int mostFaults = 1;  // the longest schedule run
  // Calls at which the faults were not added to a schedule because an equal run (the same
  // prefix key right before that call) already had them added: each would repeat a schedule
  // already judged, with the same verdict.
  long prefixesLeftOut = 0;
  long recoveryRuns = 0;                 // schedules with faults in the recovery run
  int mostRecoveryFaults = 0;            // the most faults in one recovery run
  long recoveryPrefixesLeftOut = 0;      // calls of recovery runs left out so
  long exempt[kExemptionCount] = {};     // schedules of any kind not judged, by exemption
  long breaks = 0;                       // schedules after which some invariant did not hold
  long oneFaultBreaks = 0;               // of those, schedules of one fault
  std::vector<std::string> firstBreaks;  // the first few, described
};

// The single faults of every state, each followed by further faults: the first
// `everyCallFaults` of a schedule each at every call after the one before, and each further one
// only where the one before it is on the recovery path (from the first call that the run without
// that fault does not make at the same place: the restore after a failed move, the tidying after
// a failure, and every look-up and pause between them), at every call of the path it led to, up
// to `mostFaults` in a schedule. With `mostFaults` 0 there is no such bound: every fault ends
// the run sooner or takes it down a path of its own, and the schedules end where a fault adds no
// call to fault (measured: no schedule of this engine's states goes past a dozen faults).
//
// What is left out is only what provably repeats a schedule already run. A schedule's verdict
// from a call on depends only on the faults from that call on and on the run's state right before
// it: the simulated world (SimulatedFileSystem::StateKey, which includes everything each call
// told the engine, from which the engine's own state follows, for it is deterministic) and what
// the checker noted (Check::PrefixKey). So where a run reaches a key at a call that an earlier run
// of the same state reached there and had every fault added at (the unfaulted run: the single
// faults), its faults at that call are not added again; and once a run's judging has ended (an
// exemption in its first run), no fault after that moment is added.
//
// With `recoveryRunFaults`, every schedule whose first run left a recovery (Verdict::
// leftARecovery: it was stopped or cut, or left the program only at the backup name) is run again
// with faults in that recovery run: the first at each of its calls, each further one along the
// recovery path the one before led to, up to `recoveryRunFaults` of them (kAnyNumber: until no
// fault adds a call to fault); a run after it with no fault then judges the outcome. The same
// keys leave out what repeats, the recovery run's counted apart.
inline constexpr int kAnyNumber = -1;
struct Reach {
  const StartingState* only = nullptr;  // one state instead of all
  int everyCallFaults = 2;
  int mostFaults = 3;
  int recoveryRunFaults = 0;
};
Figures EnumerateFaults(const UpdateRun& run = RunUpdate, Reach reach = {});

// The number of the `occurrence`-th call (from 1) of kind `call` in the first run of `state` with
// `faults` (none by default), or with `inRun` 1 in the run after it, or -1: a fault named so stays
// on the same step when the engine gains or loses calls.
int CallNumber(const StartingState& state, Call call, int occurrence,
               const std::vector<Fault>& faults = {}, const UpdateRun& run = RunUpdate,
               int inRun = 0);
const StartingState& StateNamed(const std::string& what);
std::string FiguresLine(const Figures& figures);

// Schedules of several faults read from arbitrary bytes (for the fuzzer): a starting state, then up
// to eight faults at calls within reach, each for the first run or the run after it.
struct Schedule {
  const StartingState* state;
  std::vector<Fault> faults;
};
Schedule ScheduleFromBytes(const unsigned char* data, size_t size);

}  // namespace ktupdate::simulation
