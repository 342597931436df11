#!/usr/bin/env python3
"""Many SOCKS5 relays held open by one client, for the service's memory probes.

Usage: socks_relays.py HOST PORT COUNT DEST_HOST DEST_PORT MODE STOPFILE HOLD

Opens COUNT connections to the SOCKS5 endpoint HOST:PORT (at most 200 connecting at a time),
each greeting without authentication and asking for a connection to DEST_HOST:DEST_PORT (IPv4).
MODE:
  open          the relays stay open and idle once the server has answered;
  stall:N:PATH  each relay sends "GET PATH", reads N bytes of the answer and then nothing more
                (a paused download).
Prints "ready R of COUNT" once every relay has got that far (or after 120 s), then holds the
connections until STOPFILE exists or HOLD seconds have passed, closes them all and prints "closed".
"""
import os
import selectors
import socket
import struct
import sys
import time

from nonblocking_connect import start_connect

host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
dest_host, dest_port, mode = sys.argv[4], int(sys.argv[5]), sys.argv[6]
stopfile, hold = sys.argv[7], float(sys.argv[8])
want, path = 0, "/"
if mode.startswith("stall:"):
    _, n, path = mode.split(":", 2)
    want = int(n)
elif mode != "open":
    sys.exit("unknown mode " + mode)

request = b"\x05\x01\x00\x01" + socket.inet_aton(dest_host) + struct.pack(">H", dest_port)
get = f"GET {path} HTTP/1.0\r\nHost: {dest_host}\r\n\r\n".encode()
sel = selectors.DefaultSelector()
state = {}  # socket -> [step, bytes of the current step]
ready = failed = started = 0
failed_at = {}  # step -> relays that failed there


def start_one():
    global started, failed
    started += 1
    s = start_connect(host, port)
    if s is None:
        failed += 1
        return
    state[s] = [0, b""]
    sel.register(s, selectors.EVENT_WRITE)


def finish(s, ok):
    global ready, failed
    sel.unregister(s)  # read nothing more
    if ok:
        ready += 1
        state[s][0] = 4
    else:
        failed += 1
        entry = state.pop(s, [-1])
        where = f"{entry[0]} ({entry[2] if len(entry) > 2 else 'end of stream'})"
        failed_at[where] = failed_at.get(where, 0) + 1
        s.close()


def step(s, events):
    entry = state[s]
    try:
        if entry[0] == 0:
            s.send(b"\x05\x01\x00")
            entry[0] = 1
            sel.modify(s, selectors.EVENT_READ)
            return
        data = s.recv(min(65536, max(1, want - len(entry[1]))) if entry[0] == 3 else 64)
    except BlockingIOError:
        return  # nothing after all: wait again
    except OSError as error:
        entry.append(type(error).__name__)
        finish(s, False)
        return
    if not data:
        finish(s, False)
        return
    entry[1] += data
    if entry[0] == 1 and len(entry[1]) >= 2:
        entry[0], entry[1] = 2, entry[1][2:]
        s.send(request)
    if entry[0] == 2 and len(entry[1]) >= 10:
        if entry[1][:2] != b"\x05\x00":
            finish(s, False)
            return
        entry[1] = entry[1][10:]
        if want == 0:
            finish(s, True)
            return
        entry[0] = 3
        s.send(get)
    if entry[0] == 3 and len(entry[1]) >= want:
        entry[1] = b""
        finish(s, True)


deadline = time.monotonic() + 120
while ready + failed < count and time.monotonic() < deadline:
    while started < count and started - ready - failed < 200:
        start_one()
    for key, events in sel.select(timeout=0.5):
        step(key.fileobj, events)
def tally(counts):
    return ", ".join(f"{n} at step {k}" for k, n in sorted(counts.items()))


waiting = {}
for entry in state.values():
    if entry[0] != 4:
        waiting[entry[0]] = waiting.get(entry[0], 0) + 1
notes = [f"failed: {tally(failed_at)}"] if failed_at else []
if ready + failed < count:
    notes.append(f"still waiting: {tally(waiting)}")
print(f"ready {ready} of {count}" + (f" ({'; '.join(notes)})" if notes else ""), flush=True)
end = time.monotonic() + hold
while time.monotonic() < end and not os.path.exists(stopfile):
    time.sleep(0.2)
for s in list(state):
    s.close()
print("closed", flush=True)
