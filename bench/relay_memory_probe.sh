#!/usr/bin/env bash
# The service's memory under many relays, "proxy-socks" in network namespaces of its own, each
# probe against a fresh service:
#  1. stalled: STALLED SOCKS5 downloads whose readers stop after 64 KiB, together with as many
#     idle half-handshakes; the service's RSS over its baseline, per stalled relay;
#  2. burst: BURST relays opened and held idle (the cost of one relay at rest), then all closed;
#     the RSS 20 s later, over the baseline.
# Usage: bench/relay_memory_probe.sh <bin-dir> [STALLED] [BURST]   (as root; 0 skips a probe)
# Traffic stays inside the two namespaces; every loop is bounded.
set -uo pipefail
bin=$(cd "${1:?usage: relay_memory_probe.sh <bin-dir> [stalled] [burst]}" && pwd)
stalled=${2:-500}
burst=${3:-4000}
e2e=$(cd "$(dirname "$0")/../tests/e2e" && pwd)
. "$e2e/lib.sh"
key="$e2e/../fixtures/server_rsa1024.pem"
NSC="nrmc$$"; NSS="nrms$$"
TMP=$(mktemp -d /tmp/norvane-memprobe.XXXXXX)
export NORVANE_RESOLV_BACKUP="$TMP/resolv.conf.bak"
trap e2e_cleanup EXIT
e2e_require ip python3
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

e2e_namespace_pair "vmc$$" "vms$$" 10.200.63.1 10.200.63.2
# Socket buffers of at most 256 KiB in both namespaces: a stalled download otherwise parks
# about 10 MB in the kernel along its path (buffers grown while it flowed), and hundreds of them
# would push the host's TCP memory past its pressure limit. The relay reads and buffers alike
# against any size.
for ns in "$NSC" "$NSS"; do
  ip netns exec "$ns" sysctl -q -w net.ipv4.tcp_rmem="4096 131072 262144" net.ipv4.tcp_wmem="4096 16384 262144" ||
    abort "socket buffer limits in $ns"
done

mkdir -p "$TMP/www"
head -c $((64 << 20)) /dev/zero > "$TMP/www/big.bin"
ip netns exec "$NSS" python3 "$e2e/proxy_web_server.py" 0.0.0.0 8080 "$TMP/www" >"$TMP/web.log" 2>&1 &
PIDS+=($!)
ip netns exec "$NSS" "$bin/norvane-peer" --tcp-port 7443 --listen 10.200.63.2 --key "$key" >"$TMP/peer.log" 2>&1 &
PIDS+=($!)
wait_for 10 grep -q ready "$TMP/web.log" || abort "web server starts"
wait_for 10 grep -q listening "$TMP/peer.log" || abort "peer starts"

rss_kb() { awk '/^VmRSS/{print $2}' "/proc/$1/status"; }
ctl=""; svc=""; endpoint=""
start_service() {
  rm -f "$TMP/ctl.log"  # a line of the previous service must not be taken for this one's
  ip netns exec "$NSC" "$bin/norvane-ctl" --svc "$bin/norvane-svc" --server 10.200.63.2 --port 7443 --user u \
    --password p --impl proxy-socks --unique-id mem --device-id-map mem --duration 900 >"$TMP/ctl.log" 2>&1 &
  ctl=$!
  PIDS+=($ctl)
  wait_for 20 grep -qs '^socks ' "$TMP/ctl.log" || abort "session reports a socks endpoint"
  endpoint=$(awk '/^socks /{print $2; exit}' "$TMP/ctl.log")
  svc=$(pgrep -P "$ctl" -x norvane-svc)
  [ -n "$svc" ] || abort "service process found"
  sleep 3  # a few passes of the loop: the allocator's trim has run
}
stop_service() {
  kill -TERM "$ctl" 2>/dev/null
  wait_for 15 bash -c "! kill -0 $ctl 2>/dev/null"
}
relays() {  # relays COUNT MODE: starts the client in the background, waits until it is ready
  rm -f "$TMP/stop"
  inc python3 "$e2e/socks_relays.py" "${endpoint%:*}" "${endpoint##*:}" "$1" 10.200.63.2 8080 "$2" "$TMP/stop" 300 \
    >"$TMP/relays.out" 2>&1 &
  PIDS+=($!)
  wait_for 150 grep -q '^ready' "$TMP/relays.out" || abort "relays set up: $(cat "$TMP/relays.out")"
}
release() { touch "$TMP/stop"; wait_for 30 grep -q '^closed' "$TMP/relays.out"; }

# ---- 1. stalled downloads beside idle half-handshakes ----
if [ "$stalled" -gt 0 ]; then
  start_service
  base=$(rss_kb "$svc")
  ip netns exec "$NSC" python3 "$e2e/hostile_clients.py" "${endpoint%:*}" "${endpoint##*:}" "$stalled" 50 \
    >"$TMP/half.out" 2>&1 &
  half_pid=$!
  PIDS+=($half_pid)
  sleep 3
  half=$(rss_kb "$svc")
  relays "$stalled" "stall:65536:/big.bin"
  sleep 8  # the relays fill up and stall
  now=$(rss_kb "$svc")
  echo "stalled: $(cat "$TMP/relays.out"); service RSS $base kB, $half kB with $stalled half-handshakes," \
    "$now kB with as many stalled downloads beside them: +$(( (now - base) / 1024 )) MB in all," \
    "$(( (now - half) / stalled )) kB per stalled relay"
  release
  kill "$half_pid" 2>/dev/null  # it would go on reconnecting to the next service
  stop_service
fi

# ---- 2. a burst of idle relays, then nothing ----
if [ "$burst" -gt 0 ]; then
  start_service
  base=$(rss_kb "$svc")
  relays "$burst" open
  sleep 3
  held=$(rss_kb "$svc")
  echo "at rest: $(cat "$TMP/relays.out"); service RSS $base kB -> $held kB: $(( (held - base) * 1024 / burst )) bytes per idle relay"
  release
  for wait in 5 5 10; do
    sleep "$wait"
    after=$((${after:-0} + wait))
    echo "after the burst: $after s after closing, service RSS $(rss_kb "$svc") kB (baseline $base kB, held $held kB)"
  done
  stop_service
fi
