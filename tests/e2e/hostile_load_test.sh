#!/usr/bin/env bash
# "proxy-socks" under hostile local load, in network namespaces of its own:
# - a service limited to 128 open files faces 400 local clients that never finish their
#   handshake and reconnect whenever they are closed: a new client is served during the load
#   (stalled handshakes give their places to newcomers), the session stays connected, the
#   service does not spin on accept, the CPU is idle once the clients are gone, and a fresh
#   fetch works;
# - an application that stops reading its control channel (while asking "status" over and
#   over) does not freeze the traffic, and gets whole, ordered lines once it reads again.
# - a "proxy-tun" service limited to 256 open files faces a flood of UDP datagrams from 3000
#   source ports (each a new flow): its descriptors stay below the session's reserve, the
#   session stays connected through keep-alives, and a fresh fetch works.
# Prints each probe figure. Traffic stays on loopback and inside the two namespaces.
set -uo pipefail
bin=$(cd "${1:?usage: hostile_load_test.sh <bin-dir>}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
key="$here/../fixtures/server_rsa1024.pem"
NSC="nhlc$$"; NSS="nhls$$"
TMP=$(mktemp -d /tmp/norvane-hle2e.XXXXXX)
export NORVANE_RESOLV_BACKUP="$TMP/resolv.conf.bak"
export NORVANE_INSTANCE_LOCK="$TMP/instance.lock"  # this run's own: runs side by side never meet
trap e2e_cleanup EXIT
e2e_require ip curl python3 prlimit

e2e_namespace_pair "vhc$$" "vhs$$" 10.200.62.1 10.200.62.2

mkdir -p "$TMP/www"
want="hello from the server namespace"
echo "$want" > "$TMP/www/index.html"
ip netns exec "$NSS" python3 "$here/proxy_web_server.py" 0.0.0.0 8080 "$TMP/www" >"$TMP/web.log" 2>&1 &
PIDS+=($!)
ip netns exec "$NSS" "$bin/norvane-peer" --tcp-port 7443 --listen 10.200.62.2 --key "$key" >"$TMP/peer.log" 2>&1 &
PIDS+=($!)
wait_for 10 grep -q ready "$TMP/web.log" || abort "web server starts"
wait_for 10 grep -q listening "$TMP/peer.log" || abort "peer starts"

fetch() { inc curl -sS --max-time 20 --socks5 "$1" http://10.200.62.2:8080/index.html; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
last_state() { grep '^status ' "$1" | tail -1 | sed 's/^status //' | cut -d, -f3; }

# ---- 400 clients against 128 descriptors ----
ip netns exec "$NSC" prlimit --nofile=128:128 "$bin/norvane-ctl" --svc "$bin/norvane-svc" --server 10.200.62.2 \
  --port 7443 --user u --password p --impl proxy-socks --unique-id e2e --device-id-map e2e --duration 600 \
  >"$TMP/ctl.log" 2>&1 &
ctl=$!
PIDS+=($ctl)
wait_for 20 grep -q '^socks ' "$TMP/ctl.log" || abort "session reports a socks endpoint"
endpoint=$(awk '/^socks /{print $2; exit}' "$TMP/ctl.log")
svc=$(pgrep -P "$ctl" -x norvane-svc)
[ -n "$svc" ] || abort "service process found"
check "a fetch works before the load" [ "$(fetch "$endpoint")" = "$want" ]

host=${endpoint%:*}; port=${endpoint##*:}
log_before=$(stat -c %s "$TMP/ctl.log")
ticks_before=$(cpu_ticks "$svc")
start=$(date +%s.%N)
inc python3 "$here/hostile_clients.py" "$host" "$port" 400 75 >"$TMP/clients.out" 2>&1 &
clients=$!
PIDS+=($clients)
sleep 10
ticks_10=$(( $(cpu_ticks "$svc") - ticks_before ))
log_10=$(( $(stat -c %s "$TMP/ctl.log") - log_before ))
hz=$(getconf CLK_TCK)
echo "probe: service CPU over the first 10 s of 400 clients: $ticks_10 ticks of $((10 * hz))"
echo "probe: log bytes written in those 10 s: $log_10"
# Every place is held by a stalled handshake and hundreds more wait in the listener's backlog:
# the newcomer is served as the stalled ones ahead of it give up their places.
started=$(date +%s%N)
during=$(fetch "$endpoint" 2>"$TMP/fetch-during.err")
took=$(( ($(date +%s%N) - started) / 1000000 ))
echo "probe: a fetch during the load: $([ "$during" = "$want" ] && echo ok || echo "failed: $(head -c 200 "$TMP/fetch-during.err")") in $took ms"
check "a fetch during the load works" [ "$during" = "$want" ]
wait_for 90 grep -q '^opened' "$TMP/clients.out"
ticks_load=$(( $(cpu_ticks "$svc") - ticks_before ))
log_load=$(( $(stat -c %s "$TMP/ctl.log") - log_before ))
echo "probe: over the whole 75 s: service CPU $ticks_load ticks of $((75 * hz)), log bytes $log_load"
echo "probe: clients: $(cat "$TMP/clients.out")"
check "no busy loop at the descriptor limit (CPU $ticks_load of $((75 * hz)) ticks)" [ "$ticks_load" -lt $((15 * hz)) ]
check "the log does not flood at the descriptor limit ($log_load bytes)" [ "$log_load" -lt 2000000 ]
# The clients never close a connection themselves: each one closed was closed by the service.
closed=$(awk '/^opened/{print $4}' "$TMP/clients.out")
echo "probe: service log lines on places given to newcomers: $(grep -c 'closed to make room' "$TMP/ctl.log")"
check "stalled handshakes are closed by the service (${closed:-0} closed, 400 clients)" [ "${closed:-0}" -ge 400 ]
kill -0 "$svc" 2>/dev/null; alive=$?
state=$(last_state "$TMP/ctl.log")
echo "probe: service alive after the load: $([ $alive = 0 ] && echo yes || echo no), state ${state:-none}"
ok=0; [ $alive = 0 ] && [ "$state" = 200 ] && ok=1
check "the session stays connected after 400 clients (state ${state:-none})" [ $ok = 1 ]
sleep 2
ticks_before=$(cpu_ticks "$svc")
sleep 5
ticks_idle=$(( $(cpu_ticks "$svc") - ticks_before ))
echo "probe: service CPU over 5 s after the clients closed: $ticks_idle ticks of $((5 * hz))"
check "the CPU is idle after the clients closed ($ticks_idle ticks)" [ "$ticks_idle" -le $((hz / 10 + 1)) ]
check "a fresh fetch works after the load" [ "$(fetch "$endpoint")" = "$want" ]
grep -q 'Error from accept() call' "$TMP/ctl.log" && fail "no accept error flood in the log" || pass "no accept error flood in the log"
kill -TERM "$ctl" 2>/dev/null
wait_for 15 bash -c "! kill -0 $ctl 2>/dev/null"

# ---- an application that stops reading ----
inc python3 "$here/hung_app.py" "$bin/norvane-svc" "$TMP/ctl.sock" 10.200.62.2 7443 200000 "$TMP/resume" \
  "$TMP/hung-svc.log" >"$TMP/hung.out" 2>&1 &
app=$!
PIDS+=($app)
wait_for 60 grep -q '^hung' "$TMP/hung.out" || { cat "$TMP/hung.out"; abort "hung application set up"; }
endpoint=$(awk '/^socks /{print $2; exit}' "$TMP/hung.out")
sent=$(awk '/^hung/{print $2}' "$TMP/hung.out")
echo "probe: status requests sent while not reading: $sent"
sleep 6  # a full slice, whose status line cannot be written
started=$(date +%s)
body=$(fetch "$endpoint")
took=$(( $(date +%s) - started ))
echo "probe: fetch through the proxy while the application does not read: $([ "$body" = "$want" ] && echo ok || echo failed) in ${took} s"
check "the traffic flows while the application does not read" [ "$body" = "$want" ]
touch "$TMP/resume"
wait_for 60 grep -q '^exit' "$TMP/hung.out"
echo "probe: application side: $(grep '^read' "$TMP/hung.out")"
check "whole lines in order once the application reads again, last state 200, the fetch counted" \
  grep -q '^read [0-9]* status [0-9]* last 200 order OK grew yes' "$TMP/hung.out"
lines=$(awk '/^read/{print $2}' "$TMP/hung.out")
check "status answers were merged while unread (${lines:-0} lines for ${sent:-0} requests)" [ "${lines:-0}" -lt $(( ${sent:-0} / 2 )) ]
check "the service exits 0 after the application closes" grep -q '^exit 0' "$TMP/hung.out"

# ---- proxy-tun: a flood of UDP source ports against 256 descriptors ----
# Its own peer, which hands out tunnel addresses and a 5 s keep-alive; the target address exists
# only on the server namespace's loopback (the web server listens on all its addresses) and is
# reached through the tunnel alone. The service points the resolver at itself: inside the
# namespace that is this file.
target=198.20.0.9
ip -n "$NSS" addr add "$target/32" dev lo
mkdir -p "/etc/netns/$NSC"
printf 'nameserver 10.200.62.2\n' > "/etc/netns/$NSC/resolv.conf"
ip netns exec "$NSS" "$bin/norvane-peer" --tcp-port 7444 --listen 10.200.62.2 --key "$key" --cip 10.205.0.2 \
  --sip 10.205.0.1 --ka 5 --kat 30 >"$TMP/peer-tun.log" 2>&1 &
PIDS+=($!)
wait_for 10 grep -q listening "$TMP/peer-tun.log" || abort "tun peer starts"
ip netns exec "$NSC" prlimit --nofile=256:256 "$bin/norvane-ctl" --svc "$bin/norvane-svc" --server 10.200.62.2 \
  --port 7444 --user u --password p --impl proxy-tun --route-mode i --route "$target/32" --unique-id e2e-tun \
  --device-id-map e2e --duration 600 >"$TMP/ctl-tun.log" 2>&1 &
ctl=$!
PIDS+=($ctl)
tun_ready() { [ "$(last_state "$TMP/ctl-tun.log")" = 200 ] && inc ss -Hltn "src 10.205.0.2" | grep -q .; }
wait_for 40 tun_ready || { tail -n 30 "$TMP/ctl-tun.log"; abort "proxy-tun session connected"; }
svc=$(pgrep -P "$ctl" -x norvane-svc)
[ -n "$svc" ] || abort "proxy-tun service process found"
tfetch() { inc curl -sS --noproxy '*' --max-time 20 "http://$target:8080/index.html"; }
check "a fetch through the tun works before the flood" [ "$(tfetch)" = "$want" ]
descriptors() { ls "/proc/$svc/fd" 2>/dev/null | wc -l; }
echo "probe: service descriptors before the flood: $(descriptors)"
# Nothing listens on the flood's port, so no flow ever gets an answer from the server.
cat >"$TMP/udp_flood.py" <<'PY'
import socket, sys, time
host, count, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
ports = set()
for i in range(count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.sendto(b"flood", (host, 7009))
    ports.add(s.getsockname()[1])
    s.close()
    time.sleep(seconds / count)
print("sent %d datagrams from %d source ports" % (count, len(ports)), flush=True)
PY
inc python3 "$TMP/udp_flood.py" "$target" 3000 20 >"$TMP/flood.out" 2>&1 &
flood=$!
PIDS+=($flood)
peak=0
for _ in $(seq 1 120); do
  kill -0 "$flood" 2>/dev/null || break
  n=$(descriptors); [ "$n" -gt "$peak" ] && peak=$n
  sleep 0.25
done
wait "$flood"
echo "probe: $(cat "$TMP/flood.out"); service descriptors at most $peak of 256 under the flood"
check "descriptors under the flood stay below the reserve ($peak, reserve from 192)" [ "$peak" -lt 192 ]
sleep 12  # two keep-alive intervals
kill -0 "$svc" 2>/dev/null; alive=$?
state=$(last_state "$TMP/ctl-tun.log")
echo "probe: after the flood: service alive $([ $alive = 0 ] && echo yes || echo no), state ${state:-none}," \
  "descriptors $(descriptors); $(grep -o 'new UDP flow not opened.*' "$TMP/ctl-tun.log" | tail -n 1)"
ok=0; [ $alive = 0 ] && [ "$state" = 200 ] && ok=1
check "the proxy-tun session stays connected through the UDP flood (state ${state:-none})" [ $ok = 1 ]
check "a fresh fetch through the tun works after the flood" [ "$(tfetch)" = "$want" ]
kill -TERM "$ctl" 2>/dev/null
wait_for 15 bash -c "! kill -0 $ctl 2>/dev/null"
finish
