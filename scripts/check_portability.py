#!/usr/bin/env python3
"""Fails when code that the macOS build compiles uses a Linux-only interface outside a guard.

Usage: check_portability.py [PATH ...]      (default: the repository root)

A folder is walked for C, C++ and Objective-C sources and headers; a file is checked as given.

What the macOS build compiles: every such file except
  - files named *_linux.* or *_linux_test.* (CMake builds them on Linux only), wherever they are;
  - while walking a folder: tests/e2e/ (Linux-only end-to-end tests), tests/fixtures/ (data, never
    compiled), folders whose name starts with "build" at the top, and hidden folders.

What is Linux-only: the identifiers SOCK_CLOEXEC, SOCK_NONBLOCK, accept4, pipe2, dup3, recvmmsg,
sendmmsg, getrandom, memfd_create, prctl, SO_RCVBUFFORCE, TUNSETIFF, IFF_VNET_HDR, UDP_SEGMENT,
UDP_GRO, MSG_NOSIGNAL; every identifier that starts with epoll, EPOLL, eventfd, signalfd, timerfd or
inotify; the headers <linux/...> and <sys/prctl.h>, and our own *_linux.h headers (a shared file
that includes one makes the macOS build compile it); the paths /proc/ and /sys/ (anywhere, string
literals included). Comments are not code and are ignored.

What counts as a guard: the use sits in a preprocessor branch that is taken only when
  - __linux__ is defined, or
  - for an identifier, that same identifier is defined as a macro (#ifdef MSG_NOSIGNAL around a use
    of MSG_NOSIGNAL), which also serves a macOS SDK that has it.
A branch requires NAME when it is the "then" of "#ifdef NAME" or of an #if/#elif whose condition
has defined(NAME) (or "defined NAME") not negated by "!" and joined to the rest only by "&&", or the
#else of "#ifndef NAME" or of "#if !defined(NAME)". Nested branches add up. Nothing else guards: not
"#if __linux__", not a condition with "||", not a fallback "#define MSG_NOSIGNAL 0" (which would drop
the behaviour silently); headers and paths are guarded by __linux__ only.

Each finding is printed as "FILE:LINE: NAME outside a Linux guard"; the exit status is 1 when there
is a finding, 2 for a path that does not exist, 0 otherwise.
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".m", ".mm")
LINUX_FILE = re.compile(r"_linux(_test)?\.[^./]+$")
SKIPPED_FOLDERS = (os.path.join("tests", "e2e"), os.path.join("tests", "fixtures"))

IDENTIFIERS = ("SOCK_CLOEXEC", "SOCK_NONBLOCK", "accept4", "pipe2", "dup3", "recvmmsg", "sendmmsg",
               "getrandom", "memfd_create", "prctl", "SO_RCVBUFFORCE", "TUNSETIFF", "IFF_VNET_HDR",
               "UDP_SEGMENT", "UDP_GRO", "MSG_NOSIGNAL")
# A word starts where no letter or digit precedes it, so SYS_getrandom is found too.
IDENTIFIER_USE = re.compile(r"(?<![A-Za-z0-9])(?:(?:%s)(?![A-Za-z0-9_])|(?:epoll|EPOLL|eventfd|signalfd|timerfd|inotify)\w*)"
                            % "|".join(IDENTIFIERS))
PATH_USE = re.compile(r"/proc/|/sys/")
HEADER_USE = re.compile(r"^\s*#\s*include\s*([<\"])(linux/[^>\"]*|sys/prctl\.h|[^>\"]*_linux\.(?:h|hh|hpp))[>\"]")
DIRECTIVE = re.compile(r"^\s*#\s*(\w+)(.*)$", re.S)
DEFINED = re.compile(r"(!\s*)?defined\s*(?:\(\s*(\w+)\s*\)|(\w+))")
LINUX = "__linux__"


def strip_comments(text):
    """The text with every comment replaced by blanks; line breaks, strings and characters kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "/" and text.startswith("//", i):
            # A line comment ends at a line break that no backslash continues.
            end = text.find("\n", i)
            while end > 0 and text[end - 1] == "\\":
                end = text.find("\n", end + 1)
            end = n if end < 0 else end
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c == "/" and text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() and text[i - 1] not in "uUL8")):
            open_paren = text.find("(", i + 2)
            delimiter = text[i + 2:open_paren] if open_paren >= 0 else None
            if delimiter is None or len(delimiter) > 16 or re.search(r"[\s()\\]", delimiter):
                out.append(c)
                i += 1
                continue
            end = text.find(")" + delimiter + '"', open_paren)
            end = n if end < 0 else end + len(delimiter) + 2
            out.append(text[i:end])
            i = end
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isdigit())):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            end = min(j + 1, n)
            out.append(text[i:end])
            i = end
        else:
            out.append(c)
            i += 1
    return "".join(out)


def condition_requires(condition):
    """The names a true #if/#elif condition guarantees to be defined."""
    if "||" in condition or re.search(r"!\s*\(", condition):
        return set()
    return {m.group(2) or m.group(3) for m in DEFINED.finditer(condition) if not m.group(1)}


def condition_negates(condition):
    """The name whose absence is the whole condition (#if !defined(NAME)), or None."""
    m = re.fullmatch(r"\s*!\s*defined\s*(?:\(\s*(\w+)\s*\)|(\w+))\s*", condition)
    return (m.group(1) or m.group(2)) if m else None


class Branch:
    def __init__(self, requires, negated):
        self.requires = requires  # names defined whenever this branch is taken
        self.negated = negated    # for the chain's first branch: NAME when it is "NAME not defined"
        self.branches = 1


def logical_lines(text):
    """(first line number, text) per line; a directive continued by backslashes is one text."""
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        number, line = i + 1, lines[i]
        if DIRECTIVE.match(line):
            while line.endswith("\\") and i + 1 < len(lines):
                i += 1
                line = line[:-1] + "\n" + lines[i]
        yield number, line
        i += 1


def check_text(text):
    """[(line, name)] of every Linux-only use outside a guard."""
    findings = []
    stack = []

    def guarded_by(name):
        return any(LINUX in b.requires or name in b.requires for b in stack)

    for number, line in logical_lines(strip_comments(text)):
        directive = DIRECTIVE.match(line)
        if directive:
            word, rest = directive.group(1), directive.group(2)
            if word == "ifdef":
                stack.append(Branch({rest.strip()}, None))
                continue
            if word == "ifndef":
                stack.append(Branch(set(), rest.strip()))
                continue
            if word == "if":
                stack.append(Branch(condition_requires(rest), condition_negates(rest)))
                continue
            if word in ("elif", "else", "endif"):
                if stack and word == "endif":
                    stack.pop()
                elif stack and word == "elif":
                    stack[-1].requires = condition_requires(rest)
                    stack[-1].branches += 1
                elif stack:
                    only = stack[-1].negated if stack[-1].branches == 1 else None
                    stack[-1].requires = {only} if only else set()
                    stack[-1].branches += 1
                continue
            if word == "undef":
                continue
            header = HEADER_USE.match(line)
            if header:
                closing = ">" if header.group(1) == "<" else '"'
                name = header.group(1) + header.group(2) + closing
                if not guarded_by(LINUX):
                    findings.append((number, name))
                continue
        for m in IDENTIFIER_USE.finditer(line):
            if not guarded_by(m.group(0)):
                findings.append((number + line.count("\n", 0, m.start()), m.group(0)))
        for m in PATH_USE.finditer(line):
            if not guarded_by(LINUX):
                findings.append((number + line.count("\n", 0, m.start()), m.group(0)))
    return findings


def sources_under(root):
    for folder, subfolders, files in os.walk(root):
        relative = os.path.relpath(folder, root)
        keep = []
        for sub in sorted(subfolders):
            path = os.path.normpath(os.path.join(relative, sub))
            if sub.startswith(".") or path in SKIPPED_FOLDERS or (relative == "." and sub.startswith("build")):
                continue
            keep.append(sub)
        subfolders[:] = keep
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(folder, name)


def main(arguments):
    roots = arguments or [os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]
    files = []
    for root in roots:
        if os.path.isdir(root):
            files.extend(sources_under(root))
        elif os.path.isfile(root):
            files.append(root)
        else:
            print("check_portability: no such file or folder: %s" % root, file=sys.stderr)
            return 2
    files = [f for f in files if not LINUX_FILE.search(os.path.basename(f))]
    count = 0
    for path in files:
        with open(path, encoding="utf-8", errors="replace") as source:
            for number, name in check_text(source.read()):
                print("%s:%d: %s outside a Linux guard" % (path, number, name))
                count += 1
    if count:
        print("portability: %d Linux-only uses outside a guard in %d files checked" % (count, len(files)))
        return 1
    print("portability: %d files checked, no Linux-only use outside a guard" % len(files))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
