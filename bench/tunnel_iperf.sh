#!/usr/bin/env bash
# Throughput of the packet tunnel: iperf3 TCP through norvane-svc ("impl" "vpn") and norvane-peer
# between two network namespaces, beside the same transfer over the bare veth in the same run.
# Prints both rates, their ratio, and the service's (and the peer's) CPU seconds per GB moved.
# Usage: bash bench/tunnel_iperf.sh <bin-dir> [seconds]      (root; nothing is asserted)
set -u

BIN=$(cd "${1:?usage: $0 <bin-dir> [seconds]}" && pwd)
SECONDS_PER_RUN=${2:-10}
SRC=$(cd "$(dirname "$0")/.." && pwd)
KEY="$SRC/tests/fixtures/server_rsa1024.pem"
TAG=$$
NSC="nvbenc$TAG"
NSS="nvbens$TAG"
VC="nbc$TAG"
VS="nbs$TAG"
PEER_TUN="nbpt$TAG"
SIP=10.201.0.1
CIP=10.201.0.2
TMP=$(mktemp -d /tmp/norvane-tunnel-bench.XXXXXX)
PIDS=()

cleanup() {
  local pid ns
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  done
  for ns in "$NSC" "$NSS"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  rm -rf "/etc/netns/$NSC" "$TMP"
}
trap cleanup EXIT

wait_for() {
  local limit=$(( $1 * 5 )); shift
  local i
  for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 0.2; done
  return 1
}
die() { echo "tunnel_iperf: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || die "needs root"
command -v iperf3 >/dev/null || die "iperf3 missing"

ip netns add "$NSC" && ip netns add "$NSS" || die "can not create namespaces"
ip link add "$VC" type veth peer name "$VS"
ip link set "$VC" netns "$NSC"
ip link set "$VS" netns "$NSS"
ip netns exec "$NSC" ip addr add 10.200.1.2/24 dev "$VC"
ip netns exec "$NSS" ip addr add 10.200.1.1/24 dev "$VS"
for ns in "$NSC" "$NSS"; do ip netns exec "$ns" ip link set lo up; done
ip netns exec "$NSC" ip link set "$VC" up
ip netns exec "$NSS" ip link set "$VS" up
mkdir -p "/etc/netns/$NSC"
echo "nameserver 10.200.1.1" > "/etc/netns/$NSC/resolv.conf"

ip netns exec "$NSS" "$BIN/norvane-peer" --udp-port 5555 --listen 10.200.1.1 --key "$KEY" --cip "$CIP" \
  --sip "$SIP" --dns "$SIP" --mtu 1400 --ka 10 --kat 60 --tun "$PEER_TUN" >"$TMP/peer.log" 2>&1 &
PEER_PID=$!
PIDS+=("$PEER_PID")
wait_for 10 ip netns exec "$NSS" ip link show "$PEER_TUN" >/dev/null 2>&1 || die "peer tun missing"
ip netns exec "$NSS" ip addr add "$SIP" peer "$CIP" dev "$PEER_TUN"
ip netns exec "$NSS" ip link set "$PEER_TUN" mtu 1400 up
ip netns exec "$NSS" iperf3 -s -B 0.0.0.0 >"$TMP/iperf-server.log" 2>&1 &
PIDS+=($!)

ip netns exec "$NSC" "$BIN/norvane-ctl" --svc "$BIN/norvane-svc" --server 10.200.1.1 --port 5555 --user bench \
  --password bench --impl vpn --route-mode i --unique-id bench --device-id-map '{"mac":"02:00:00:00:00:02"}' \
  >"$TMP/ctl.out" 2>"$TMP/ctl.err" &
PIDS+=($!)
wait_for 40 grep -Eq '^status [0-9]+,[0-9]+,200,' "$TMP/ctl.out" || { tail "$TMP/ctl.err"; die "no state 200"; }
wait_for 20 ip netns exec "$NSC" ping -q -c 1 -W 1 "$SIP" >/dev/null 2>&1 || die "no traffic through the tunnel"
SVC_PID=""
for pid in $(ip netns pids "$NSC"); do
  if tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | grep -q "norvane-svc "; then SVC_PID=$pid; fi
done
[ -n "$SVC_PID" ] || die "service process not found"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
user_ticks() { awk '{print $14}' "/proc/$1/stat"; }
run_iperf() {  # run_iperf ADDRESS JSON [extra]
  ip netns exec "$NSC" iperf3 -c "$1" -t "$SECONDS_PER_RUN" -J $3 >"$2" 2>&1
}
summary() {  # bits/s received and bytes received from an iperf3 JSON report
  python3 -c 'import json,sys; e=json.load(open(sys.argv[1]))["end"]["sum_received"]; print(int(e["bits_per_second"]), int(e["bytes"]))' "$1"
}

CLK=$(getconf CLK_TCK)
run_iperf 10.200.1.1 "$TMP/bare.json" "" || die "bare iperf3 failed: $(tail -3 "$TMP/bare.json")"
read -r BARE_BPS BARE_BYTES < <(summary "$TMP/bare.json")

SVC0=$(cpu_ticks "$SVC_PID"); PEER0=$(cpu_ticks "$PEER_PID"); SVCU0=$(user_ticks "$SVC_PID")
run_iperf "$SIP" "$TMP/tunnel.json" "" || die "tunnel iperf3 failed: $(tail -3 "$TMP/tunnel.json")"
SVC1=$(cpu_ticks "$SVC_PID"); PEER1=$(cpu_ticks "$PEER_PID"); SVCU1=$(user_ticks "$SVC_PID")
read -r TUN_BPS TUN_BYTES < <(summary "$TMP/tunnel.json")

SVCR0=$(cpu_ticks "$SVC_PID")
run_iperf "$SIP" "$TMP/tunnel-reverse.json" "-R" || die "reverse iperf3 failed"
SVCR1=$(cpu_ticks "$SVC_PID")
read -r REV_BPS REV_BYTES < <(summary "$TMP/tunnel-reverse.json")

python3 - "$BARE_BPS" "$TUN_BPS" "$TUN_BYTES" "$REV_BPS" "$REV_BYTES" "$((SVC1 - SVC0))" "$((PEER1 - PEER0))" \
  "$((SVCR1 - SVCR0))" "$CLK" "$SECONDS_PER_RUN" "$((SVCU1 - SVCU0))" <<'PY'
import sys
bare, tun, tun_bytes, rev, rev_bytes, svc, peer, svc_rev, clk, secs, svc_user = map(float, sys.argv[1:])
gb = lambda b: b / 1e9
print(f"iperf3 TCP, {int(secs)} s per run")
print(f"  bare veth:              {bare / 1e6:10.1f} Mbit/s")
print(f"  tunnel (upload):        {tun / 1e6:10.1f} Mbit/s   ratio tunnel/bare = {tun / bare:.3f}")
print(f"  tunnel (download, -R):  {rev / 1e6:10.1f} Mbit/s   ratio tunnel/bare = {rev / bare:.3f}")
print(f"  service CPU per GB, upload:   {svc / clk / gb(tun_bytes):.2f} s/GB ({svc / clk:.2f} s for {gb(tun_bytes):.3f} GB,"
      f" {svc_user / clk:.2f} s of it in user space)")
print(f"  service CPU per GB, download: {svc_rev / clk / gb(rev_bytes):.2f} s/GB ({svc_rev / clk:.2f} s for {gb(rev_bytes):.3f} GB)")
print(f"  peer CPU per GB, upload:      {peer / clk / gb(tun_bytes):.2f} s/GB")
PY
