#!/usr/bin/env bash
# System calls the service makes per local SOCKS5 connection: a "proxy-socks" session in network
# namespaces of its own, COUNT short connections one after another (greeting, CONNECT, a small
# HTTP GET answered by the destination, close), counted with strace -c over all the service's
# threads. Counts, not times: meaningful on a busy machine.
# Usage: bench/accept_syscall_probe.sh <bin-dir> [COUNT]   (as root)
# Traffic stays inside the two namespaces; every loop is bounded.
set -uo pipefail
bin=$(cd "${1:?usage: accept_syscall_probe.sh <bin-dir> [count]}" && pwd)
count=${2:-2000}
e2e=$(cd "$(dirname "$0")/../tests/e2e" && pwd)
. "$e2e/lib.sh"
key="$e2e/../fixtures/server_rsa1024.pem"
NSC="nscc$$"; NSS="nscs$$"
TMP=$(mktemp -d /tmp/norvane-scprobe.XXXXXX)
export NORVANE_RESOLV_BACKUP="$TMP/resolv.conf.bak"
trap e2e_cleanup EXIT
e2e_require ip python3 strace

e2e_namespace_pair "vsc$$" "vss$$" 10.200.64.1 10.200.64.2
mkdir -p "$TMP/www"
echo "hello" > "$TMP/www/index.html"
ins python3 "$e2e/proxy_web_server.py" 0.0.0.0 8080 "$TMP/www" >"$TMP/web.log" 2>&1 &
PIDS+=($!)
ins "$bin/norvane-peer" --tcp-port 7443 --listen 10.200.64.2 --key "$key" >"$TMP/peer.log" 2>&1 &
PIDS+=($!)
wait_for 10 grep -q ready "$TMP/web.log" || abort "web server starts"
wait_for 10 grep -q listening "$TMP/peer.log" || abort "peer starts"

ip netns exec "$NSC" "$bin/norvane-ctl" --svc "$bin/norvane-svc" --server 10.200.64.2 --port 7443 --user u --password p \
  --impl proxy-socks --unique-id sc --device-id-map sc --duration 900 >"$TMP/ctl.log" 2>&1 &
ctl=$!
PIDS+=($ctl)
wait_for 20 grep -qs '^socks ' "$TMP/ctl.log" || abort "session reports a socks endpoint"
endpoint=$(awk '/^socks /{print $2; exit}' "$TMP/ctl.log")
svc=$(pgrep -P "$ctl" -x norvane-svc)
[ -n "$svc" ] || abort "service process found"

traced=()
for tid in $(ls "/proc/$svc/task"); do traced+=(-p "$tid"); done
strace -c -f -o "$TMP/strace.txt" "${traced[@]}" 2>"$TMP/strace.err" &
tracer=$!
sleep 1
inc python3 - "${endpoint%:*}" "${endpoint##*:}" "$count" >"$TMP/client.out" 2>&1 <<'PY'
import socket, struct, sys
host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
request = b"\x05\x01\x00\x01" + socket.inet_aton("10.200.64.2") + struct.pack(">H", 8080)
done = 0
for i in range(count):
    s = socket.create_connection((host, port), timeout=10)
    try:
        s.sendall(b"\x05\x01\x00")
        if s.recv(2) != b"\x05\x00":
            continue
        s.sendall(request)
        reply = b""
        while len(reply) < 10:
            piece = s.recv(10 - len(reply))
            if not piece:
                break
            reply += piece
        if len(reply) < 10 or reply[1] != 0:
            continue
        s.sendall(b"GET /index.html HTTP/1.0\r\nHost: x\r\n\r\n")
        answer = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            answer += piece
        done += answer.endswith(b"hello\n")
    finally:
        s.close()
print("done", done, "of", count)
PY
sleep 1
kill -INT "$tracer"; wait "$tracer"
cat "$TMP/client.out"
grep -q "^done $count of" "$TMP/client.out" || abort "every connection answered"
echo "system calls of the service per connection ($count connections):"
awk -v n="$count" '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" {
  calls = $4; name = $NF; failed = ""
  if (NF == 6 && $5 > 0) failed = sprintf("  (%.2f failed)", $5 / n)
  printf "  %-20s %8.2f%s\n", name, calls / n, failed
}' "$TMP/strace.txt" | sort -k2 -nr
awk -v n="$count" '$NF == "total" {printf "  %-20s %8.2f\n", "total", $4 / n}' "$TMP/strace.txt"
