#!/usr/bin/env python3
"""An application that stops reading its control channel: starts the service on SOCK, sends the
"proxy-socks" settings for SERVER:PORT and "start", waits for the "socks" line (printed), then
asks "status" REQUESTS times without reading a byte of the answers and prints "hung SENT".
When the file RESUME appears it asks "status" once more, reads what the service wrote for a
few seconds, prints
"read LINES status STATUS last STATE order OK|BAD grew yes|no" (OK: every line whole, and the
byte counts of the status lines never going back from one line to the next; yes: the last line
counts more than the first), closes the channel and prints
"exit CODE" with the service's exit status. Every wait is bounded."""
import os
import socket
import subprocess
import sys
import time

svc, path, server, port, requests, resume, log = sys.argv[1:8]
requests = int(requests)
if os.path.exists(path):
    os.unlink(path)
lsock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
lsock.bind(path)
lsock.listen(1)
lsock.settimeout(10)
proc = subprocess.Popen([svc, path], stderr=open(log, "w"))
conn, _ = lsock.accept()
settings = [f"serverAddress {server}", f"serverPort {port}", "userName u", "password p",
            "clientUniqueId e2e", "osDeviceIdMap e2e", "impl proxy-socks", "start"]
conn.sendall(("\n".join(settings) + "\n").encode())

received = b""
conn.settimeout(0.5)
deadline = time.monotonic() + 30
while b"\nsocks " not in b"\n" + received and time.monotonic() < deadline:
    try:
        chunk = conn.recv(65536)
    except socket.timeout:
        continue
    if not chunk:
        break
    received += chunk
lines = received.decode(errors="replace").split("\n")
socks_lines = [l for l in lines if l.startswith("socks ")]
if not socks_lines:
    print("no socks line", flush=True)
    proc.kill()
    sys.exit(1)
print(socks_lines[0], flush=True)
tail = lines[-1]  # an unfinished line that came with the socks line

# Ask for status lines without reading the answers.
conn.setblocking(False)
request = b"status\n" * 1000
sent = 0
deadline = time.monotonic() + 20
while sent < requests and time.monotonic() < deadline:
    try:
        sent += conn.send(request[: 7 * min(1000, requests - sent)]) // 7
    except BlockingIOError:
        time.sleep(0.01)
print(f"hung {sent}", flush=True)

deadline = time.monotonic() + 180
while not os.path.exists(resume) and time.monotonic() < deadline:
    time.sleep(0.1)

# Read what the service kept for us; once the backlog is read, ask once more, so that the last
# line is written after the traffic that flowed meanwhile, and read the rest.
conn.setblocking(False)
data = tail.encode()


def read_until_quiet(quiet):
    global data
    quiet_until = time.monotonic() + quiet
    deadline = time.monotonic() + 30
    while time.monotonic() < quiet_until and time.monotonic() < deadline:
        try:
            chunk = conn.recv(1 << 20)
            if not chunk:
                return
            data += chunk
            quiet_until = time.monotonic() + quiet
        except BlockingIOError:
            time.sleep(0.05)


read_until_quiet(1)
try:
    conn.settimeout(5)
    conn.sendall(b"status\n")
except OSError:
    pass
conn.setblocking(False)
read_until_quiet(3)
text = data.decode(errors="replace")
got = [l for l in text.split("\n") if l]
status = [l for l in got if l.startswith("status ")]
others = [l for l in got if not l.startswith("status ") and not l.startswith("socks ")]
last_state = status[-1].split(",")[2] if status else "none"


def counters(line):
    """The received and sent byte counts of a status line, or None when they are not numbers."""
    fields = line[len("status "):].split(",")
    return (int(fields[0]), int(fields[1])) if fields[0].isdigit() and fields[1].isdigit() else None


# Every line is whole ("status a,b,state,r,reason,detail" has five commas and two counts), and in
# order: the byte counts never go back from one line to the next.
seen = [counters(l) if l.count(",") >= 5 else None for l in status]
whole = bool(status) and all(c is not None for c in seen) and not others
ordered = whole and all(a[0] <= b[0] and a[1] <= b[1] for a, b in zip(seen, seen[1:]))
order = "OK" if ordered else "BAD"
# Traffic while the application did not read shows in the last line (the answer to the request
# after resuming), not in the first one read.
grew = "yes" if ordered and seen[-1] > seen[0] else "no"
print(f"read {len(got)} status {len(status)} last {last_state} order {order} grew {grew}", flush=True)
conn.close()
try:
    code = proc.wait(timeout=20)
except subprocess.TimeoutExpired:
    proc.kill()
    code = "timeout"
print(f"exit {code}", flush=True)
