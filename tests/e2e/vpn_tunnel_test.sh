#!/usr/bin/env bash
# End to end: the packet tunnel ("impl" "vpn") between two network namespaces.
#   client namespace: norvane-ctl + norvane-svc, veth 10.200.1.2/24
#   server namespace: norvane-peer (UDP side, own tun 10.201.0.1 <-> 10.201.0.2), HTTP server,
#                     veth 10.200.1.1/24
# Traffic to 10.201.0.1 from the client namespace can only cross the tunnel.
# Usage: bash vpn_tunnel_test.sh <bin-dir>   (NORVANE_E2E_KEEP=DIR keeps the logs there)
set -u

BIN=$(cd "${1:?usage: $0 <bin-dir>}" && pwd)
SRC=$(cd "$(dirname "$0")/../.." && pwd)
KEY="$SRC/tests/fixtures/server_rsa1024.pem"
TAG=$$
NSC="nvvpnc$TAG"
NSS="nvvpns$TAG"
VC="nvc$TAG"
VS="nvs$TAG"
PEER_TUN="nvpt$TAG"
PORT=5555
SIP=10.201.0.1
CIP=10.201.0.2
TMP=$(mktemp -d /tmp/norvane-vpn-e2e.XXXXXX)
# The service keeps its resolver backup here, never in the machine's own state folder.
export NORVANE_RESOLV_BACKUP="$TMP/resolv.conf.bak"
export NORVANE_INSTANCE_LOCK="$TMP/instance.lock"  # this run's own: runs side by side never meet
source "$(dirname "$0")/lib.sh"
trap e2e_cleanup EXIT
e2e_require ip curl ping python3 sha256sum getent timeout ethtool

# --- namespaces -----------------------------------------------------------------------------
ip netns add "$NSC" && ip netns add "$NSS" || { echo "0 passed, 1 failed"; exit 1; }
ip link add "$VC" type veth peer name "$VS"
ip link set "$VC" netns "$NSC"
ip link set "$VS" netns "$NSS"
inc ip addr add 10.200.1.2/24 dev "$VC"
# getaddrinfo (AI_ADDRCONFIG) asks for AAAA only when a non-loopback IPv6 address exists.
inc ip addr add fd00:200:1::2/64 dev "$VC" nodad
ins ip addr add 10.200.1.1/24 dev "$VS"
inc ip link set lo up; inc ip link set "$VC" up
ins ip link set lo up; ins ip link set "$VS" up
# The service replaces the resolver configuration; inside the namespace that is this file.
mkdir -p "/etc/netns/$NSC"
printf 'nameserver 10.200.1.1\n# norvane vpn e2e original\n' > "/etc/netns/$NSC/resolv.conf"
cp "/etc/netns/$NSC/resolv.conf" "$TMP/resolv.orig"

mkdir -p "$TMP/www"
head -c 5000000 /dev/urandom > "$TMP/www/blob.bin"
EXPECTED_HASH=$(sha256sum < "$TMP/www/blob.bin" | cut -d' ' -f1)
# GET serves the folder; PUT answers the SHA-256 of what it received.
ip netns exec "$NSS" python3 "$(dirname "$0")/proxy_web_server.py" 0.0.0.0 8080 "$TMP/www" >"$TMP/http.log" 2>&1 &
PIDS+=($!)
# The download below needs the web server listening; python can be slow to start on a loaded machine.
wait_for 20 grep -q ready "$TMP/http.log" || echo "warning: web server not listening yet"

# DNS server for the address the peer hands out ($SIP, on the peer's tun, which comes and goes
# with each peer): A questions get $DNS_ANSWER, AAAA and others an empty answer; each question is
# logged as "query NAME TYPE".
DNS_ANSWER=192.0.2.53
cat >"$TMP/dns_responder.py" <<'EOF'
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, 15, 1)  # IP_FREEBIND: the address appears with the peer's tun
s.bind((sys.argv[1], 53))
answer = socket.inet_aton(sys.argv[2])
print("dns responder ready", flush=True)
while True:
    data, peer = s.recvfrom(4096)
    if len(data) < 12:
        continue
    end, labels = 12, []
    while end < len(data) and data[end] != 0:
        labels.append(data[end + 1:end + 1 + data[end]].decode("ascii", "replace"))
        end += data[end] + 1
    if end + 5 > len(data):
        continue
    qtype = struct.unpack(">H", data[end + 1:end + 3])[0]
    question = data[12:end + 5]
    if qtype == 1:
        header = data[:2] + struct.pack(">HHHHH", 0x8180, 1, 1, 0, 0)
        record = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + answer
    else:
        header = data[:2] + struct.pack(">HHHHH", 0x8180, 1, 0, 0, 0)
        record = b""
    s.sendto(header + question + record, peer)
    kind = {1: "A", 28: "AAAA"}.get(qtype, str(qtype))
    print("query %s %s" % (".".join(labels), kind), flush=True)
EOF
ip netns exec "$NSS" python3 "$TMP/dns_responder.py" "$SIP" "$DNS_ANSWER" >"$TMP/dns.log" 2>&1 &
PIDS+=($!)
wait_for 10 grep -q 'dns responder ready' "$TMP/dns.log" || abort "DNS responder did not start"

PEER_PID=""
start_peer() {  # start_peer LOGNAME [peer options...]
  local log=$1; shift
  ip netns exec "$NSS" "$BIN/norvane-peer" --udp-port "$PORT" --listen 10.200.1.1 --key "$KEY" --cip "$CIP" --sip "$SIP" \
    --dns "$SIP" --tun "$PEER_TUN" "$@" >"$TMP/$log.peer.log" 2>&1 &
  PEER_PID=$!
  PIDS+=("$PEER_PID")
  if ! wait_for 10 ins ip link show "$PEER_TUN" >/dev/null 2>&1; then
    echo "peer tun did not appear"; cat "$TMP/$log.peer.log"; return 1
  fi
  ins ip addr add "$SIP" peer "$CIP" dev "$PEER_TUN"
  ins ip link set "$PEER_TUN" mtu 1400 up
}
stop_peer() {
  [ -n "$PEER_PID" ] || return 0
  kill "$PEER_PID" 2>/dev/null
  wait_for 10 bash -c "! kill -0 $PEER_PID 2>/dev/null"
  wait "$PEER_PID" 2>/dev/null
  PEER_PID=""
}

CTL_PID=""
start_ctl() {  # start_ctl LOGNAME [ctl options...]
  local log=$1; shift
  ip netns exec "$NSC" "$BIN/norvane-ctl" --svc "$BIN/norvane-svc" --server 10.200.1.1 --port "$PORT" --user alice \
    --password 'pw-not-logged' --impl vpn --route-mode i --unique-id e2e-unique \
    --device-id-map '{"mac":"02:00:00:00:00:01"}' "$@" >"$TMP/$log.ctl.out" 2>"$TMP/$log.ctl.err" &
  CTL_PID=$!
  PIDS+=("$CTL_PID")
}
# Exit status of the ctl (which is the service's), after closing the channel.
stop_ctl() {
  local status
  kill -TERM "$CTL_PID" 2>/dev/null
  if ! wait_for 40 bash -c "! kill -0 $CTL_PID 2>/dev/null"; then
    echo "ctl did not end"; kill -9 "$CTL_PID" 2>/dev/null
  fi
  wait "$CTL_PID"; status=$?
  CTL_PID=""
  return "$status"
}
status_seen() {  # status_seen LOGNAME ERE: a status line matching it has arrived
  grep -Eq "^status $2\$" "$TMP/$1.ctl.out"
}
show_logs() {
  echo "--- $1 ctl stdout"; tail -n 20 "$TMP/$1.ctl.out"
  echo "--- $1 ctl/service stderr"; tail -n 40 "$TMP/$1.ctl.err"
  echo "--- $1 peer"; tail -n 20 "$TMP/$1.peer.log"
}
rx_bytes_at_least() {  # the latest status line reports at least N received bytes
  local last
  last=$(grep -E '^status ' "$TMP/$1.ctl.out" | tail -n 1 | sed 's/^status //')
  [ -n "$last" ] && [ "${last%%,*}" -ge "$2" ]
}
no_password_in() { ! grep -q 'pw-not-logged' "$@"; }

# --- 1. connect, ping, HTTP download, close -------------------------------------------------
check "no route to the tunnel address before the session" bash -c "! ip netns exec $NSC ping -c 1 -W 1 $SIP >/dev/null 2>&1"
start_peer main --ka 5 --kat 20
start_ctl main
if wait_for 40 status_seen main '[0-9]+,[0-9]+,200,,,'; then pass "state 200 reached"; else fail "state 200 reached"; show_logs main; fi
check "client tun device is up" wait_for 20 bash -c "ip netns exec $NSC ip -o addr show | grep -q 'inet $CIP'"
check "ping crosses the tunnel" wait_for 20 inc ping -q -c 1 -W 2 "$SIP"
check "three pings in a row" inc ping -q -c 3 -i 0.2 -W 2 "$SIP"
inc curl -sS --max-time 60 -o "$TMP/blob.got" "http://$SIP:8080/blob.bin" 2>"$TMP/curl.err"
GOT_HASH=$(sha256sum < "$TMP/blob.got" 2>/dev/null | cut -d' ' -f1)
if [ "$GOT_HASH" = "$EXPECTED_HASH" ]; then
  pass "HTTP download through the tunnel has the right hash"
else
  fail "HTTP download through the tunnel has the right hash"
  cat "$TMP/curl.err"; inc ip route; inc ip -s link show
fi
check "status counts the received bytes" wait_for 40 rx_bytes_at_least main 5000000
check "peer saw \"con\"" grep -q '"con"' "$TMP/main.peer.log"
TUN_NAME=$(inc ip -o addr show | awk -v cip="$CIP" '$4 ~ "^"cip {print $2; exit}')
check "client tun device name found ($TUN_NAME)" [ -n "$TUN_NAME" ]
check "the kernel reports checksum and segmentation offload on the tun device" tun_offloads_on "$TUN_NAME"
TX_BEFORE=$(tx_counts "$TUN_NAME")
UP=$(inc curl -sS --max-time 60 -T "$TMP/www/blob.bin" "http://$SIP:8080/upload" 2>>"$TMP/curl.err")
TX_AFTER=$(tx_counts "$TUN_NAME")
check "HTTP upload through the tunnel arrives with the right hash" [ "$UP" = "$EXPECTED_HASH" ]
check "the upload left through the tun as super-packets" left_as_super_packets "$TUN_NAME" "$TX_BEFORE" "$TX_AFTER"

# --- glibc lookups through the local relay ---------------------------------------------------
# The resolver file now names only the local relay; getent (getaddrinfo) sends its A and AAAA
# questions at once from one socket. Both answers must reach it: a lost one would make glibc
# wait out its 5-second time-out and ask again.
check "resolver configuration replaced by the local relay" \
  bash -c "grep -qx 'nameserver 127.0.0.1' '/etc/netns/$NSC/resolv.conf' && [ \$(grep -c '^nameserver' '/etc/netns/$NSC/resolv.conf') = 1 ]"
for name in glibc-one.norvane.test glibc-two.norvane.test; do
  START_MS=$(date +%s%3N)
  HOSTS=$(inc timeout 20 getent ahosts "$name" 2>&1)
  ELAPSED_MS=$(( $(date +%s%3N) - START_MS ))
  check "getent ahosts $name answered with the A record (${HOSTS%%$'\n'*})" \
    grep -q "^$DNS_ANSWER " <<<"$HOSTS"
  check "$name: A and AAAA each asked once, no retry after a lost answer" \
    bash -c "[ \$(grep -c '^query $name A$' '$TMP/dns.log') = 1 ] && [ \$(grep -c '^query $name AAAA$' '$TMP/dns.log') = 1 ]"
  # The fault this guards against is a 5 s stall; the bound leaves room for a loaded machine.
  check "$name: getent returned well before the resolver's 5 s time-out (${ELAPSED_MS} ms)" [ "$ELAPSED_MS" -lt 4000 ]
done

stop_ctl; STATUS=$?
check "service exits 0 when the channel closes" [ "$STATUS" = 0 ]
check "client tun device removed" bash -c "[ -n '$TUN_NAME' ] && ! ip netns exec $NSC ip link show '$TUN_NAME' >/dev/null 2>&1"
check "resolver configuration restored" cmp -s "$TMP/resolv.orig" "/etc/netns/$NSC/resolv.conf"
check "password never written out" no_password_in "$TMP/main.ctl.out" "$TMP/main.ctl.err" "$TMP/main.peer.log"
[ "$FAILED" = 0 ] || show_logs main
stop_peer

# --- 2. authentication failure --------------------------------------------------------------
start_peer authfail --fail-ft auth.password --fail-fm 'wrong password'
start_ctl authfail --until-stop
if wait_for 40 status_seen authfail '[0-9]+,[0-9]+,0,,auth\.password,wrong password'; then
  pass "auth failure ends with auth.password and no retriable"
else
  fail "auth failure ends with auth.password and no retriable"; show_logs authfail
fi
stop_ctl; STATUS=$?
check "norvane-ctl exits 4 (authentication failed) after the auth failure" [ "$STATUS" = 4 ]
check "service exits 0 after the auth failure" grep -q '^norvane-ctl: service exited with status 0$' "$TMP/authfail.ctl.err"
stop_peer

# --- 3. silent peer -------------------------------------------------------------------------
start_peer silent --ka 5 --kat 15 --silent-after 1
start_ctl silent
if wait_for 40 status_seen silent '[0-9]+,[0-9]+,200,,,'; then pass "silent: connected first"; else fail "silent: connected first"; fi
if wait_for 40 status_seen silent '[0-9]+,[0-9]+,0,retriable,timeout,client keep alive timeout'; then
  pass "silent peer ends with timeout, retriable"
else
  fail "silent peer ends with timeout, retriable"; show_logs silent
fi
stop_ctl
stop_peer

# --- 4. "off" from the peer -----------------------------------------------------------------
start_peer off --off-after 3 --off-ft session.kick --off-fm 'kicked by admin'
start_ctl off
if wait_for 40 status_seen off '[0-9]+,[0-9]+,0,,session\.kick,kicked by admin'; then
  pass "peer \"off\" ends the session with its ft/fm"
else
  fail "peer \"off\" ends the session with its ft/fm"; show_logs off
fi
check "the stopped session says \"off\" to the peer" wait_for 10 grep -q '"off" from the client' "$TMP/off.peer.log"
stop_ctl
stop_peer

# --- 5. network lock holds a connected session ----------------------------------------------
# The peer sends its packets as NetPkt commands here, the other form the client accepts.
start_peer lock --off-after 3 --off-ft net --off-fm 'link lost' --netpkt
start_ctl lock --network-lock on
if wait_for 40 status_seen lock '[0-9]+,[0-9]+,200,,net,link lost'; then
  pass "network lock keeps state 200 with the failure recorded"
else
  fail "network lock keeps state 200 with the failure recorded"; show_logs lock
fi
check "traffic (as NetPkt commands) still crosses the locked session" wait_for 10 inc ping -q -c 1 -W 2 "$SIP"
stop_ctl; STATUS=$?
check "locked session: service exits 0 when the channel closes" [ "$STATUS" = 0 ]
check "locked session: tun device removed" bash -c "! ip netns exec $NSC ip -o addr show | grep -q 'inet $CIP'"
stop_peer

echo "$PASSED passed, $FAILED failed"
[ "$FAILED" = 0 ]
