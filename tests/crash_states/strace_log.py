"""Reads the output of `strace -f -ttt -yy -x` into whole system calls, in time order.

A call that another thread interrupts is printed in two pieces ("<unfinished ...>", then
"<... NAME resumed>"); the pieces are joined, and the call takes its place where it finished: a
flush is only a promise once it has returned.
"""

import codecs
import re

_RESUMED = re.compile(r"^<\.\.\. ([a-z0-9_]+) resumed>(.*)$")
_UNFINISHED = " <unfinished ...>"
_FD = re.compile(r"^(-?\d+|AT_FDCWD)<(.*)>(\(deleted\))?$", re.S)


class Call:
    """One finished system call: who made it, its name, its arguments as strace printed them and
    its result (the text after " = ")."""

    __slots__ = ("pid", "name", "args", "result", "line", "order")

    def __init__(self, pid, name, args, result, line, order):
        self.pid, self.name, self.args, self.result, self.line = pid, name, args, result, line
        self.order = order  # (seconds, microseconds, which output, line number)

    def succeeded(self):
        return not self.result.startswith("-1") and not self.result.startswith("?")

    def number(self):
        """The result as a number (a descriptor's number without its path), or None."""
        match = re.match(r"^(-?\d+)", self.result)
        return int(match.group(1)) if match else None

    def result_path(self):
        """The path strace shows for a descriptor the call returned, or None."""
        match = _FD.match(self.result.split(" ", 1)[0]) if "<" in self.result else None
        if not match:
            match = re.match(r"^(-?\d+)<(.*)>", self.result, re.S)
        return decode_text(match.group(2)) if match else None


def decode_text(text):
    """The bytes strace's escapes stand for (strace prints a path or a string with \\xNN, octal
    and C escapes), as a str in UTF-8 with undecodable bytes kept as surrogates."""
    return decode_bytes(text).decode("utf-8", "surrogateescape")


def decode_bytes(text):
    # strace's escapes are C's, which Python's own escape decoder reads (in C: a write's bytes
    # are hundreds of thousands of escapes).
    raw = text.encode("utf-8", "surrogateescape")
    return codecs.escape_decode(raw)[0] if b"\\" in raw else raw


def string_argument(arg):
    """The bytes of a quoted string argument; raises if strace cut it short ("..." after it)."""
    arg = arg.strip()
    if not arg.startswith('"'):
        raise ValueError("not a string: " + arg[:80])
    end = _closing_quote(arg, 0)
    if arg[end + 1:].startswith("..."):
        raise ValueError("strace cut a string short: raise its -s")
    return decode_bytes(arg[1:end])


def descriptor(arg):
    """(number, path) of a descriptor argument printed with -yy, path None when strace gave none
    (or it is not a path: a pipe, a socket), or when the file has no name any more."""
    match = _FD.match(arg.strip())
    if not match:
        return (int(arg) if re.match(r"^-?\d+$", arg.strip()) else None), None
    number = -100 if match.group(1) == "AT_FDCWD" else int(match.group(1))
    path = match.group(2)
    path = decode_text(path)
    return number, (path if path.startswith("/") and not match.group(3) else None)


_STRING_BODY = re.compile(r'"(?:[^"\\]|\\.)*"', re.S)


def _closing_quote(text, start):
    match = _STRING_BODY.match(text, start)
    if not match:
        raise ValueError("unterminated string")
    return match.end() - 1


def split_call(text):
    """("name", [args], "result") of a whole call as strace prints it."""
    open_at = text.index("(")
    name = text[:open_at]
    args, depth, angle, at, start = [], 0, 0, open_at + 1, open_at + 1
    while at < len(text):
        char = text[at]
        if char == '"':
            at = _closing_quote(text, at) + 1
            continue
        if angle:
            # A descriptor's annotation ends with ">" before a separator; "->" inside one (a
            # socket's peer) does not end it.
            if char == "<":
                angle += 1
            elif char == ">" and (at + 1 == len(text) or text[at + 1] in ",)]}>( "):
                angle -= 1
        elif char == "<" and at > 0 and (text[at - 1].isalnum()):
            angle = 1
        elif char in "([{":
            depth += 1
        elif char in ")]}":
            if depth == 0 and char == ")":
                if at > start or args:
                    args.append(text[start:at].strip())
                rest = text[at + 1:].strip()
                result = rest[2:].strip() if rest.startswith("= ") else rest
                return name, args, result
            depth -= 1
        elif char == "," and depth == 0:
            args.append(text[start:at].strip())
            start = at + 1
        at += 1
    raise ValueError("no end of call: " + text[:120])


def read_calls(paths, wanted):
    """Every finished call in the strace outputs at `paths` whose joined text passes `wanted` (a
    function of the text, for speed: most calls are the Wine server's own traffic), and the end
    of every thread (as a call named "exit"), in the order of their time stamps.

    Outputs of separate strace processes (the Wine server's, each run's) merge by time: each
    stamp is taken while the thread is stopped, at the call's entry or, for a call printed in two
    pieces, at its end, so a call that another one waited for (a rename the program asked the
    server for, a reply the program waited for) always has the later stamp."""
    calls = []
    for source, path in enumerate(paths):
        calls.extend(_read_one(path, wanted, source))
    calls.sort(key=lambda call: call.order)
    return calls


def _read_one(path, wanted, source):
    pending = {}
    calls = []
    with open(path, "r", encoding="utf-8", errors="surrogateescape") as log:
        for number, line in enumerate(log):
            fields = line.rstrip("\n").split(None, 2)
            if len(fields) < 3 or not fields[0].isdigit() or "." not in fields[1]:
                continue
            pid, rest = int(fields[0]), fields[2]
            seconds, micro = fields[1].split(".")
            order = (int(seconds), int(micro), source, number)
            if rest.startswith("+++"):
                # A thread or process that ended: its number may come back for another one.
                pending.pop(pid, None)
                calls.append(Call(pid, "exit", [], "0", rest, order))
                continue
            if rest.startswith("---"):
                continue
            if rest.endswith(_UNFINISHED):
                pending[pid] = rest[: -len(_UNFINISHED)]
                continue
            resumed = _RESUMED.match(rest)
            if resumed:
                begun = pending.pop(pid, None)
                if begun is None:
                    continue
                rest = begun + resumed.group(2)
            if "(" not in rest or not wanted(rest):
                continue
            name, args, result = split_call(rest)
            calls.append(Call(pid, name, args, result, rest, order))
    return calls
