#!/usr/bin/env bash
# "proxy-tun" end to end: applications in the client namespace use plain sockets; the service
# takes their packets out of its tun device, turns TCP connections into connections to its own
# listener (the device NAT) and UDP datagrams into framed relay streams, and relays both to
# norvane-peer's TCP side in the server namespace.
#   client namespace: norvane-ctl + norvane-svc, veth 10.203.7.1/24
#   server namespace: norvane-peer (TCP side) on 10.203.7.2, test servers on $TARGET (an extra
#                     address of its loopback interface; the peer reaches it locally)
# Reserved ranges (10/8 among them) never go into the tunnel whatever the include list says, so
# the include route names an address outside them. It exists only on the loopback interface inside
# the server namespace, and the client namespace has no route for it except the tunnel: nothing
# leaves the two namespaces.
# Usage: bash proxy_tun_test.sh <bin-dir>   (NORVANE_E2E_KEEP=DIR keeps the logs there)
set -u

BIN=$(cd "${1:?usage: $0 <bin-dir>}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
KEY="$HERE/../fixtures/server_rsa1024.pem"
TAG=$$
NSC="nptc$TAG"
NSS="npts$TAG"
VC="ntc$TAG"
VS="nts$TAG"
CLIENT_VETH=10.203.7.1
PEER_ADDR=10.203.7.2
PEER_PORT=7443
TARGET=198.20.0.1
CIP=10.204.0.2
SIP=10.204.0.1
TMP=$(mktemp -d /tmp/norvane-ptun-e2e.XXXXXX)
source "$(dirname "$0")/lib.sh"
trap e2e_cleanup EXIT
e2e_require ip curl dig python3 sha256sum ethtool

# --- namespaces -----------------------------------------------------------------------------
ip netns add "$NSC" && ip netns add "$NSS" || { echo "0 passed, 1 failed"; exit 1; }
ip link add "$VC" type veth peer name "$VS"
ip link set "$VC" netns "$NSC"
ip link set "$VS" netns "$NSS"
inc ip addr add "$CLIENT_VETH/24" dev "$VC"
ins ip addr add "$PEER_ADDR/24" dev "$VS"
inc ip link set lo up; inc ip link set "$VC" up
ins ip link set lo up; ins ip link set "$VS" up
ins ip addr add "$TARGET/32" dev lo
# The service replaces the resolver configuration; inside the namespace that is this file.
mkdir -p "/etc/netns/$NSC"
printf 'nameserver %s\n# norvane proxy-tun e2e original\n' "$PEER_ADDR" > "/etc/netns/$NSC/resolv.conf"
cp "/etc/netns/$NSC/resolv.conf" "$TMP/resolv.orig"
export NORVANE_RESOLV_BACKUP="$TMP/resolv.conf.bak"
export NORVANE_INSTANCE_LOCK="$TMP/instance.lock"  # this run's own: runs side by side never meet

# --- test servers in the server namespace ---------------------------------------------------
mkdir -p "$TMP/www"
head -c 50000000 /dev/urandom > "$TMP/www/blob.bin"
echo "hello through the tun" > "$TMP/www/index.html"
BLOB_HASH=$(sha256sum < "$TMP/www/blob.bin" | cut -d' ' -f1)
ip netns exec "$NSS" python3 "$HERE/proxy_web_server.py" "$TARGET" 8080 "$TMP/www" >"$TMP/web.log" 2>&1 &
PIDS+=($!)

# UDP: a DNS server on 53 (every A query is answered with 192.0.2.77, the query id echoed),
# echo servers on 7000 and 443 (the latter would answer if a datagram ever reached it), and on
# 7001 an echo that repeats the datagram up to 4000 bytes (an answer larger than the tun MTU).
cat >"$TMP/udp_servers.py" <<'EOF'
import select, socket, struct, sys
address = sys.argv[1]
sockets = {}
for port in (53, 7000, 7001, 443):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, port))
    sockets[s.fileno()] = (s, port)
print("ready", flush=True)

def dns_answer(query):
    if len(query) < 12:
        return None
    end = 12
    while end < len(query) and query[end] != 0:
        end += 1 + query[end]
    question = query[12:end + 5]
    header = query[:2] + struct.pack(">HHHHH", 0x8180, 1, 1, 0, 0)
    answer = struct.pack(">HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton("192.0.2.77")
    return header + question + answer

while True:
    ready, _, _ = select.select(list(sockets), [], [])
    for fd in ready:
        s, port = sockets[fd]
        data, peer = s.recvfrom(65535)
        print("udp %d from %s:%d, %d bytes" % (port, peer[0], peer[1], len(data)), flush=True)
        if port == 53:
            reply = dns_answer(data)
        elif port == 7001:
            reply = (data * (4000 // max(len(data), 1) + 1))[:4000]
        else:
            reply = data
        if reply:
            s.sendto(reply, peer)
EOF
ip netns exec "$NSS" python3 "$TMP/udp_servers.py" "$TARGET" >"$TMP/udp.log" 2>&1 &
PIDS+=($!)

# A UDP client for the client namespace: sends one datagram, prints the SHA-256 of the answer
# and of the expected answer (what was sent, or that repeated up to the given length), or
# "timeout".
cat >"$TMP/udp_client.py" <<'EOF'
import hashlib, os, socket, sys
host, port, size, wait = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
repeat_to = int(sys.argv[5]) if len(sys.argv) > 5 else 0
payload = os.urandom(size)
expected = (payload * (repeat_to // size + 1))[:repeat_to] if repeat_to else payload
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(wait)
s.sendto(payload, (host, port))
try:
    data, _ = s.recvfrom(65535)
    print(hashlib.sha256(data).hexdigest(), hashlib.sha256(expected).hexdigest())
except socket.timeout:
    print("timeout")
EOF

check "web server ready" wait_for 10 grep -q ready "$TMP/web.log"
check "UDP servers ready" wait_for 10 grep -q ready "$TMP/udp.log"

ip netns exec "$NSS" "$BIN/norvane-peer" --tcp-port "$PEER_PORT" --listen "$PEER_ADDR" --key "$KEY" --cip "$CIP" --sip "$SIP" \
  --dns "$TARGET" --ka 5 --kat 30 --verbose >"$TMP/peer.log" 2>&1 &
PIDS+=($!)
check "peer listening" wait_for 10 grep -q listening "$TMP/peer.log"

# --- session --------------------------------------------------------------------------------
ip netns exec "$NSC" "$BIN/norvane-ctl" --svc "$BIN/norvane-svc" --server "$PEER_ADDR" --port "$PEER_PORT" --user alice \
  --password 'pw-not-logged' --impl proxy-tun --route-mode i --route "$TARGET/32" --unique-id e2e-ptun \
  --device-id-map '{"mac":"02:00:00:00:00:02"}' >"$TMP/ctl.out" 2>"$TMP/ctl.err" &
CTL_PID=$!
PIDS+=("$CTL_PID")

show_logs() {
  echo "--- ctl stdout"; tail -n 20 "$TMP/ctl.out"
  echo "--- ctl/service stderr"; tail -n 60 "$TMP/ctl.err"
  echo "--- peer"; tail -n 30 "$TMP/peer.log"
}
status_seen() { grep -Eq "^status $1\$" "$TMP/ctl.out"; }
tun_addressed() { inc ip -o addr show | grep -q "inet $CIP"; }
listener_up() { inc ss -Hltn "src $CIP" | grep -q .; }
routed_into_tun() { inc ip route get "$TARGET" | grep -q "dev norvane"; }

if wait_for 40 status_seen '[0-9]+,[0-9]+,200,,,'; then pass "state 200 reached"; else
  fail "state 200 reached"; show_logs; finish; fi
check "tun device carries the client tunnel address" wait_for 20 tun_addressed
check "listener bound to the client tunnel address" wait_for 20 listener_up
check "include route sends the test address into the tun" wait_for 20 routed_into_tun
# The route lookup itself must succeed (and name a device) before "not the tun" means anything.
peer_route_outside_tun() {
  local r; r=$(inc ip route get "$PEER_ADDR") || return 1
  [[ "$r" == *" dev "* && "$r" != *"dev norvane"* ]]
}
check "the peer's own address stays outside the tun" peer_route_outside_tun
TUN_NAME=$(inc ip -o addr show | awk -v cip="$CIP" '$4 ~ "^"cip {print $2; exit}')
check "tun device name found ($TUN_NAME)" [ -n "$TUN_NAME" ]
check "the kernel reports checksum and segmentation offload on the tun device" tun_offloads_on "$TUN_NAME"

# --- TCP through the device NAT ---------------------------------------------------------------
c() { inc curl -sS --noproxy '*' --max-time 120 "$@"; }
check "small page by address" [ "$(c "http://$TARGET:8080/index.html" 2>>"$TMP/curl.err")" = "hello through the tun" ]
GOT=$(c "http://$TARGET:8080/blob.bin" 2>>"$TMP/curl.err" | sha256sum | cut -d' ' -f1)
check "50 MB download keeps its hash" [ "$GOT" = "$BLOB_HASH" ]
TX_BEFORE=$(tx_counts "$TUN_NAME")
UP=$(c -T "$TMP/www/blob.bin" "http://$TARGET:8080/upload" 2>>"$TMP/curl.err")
TX_AFTER=$(tx_counts "$TUN_NAME")
check "50 MB upload keeps its hash" [ "$UP" = "$BLOB_HASH" ]
check "the upload left through the tun as super-packets" left_as_super_packets "$TUN_NAME" "$TX_BEFORE" "$TX_AFTER"
check "peer relayed the connection to the test address" grep -q "relay for session .* to $TARGET:8080" "$TMP/peer.log"

mkdir -p "$TMP/many"
seq 1 30 | inc xargs -P 30 -I{} curl -s --noproxy '*' --max-time 60 -o "$TMP/many/{}" "http://$TARGET:8080/index.html"
GOOD=$(grep -lx "hello through the tun" "$TMP/many"/* 2>/dev/null | wc -l)
check "30 concurrent connections all complete ($GOOD/30)" [ "$GOOD" = 30 ]

# A destination that refuses: the application's connection (already accepted by the local
# listener) must end promptly with an error, not hang until its own time-out.
START=$(date +%s)
inc curl -sS --noproxy '*' --max-time 30 -o /dev/null "http://$TARGET:9/" 2>>"$TMP/curl.err"; CODE=$?
ELAPSED=$(( $(date +%s) - START ))
check "connection to a closed port fails without hanging (curl $CODE after ${ELAPSED}s)" \
  bash -c "[ $CODE != 0 ] && [ $CODE != 28 ] && [ $ELAPSED -lt 20 ]"
check "page still served after the refused connection" \
  [ "$(c "http://$TARGET:8080/index.html" 2>>"$TMP/curl.err")" = "hello through the tun" ]

# --- UDP relay ---------------------------------------------------------------------------------
ANSWER=$(inc dig +short +time=3 +tries=2 @"$TARGET" e2e.norvane.test A 2>&1)
check "dig through the UDP relay is answered (${ANSWER//$'\n'/ })" [ "$ANSWER" = "192.0.2.77" ]
check "peer relayed the query as a UDP flow" grep -q "UDP datagram to $TARGET:53" "$TMP/peer.log"
read -r ECHOED SENT < <(inc python3 "$TMP/udp_client.py" "$TARGET" 7000 1200 5)
check "1200-byte UDP echo comes back unchanged" [ "${ECHOED:-x}" = "${SENT:-y}" ]
read -r ECHOED SENT < <(inc python3 "$TMP/udp_client.py" "$TARGET" 7001 100 5 4000)
check "4000-byte UDP answer (over the tun MTU) arrives whole" [ "${ECHOED:-x}" = "${SENT:-y}" ]
read -r ECHOED SENT < <(ins python3 "$TMP/udp_client.py" "$TARGET" 443 100 3)
check "the port-443 echo server answers inside the server namespace" [ "${ECHOED:-x}" = "${SENT:-y}" ]
read -r ECHOED SENT < <(inc python3 "$TMP/udp_client.py" "$TARGET" 443 100 3)
check "UDP to port 443 from the client is dropped (${ECHOED:-})" [ "${ECHOED:-}" = "timeout" ]
# Only the control datagram above ever reached the port-443 server.
check "no client datagram reached the port-443 server" \
  bash -c "[ \$(grep -c '^udp 443 ' '$TMP/udp.log') = 1 ] && ! grep -q 'UDP datagram to $TARGET:443' '$TMP/peer.log'"

# The local DNS relay on 127.0.0.1:53 forwards to the server's DNS server, which is reached
# through the same UDP relay.
ANSWER=$(inc dig +short +time=3 +tries=2 @127.0.0.1 e2e.norvane.test A 2>&1)
check "local DNS relay answers through the tun (${ANSWER//$'\n'/ })" [ "$ANSWER" = "192.0.2.77" ]
check "resolver configuration points at the local relay" grep -q '^nameserver 127.0.0.1' "/etc/netns/$NSC/resolv.conf"

rx_at_least() {  # the latest status line reports at least $1 received and $2 sent bytes
  local last rx tx
  last=$(grep -E '^status ' "$TMP/ctl.out" | tail -n 1 | sed 's/^status //')
  rx=${last%%,*}; tx=${last#*,}; tx=${tx%%,*}
  [ -n "$last" ] && [ "$rx" -ge "$1" ] && [ "$tx" -ge "$2" ]
}
check "status counts the relayed bytes both ways" wait_for 15 rx_at_least 50000000 50000000

# --- end of the session ------------------------------------------------------------------------
# The channel closes while a download is still running through the NAT: the session's
# relays are torn down under traffic.
ip netns exec "$NSC" curl -s --noproxy '*' --max-time 30 --limit-rate 400k -o "$TMP/cut.bin" \
  "http://$TARGET:8080/blob.bin" 2>/dev/null &
PIDS+=($!)
check "download in flight before the channel closes" wait_for 10 bash -c "[ -s '$TMP/cut.bin' ]"
kill -TERM "$CTL_PID" 2>/dev/null
if ! wait_for 40 bash -c "! kill -0 $CTL_PID 2>/dev/null"; then echo "ctl did not end"; kill -9 "$CTL_PID"; fi
wait "$CTL_PID"; STATUS=$?
check "service exits 0 when the channel closes" [ "$STATUS" = 0 ]
check "tun device removed" bash -c "[ -n '$TUN_NAME' ] && ! ip netns exec $NSC ip link show '$TUN_NAME' >/dev/null 2>&1"
check "resolver configuration restored" cmp -s "$TMP/resolv.orig" "/etc/netns/$NSC/resolv.conf"
check "password never written out" bash -c "! grep -q pw-not-logged '$TMP/ctl.out' '$TMP/ctl.err' '$TMP/peer.log'"
[ "$FAILED" = 0 ] || show_logs
finish
