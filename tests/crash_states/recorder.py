"""Records what a real update does to the disk: the program runs under Wine with strace following
every process (the Wine server included, as it makes the renames and the deletes), and the calls
that touch the update's folder become a list of file-system operations in the order they finished.

Nothing here knows how the updater works: the operations are read from the calls (a file made by
an open with O_CREAT, the bytes of each write, each fsync, rename, unlink, chmod...), and the
recording is checked by replaying it over the folder's starting state, which must give the folder
exactly as the run left it, byte for byte. A call the recorder cannot follow on a file of the
folder (a shared writable mapping, a copy inside the kernel) fails the recording instead.
"""

import os
import re
import shutil
import subprocess
import time

import strace_log

# Calls that can change a file, its name or its durability, and those that say which descriptor,
# folder and process a later call acts in.
TRACED = ",".join([
    "open", "openat", "creat", "write", "pwrite64", "writev", "pwritev", "pwritev2", "fsync",
    "fdatasync", "sync_file_range", "syncfs", "sync", "rename", "renameat", "renameat2",
    "unlink", "unlinkat", "link", "linkat", "symlink", "symlinkat", "truncate", "ftruncate",
    "fallocate", "chmod", "fchmod", "fchmodat", "lseek", "close", "dup", "dup2", "dup3",
    "fcntl", "recvmsg", "mmap", "copy_file_range", "sendfile", "splice", "chdir", "fchdir",
    "execve", "clone", "clone3", "fork", "vfork",
])
# Large enough for any single write the program makes (it copies in blocks of 64 KiB).
STRING_LIMIT = 4 << 20

NAME_KINDS = ("create", "link", "rename", "unlink", "mode")
DATA_KINDS = ("write", "truncate", "allocate")


class Op:
    """One operation on the update's folder. kind: create, link, rename, unlink, mode (a chmod:
    the read-only mark), write, truncate, allocate, flush (of a file), folder flush (of the folder
    itself: what makes its names durable). `inode` is the file it acts on (numbered in the order
    the recording met them; None for the folder), `name`/`target` the names."""

    def __init__(self, kind, inode, process, call, **fields):
        self.kind, self.inode, self.process, self.call = kind, inode, process, call
        self.name = fields.get("name")
        self.target = fields.get("target")
        self.replaced = fields.get("replaced")  # the file a rename or link put out of its name
        self.offset = fields.get("offset", 0)
        self.data = fields.get("data", b"")
        self.size = fields.get("size", 0)
        self.mode = fields.get("mode", 0)
        self.read_only = not self.mode & 0o222 if kind == "mode" else False
        self.flush = fields.get("flush")  # fsync or fdatasync

    def concerns(self, inode):
        return self.inode == inode or self.replaced == inode

    def describe(self):
        what = {
            "create": lambda: "create " + self.name,
            "link": lambda: "link " + self.name,
            "rename": lambda: "rename %s to %s" % (self.name, self.target),
            "unlink": lambda: "unlink " + self.name,
            "mode": lambda: "chmod %o%s" % (self.mode, " (read-only)" if self.read_only else ""),
            "write": lambda: "write %d bytes at %d" % (len(self.data), self.offset),
            "truncate": lambda: "truncate to %d" % self.size,
            "allocate": lambda: "allocate up to %d" % self.size,
            "flush": lambda: self.flush,
            "folder flush": lambda: self.flush + " of the folder",
        }[self.kind]()
        if self.inode is None:
            return "%s (by %s)" % (what, self.process)
        return "%s (file %d, by %s)" % (what, self.inode, self.process)


class Recording:
    def __init__(self, scenario, folder, names, contents, read_only, ops, calls_by_process,
                 outcome):
        self.scenario = scenario
        self.folder = folder
        self.names = names  # the starting state: name -> inode
        self.contents = contents  # inode -> bytes at the start (durable)
        self.read_only = read_only  # inode -> read-only mark at the start
        self.ops = ops
        self.calls_by_process = calls_by_process  # {(process, call kind): count}
        self.outcome = outcome


class RecordingError(Exception):
    pass


def wine_environment():
    """The environment the Wine programs run in: the caller's, which tools/wine-environment.sh and
    tools/display.sh have set (crash_states.sh sources them). Nothing of it is set here."""
    missing = [name for name in ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "DISPLAY")
               if not os.environ.get(name)]
    if missing:
        raise RecordingError("%s not set: run the exploration through crash_states.sh, which "
                             "sources tools/wine-environment.sh and tools/display.sh"
                             % ", ".join(missing))
    return dict(os.environ)


def windows_path(unix_path):
    return "Z:" + unix_path.replace("/", "\\")


def stop_wine_server(env):
    subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], env=env, stderr=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL)


def read_outcome(path):
    """(ended by itself, status line, headline) as run_update wrote them, or None."""
    try:
        with open(path, encoding="utf-8") as result:
            lines = result.read().split("\n")
    except OSError:
        return None
    return (lines[0] == "ended=1", lines[1] if len(lines) > 1 else "",
            lines[2] if len(lines) > 2 else "")


def updater_command(run_update, result, folder, main, new, scanner=None):
    """The command line that runs run_update.exe on the update in `folder`."""
    command = ["wine", run_update, windows_path(result), windows_path(os.path.join(folder, main)),
               windows_path(os.path.join(folder, new))]
    return command + ([scanner] if scanner else [])


# A run ends within seconds; these bounds only stop a hang, above what run_update.exe itself waits
# at most (its window for 240 s, the started program for 60 s), on two loaded cores.
RUN_TIMEOUT = 360


def run_updater(run_update, folder, main, new, result, env, timeout=RUN_TIMEOUT):
    """Runs run_update.exe on the update in `folder` (not traced) and returns its outcome."""
    if os.path.exists(result):
        os.remove(result)
    subprocess.run(updater_command(run_update, result, folder, main, new), env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=timeout)
    return read_outcome(result)


def lay_out(folder, files, read_only):
    """Writes the starting state into a fresh `folder` and makes it durable, as a state the run
    starts from is taken to be. `files`: name -> bytes; `read_only`: names to mark read-only."""
    if os.path.exists(folder):
        for entry in os.listdir(folder):
            os.chmod(os.path.join(folder, entry), 0o644)
        shutil.rmtree(folder)
    os.makedirs(folder)
    for name, data in files.items():
        path = os.path.join(folder, name)
        with open(path, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        os.chmod(path, 0o444 if name in read_only else 0o644)
    directory = os.open(folder, os.O_RDONLY)
    os.fsync(directory)
    os.close(directory)


def folder_state(folder, ignored):
    """name -> (bytes, read-only) of every file in `folder` but the `ignored` names."""
    state = {}
    for name in sorted(os.listdir(folder)):
        if ignored(name):
            continue
        path = os.path.join(folder, name)
        with open(path, "rb") as data:
            state[name] = (data.read(), not os.stat(path).st_mode & 0o222)
    return state


def record_all(runs, work, env, ignored):
    """Runs each of `runs` [(scenario, run_update.exe, label)] once, one after another, in one
    Wine session under strace, and returns their Recordings. The folder of each run is
    work/label/slug. `ignored(name)` tells the names in a folder that are not the update's (the
    stand-in main program's start records)."""
    commands = []
    planned = []
    for scenario, run_update, label in runs:
        folder = os.path.join(work, label, scenario.slug)
        lay_out(folder, scenario.files, scenario.read_only)
        result = folder + ".result"
        if os.path.exists(result):
            os.remove(result)
        commands.append(updater_command(run_update, result, folder, scenario.main, scenario.new,
                                        scenario.scanner))
        planned.append((scenario, folder, result))
    traces = trace_session(commands, work, env)
    translations = []
    for scenario, folder, result in planned:
        outcome = read_outcome(result)
        if outcome is None:
            raise RecordingError(scenario.name + ": the traced run left no result")
        translations.append(_Translation(scenario, folder, ignored, outcome))
    markers = [(translation, translation.markers()) for translation in translations]
    every = set().union(*(found for _, found in markers))
    # Calls that say who is who, and those that may name a file by a relative path, go to every
    # folder's translation; the others only to the folder they name.
    general = ("exit", "clone", "fork", "vfork", "execve", "chdir", "fchdir", "unlink(",
               "rename(", "sync")

    def wanted(text):
        return text.startswith(general) or any(marker in text for marker in every)

    for call in strace_log.read_calls(traces, wanted):
        if call.line.startswith(general) or call.name == "exit":
            for translation, _ in markers:
                translation.on_call(call)
            continue
        for translation, found in markers:
            if any(marker in call.line for marker in found):
                translation.on_call(call)
    recordings = []
    for translation in translations:
        recording = translation.recording()
        replayed = replay(recording)
        actual = folder_state(recording.folder, ignored)
        if replayed != actual:
            raise RecordingError(
                "%s: the recorded calls do not give the folder the run left:\n  replayed %s\n"
                "  on disk  %s" % (recording.scenario.name, summary(replayed), summary(actual)))
        recordings.append(recording)
    for trace in traces:
        os.remove(trace)
    return recordings


def strace(output):
    return ["strace", "-f", "--seccomp-bpf", "-ttt", "-yy", "-x", "-s", str(STRING_LIMIT), "-e",
            "trace=" + TRACED, "-o", output]


def trace_session(commands, work, env):
    """Runs each of `commands` (argument lists) under strace in one Wine session whose server is
    traced too, and returns the paths of the outputs: the server's, then each command's.

    The Wine server makes the renames and the deletes of every program, so it is started under
    strace of its own. The prefix's services are started by an untraced first program, so that
    they are not followed: under strace they would cost more than the runs."""
    stop_wine_server(env)
    ready = os.path.join(work, "server.ready")
    if os.path.exists(ready):
        os.remove(ready)
    server_trace = os.path.join(work, "server.strace")
    # "wineserver -p" returns once the server listens; the server itself stays, traced.
    server = subprocess.Popen(strace(server_trace) + ["sh", "-c", 'wineserver -p && : >"$0"',
                                                      ready], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    traces = [server_trace]
    try:
        deadline = time.monotonic() + 60
        while not os.path.exists(ready):
            if server.poll() is not None or time.monotonic() > deadline:
                raise RecordingError("the traced Wine server did not start")
            time.sleep(0.05)
        subprocess.run(["wine", "cmd.exe", "/c", "exit"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
        for number, command in enumerate(commands):
            traces.append(os.path.join(work, "run %d.strace" % number))
            subprocess.run(strace(traces[-1]) + command, env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=RUN_TIMEOUT + 60)
    finally:
        stop_wine_server(env)
        try:
            server.wait(timeout=60)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
    return traces


def summary(state):
    return ", ".join("%s: %d bytes%s" % (name, len(data), " read-only" if ro else "")
                     for name, (data, ro) in sorted(state.items())) or "nothing"


def replay(recording):
    """The folder after every operation: name -> (bytes, read-only)."""
    names = dict(recording.names)
    contents = {inode: bytearray(data) for inode, data in recording.contents.items()}
    read_only = dict(recording.read_only)
    for op in recording.ops:
        apply_name_op(names, read_only, op)
        if op.kind in DATA_KINDS:
            apply_data_op(contents.setdefault(op.inode, bytearray()), op)
        if op.kind == "create":
            contents[op.inode] = bytearray()
    return {name: (bytes(contents[inode]), read_only.get(inode, False))
            for name, inode in names.items()}


def apply_name_op(names, read_only, op):
    if op.kind in ("create", "link"):
        names[op.name] = op.inode
    elif op.kind == "rename":
        names.pop(op.name, None)
        names[op.target] = op.inode
    elif op.kind == "unlink":
        names.pop(op.name, None)
    elif op.kind == "mode":
        read_only[op.inode] = op.read_only


def apply_data_op(content, op):
    if op.kind == "write":
        end = op.offset + len(op.data)
        if len(content) < op.offset:
            content.extend(bytes(op.offset - len(content)))
        content[op.offset:end] = op.data
    elif op.kind == "truncate" and op.size < len(content):
        del content[op.size:]
    elif op.kind in ("truncate", "allocate") and op.size > len(content):
        content.extend(bytes(op.size - len(content)))


class _Translation:
    """Follows the calls of every process and turns those on the folder into operations."""

    def __init__(self, scenario, folder, ignored, outcome):
        self.scenario, self.outcome = scenario, outcome
        self.given_folder = folder
        self.folder = os.path.realpath(folder)
        # The starting state: every file of it is a file of its own.
        self.start_names = {name: inode for inode, name in enumerate(sorted(scenario.files))}
        self.start_contents = {self.start_names[name]: data
                               for name, data in scenario.files.items()}
        self.start_read_only = {self.start_names[name]: name in scenario.read_only
                                for name in scenario.files}
        self.names = dict(self.start_names)  # name -> inode, as the calls so far left it
        self.next_inode = len(self.names)
        self.ignored = ignored
        self.ops = []
        self.process_of = {}  # thread -> process (its descriptor table)
        self.label = {}  # process -> program
        self.cwd = {}  # process -> folder
        self.fds = {}  # (process, fd) -> [inode, offset]
        self.counts = {}
        self.real_dirs = {}

    def markers(self):
        """How the folder's path shows in strace's output: -x prints a string of printable ASCII
        as it is, and any other in \\xNN throughout."""
        found = set()
        for path in (self.folder, self.given_folder):
            found.add(path)
            found.add("".join("\\x%02x" % byte
                              for byte in path.encode("utf-8", "surrogateescape")))
        return found

    def recording(self):
        return Recording(self.scenario, self.given_folder, self.start_names, self.start_contents,
                         self.start_read_only, self.ops, self.counts, self.outcome)

    # Who is who.
    def process(self, tid):
        return self.process_of.setdefault(tid, tid)

    def program(self, tid):
        return self.label.get(self.process(tid), "?")

    def on_clone(self, call):
        child = call.number()
        if child is None or child <= 0:
            return
        parent = self.process(call.pid)
        shares = "CLONE_THREAD" in " ".join(call.args) or "CLONE_FILES" in " ".join(call.args)
        self.process_of[child] = parent if shares else child
        if not shares:
            self.label[child] = self.label.get(parent, "?")
            self.cwd[child] = self.cwd.get(parent)
            for (process, fd), entry in list(self.fds.items()):
                if process == parent:
                    self.fds[(child, fd)] = list(entry)

    def on_execve(self, call):
        argv = re.findall(r'"((?:[^"\\]|\\.)*)"', call.args[1]) if len(call.args) > 1 else []
        argv = [strace_log.decode_text(arg) for arg in argv]
        program = os.path.basename(strace_log.decode_text(call.args[0].strip('"')))
        for arg in argv:
            if arg.lower().endswith(".exe"):
                program = re.split(r"[\\/]", arg)[-1]
                break
        if program.startswith("wineserver"):
            program = "wineserver"
        self.label[self.process(call.pid)] = program

    # Paths.
    def name_in_folder(self, path, at=None, tid=None):
        """The name in the update's folder that `path` stands for, or None."""
        if path is None:
            return None
        if not path.startswith("/"):
            base = at if at else self.cwd.get(self.process(tid))
            if not base:
                return None
            path = os.path.join(base, path)
        directory, name = os.path.split(path.rstrip("/"))
        if directory not in self.real_dirs:
            self.real_dirs[directory] = os.path.realpath(directory)
        if self.real_dirs[directory] != self.folder or not name or self.ignored(name):
            return None
        return name

    def fd_entry(self, tid, fd, path):
        """[inode, offset] of a descriptor on a file of the folder, or None."""
        key = (self.process(tid), fd)
        entry = self.fds.get(key)
        if entry is not None:
            return entry
        name = self.name_in_folder(path) if path else None
        if name is None or name not in self.names:
            return None
        entry = self.fds[key] = [self.names[name], 0]
        return entry

    def new_descriptor(self, tid, fd, path):
        key = (self.process(tid), fd)
        self.fds.pop(key, None)
        name = self.name_in_folder(path) if path else None
        if name is not None and name in self.names:
            self.fds[key] = [self.names[name], 0]

    def add(self, kind, inode, call, **fields):
        op = Op(kind, inode, self.program(call.pid), call.name, **fields)
        self.ops.append(op)
        key = (op.process, call.name)
        self.counts[key] = self.counts.get(key, 0) + 1
        return op

    def unsupported(self, call, why):
        raise RecordingError("a call the recorder cannot follow acts on the folder (%s): %s"
                             % (why, call.line[:300]))

    # The calls.
    def on_exit(self, call):
        # Thread numbers come back (a long session runs through the numbers): whatever is known
        # of a thread, or of a process through its first thread, ends with it.
        process = self.process_of.pop(call.pid, call.pid)
        if process == call.pid:
            self.label.pop(process, None)
            self.cwd.pop(process, None)
            for key in [key for key in self.fds if key[0] == process]:
                del self.fds[key]

    def on_call(self, call):
        name = call.name
        if name == "exit":
            return self.on_exit(call)
        if name in ("clone", "clone3", "fork", "vfork"):
            return self.on_clone(call)
        if name == "execve":
            return self.on_execve(call) if call.succeeded() else None
        if not call.succeeded():
            return None
        handler = getattr(self, "on_" + name, None)
        if handler:
            handler(call)

    def on_chdir(self, call):
        path = strace_log.decode_text(call.args[0].strip('"'))
        self.cwd[self.process(call.pid)] = os.path.realpath(path)

    def on_fchdir(self, call):
        _, path = strace_log.descriptor(call.args[0])
        if path:
            self.cwd[self.process(call.pid)] = path

    def open_at(self, call, at, path_arg, flags):
        path = strace_log.string_argument(path_arg).decode("utf-8", "surrogateescape")
        name = self.name_in_folder(path, at, call.pid)
        fd = call.number()
        if name is None:
            self.new_descriptor(call.pid, fd, call.result_path())
            return
        if "O_EXCL" in flags and name in self.names:
            raise RecordingError("the recording lost step: %s was made afresh" % name)
        if "O_CREAT" in flags and name not in self.names:
            inode = self.next_inode
            self.next_inode += 1
            self.names[name] = inode
            self.add("create", inode, call, name=name)
        elif "O_TRUNC" in flags and name in self.names:
            self.add("truncate", self.names[name], call, size=0)
        if name in self.names:
            self.fds[(self.process(call.pid), fd)] = [self.names[name], 0]

    def on_open(self, call):
        self.open_at(call, None, call.args[0], call.args[1])

    def on_creat(self, call):
        self.open_at(call, None, call.args[0], "O_CREAT|O_TRUNC")

    def on_openat(self, call):
        _, at = strace_log.descriptor(call.args[0])
        self.open_at(call, at, call.args[1], call.args[2])

    def on_recvmsg(self, call):
        # Descriptors the Wine server passes to a program: each names the file it was opened on.
        for fd, path in re.findall(r"(\d+)<([^>]*)>", call.line.split("cmsg_data=[", 1)[-1]
                                   if "SCM_RIGHTS" in call.line else ""):
            self.new_descriptor(call.pid, int(fd), strace_log.decode_text(path))

    def on_dup(self, call):
        self.copy_descriptor(call, call.args[0])

    def on_dup2(self, call):
        self.copy_descriptor(call, call.args[0])

    def on_dup3(self, call):
        self.copy_descriptor(call, call.args[0])

    def on_fcntl(self, call):
        if len(call.args) > 1 and call.args[1].startswith("F_DUPFD"):
            self.copy_descriptor(call, call.args[0])

    def copy_descriptor(self, call, source):
        fd, path = strace_log.descriptor(source)
        entry = self.fd_entry(call.pid, fd, path)
        new = call.number()
        key = (self.process(call.pid), new)
        if entry is not None:
            # A duplicate shares the file position.
            self.fds[key] = entry
        else:
            self.fds.pop(key, None)

    def on_close(self, call):
        fd, _ = strace_log.descriptor(call.args[0])
        self.fds.pop((self.process(call.pid), fd), None)

    def on_lseek(self, call):
        fd, path = strace_log.descriptor(call.args[0])
        entry = self.fd_entry(call.pid, fd, path)
        if entry is not None:
            entry[1] = call.number()

    def on_write(self, call):
        fd, path = strace_log.descriptor(call.args[0])
        entry = self.fd_entry(call.pid, fd, path)
        if entry is None:
            return
        written = call.number()
        data = strace_log.string_argument(call.args[1])[:written]
        if len(data) != written:
            self.unsupported(call, "the written bytes are not all shown")
        self.add("write", entry[0], call, offset=entry[1], data=data)
        entry[1] += written

    def on_pwrite64(self, call):
        fd, path = strace_log.descriptor(call.args[0])
        entry = self.fd_entry(call.pid, fd, path)
        if entry is None:
            return
        written = call.number()
        data = strace_log.string_argument(call.args[1])[:written]
        self.add("write", entry[0], call, offset=int(call.args[3]), data=data)

    def on_ftruncate(self, call):
        fd, path = strace_log.descriptor(call.args[0])
        entry = self.fd_entry(call.pid, fd, path)
        if entry is not None:
            self.add("truncate", entry[0], call, size=int(call.args[1]))

    def on_truncate(self, call):
        name = self.name_in_folder(strace_log.decode_text(call.args[0].strip('"')), None,
                                   call.pid)
        if name in self.names:
            self.add("truncate", self.names[name], call, size=int(call.args[1]))

    def on_fallocate(self, call):
        fd, path = strace_log.descriptor(call.args[0])
        entry = self.fd_entry(call.pid, fd, path)
        if entry is None:
            return
        if call.args[1] != "0":
            self.unsupported(call, "fallocate with a mode")
        # Space allocated past the end reads as zeros up to the new end.
        self.add("allocate", entry[0], call, size=int(call.args[2]) + int(call.args[3]))

    def on_fsync(self, call):
        fd, path = strace_log.descriptor(call.args[0])
        entry = self.fd_entry(call.pid, fd, path)
        if entry is not None:
            self.add("flush", entry[0], call, flush=call.name)
        elif path and os.path.realpath(path) == self.folder:
            self.add("folder flush", None, call, flush=call.name)

    on_fdatasync = on_fsync

    def on_sync(self, call):
        for inode in sorted(set(self.names.values())):
            self.add("flush", inode, call, flush="fsync")

    def on_syncfs(self, call):
        self.on_sync(call)

    def on_fchmod(self, call):
        fd, path = strace_log.descriptor(call.args[0])
        entry = self.fd_entry(call.pid, fd, path)
        if entry is not None:
            self.add("mode", entry[0], call, mode=int(call.args[1], 8) & 0o7777)

    def on_chmod(self, call):
        self.mode_by_name(call, None, call.args[0], call.args[1])

    def on_fchmodat(self, call):
        _, at = strace_log.descriptor(call.args[0])
        self.mode_by_name(call, at, call.args[1], call.args[2])

    def mode_by_name(self, call, at, path_arg, mode):
        name = self.name_in_folder(strace_log.string_argument(path_arg).decode(
            "utf-8", "surrogateescape"), at, call.pid)
        if name in self.names:
            self.add("mode", self.names[name], call, mode=int(mode, 8) & 0o7777)

    def rename(self, call, from_at, from_arg, to_at, to_arg, flags=""):
        source = self.name_in_folder(strace_log.string_argument(from_arg).decode(
            "utf-8", "surrogateescape"), from_at, call.pid)
        target = self.name_in_folder(strace_log.string_argument(to_arg).decode(
            "utf-8", "surrogateescape"), to_at, call.pid)
        if source is None and target is None:
            return
        if source is None or target is None or "RENAME_EXCHANGE" in flags:
            self.unsupported(call, "a rename into or out of the folder, or an exchange")
        inode = self.names.pop(source)
        replaced = self.names.get(target)
        self.names[target] = inode
        self.add("rename", inode, call, name=source, target=target, replaced=replaced)

    def on_rename(self, call):
        self.rename(call, None, call.args[0], None, call.args[1])

    def on_renameat(self, call):
        self.rename(call, strace_log.descriptor(call.args[0])[1], call.args[1],
                    strace_log.descriptor(call.args[2])[1], call.args[3])

    def on_renameat2(self, call):
        self.rename(call, strace_log.descriptor(call.args[0])[1], call.args[1],
                    strace_log.descriptor(call.args[2])[1], call.args[3], call.args[4])

    def unlink(self, call, at, path_arg):
        name = self.name_in_folder(strace_log.string_argument(path_arg).decode(
            "utf-8", "surrogateescape"), at, call.pid)
        if name in self.names:
            self.add("unlink", self.names.pop(name), call, name=name)

    def on_unlink(self, call):
        self.unlink(call, None, call.args[0])

    def on_unlinkat(self, call):
        self.unlink(call, strace_log.descriptor(call.args[0])[1], call.args[1])

    def link(self, call, from_at, from_arg, to_at, to_arg):
        source = self.name_in_folder(strace_log.string_argument(from_arg).decode(
            "utf-8", "surrogateescape"), from_at, call.pid)
        target = self.name_in_folder(strace_log.string_argument(to_arg).decode(
            "utf-8", "surrogateescape"), to_at, call.pid)
        if target is None:
            return
        if source is None:
            self.unsupported(call, "a link from outside the folder")
        self.names[target] = self.names[source]
        self.add("link", self.names[source], call, name=target)

    def on_link(self, call):
        self.link(call, None, call.args[0], None, call.args[1])

    def on_linkat(self, call):
        self.link(call, strace_log.descriptor(call.args[0])[1], call.args[1],
                  strace_log.descriptor(call.args[2])[1], call.args[3])

    def on_mmap(self, call):
        if len(call.args) < 5 or "MAP_SHARED" not in call.args[3] or \
                "PROT_WRITE" not in call.args[2]:
            return
        fd, path = strace_log.descriptor(call.args[4])
        if self.fd_entry(call.pid, fd, path) is not None:
            self.unsupported(call, "a shared writable mapping")

    def into_folder(self, call, arg):
        fd, path = strace_log.descriptor(arg)
        if self.fd_entry(call.pid, fd, path) is not None:
            self.unsupported(call, "a write the kernel copies")

    def on_writev(self, call):
        self.into_folder(call, call.args[0])

    on_pwritev = on_pwritev2 = on_writev

    def on_copy_file_range(self, call):
        self.into_folder(call, call.args[2])

    def on_sendfile(self, call):
        self.into_folder(call, call.args[0])

    def on_splice(self, call):
        self.into_folder(call, call.args[2])

    def on_symlink(self, call):
        if self.name_in_folder(strace_log.decode_text(call.args[1].strip('"')), None, call.pid):
            self.unsupported(call, "a symbolic link")
