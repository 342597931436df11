#!/usr/bin/env python3
"""Local clients that never finish their handshake: keeps COUNT connections open to HOST:PORT,
each sending the first byte of a SOCKS5 greeting, for HOLD seconds. A connection the other
side closes is replaced at once (at most 20000 in all). Prints
"opened N closed C held H" where H counts the connections that were closed by the other side
after having been open for 55 s or more."""
import selectors
import socket
import sys
import time

from nonblocking_connect import start_connect

host, port, count, hold = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
sel = selectors.DefaultSelector()
opened = closed = held = 0
born = {}


def open_one():
    global opened
    s = start_connect(host, port)
    if s is None:
        return
    opened += 1
    born[s] = time.monotonic()
    sel.register(s, selectors.EVENT_WRITE)


def lost(s):
    global closed, held
    closed += 1
    if time.monotonic() - born.pop(s) >= 55:
        held += 1
    sel.unregister(s)
    s.close()


for _ in range(count):
    open_one()
end = time.monotonic() + hold
while time.monotonic() < end:
    for key, events in sel.select(timeout=0.5):
        s = key.fileobj
        if events & selectors.EVENT_WRITE:
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                lost(s)
                continue
            try:
                s.send(b"\x05")
                sel.modify(s, selectors.EVENT_READ)
            except OSError:
                lost(s)
        else:
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                lost(s)
    while len(born) < count and opened < 20000 and time.monotonic() < end:
        open_one()
print(f"opened {opened} closed {closed} held {held}", flush=True)
for s in list(born):
    s.close()
