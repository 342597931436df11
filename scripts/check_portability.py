#!/usr/bin/env python3
"""Fails when code or a test registration that the macOS build takes in depends on Linux.

Usage: check_portability.py [PATH ...]      (default: the repository root)

A folder is walked for C, C++ and Objective-C sources and headers and for CMake files
(CMakeLists.txt, *.cmake); a file is checked as given. Three rules:

1. Linux-only interfaces in code the macOS build compiles. That is every source except
   - files named *_linux.* or *_linux_test.* (CMake builds them on Linux only), wherever they are;
   - while walking a folder: tests/e2e/ (Linux-only end-to-end tests), tests/fixtures/ (data, never
     compiled), folders whose name starts with "build" at the top, and hidden folders.
   What is Linux-only, by family (the identifiers are listed in FAMILIES below):
   - descriptor and event interfaces: SOCK_CLOEXEC, accept4, pipe2, recvmmsg, getrandom, prctl, ...,
     and every identifier that starts with epoll, EPOLL, eventfd, signalfd, timerfd or inotify;
   - tun and offload controls (TUNSETIFF, IFF_VNET_HDR, UDP_SEGMENT, UDP_GRO);
   - malloc extensions (malloc_trim, mallinfo, mallopt, M_ARENA_MAX, ...);
   - peer credentials (SO_PEERCRED, struct ucred, SCM_CREDENTIALS);
   - Linux TCP and IP socket options and flags (TCP_CONGESTION, TCP_QUICKACK, SOL_TCP, IP_MTU_DISCOVER,
     SO_BINDTODEVICE, SO_RCVBUFFORCE, MSG_NOSIGNAL, MSG_MORE, ...);
   - netlink and packet sockets (AF_NETLINK, nlmsghdr, NLMSG_*, RTM_NEWROUTE, AF_PACKET, sockaddr_ll,
     ETH_P_*, ...);
   - thread ids (gettid, SYS_gettid, __NR_*) and CPU affinity (sched_setaffinity, cpu_set_t, ...);
   - timer and clock extensions (timer_create, clock_nanosleep, CLOCK_BOOTTIME, *_COARSE,
     pthread_condattr_setclock, sem_timedwait, ...);
   - glibc string and byte-order extensions (htobe64, be32toh, bswap_16, strchrnul, memrchr, mempcpy,
     secure_getenv, getauxval, ...);
   - the headers <linux/...>, <asm/...>, <netpacket/...>, <endian.h>, <malloc.h>, <byteswap.h>,
     <features.h>, <sys/epoll.h>, <sys/prctl.h>, <sys/sysinfo.h>, ... (HEADERS below), and our own
     *_linux.h headers (a shared file that includes one makes the macOS build compile it);
   - the paths /proc/, /sys/, /run/ and /dev/net/tun (anywhere, string literals included; /var/run/
     is not /run/).
   Comments are not code and are ignored.

   What counts as a guard: the use sits in a preprocessor branch that is taken only when
   - __linux__ is defined, or
   - for an identifier, that same identifier is defined as a macro (#ifdef MSG_NOSIGNAL around a use
     of MSG_NOSIGNAL), which also serves a macOS SDK that has it.
   A branch requires NAME when it is the "then" of "#ifdef NAME" or of an #if/#elif whose condition
   has defined(NAME) (or "defined NAME") not negated by "!" and joined to the rest only by "&&", or
   the #else of "#ifndef NAME" or of "#if !defined(NAME)". Nested branches add up. Nothing else
   guards: not "#if __linux__", not a condition with "||", not the #else of an #ifdef, not a
   fallback "#define MSG_NOSIGNAL 0" (which would drop the behaviour silently); headers and paths
   are guarded by __linux__ only.

2. Platform siblings share a stem: every function that foo_linux.cpp defines with external linkage
   is defined in foo_darwin.cpp beside it, or the macOS link fails wherever shared code calls it. A
   *_linux.cpp without a foo_darwin.cpp sibling may define only what Linux code alone can call.
   Exempt everywhere are functions declared in a *_linux.h header: only Linux code can call them
   (rule 1 keeps that header out of shared files), which is where the Linux test seams
   (TunVnetFraming, its constructor and destructor included, LinuxDnsConfig) and other Linux-only
   helpers (netlink_linux.h) live.

3. In CMake files, no end-to-end or Debian package test (an add_test that names e2e or package) is
   registered outside a Linux guard: an if()/elseif() whose condition is CMAKE_SYSTEM_NAME STREQUAL
   "Linux" or LINUX, joined to the rest only by AND and not negated, or the else() of its negation.

Each finding is printed as "FILE:LINE: NAME what is wrong"; the exit status is 1 when there is a
finding, 2 for a path that does not exist, 0 otherwise.
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".m", ".mm")
LINUX_FILE = re.compile(r"_linux(_test)?\.[^./]+$")
SKIPPED_FOLDERS = (os.path.join("tests", "e2e"), os.path.join("tests", "fixtures"))

# Linux-only identifiers, matched as whole words (a word may follow "_": SYS_gettid is found too).
# Entries are regular expressions; most are plain names.
FAMILIES = {
    "descriptor and event interfaces": (
        "SOCK_CLOEXEC", "SOCK_NONBLOCK", "accept4", "pipe2", "dup3", "recvmmsg", "sendmmsg", "getrandom",
        "memfd_create", "prctl", "copy_file_range", "fallocate", "O_PATH", "O_TMPFILE",
        "(?:epoll|EPOLL|eventfd|signalfd|timerfd|inotify)\\w*"),
    "tun and offload controls": ("TUNSETIFF", "TUNSETOFFLOAD", "IFF_TUN", "IFF_NO_PI", "IFF_VNET_HDR",
                                 "UDP_SEGMENT", "UDP_GRO"),
    "malloc extensions": ("malloc_trim", "malloc_usable_size", "malloc_stats", "malloc_info", "mallopt",
                          "mallinfo2?", "pvalloc", "M_TRIM_THRESHOLD", "M_TOP_PAD", "M_MMAP_THRESHOLD",
                          "M_MMAP_MAX", "M_ARENA_MAX", "M_ARENA_TEST"),
    "peer credentials": ("SO_PEERCRED", "SO_PASSCRED", "SCM_CREDENTIALS", "ucred"),
    "Linux TCP and IP socket options and flags": (
        "TCP_CONGESTION", "TCP_QUICKACK", "TCP_CORK", "TCP_USER_TIMEOUT", "TCP_DEFER_ACCEPT", "TCP_SYNCNT",
        "TCP_LINGER2", "TCP_WINDOW_CLAMP", "TCP_REPAIR\\w*", "TCP_ULP", "TCP_ZEROCOPY_RECEIVE", "TCP_INQ",
        "TCP_FASTOPEN_CONNECT", "TCP_SAVE_SYN", "TCP_SAVED_SYN", "TCP_THIN_LINEAR_TIMEOUTS", "TCP_TX_DELAY",
        "SOL_TCP", "SOL_UDP", "SOL_IP", "SOL_IPV6", "IP_FREEBIND", "IP_TRANSPARENT", "IP_MTU_DISCOVER",
        "IP_PMTUDISC_\\w+", "IP_MTU", "IP_RECVERR", "IP_NODEFRAG", "IP_BIND_ADDRESS_NO_PORT", "IPV6_RECVERR",
        "IPV6_MTU_DISCOVER", "IPV6_PMTUDISC_\\w+", "SO_BINDTODEVICE", "SO_MARK", "SO_PRIORITY", "SO_BUSY_POLL",
        "SO_INCOMING_CPU", "SO_ZEROCOPY", "SO_RCVBUFFORCE", "SO_SNDBUFFORCE", "SO_ATTACH_FILTER", "SO_ATTACH_BPF",
        "UDP_CORK", "MSG_NOSIGNAL", "MSG_MORE", "MSG_CONFIRM", "MSG_FASTOPEN", "MSG_ZEROCOPY", "MSG_ERRQUEUE",
        "MSG_CMSG_CLOEXEC", "MSG_WAITFORONE"),
    "netlink and packet sockets": (
        "AF_NETLINK", "PF_NETLINK", "NETLINK_\\w+", "NLMSG_\\w+", "NLM_F_\\w+", "nlmsghdr", "nlmsgerr", "sockaddr_nl",
        "rtattr", "rtmsg", "ifinfomsg", "ifaddrmsg", "RTM_(?:NEW|DEL|GET)(?:ROUTE|LINK|RULE|NEIGH)", "RTM_GETADDR",
        "RTMGRP_\\w+", "RTNLGRP_\\w+", "AF_PACKET", "PF_PACKET", "SOL_PACKET", "sockaddr_ll", "ETH_P_\\w+"),
    "thread ids and CPU affinity": (
        "gettid", "__NR_\\w+", "sched_setaffinity", "sched_getaffinity", "sched_getcpu", "pthread_setaffinity_np",
        "pthread_getaffinity_np", "pthread_attr_setaffinity_np", "cpu_set_t", "CPU_ZERO", "CPU_SET", "CPU_CLR",
        "CPU_ISSET", "CPU_COUNT"),
    "timer and clock extensions": (
        "timer_create", "timer_settime", "timer_gettime", "timer_delete", "timer_getoverrun", "clock_nanosleep",
        "CLOCK_BOOTTIME(?:_ALARM)?", "CLOCK_REALTIME_ALARM", "CLOCK_REALTIME_COARSE", "CLOCK_MONOTONIC_COARSE",
        "CLOCK_TAI", "pthread_condattr_setclock", "pthread_timedjoin_np", "pthread_tryjoin_np", "sem_timedwait",
        "pthread_mutex_timedlock"),
    "glibc string and byte-order extensions": (
        "hto(?:be|le)(?:16|32|64)", "(?:be|le)(?:16|32|64)toh", "bswap_(?:16|32|64)", "strchrnul", "memrchr",
        "rawmemchr", "mempcpy", "strverscmp", "strfry", "memfrob", "strdupa", "strndupa", "canonicalize_file_name",
        "get_current_dir_name", "program_invocation_(?:short_)?name", "secure_getenv", "getauxval"),
}
IDENTIFIER_USE = re.compile(r"(?<![A-Za-z0-9])(?:%s)(?![A-Za-z0-9_])"
                            % "|".join(name for names in FAMILIES.values() for name in names))
PATH_USE = re.compile(r"(?<![\w.-])(?:/proc/|/sys/|/run/|/dev/net/tun)")
HEADERS = r"linux/[^>\"]*|asm/[^>\"]*|asm-generic/[^>\"]*|netpacket/[^>\"]*|gnu/[^>\"]*|bits/[^>\"]*|endian\.h|malloc\.h|" \
          r"byteswap\.h|features\.h|mcheck\.h|error\.h|pty\.h|sys/(?:prctl|epoll|eventfd|signalfd|timerfd|inotify|sysinfo|" \
          r"sendfile|auxv|fsuid|vfs|sysmacros|personality)\.h"
HEADER_USE = re.compile(r"^\s*#\s*include\s*([<\"])(%s|[^>\"]*_linux\.(?:h|hh|hpp))[>\"]" % HEADERS)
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


def blank_literals(text):
    """Comment-free text with the inside of every string and character literal blanked."""
    def blank(m):
        return m.group(0)[0] + re.sub(r"[^\n]", " ", m.group(0)[1:-1]) + m.group(0)[-1]
    return re.sub(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', blank, text)


NAMESPACE = re.compile(r"^\s*(?:inline\s+)?namespace\b\s*([\w:]*)\s*$")
EXTERN_BLOCK = re.compile(r'^\s*extern\s*"\s*"\s*$')
FUNCTION_NAME = re.compile(r"((?:~?\w+\s*::\s*)*(?:operator\s*[^\s(]+|~?\w+))\s*(?:<[^<>]*>)?\s*$")


def defined_functions(text):
    """[(line, name)] of every function the file defines with external linkage, at namespace scope.

    Names carry their namespace and class (net::Foo::bar). Static functions, those in an anonymous
    namespace, and everything inside classes and function bodies are left out."""
    code = blank_literals(strip_comments(text))
    # Preprocessor lines are not declarations.
    code = "\n".join(" " * len(line) if DIRECTIVE.match(line) else line for line in code.split("\n"))
    found = []
    scopes = []  # per open brace: ("ns", name), ("anon", None) or ("other", None)
    start = 0
    for i, c in enumerate(code):
        if c in ";}":
            if c == "}" and scopes:
                scopes.pop()
            start = i + 1
            continue
        if c != "{":
            continue
        statement = code[start:i]
        start = i + 1
        namespace = NAMESPACE.match(statement)
        if namespace:
            scopes.append(("ns", namespace.group(1)) if namespace.group(1) else ("anon", None))
            continue
        if EXTERN_BLOCK.match(statement):
            scopes.append(("ns", ""))
            continue
        scopes.append(("other", None))
        if any(kind != "ns" for kind, _ in scopes[:-1]):
            continue
        paren = statement.find("(")
        head = statement[:paren] if paren >= 0 else ""
        if paren < 0 or "=" in head or re.search(r"\bstatic\b", head):
            continue
        name = FUNCTION_NAME.search(head)
        if not name or name.group(1) in ("if", "for", "while", "switch", "return"):
            continue
        qualified = "::".join([n for kind, n in scopes[:-1] if n] + [re.sub(r"\s+", "", name.group(1))])
        found.append((code.count("\n", 0, start - len(statement) - 1 + name.start(1)) + 1, qualified))
    return found


def declared_names(text):
    """Every name that a header declares or calls as a function: a loose set, used to exempt."""
    return set(re.findall(r"(~?\w+)\s*\(", blank_literals(strip_comments(text))))


def check_siblings(files):
    """[(path, line, name, sibling)] of functions defined in a *_linux.cpp and not in the *_darwin.cpp
    of the same stem; the sibling's name (or that there is none) for the message."""
    linux_only = set()
    for path in files:
        if re.search(r"_linux\.(?:h|hh|hpp)$", path):
            linux_only |= declared_names(read(path))
    findings = []
    for path in files:
        if not path.endswith("_linux.cpp"):
            continue
        same = path[:-len("_linux.cpp")] + "_darwin.cpp"
        defined = set()
        if os.path.isfile(same):
            defined = {name for _, name in defined_functions(read(same))}
            where = os.path.basename(same)
        else:
            where = os.path.basename(same) + " (there is none)"
        for line, name in defined_functions(read(path)):
            if name not in defined and name.split("::")[-1] not in linux_only:
                findings.append((path, line, name, where))
    return findings


CMAKE_COMMAND = re.compile(r"^\s*(\w+)\s*\(", re.M)
LINUX_CONDITION = re.compile(r'^(?:\$\{)?CMAKE_SYSTEM_NAME\}?\s+STREQUAL\s+"?Linux"?$|^LINUX$')


def cmake_commands(text):
    """(line, command, arguments) of each command call, comments left out."""
    code = re.sub(r'#[^\n]*', lambda m: " " * len(m.group(0)), re.sub(r'"(?:\\.|[^"\\])*"', lambda m: m.group(0).replace("#", " "), text))
    for m in CMAKE_COMMAND.finditer(code):
        depth, j = 1, m.end()
        while j < len(code) and depth:
            depth += {"(": 1, ")": -1}.get(code[j], 0)
            j += 1
        yield code.count("\n", 0, m.start(1)) + 1, m.group(1).lower(), code[m.end():j - 1]


def cmake_linux_condition(arguments):
    """(taken only on Linux, taken only elsewhere) for an if()/elseif() condition."""
    if re.search(r"\bOR\b", arguments):
        return False, False
    terms = [t.strip() for t in re.split(r"\bAND\b", " ".join(arguments.split()))]
    linux = any(LINUX_CONDITION.match(t) for t in terms)
    negated = len(terms) == 1 and terms[0].startswith("NOT ") and bool(LINUX_CONDITION.match(terms[0][4:].strip()))
    return linux, negated


def check_cmake(text):
    """[(line, name)] of each e2e or package test registered outside a Linux guard."""
    findings = []
    stack = []  # per open if(): [branch taken only on Linux, else() taken only on Linux]
    for line, command, arguments in cmake_commands(text):
        if command == "if":
            linux, negated = cmake_linux_condition(arguments)
            stack.append([linux, negated])
        elif command == "elseif" and stack:
            stack[-1] = [cmake_linux_condition(arguments)[0], False]
        elif command == "else" and stack:
            stack[-1] = [stack[-1][1], False]
        elif command == "endif" and stack:
            stack.pop()
        elif command == "add_test" and re.search(r"e2e|package", arguments):
            if not any(linux for linux, _ in stack):
                words = arguments.split()
                name = words[words.index("NAME") + 1] if "NAME" in words[:-1] else (words[0] if words else "add_test")
                findings.append((line, name))
    return findings


def read(path):
    with open(path, encoding="utf-8", errors="replace") as source:
        return source.read()


def is_cmake(path):
    name = os.path.basename(path)
    return name == "CMakeLists.txt" or name.endswith(".cmake")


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
            path = os.path.join(folder, name)
            if name.endswith(SOURCE_SUFFIXES) or is_cmake(path):
                yield path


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
    findings = []
    for path in files:
        if is_cmake(path):
            findings += [(path, line, name, "is registered outside a Linux guard") for line, name in check_cmake(read(path))]
        elif not LINUX_FILE.search(os.path.basename(path)):
            findings += [(path, line, name, "outside a Linux guard") for line, name in check_text(read(path))]
    findings += [(path, line, name, "has no definition in " + where) for path, line, name, where in check_siblings(files)]
    for path, line, name, what in findings:
        print("%s:%d: %s %s" % (path, line, name, what))
    if findings:
        print("portability: %d findings in %d files checked" % (len(findings), len(files)))
        return 1
    print("portability: %d files checked, nothing depends on Linux outside a guard" % len(files))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
