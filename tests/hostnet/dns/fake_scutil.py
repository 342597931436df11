#!/usr/bin/python3
"""A small stand-in for the scutil command-line tool, for the DNS configuration tests.

It keeps the configuration store in a JSON file (FAKE_SCUTIL_STORE: key -> dictionary whose values
are strings or lists of strings) and answers the commands our scripts use, in scutil's output
format: open, d.init, d.add KEY [*] VALUES..., d.remove KEY, d.show, get KEY, set KEY, show KEY,
remove KEY, list [PATTERN] (a regular expression searched in each key), quit.

Other environment switches:
  FAKE_SCUTIL_LOG    every input line is appended to this file
  FAKE_SCUTIL_CRLF   "1": output lines end with "\\r\\n"
  FAKE_SCUTIL_MODE   "hang": never answers or exits; "exit": exits at once without reading;
                     "flood": writes output without end
"""
import json
import os
import re
import sys
import time

mode = os.environ.get("FAKE_SCUTIL_MODE", "")
if mode == "exit":
    sys.exit(3)
if mode == "hang":
    while True:
        time.sleep(60)
if mode == "flood":
    chunk = "x" * 65536 + "\n"
    while True:
        sys.stdout.write(chunk)

store_path = os.environ["FAKE_SCUTIL_STORE"]
log_path = os.environ.get("FAKE_SCUTIL_LOG")
eol = "\r\n" if os.environ.get("FAKE_SCUTIL_CRLF") == "1" else "\n"

try:
    with open(store_path) as f:
        store = json.load(f)
except FileNotFoundError:
    store = {}

out = []


def emit(text):
    out.append(text + eol)


def show(value):
    emit("<dictionary> {")
    for k, v in value.items():
        if isinstance(v, list):
            emit("  " + k + " : <array> {")
            for i, item in enumerate(v):
                emit("    " + str(i) + " : " + item)
            emit("  }")
        else:
            emit("  " + k + " : " + v)
    emit("}")


def save():
    tmp = store_path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(store, f, indent=1, sort_keys=True)
    os.replace(tmp, store_path)


current = {}
log = open(log_path, "a") if log_path else None
for raw in sys.stdin:
    line = raw.rstrip("\n")
    if log:
        log.write(line + "\n")
        log.flush()
    words = line.split()
    if not words:
        continue
    cmd, args = words[0], words[1:]
    if cmd == "quit":
        break
    elif cmd == "open":
        pass
    elif cmd == "d.init":
        current = {}
    elif cmd == "d.add" and len(args) >= 2:
        if args[1] == "*":
            current[args[0]] = args[2:]
        else:
            current[args[0]] = " ".join(args[1:])
    elif cmd == "d.remove" and len(args) == 1:
        current.pop(args[0], None)
    elif cmd == "list" and len(args) <= 1:
        keys = sorted(k for k in store if not args or re.search(args[0], k))
        if not keys:
            emit("  no keys.")
        for i, key in enumerate(keys):
            emit("  subKey [" + str(i) + "] = " + key)
    elif cmd == "d.show":
        show(current)
    elif cmd == "get" and len(args) == 1:
        if args[0] in store:
            current = json.loads(json.dumps(store[args[0]]))
        else:
            emit("  No such key")
    elif cmd == "set" and len(args) == 1:
        store[args[0]] = current
        save()
    elif cmd == "remove" and len(args) == 1:
        store.pop(args[0], None)
        save()
    elif cmd == "show" and len(args) == 1:
        if args[0] in store:
            show(store[args[0]])
        else:
            emit("  No such key")
    else:
        emit("Unrecognized command: " + line)

sys.stdout.write("".join(out))
sys.stdout.flush()
