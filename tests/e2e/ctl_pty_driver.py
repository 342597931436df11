"""Runs norvane-ctl on a pseudo-terminal, as a person would, and reports what the screen showed.

usage: ctl_pty_driver.py OUT_DIR -- norvane-ctl ARGS...

Steps, each bounded in time: wait for the live view to show state 200 and a socks endpoint; wait
for the time connected to advance (the view is redrawn every second); resize the terminal ten
times, each time waiting for the clear and the frame redrawn after it, and check that no frame
line is wider than the terminal; close the terminal (hang-up).
Writes OUT_DIR/screen.raw (everything the terminal received) and prints one "key value" line per
finding; the exit status of norvane-ctl comes last as "exit N".
"""
import fcntl
import os
import pty
import re
import select
import struct
import sys
import termios
import time

out_dir = sys.argv[1]
argv = sys.argv[sys.argv.index("--") + 1:]

pid, master = pty.fork()
if pid == 0:
    os.environ["TERM"] = "xterm"
    os.execv(argv[0], argv)

def set_size(rows, cols):
    fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))

set_size(24, 100)
raw = bytearray()

def pump(seconds, until=None):
    """Reads for at most seconds; stops early when until(text) holds."""
    end = time.time() + seconds
    while time.time() < end:
        ready, _, _ = select.select([master], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                return False
            if not chunk:
                return False
            raw.extend(chunk)
        if until is not None and until(raw.decode("utf-8", "replace")):
            return True
    return until is None

def last_frame(text):
    frames = text.split("\x1b[H")
    return frames[-1] if frames else ""

def report(key, value):
    print(key, value, flush=True)

connected = pump(40, lambda t: "connected (200)" in last_frame(t) and re.search(r"socks\s+127\.0\.0\.1:\d+", last_frame(t)))
report("connected", int(bool(connected)))
report("alternate_screen", int("\x1b[?1049h" in raw.decode("utf-8", "replace")))
advanced = pump(15, lambda t: re.search(r"time connected\s+0:00:0[3-9]", last_frame(t)) is not None)
report("time_advances", int(bool(advanced)))

def redrawn_after_clear(mark):
    """A clear came after mark, and a whole frame (it ends with erase-below) after the clear."""
    def done(_):
        after = raw[mark:].decode("utf-8", "replace")
        cleared = after.find("\x1b[H\x1b[2J")
        return cleared >= 0 and after.find("\x1b[J", cleared) >= 0
    return done

widest = 0
for i in range(10):
    cols = 30 + 7 * i
    set_size(12 + i, cols)
    mark = len(raw)
    pump(10, redrawn_after_clear(mark))
    # norvane-ctl clears the screen when it learns of a resize; a frame already on its way at the
    # old width may come before that. Every frame after the clear fits the new width, and a
    # resize that is not answered by a clear within the bound counts as an overflow.
    after = raw[mark:].decode("utf-8", "replace")
    cleared = after.find("\x1b[H\x1b[2J")
    if cleared < 0:
        widest = max(widest, 1000)
        continue
    for frame in after[cleared:].split("\x1b[H")[1:]:
        for line in frame.split("\r\n"):
            visible = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", line)
            if len(visible) > cols:
                widest = max(widest, len(visible) - cols)
report("overflow_after_resize", widest)
alive = True
try:
    done, _ = os.waitpid(pid, os.WNOHANG)
    alive = done == 0
except ChildProcessError:
    alive = False
report("alive_after_resize", int(alive))

with open(os.path.join(out_dir, "screen.raw"), "wb") as f:
    f.write(raw)

os.close(master)  # the terminal goes away: a hang-up for norvane-ctl
status = None
end = time.time() + 60
while time.time() < end:
    done, code = os.waitpid(pid, os.WNOHANG)
    if done == pid:
        status = os.waitstatus_to_exitcode(code)
        break
    time.sleep(0.1)
if status is None:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    status = "hung"
report("exit", status)
