"""Reads the output of `strace -f -ttt -yy -x` into whole system calls, in the order they finished.

A call that another thread interrupts is printed in two pieces ("<unfinished ...>", then
"<... NAME resumed>"); the pieces are joined, and the call takes its place where it finished: a
flush is only a promise once it has returned, and a rename has happened by the time the server
replies to the program that asked for it.
"""

import re

_LINE = re.compile(r"^(\d+) (\d+\.\d+) (.*)$")
_RESUMED = re.compile(r"^<\.\.\. ([a-z0-9_]+) resumed>(.*)$")
_UNFINISHED = " <unfinished ...>"
_FD = re.compile(r"^(-?\d+|AT_FDCWD)<(.*)>(\(deleted\))?$", re.S)
_ESCAPE = re.compile(rb"\\(x[0-9a-fA-F]{2}|[0-7]{1,3}|.)", re.S)
_SIMPLE_ESCAPES = {b"n": b"\n", b"t": b"\t", b"r": b"\r", b"v": b"\v", b"f": b"\f",
                   b"\\": b"\\", b'"': b'"', b"'": b"'", b"?": b"?", b"a": b"\a", b"b": b"\b"}


class Call:
    """One finished system call: who made it, its name, its arguments as strace printed them and
    its result (the text after " = ")."""

    __slots__ = ("pid", "name", "args", "result", "line")

    def __init__(self, pid, name, args, result, line):
        self.pid, self.name, self.args, self.result, self.line = pid, name, args, result, line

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
    raw = text.encode("utf-8", "surrogateescape")

    def one(match):
        code = match.group(1)
        if code[:1] == b"x" and len(code) == 3:
            return bytes([int(code[1:], 16)])
        if code[:1].isdigit():
            return bytes([int(code, 8) & 0xFF])
        return _SIMPLE_ESCAPES.get(code, b"\\" + code)

    return _ESCAPE.sub(one, raw)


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
    named = path.startswith("/") and not match.group(3)
    return number, (decode_text(path) if named else None)


def _closing_quote(text, start):
    at = start + 1
    while at < len(text):
        if text[at] == "\\":
            at += 2
            continue
        if text[at] == '"':
            return at
        at += 1
    raise ValueError("unterminated string")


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


def read_calls(path, wanted):
    """Every finished call in the strace output at `path` whose joined text passes `wanted` (a
    function of the line, for speed: most of a run's calls are the Wine server's own traffic)."""
    pending = {}
    calls = []
    with open(path, "r", encoding="utf-8", errors="surrogateescape") as log:
        for line in log:
            match = _LINE.match(line.rstrip("\n"))
            if not match:
                continue
            pid, rest = int(match.group(1)), match.group(3)
            if rest.startswith("+++") or rest.startswith("---"):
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
            if not wanted(rest):
                continue
            if "(" not in rest:
                continue
            name, args, result = split_call(rest)
            calls.append(Call(pid, name, args, result, rest))
    return calls
