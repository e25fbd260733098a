#!/usr/bin/env python3
"""Every crash state of the real system calls.

Runs real updates of KTUpdate.exe under Wine with strace (recorder.py), builds every state a power
cut at any point could leave on disk under the persistence models (persistence.py), and checks in
each what must hold whatever happens:

1. a whole program, the old, the new or the stale backup byte for byte, stands at the main path
   or at the backup path (when one stood there at the start);
2. nothing but a whole program stands at the main path;
3. the new file stays until the new program stands at the main path;
4. a second real run of the updater under Wine on that state ends with the new program at the
   main path and no backup, staged copy or new file left, or with a whole older program there, no
   staged copy, and the reason on the status line; and it starts the program exactly when one
   stands at the main path.

The second run is made once for every kind of state (what each name holds: which whole program,
or a partial file and its length, and its read-only mark); the disk checks are made in every
state. The recovery of a program left only at the backup name and second runs on states a cut
leaves are recorded and cut in their turn, as scenarios of their own. So is the restore through a
fresh copy of the held backup, the way the old program goes back when the move of the held backup
back is refused: the real program run by a test build in which only that rename fails
(move_back_refused.c), held to every check above; its recording must show the copy (a file
created at a free name, written, flushed, renamed onto the main name, the folder flushed), and
its traced run must leave the old program at the main path. Every rename of the update's names
must be made durable by a flush of the folder before the next change. The weak model (no
flush counts) must hold every state of the ordered one and find broken ones: what the flushes buy.
The same exploration of the two test builds without a flush (skipped_flush.c) must find broken
states. The figures go to one line starting with "crash states: ".

    crash_states.sh PYTHON BIN     BIN: the folder of the built KTUpdate.exe and run_update.exe

(crash_states.sh runs this script with the Wine environment and the display of the tools.)
"""

import concurrent.futures
import os
import random
import shutil
import sys
import time

# The modules beside this script, read without leaving compiled copies in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import persistence  # noqa: E402
import recorder  # noqa: E402

MAIN = "主程序 Main.exe"
NEW = MAIN + ".temp"
BACKUP = MAIN + ".kttempfile"
STAGING = MAIN + ".ktnewfile"
# What a failed run may leave on the status line, each saying why.
REASONS = ("重命名文件", "删除主文件失败", "文件不存在")
# The stand-in main program records each start beside itself: not a file of the update.
START_RECORDS = (".starts", ".folders")


def is_start_record(name):
    return name.endswith(START_RECORDS)


class Scenario:
    def __init__(self, name, slug, files, read_only=(), scanner=None, build=None,
                 copies_from_hold=False):
        self.name, self.slug, self.files = name, slug, files
        self.read_only = set(read_only)
        self.scanner = scanner  # a scanner that never lets go of files ending so
        # The folder of the test build that runs it, under the folder of KTUpdate.exe; None for
        # KTUpdate.exe itself.
        self.build = build
        # Whether its run must put the old program back through a copy of the held backup.
        self.copies_from_hold = copies_from_hold
        self.main, self.new = MAIN, NEW


class Programs:
    """The stand-in main program padded to three versions that differ in every block of the
    padding (Windows ignores what follows an image), so each still starts and records it."""

    def __init__(self, bin_dir):
        with open(os.path.join(bin_dir, "recording_main.exe"), "rb") as program:
            image = program.read()
        self.old = image + random.Random(1).randbytes(100_000)
        self.new = image + random.Random(2).randbytes(150_000)
        self.stale = image + random.Random(3).randbytes(50_000)
        self.whole = {self.old: "the old program", self.new: "the new program",
                      self.stale: "the stale backup"}

    def show(self, data):
        if data is None:
            return "nothing"
        if data in self.whole:
            return self.whole[data]
        if not data:
            return "an empty file"
        lengths = {len(program): what for program, what in self.whole.items()}
        return "a partial file of %d bytes%s" % (
            len(data), (" (the length of %s)" % lengths[len(data)]) if len(data) in lengths
            else "")


def scenarios(programs):
    p = programs
    return [
        Scenario("a plain update", "plain", {MAIN: p.old, NEW: p.new}),
        Scenario("a first installation", "first", {NEW: p.new}),
        Scenario("a restore after a failed move", "restore", {MAIN: p.old, NEW: p.new},
                 scanner=".ktnewfile"),
        Scenario("a read-only new file", "read-only", {MAIN: p.old, NEW: p.new}, read_only=[NEW]),
        Scenario("a stale backup", "stale", {MAIN: p.old, BACKUP: p.stale, NEW: p.new}),
        # The real program with one call refused: the move back of the held backup, so that the
        # old program goes back through a fresh copy of it (move_back_refused.c).
        Scenario("a restore through a copy of the held backup", "restore-through-copy",
                 {MAIN: p.old, NEW: p.new}, scanner=".ktnewfile", build="move_back_refused",
                 copies_from_hold=True),
        # Runs on what a cut leaves, recorded and cut in their turn: the recovery of a program left
        # only at the backup name, and second runs after a cut before the move into place and
        # before the clean-up.
        Scenario("a recovery run", "recovery", {BACKUP: p.old}),
        Scenario("a second run after a cut before the move into place", "second-before-move",
                 {BACKUP: p.old, STAGING: p.new, NEW: p.new}),
        Scenario("a second run after a cut before the clean-up", "second-before-clean-up",
                 {MAIN: p.new, BACKUP: p.old, NEW: p.new}),
    ]


def renames_not_made_durable(recording):
    """The renames of the folder's names that no flush of the folder made durable before the next
    name change or the end of the run. The mode the Wine server sets on the renamed file as part of
    the rename is no other change. A delete's move aside (to "~kt" and a number) needs none: the
    name it frees is taken by nothing before the file is gone."""
    ops = recording.ops
    found = []
    for index, op in enumerate(ops):
        if op.kind != "rename" or (op.target or "").startswith("~kt"):
            continue
        durable = False
        for later in ops[index + 1:]:
            if later.kind == "folder flush" and later.flush == "fsync":
                durable = True
                break
            if later.kind in recorder.NAME_KINDS and not (later.kind == "mode" and
                                                          later.inode == op.inode):
                break
        if not durable:
            found.append("the rename of %s to %s (operation %d) is not made durable by a flush "
                         "of the folder before the next change" % (op.name, op.target, index + 1))
    return found


def copy_from_hold_missing(recording):
    """What the recording lacks of a restore through a copy of the held backup: a file created at
    a free name (neither the backup's, the staged copy's nor the new file's), written, flushed
    with an fsync, renamed onto the main name, and that rename made durable by a flush of the
    folder. Empty when it is all there."""
    ops = recording.ops
    helpers = (BACKUP, STAGING, NEW)
    renames = [(index, op) for index, op in enumerate(ops)
               if op.kind == "rename" and op.target == MAIN and op.name not in helpers]
    if not renames:
        return ["no rename onto the main name from a name other than the backup's"]
    index, rename = renames[-1]
    before = ops[:index]
    missing = []
    if not any(op.kind == "create" and op.inode == rename.inode and op.name == rename.name
               for op in before):
        missing.append("no create of %s before its rename onto the main name" % rename.name)
    if not any(op.kind == "write" and op.inode == rename.inode for op in before):
        missing.append("no write of %s before its rename onto the main name" % rename.name)
    last_write = max([number for number, op in enumerate(before)
                      if op.kind in recorder.DATA_KINDS and op.inode == rename.inode],
                     default=-1)
    if not any(op.kind == "flush" and op.flush == "fsync" and op.inode == rename.inode
               for op in before[last_write + 1:]):
        missing.append("no fsync of %s after its last write and before its rename onto the "
                       "main name" % rename.name)
    if not any(op.kind == "folder flush" and op.flush == "fsync" for op in ops[index + 1:]):
        missing.append("no fsync of the folder after the rename of %s onto the main name"
                       % rename.name)
    return missing


def restored_breaks(recording, programs):
    """What a traced run that must have put the old program back did not leave: the old program
    at the main path, and the staged copy the scanner never let go of at its name."""
    files = recorder.folder_state(recording.folder, is_start_record)
    breaks = []
    if MAIN not in files or files[MAIN][0] != programs.old:
        breaks.append("the old program is not at the main path (%s)" % programs.show(
            files[MAIN][0] if MAIN in files else None))
    if STAGING not in files:
        breaks.append("the staged copy the scanner held is gone")
    return breaks


def disk_breaks(files, scenario, programs):
    """The invariants 1 to 3 that do not hold on `files` (name -> (bytes, read-only))."""
    def at(name):
        return files[name][0] if name in files else None

    main, backup, new = at(MAIN), at(BACKUP), at(NEW)
    breaks = []
    stood = any(scenario.files.get(name) in programs.whole for name in (MAIN, BACKUP))
    if stood and main not in programs.whole and backup not in programs.whole:
        breaks.append("no whole program at the main path or the backup path")
    if main is not None and main not in programs.whole:
        breaks.append("something partial at the main path")
    if NEW in scenario.files and new != scenario.files[NEW] and main != programs.new:
        breaks.append("the new file is gone before the new program stands at the main path")
    return breaks


def outcome_breaks(folder, outcome, programs, scanner_held_staging=False):
    """Invariant 4 on what a real run left in `folder`, with its window's outcome. A staged copy
    that a scanner never let go of stays where it is (`scanner_held_staging`)."""
    files = recorder.folder_state(folder, is_start_record)

    def at(name):
        return files[name][0] if name in files else None

    main = at(MAIN)
    breaks = []
    if outcome is None:
        return ["the run reported nothing"]
    _, status, _ = outcome
    helpers = [name for name in (BACKUP, STAGING, NEW) if name in files]
    if main == programs.new:
        if helpers:
            breaks.append("the new program is in place but %s was left" % " and ".join(helpers))
    elif main in programs.whole:
        if STAGING in files and not scanner_held_staging:
            breaks.append("the old program kept, and a staged copy left")
        if status not in REASONS:
            breaks.append("the old program kept without a reason on the status line (%r)"
                          % status)
    else:
        breaks.append("no program at the main path after the run (%s)" % programs.show(main))
    started = os.path.exists(os.path.join(folder, MAIN + ".starts"))
    if started != (main is not None):
        breaks.append("started a program that is not there" if started
                      else "left a program at the main path and did not start it")
    return breaks


def kind_of_state(files, programs):
    """What decides the updater's way through a state: which names stand, which whole program
    each holds, or else whether it is empty (the updater reads sizes and identities, never the
    bytes of a partial file), and its read-only mark."""
    def kind(data):
        if data in programs.whole:
            return programs.whole[data]
        return "an empty file" if not data else "a partial file"

    return tuple(sorted((name, kind(data), read_only)
                        for name, (data, read_only) in files.items()))


def describe(files, programs):
    return ", ".join("%s: %s%s" % (name.replace(MAIN, "main"), programs.show(data),
                                   " (read-only)" if ro else "")
                     for name, (data, ro) in sorted(files.items())) or "nothing"


def materialise(state, contents):
    return {name: (contents.data[cid], ro) for name, (cid, ro) in state.files.items()}


class Run:
    """The whole exploration, with its figures."""

    def __init__(self, bin_dir):
        self.bin_dir = os.path.abspath(bin_dir)
        build = os.path.dirname(self.bin_dir)
        self.work = os.path.join(build, "crash_states")
        self.env = recorder.wine_environment()
        self.programs = Programs(self.bin_dir)
        self.contents = persistence.Contents()

    def record(self, runs):
        """Recordings of `runs` [(scenario, variant folder, label)], made in one Wine session."""
        os.makedirs(self.work, exist_ok=True)
        return recorder.record_all(
            [(scenario, os.path.join(folder, "run_update.exe"), label)
             for scenario, folder, label in runs], self.work, self.env, is_start_record)

    def explore(self, recording, model):
        """(states, broken): every distinct crash state, and those that break 1 to 3."""
        states = persistence.Exploration(recording, self.contents).states(model)
        broken = []
        for state in states.values():
            files = materialise(state, self.contents)
            found = disk_breaks(files, recording.scenario, self.programs)
            if found:
                broken.append((state, files, found))
        return states, broken

    def second_runs(self, samples):
        """Runs the updater once on each of `samples` [(what, files)] and returns the failures."""
        folder_root = os.path.join(self.work, "second runs")
        if os.path.exists(folder_root):
            shutil.rmtree(folder_root, ignore_errors=True)
        os.makedirs(folder_root)
        run_update = os.path.join(self.bin_dir, "run_update.exe")

        def one(numbered):
            number, (what, files) = numbered
            folder = os.path.join(folder_root, "%03d" % number)
            recorder.lay_out(folder, {name: data for name, (data, _) in files.items()},
                             {name for name, (_, ro) in files.items() if ro})
            outcome = recorder.run_updater(run_update, folder, MAIN, NEW, folder + ".result",
                                           self.env)
            breaks = outcome_breaks(folder, outcome, self.programs)
            left = describe(recorder.folder_state(folder, is_start_record), self.programs)
            if not breaks:
                # Only a failure's folder is kept, to be looked at.
                shutil.rmtree(folder, ignore_errors=True)
            return ["%s: %s; after the second run: %s" % (what, found, left) for found in breaks]

        failures = []
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            for found in pool.map(one, enumerate(samples)):
                failures.extend(found)
        return failures


def report_calls(recordings):
    """Which process made which call on the update's folder, over all recordings."""
    totals = {}
    for recording in recordings:
        for (process, call), count in recording.calls_by_process.items():
            totals[(process, call)] = totals.get((process, call), 0) + count
    return ", ".join("%s %s %d" % (process, call, count)
                     for (process, call), count in sorted(totals.items()))


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    try:
        run = Run(sys.argv[1])
    except recorder.RecordingError as error:
        print("FAILED: " + str(error))
        return 1
    started = time.monotonic()
    try:
        return explore_all(run)
    except recorder.RecordingError as error:
        print("FAILED: " + str(error))
        return 1
    finally:
        recorder.stop_wine_server(run.env)
        print("took %.0f s" % (time.monotonic() - started))


def explore_all(run):
    started = time.monotonic()
    programs = run.programs
    failures = []
    totals = {model: [0, 0] for model in persistence.MODELS}
    samples = {}
    real = scenarios(programs)
    # The test builds run the plain update: each must show its fault there.
    variants = [("without_copy_flush", "without the copies' flush"),
                ("without_backup_flush", "without the backup's flush")]
    made = run.record([(scenario, os.path.join(run.bin_dir, scenario.build), scenario.build)
                       if scenario.build else (scenario, run.bin_dir, "real")
                       for scenario in real] +
                      [(real[0], os.path.join(run.bin_dir, variant), variant)
                       for variant, _ in variants])
    recordings, variant_recordings = made[:len(real)], made[len(real):]
    phases = ["recorded after %.0f s" % (time.monotonic() - started)]
    for recording in recordings:
        scenario = recording.scenario
        # The traced run itself must end as every run must.
        for found in outcome_breaks(recording.folder, recording.outcome, programs,
                                    scanner_held_staging=scenario.scanner is not None):
            failures.append("%s, the traced run: %s" % (scenario.name, found))
        for found in renames_not_made_durable(recording):
            failures.append("%s: %s" % (scenario.name, found))
        if scenario.copies_from_hold:
            for found in copy_from_hold_missing(recording) + restored_breaks(recording,
                                                                            programs):
                failures.append("%s, the traced run: %s" % (scenario.name, found))
        line = "%s: %d operations on the folder" % (scenario.name, len(recording.ops))
        explored = {}
        for model in persistence.MODELS:
            states, broken = run.explore(recording, model)
            explored[model] = states
            totals[model][0] += len(states)
            totals[model][1] += len(broken)
            line += "; %s model: %d crash states, %d broken" % (model, len(states), len(broken))
            if model == "ordered":
                for state, files, found in broken:
                    failures.append("%s, cut after %d operations, %d of %d name changes kept: "
                                    "%s (%s)" % (scenario.name, state.cut, state.kept_names,
                                                 state.name_changes, "; ".join(found),
                                                 describe(files, programs)))
                for state in states.values():
                    files = materialise(state, run.contents)
                    if not disk_breaks(files, scenario, programs):
                        kind = kind_of_state(files, programs)
                        samples.setdefault(kind, ("%s, cut after %d operations (%s)" % (
                            scenario.name, state.cut, describe(files, programs)), files))
        # The weak model counts no flush: it can only leave more states.
        if not set(explored["ordered"]) <= set(explored["weak"]):
            failures.append("%s: the weak model misses states of the ordered one" % scenario.name)
        print(line)
        for op_number, op in enumerate(recording.ops, 1):
            print("    %3d %s" % (op_number, op.describe()))
    print("calls on the update's folder, by process: " + report_calls(recordings))

    # Without the flushes the update breaks: if the weak model found nothing, the flushes would buy
    # nothing and the exploration would show nothing either.
    if not totals["weak"][1]:
        failures.append("the weak model (no flush counts) finds no broken crash state")
    phases.append("explored after %.0f s" % (time.monotonic() - started))
    second = run.second_runs(list(samples.values()))
    phases.append("second runs done after %.0f s" % (time.monotonic() - started))
    failures.extend(second)
    print("second runs: %d kinds of state, %d failed" % (len(samples), len(second)))

    variant_figures = []
    for (variant, what), recording in zip(variants, variant_recordings):
        states, broken = run.explore(recording, "ordered")
        reasons = {}
        for state, files, found in broken:
            for reason in found:
                if reason not in reasons:
                    print("%s, %s, cut after %d operations (%d of %d name changes kept): %s (%s)"
                          % (what, recording.scenario.name, state.cut, state.kept_names,
                             state.name_changes, reason, describe(files, programs)))
                reasons[reason] = reasons.get(reason, 0) + 1
        print("%s: %d of %d crash states broken: %s" % (
            what, len(broken), len(states),
            "; ".join("%s in %d" % item for item in sorted(reasons.items()))))
        variant_figures.append("%s %d of %d broken" % (what, len(broken), len(states)))
        if not broken:
            failures.append("the test build %s shows no broken crash state" % what)

    print("; ".join(phases))
    for failure in failures[:40]:
        print("FAILED: " + failure)
    print("crash states: %d recorded runs of the real program, %d crash states (ordered model), "
          "broken states: %d; second runs on %d kinds of state, failed: %d; weak model (no flush "
          "counts): %d states, %d broken; test builds (ordered model): %s" % (
              len(recordings), totals["ordered"][0], totals["ordered"][1], len(samples),
              len(second), totals["weak"][0], totals["weak"][1], ", ".join(variant_figures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
