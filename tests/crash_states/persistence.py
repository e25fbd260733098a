"""The persistence models, in one place: every state the disk may be left in when the power is
cut at any point of a recorded run.

A recording is the starting state (taken as durable) and the run's operations on the update's
folder in the order they finished. The power may go after any number of them. What the disk then
holds, in both models:

- Name changes (a create, a link, a rename, an unlink, and the read-only mark, which a Windows file
  system keeps in the same metadata log as the names) reach the disk in the order they were made:
  it holds the first p of those made before the cut, for some p.
- A file's data as of its last flush that counts is there. Of what was written after it, the disk
  holds the first j writes in order and loses the rest (any j, none to all); or the file has its
  latest length with only the first half of the unflushed range written and the rest never
  written (torn); or its latest length with none of the unflushed bytes. Bytes never written read
  as zeros (NTFS keeps a valid-data length), or as the file's older bytes where it had them.

The ordered model, as on a journalling file system with an ordered metadata log (NTFS):
- a flush (fsync or fdatasync) of a file makes its data durable once it has returned;
- an fsync also forces out the log up to the last name change that concerned the file, so p is at
  least that many (fdatasync promises the data only);
- an fsync of the folder itself forces out the log up to the last name change made before it:
  every rename (and create, link, unlink) before it is durable once it has returned.

The weak model: name changes may reach the disk before the data they name has been flushed, as on
a disk whose cache acknowledges a flush it has not done: no flush counts, every file's data since
the start may be lost or torn, and p may be anything. It shows what the flushes buy.
"""

import itertools

from recorder import DATA_KINDS, NAME_KINDS, apply_data_op, apply_name_op

MODELS = ("ordered", "weak")


class Contents:
    """Every distinct file content met, each with a small number, so that a state is a tuple."""

    def __init__(self):
        self.ids = {}
        self.data = []

    def id_of(self, data):
        data = bytes(data)
        found = self.ids.get(data)
        if found is None:
            found = self.ids[data] = len(self.data)
            self.data.append(data)
        return found


class CrashState:
    """What a cut left: name -> (content id, read-only), with the first cut that left it."""

    def __init__(self, files, cut, kept_names, name_changes, data):
        self.files = files
        self.cut = cut  # the number of operations done before the cut
        self.kept_names = kept_names
        self.name_changes = name_changes
        self.data = data  # name -> how its data came through ("all", "2 of 5 writes", "torn")


class Exploration:
    def __init__(self, recording, contents):
        self.recording = recording
        self.contents = contents
        self.history = {}  # inode -> [(op index, op)] of its data operations
        for index, op in enumerate(recording.ops):
            if op.kind in DATA_KINDS:
                self.history.setdefault(op.inode, []).append((index, op))
        self.prefix_cache = {}

    def after_writes(self, inode, count):
        """The file's bytes after the first `count` of its data operations."""
        key = (inode, count)
        if key not in self.prefix_cache:
            if count == 0:
                data = self.recording.contents.get(inode, b"")
            else:
                content = bytearray(self.after_writes(inode, count - 1))
                apply_data_op(content, self.history[inode][count - 1][1])
                data = bytes(content)
            self.prefix_cache[key] = data
        return self.prefix_cache[key]

    def data_options(self, inode, cut, model):
        """[(content id, how)] the file's data may be in after a cut following `cut` ops."""
        done = [index for index, _ in self.history.get(inode, []) if index < cut]
        durable = 0
        if model == "ordered":
            flushed = [index for index, op in enumerate(self.recording.ops[:cut])
                       if op.kind == "flush" and op.inode == inode]
            if flushed:
                durable = sum(1 for index in done if index < flushed[-1])
        pending = len(done) - durable
        options = []
        for kept in range(pending + 1):
            how = "all" if kept == pending else "%d of %d unflushed writes" % (kept, pending)
            options.append((self.contents.id_of(self.after_writes(inode, durable + kept)), how))
        if pending:
            base = self.after_writes(inode, durable)
            latest = self.after_writes(inode, durable + pending)
            length = len(latest)
            unwritten = base[:length] + bytes(max(0, length - len(base)))
            first = min((op.offset for _, op in self.history[inode][durable:durable + pending]
                         if op.kind == "write"), default=length)
            middle = first + (length - first) // 2
            options.append((self.contents.id_of(unwritten), "its length, none of the data"))
            options.append((self.contents.id_of(latest[:middle] + unwritten[middle:]), "torn"))
        return options

    def name_bounds(self, cut, model):
        """(the name changes before the cut, the fewest of them the disk may hold)."""
        ops = self.recording.ops
        changes = [index for index in range(cut) if ops[index].kind in NAME_KINDS]
        fewest = 0
        if model == "ordered":
            for index in range(cut):
                op = ops[index]
                if op.kind == "folder flush" and op.flush == "fsync":
                    fewest = max(fewest, sum(1 for change in changes if change < index))
                if op.kind == "flush" and op.flush == "fsync":
                    concerning = [n for n, change in enumerate(changes)
                                  if change < index and ops[change].concerns(op.inode)]
                    if concerning:
                        fewest = max(fewest, concerning[-1] + 1)
        return changes, fewest

    def states(self, model):
        """{state key: CrashState} of every distinct state, for cuts after 0 to all operations."""
        found = {}
        recording = self.recording
        for cut in range(len(recording.ops) + 1):
            changes, fewest = self.name_bounds(cut, model)
            for kept in range(fewest, len(changes) + 1):
                names = dict(recording.names)
                read_only = dict(recording.read_only)
                for index in changes[:kept]:
                    apply_name_op(names, read_only, recording.ops[index])
                inodes = sorted(set(names.values()))
                choices = [self.data_options(inode, cut, model) for inode in inodes]
                for picked in itertools.product(*choices):
                    content = dict(zip(inodes, picked))
                    files = tuple(sorted((name, content[inode][0], read_only.get(inode, False))
                                         for name, inode in names.items()))
                    if files not in found:
                        found[files] = CrashState(
                            {name: (cid, ro) for name, cid, ro in files}, cut, kept,
                            len(changes), {name: content[inode][1]
                                           for name, inode in names.items()})
        return found
