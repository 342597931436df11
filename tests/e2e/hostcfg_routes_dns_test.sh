#!/usr/bin/env bash
# End to end: host configuration of a "vpn" session between two network namespaces.
#   client namespace: norvane-ctl + norvane-svc, veth 10.200.2.2/24 and fd00:2::2/64 (dual stack,
#                     an IPv6 default route through the server namespace), resolver file of its own
#   server namespace: the client's uplink. norvane-peer (UDP side, own tun 10.201.0.1 <->
#                     10.201.0.2; a TCP side for "proxy-tun"), veth 10.200.2.1/24 and
#                     fd00:2::1/64, a small DNS responder on 10.201.0.53 and 10.201.0.54 (the peer's
#                     "dns") and on fd00:53::53 (a DNS64 for the NAT64 case), a web server on
#                     every address (10.201.0.53 through the tunnel, fd00:99::80 native IPv6),
#                     and counters of the IPv6 packets that arrive from the client's global address
# Checks: the routes through the client's tun equal what norvane-routes prints for the same input
# (include and exclude mode), the resolver file points at the local relay and DNS answers cross the
# tunnel, and the host's resolver file comes back byte for byte after the channel closes, after
# SIGTERM, and (through the next start) after SIGKILL; a resolver file rewritten mid-session (in
# place, by rename) is replaced again and the host's newest file restored at the end; when
# 127.0.0.1:53 is taken, the server's DNS servers are installed instead, with the warn line.
# IPv6 around the tunnel: in exclude mode ("vpn" and "proxy-tun") IPv6 fails at once and no packet
# leaves, the relay answers AAAA with no data so a dual-stack name goes over IPv4 through the
# tunnel; the block goes with the session (close, SIGTERM; after SIGKILL through the next start);
# include mode keeps IPv6; behind NAT64 the session and DNS keep working while IPv6 is blocked.
# Usage: bash hostcfg_routes_dns_test.sh <bin-dir>   (NORVANE_E2E_KEEP=DIR keeps the logs there)
set -u

BIN=$(cd "${1:?usage: $0 <bin-dir>}" && pwd)
SRC=$(cd "$(dirname "$0")/../.." && pwd)
KEY="$SRC/tests/fixtures/server_rsa1024.pem"
TAG=$$
NSC="nvhcc$TAG"
NSS="nvhcs$TAG"
VC="nvhc$TAG"
VS="nvhs$TAG"
PEER_TUN="nvhp$TAG"
PORT=5556
SERVER=10.200.2.1
SIP=10.201.0.1
CIP=10.201.0.2
DNS1=10.201.0.53
DNS2=10.201.0.54
ANSWER=192.0.2.77
TCP_PORT=7556
V6C=fd00:2::2
V6S=fd00:2::1
WEB6=fd00:99::80
DNS64=fd00:53::53
NAT64_SERVER=64:ff9b::ac8:201  # 64:ff9b::10.200.2.1, the server as DNS64 would synthesize it
TMP=$(mktemp -d /tmp/norvane-hostcfg-e2e.XXXXXX)
RESOLV="/etc/netns/$NSC/resolv.conf"
export NORVANE_RESOLV_BACKUP="$TMP/state/resolv.conf.bak"
export NORVANE_INSTANCE_LOCK="$TMP/state/instance.lock"  # this run's own: runs side by side never meet
source "$(dirname "$0")/lib.sh"
trap e2e_cleanup EXIT
trap 'echo "interrupted"; exit 1' INT TERM HUP
e2e_require ip dig python3 cmp sort comm curl ip6tables
HOST_RESOLV_SUM=$(cat /etc/resolv.conf 2>/dev/null | cksum)

# --- namespaces -----------------------------------------------------------------------------
ip netns add "$NSC" && ip netns add "$NSS" || abort "can not create the namespaces"
ip link add "$VC" type veth peer name "$VS" || abort "can not create the veth pair"
ip link set "$VC" netns "$NSC"
ip link set "$VS" netns "$NSS"
inc ip addr add 10.200.2.2/24 dev "$VC"
ins ip addr add "$SERVER/24" dev "$VS"
inc ip link set lo up; inc ip link set "$VC" up
ins ip link set lo up; ins ip link set "$VS" up
ins ip addr add "$DNS1/32" dev lo
ins ip addr add "$DNS2/32" dev lo
inc ip -6 addr add "$V6C/64" dev "$VC" nodad
ins ip -6 addr add "$V6S/64" dev "$VS" nodad
inc ip -6 route add default via "$V6S" dev "$VC"
for a in "$WEB6" "$DNS64" "$NAT64_SERVER"; do ins ip -6 addr add "$a/128" dev lo; done
# The uplink counts what arrives from the client's global address, neighbour discovery aside.
ins ip6tables -A INPUT -s "$V6C" ! -p ipv6-icmp || abort "ip6tables does not work here"
ins ip6tables -A INPUT -s "$V6C" -p ipv6-icmp --icmpv6-type echo-request

# The service rewrites /etc/resolv.conf; `ip netns exec` puts this file over it. Its bytes are
# deliberately unusual (no final newline, a tab, odd permissions) so that "byte for byte" means it.
mkdir -p "/etc/netns/$NSC" "$TMP/state"
printf 'nameserver 10.200.2.1\n# norvane hostcfg e2e original %s\n\toptions\tndots:1\nsearch example.invalid' \
  "$TAG" > "$RESOLV"
chmod 0640 "$RESOLV"
cp -p "$RESOLV" "$TMP/resolv.orig"
# Never start a service unless the namespace really sees this file as /etc/resolv.conf.
inc cmp -s /etc/resolv.conf "$TMP/resolv.orig" || abort "the namespace does not see its own resolver file"

resolv_is_orig() { cmp -s "$TMP/resolv.orig" "$RESOLV"; }
resolv_is_local() {
  grep -qx 'nameserver 127.0.0.1' "$RESOLV" && [ "$(grep -c '^nameserver' "$RESOLV")" = 1 ]
}
no_backup_left() { [ ! -e "$NORVANE_RESOLV_BACKUP" ]; }

# --- DNS responder in the server namespace ---------------------------------------------------
# A questions get $ANSWER; names starting with "dual-" have both an A record ($DNS1, reached through
# the tunnel by its /32 route) and an AAAA record ($WEB6, native IPv6). ipv4only.arpa has its real A record on the
# IPv4 servers; the IPv6 server is a DNS64 of an IPv6-only network: there it has only the AAAA
# records synthesized with 64:ff9b::/96. Everything else gets no data.
cat > "$TMP/dns_responder.py" <<'EOF'
import select, socket, struct, sys
a_answer, dual_a, dual_aaaa = sys.argv[1:4]
socks = []
for address in sys.argv[4:]:
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.bind((address, 53))  # one socket per address: replies leave from the asked address
    socks.append(s)
print("dns responder ready", flush=True)

def records(name, qtype, dns64):
    if name == "ipv4only.arpa":
        if qtype == 28 and dns64:
            return [socket.inet_pton(socket.AF_INET6, "64:ff9b::c000:aa"),
                    socket.inet_pton(socket.AF_INET6, "64:ff9b::c000:ab")]
        if qtype == 1 and not dns64:
            return [socket.inet_aton("192.0.0.170")]
        return []
    if qtype == 1:
        return [socket.inet_aton(dual_a if name.startswith("dual-") else a_answer)]
    if qtype == 28 and name.startswith("dual-"):
        return [socket.inet_pton(socket.AF_INET6, dual_aaaa)]
    return []

while True:
    ready, _, _ = select.select(socks, [], [])
    for s in ready:
        data, peer = s.recvfrom(4096)
        if len(data) < 12:
            continue
        end, labels = 12, []
        while end < len(data) and data[end] != 0:
            labels.append(data[end + 1:end + 1 + data[end]].decode("ascii", "replace"))
            end += data[end] + 1
        if end + 5 > len(data):
            continue
        name = ".".join(labels).lower()
        qtype = struct.unpack(">H", data[end + 1:end + 3])[0]
        answers = records(name, qtype, s.family == socket.AF_INET6)
        header = data[:2] + struct.pack(">HHHHH", 0x8180, 1, len(answers), 0, 0)
        body = b"".join(b"\xc0\x0c" + struct.pack(">HHIH", qtype, 1, 60, len(r)) + r for r in answers)
        s.sendto(header + data[12:end + 5] + body, peer)
        kind = {1: "A", 28: "AAAA"}.get(qtype, str(qtype))
        print("answered %s for %s from %s (%s)" % (name, s.getsockname()[0], peer[0], kind), flush=True)
EOF
ip netns exec "$NSS" python3 "$TMP/dns_responder.py" "$ANSWER" "$DNS1" "$WEB6" "$DNS1" "$DNS2" "$DNS64" \
  >"$TMP/dns.log" 2>&1 &
PIDS+=($!)
wait_for 10 grep -q 'dns responder ready' "$TMP/dns.log" || abort "DNS responder did not start"

# --- web server in the server namespace, on both families ------------------------------------
mkdir -p "$TMP/www"
echo "hello over ipv4 and ipv6" > "$TMP/www/hello.txt"
ip netns exec "$NSS" python3 -m http.server 8080 --bind :: --directory "$TMP/www" >"$TMP/web.log" 2>&1 &
PIDS+=($!)
wait_for 20 bash -c "ip netns exec $NSS ss -ltn | grep -q ':8080 '" || abort "web server did not start"

# --- peer -----------------------------------------------------------------------------------
PEER_PID=""
start_peer() {  # start_peer LISTEN-ADDRESS LOGNAME
  ip netns exec "$NSS" "$BIN/norvane-peer" --udp-port "$PORT" --listen "$1" --key "$KEY" --cip "$CIP" --sip "$SIP" \
    --dns "$DNS1,$DNS2" --ka 5 --kat 30 --tun "$PEER_TUN" >"$TMP/$2" 2>&1 &
  PEER_PID=$!
  PIDS+=("$PEER_PID")
  wait_for 10 ins ip link show "$PEER_TUN" >/dev/null 2>&1 || { cat "$TMP/$2"; abort "peer tun did not appear"; }
  ins ip addr add "$SIP" peer "$CIP" dev "$PEER_TUN"
  ins ip link set "$PEER_TUN" up
}
start_peer "$SERVER" peer.log

# --- client helpers -------------------------------------------------------------------------
CTL_PID=""
start_ctl() {  # start_ctl LOGNAME [ctl options...]
  local log=$1; shift
  ip netns exec "$NSC" "$BIN/norvane-ctl" --svc "$BIN/norvane-svc" --server "$SERVER" --port "$PORT" --user alice \
    --password 'pw-hostcfg' --impl vpn --unique-id e2e-hostcfg \
    --device-id-map '{"mac":"02:00:00:00:00:02"}' "$@" >"$TMP/$log.ctl.out" 2>"$TMP/$log.ctl.err" &
  CTL_PID=$!
  PIDS+=("$CTL_PID")
  # The service too, so that the clean-up reaches it even if the ctl is gone.
  if wait_for 10 grep -q '^norvane-ctl: started ' "$TMP/$log.ctl.err"; then
    PIDS+=("$(svc_pid_of "$log")")
  fi
}
# Closes the channel (SIGTERM to the ctl); returns the ctl's exit status, which is the service's.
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
# Waits for the ctl to end by itself (after its service ended); returns its exit status.
wait_ctl() {
  local status
  if ! wait_for 30 bash -c "! kill -0 $CTL_PID 2>/dev/null"; then
    echo "ctl did not end"; kill -9 "$CTL_PID" 2>/dev/null
  fi
  wait "$CTL_PID"; status=$?
  CTL_PID=""
  return "$status"
}
svc_pid_of() {  # the service's pid, from the ctl's "started ... (pid N)" line
  sed -n 's/^norvane-ctl: started .* (pid \([0-9][0-9]*\)).*/\1/p' "$TMP/$1.ctl.err" | head -n 1
}
status_seen() {  # status_seen LOGNAME ERE
  grep -Eq "^status $2\$" "$TMP/$1.ctl.out"
}
tun_name() {
  inc ip -o -4 addr show | awk -v cip="$CIP" '$4 ~ "^"cip"(/|$)" {print $2; exit}'
}
show_logs() {
  echo "--- $1 ctl stdout"; tail -n 20 "$TMP/$1.ctl.out"
  echo "--- $1 ctl/service stderr"; tail -n 60 "$TMP/$1.ctl.err"
  echo "--- peer"; tail -n 20 "$TMP/peer.log"
}
# Connected and configured: state 200 and the resolver file pointed at the local relay (the DNS
# change is the last step of the host configuration, after every route).
wait_configured() {  # wait_configured LOGNAME
  if wait_for 40 status_seen "$1" '[0-9]+,[0-9]+,200,,,' && wait_for 20 resolv_is_local; then
    return 0
  fi
  show_logs "$1"
  return 1
}
# The routes through a device as a sorted set of prefixes ("a.b.c.d" alone means a /32).
installed_prefixes() {  # installed_prefixes DEV
  inc ip -4 route show dev "$1" | awk '{p = $1; if (p !~ /\//) p = p "/32"; print p}' | sort -u
}
ip_to_int() {
  local IFS=.; local -a o=($1)
  echo $(( (o[0] << 24) + (o[1] << 16) + (o[2] << 8) + o[3] ))
}
covers() {  # covers PREFIX ADDR: the prefix contains the address
  local net=${1%/*} len=${1#*/}
  local mask=$(( len == 0 ? 0 : (0xffffffff << (32 - len)) & 0xffffffff ))
  [ $(( $(ip_to_int "$net") & mask )) = $(( $(ip_to_int "$2") & mask )) ]
}
none_covers() {  # none_covers FILE ADDR
  local prefix
  while read -r prefix; do
    if covers "$prefix" "$2"; then echo "  $prefix covers $2"; return 1; fi
  done < "$1"
  return 0
}
same_set() {  # same_set EXPECTED ACTUAL: prints the difference when they differ
  if cmp -s "$1" "$2"; then return 0; fi
  echo "  only expected:"; comm -23 "$1" "$2" | head -n 20 | sed 's/^/    /'
  echo "  only installed:"; comm -13 "$1" "$2" | head -n 20 | sed 's/^/    /'
  return 1
}

# --- IPv6 around the tunnel -----------------------------------------------------------------
block_routes() { inc ip -6 route show proto 78; }  # the service's own IPv6 routes
ipv6_blocked() {
  local r; r=$(block_routes)
  grep -q '^unreachable ::/1 ' <<<"$r" && grep -q '^unreachable 8000::/1 ' <<<"$r"
}
no_block_left() { [ -z "$(block_routes)" ]; }
leaks() {  # IPv6 packets from the client's global address that reached the uplink
  ins ip6tables -L INPUT -v -n -x | awk -v src="$V6C" '$0 ~ src {n += $1} END {print n + 0}'
}
# timed_curl OUT curl-args...: curl in the client namespace; sets CURL_STATUS and CURL_MS.
timed_curl() {
  local out=$1; shift
  local start; start=$(date +%s%3N)
  inc curl -sS --noproxy '*' -o "$out" "$@" 2>"$out.err"; CURL_STATUS=$?
  CURL_MS=$(( $(date +%s%3N) - start ))
}
curl6_works() {  # curl6_works NAME: native IPv6 to the uplink's web server
  timed_curl "$TMP/$1.v6ok" -6 --max-time 10 "http://[$WEB6]:8080/hello.txt"
  [ "$CURL_STATUS" = 0 ] && grep -qx 'hello over ipv4 and ipv6' "$TMP/$1.v6ok"
}
# IPv6 fails at once: a reject route answers the connect, where a silent drop would make curl
# wait out its 5 s connect time-out.
curl6_fails_fast() {  # curl6_fails_fast NAME URL
  timed_curl "$TMP/$1.v6" -6 --connect-timeout 5 --max-time 10 "$2"
  echo "measured: $1: curl -6 $2 ended with status $CURL_STATUS after $CURL_MS ms"
  [ "$CURL_STATUS" = 7 ] && [ "$CURL_MS" -lt 1000 ]
}
# During a session that blocks IPv6 (exclude mode): IPv6 fails at once, nothing leaves, the relay
# answers AAAA itself (ipv4only.arpa aside), and a dual-stack name is fetched over IPv4 through
# the tunnel without waiting.
ipv6_blocked_checks() {  # ipv6_blocked_checks NAME
  local name=$1
  check "$name: reject routes ::/1 and 8000::/1 installed, marked with protocol 78" wait_for 10 ipv6_blocked
  check "$name: the block was logged once with its routes" \
    bash -c "[ \$(grep -c 'IPv6 blocked: unreachable ::/1, 8000::/1; exceptions: none' '$TMP/$name.ctl.err') = 1 ]"
  check "$name: on-link IPv6 still answers (ping $V6S)" inc ping -6 -c 1 -W 2 "$V6S"
  ins ip6tables -Z INPUT
  check "$name: curl -6 to [$WEB6] fails at once" curl6_fails_fast "$name" "http://[$WEB6]:8080/hello.txt"
  check "$name: the relay answers AAAA itself: NOERROR, no records" \
    bash -c "ip netns exec $NSC dig +time=2 +tries=1 @127.0.0.1 aaaa-$name.norvane.test AAAA > '$TMP/$name.dig6' &&
             grep -q 'status: NOERROR' '$TMP/$name.dig6' && grep -q 'QUERY: 1, ANSWER: 0, AUTHORITY: 0' '$TMP/$name.dig6' &&
             ! grep -q 'answered aaaa-$name.norvane.test' '$TMP/dns.log'"
  check "$name: ipv4only.arpa AAAA is still relayed to the server's DNS" \
    bash -c "ip netns exec $NSC dig +time=2 +tries=2 @127.0.0.1 ipv4only.arpa AAAA >/dev/null &&
             grep -q 'answered ipv4only.arpa for .* (AAAA)' '$TMP/dns.log'"
  timed_curl "$TMP/$name.dual" --max-time 10 "http://dual-$name.norvane.test:8080/hello.txt"
  echo "measured: $name: dual-stack name fetched with status $CURL_STATUS after $CURL_MS ms"
  check "$name: a dual-stack name fetches within 2 s (status $CURL_STATUS, $CURL_MS ms)" \
    bash -c "[ $CURL_STATUS = 0 ] && [ $CURL_MS -lt 2000 ] && grep -qx 'hello over ipv4 and ipv6' '$TMP/$name.dual'"
  check "$name: ... by its A record through the tunnel; its AAAA never left the relay" \
    bash -c "grep -q 'answered dual-$name.norvane.test for .* (A)' '$TMP/dns.log' &&
             ! grep -q 'answered dual-$name.norvane.test for .* (AAAA)' '$TMP/dns.log'"
  check "$name: the uplink counted no IPv6 packet from $V6C ($(leaks))" [ "$(leaks)" = 0 ]
}

# --- 1. routes, per mode --------------------------------------------------------------------
# run_routes_case NAME MODE ROUTE-LINE...: one session; routes compared with norvane-routes, DNS
# checked through the tunnel, then the channel is closed and the resolver file must be the original.
run_routes_case() {
  local name=$1 mode=$2; shift 2
  local -a route_args=()
  local line
  : > "$TMP/$name.lines"
  for line in "$@"; do
    route_args+=(--route "$line")
    printf '%s\n' "$line" >> "$TMP/$name.lines"
  done
  "$BIN/norvane-routes" --mode "$mode" --server "$SERVER" --dns "$DNS1,$DNS2" < "$TMP/$name.lines" \
    > "$TMP/$name.generated" || fail "$name: norvane-routes ran"
  { cat "$TMP/$name.generated"; echo "$SIP/32"; } | sort -u > "$TMP/$name.expected"
  [ -s "$TMP/$name.generated" ] || fail "$name: norvane-routes printed a list"

  start_ctl "$name" --route-mode "$mode" "${route_args[@]}"
  if ! wait_configured "$name"; then
    fail "$name: session connected and host configured"
    stop_ctl
    return
  fi
  pass "$name: session connected and host configured"
  local tun
  tun=$(tun_name)
  installed_prefixes "$tun" > "$TMP/$name.installed"
  check "$name: routes through $tun equal norvane-routes output plus $SIP/32 ($(wc -l < "$TMP/$name.expected") prefixes)" \
    same_set "$TMP/$name.expected" "$TMP/$name.installed"
  check "$name: no tunnel route covers the server address $SERVER" none_covers "$TMP/$name.installed" "$SERVER"
  check "$name: the server is still reached over the veth" \
    bash -c "ip netns exec $NSC ip -4 route get $SERVER | grep -q 'dev $VC'"
  check "$name: resolver file names only 127.0.0.1" resolv_is_local
  check "$name: backup of the host's resolver file kept in NORVANE_RESOLV_BACKUP" test -s "$NORVANE_RESOLV_BACKUP"
  check "$name: dig @127.0.0.1 answered across the tunnel" \
    bash -c "ip netns exec $NSC dig +short +time=2 +tries=3 @127.0.0.1 probe-$name.norvane.test A | grep -qx $ANSWER"
  check "$name: plain dig (through the resolver file) answered across the tunnel" \
    bash -c "ip netns exec $NSC dig +short +time=2 +tries=3 plain-$name.norvane.test A | grep -qx $ANSWER"
  if [ "$mode" = e ]; then
    ipv6_blocked_checks "$name"
  else
    check "$name: include mode installs no IPv6 block" no_block_left
    check "$name: include mode keeps native IPv6 working" curl6_works "$name"
  fi
  check "$name: the server-side responder got both queries from $CIP, at both DNS servers" \
    bash -c "grep -q 'answered probe-$name.norvane.test for $DNS1 from $CIP' '$TMP/dns.log' &&
             grep -q 'answered probe-$name.norvane.test for $DNS2 from $CIP' '$TMP/dns.log' &&
             grep -q 'answered plain-$name.norvane.test for .* from $CIP' '$TMP/dns.log'"
  local status
  stop_ctl; status=$?
  check "$name: service exits 0 when the channel closes" [ "$status" = 0 ]
  check "$name: resolver file restored byte for byte (and its mode)" \
    bash -c "cmp -s '$TMP/resolv.orig' '$RESOLV' && [ \$(stat -c %a '$RESOLV') = 640 ]"
  check "$name: backup removed after the restore" no_backup_left
  check "$name: tun device gone with its routes" bash -c "[ -z \"\$(ip netns exec $NSC ip -o -4 addr show | grep 'inet $CIP')\" ]"
  check "$name: no IPv6 block left after the close" no_block_left
  check "$name: curl -6 works again after the close" curl6_works "$name.after"
  [ "$FAILED" = 0 ] || show_logs "$name"
}

run_routes_case include i \
  "8.8.8.0/24" \
  "1.2.3.4 255.255.0.0" \
  "96.0.0.0/3" \
  "# a comment line" \
  "203.0.113.0/24" \
  "" \
  "172.16.5.0/24" \
  "198.51.0.0/16"
run_routes_case exclude e \
  "8.8.8.0/24" \
  "1.0.0.0 255.0.0.0" \
  "100.0.0.0/6"

# --- 2. SIGTERM to the service --------------------------------------------------------------
start_ctl sigterm --route-mode i --route "8.8.8.0/24" --block-ipv6 on
if wait_configured sigterm; then
  pass "sigterm: session connected and host configured"
  check "sigterm: --block-ipv6 on blocks IPv6 in include mode too" wait_for 10 ipv6_blocked
  SVC=$(svc_pid_of sigterm)
  if [ -n "$SVC" ] && kill -0 "$SVC" 2>/dev/null; then
    kill -TERM "$SVC"
    wait_ctl; STATUS=$?
    check "sigterm: service (and so the ctl) exits 0" [ "$STATUS" = 0 ]
    check "sigterm: resolver file restored byte for byte" resolv_is_orig
    check "sigterm: backup removed" no_backup_left
    check "sigterm: IPv6 block removed" no_block_left
    check "sigterm: the removal was logged" grep -q 'IPv6 block removed: unreachable ::/1, 8000::/1; exceptions: none' "$TMP/sigterm.ctl.err"
  else
    fail "sigterm: service pid found"; stop_ctl
  fi
else
  fail "sigterm: session connected and host configured"; stop_ctl
fi

# --- 3. SIGKILL, then the next start restores -----------------------------------------------
start_ctl sigkill --route-mode e
if wait_configured sigkill; then
  pass "sigkill: session connected and host configured"
  check "sigkill: IPv6 blocked" wait_for 10 ipv6_blocked
  cp "$RESOLV" "$TMP/resolv.replaced"
  SVC=$(svc_pid_of sigkill)
  # A second service while this session lives: it owns nothing, so its start-up and its end touch
  # neither the replacement with its backup nor the block, and the session it is asked for ends at
  # once with a final reason.
  FIRST_CTL=$CTL_PID
  start_ctl second --route-mode e
  check "second: its session ends at once, finally, naming the owner" \
    wait_for 15 status_seen second "0,0,0,,session\.instance,another norvane-svc \(pid $SVC\) owns the host's network settings"
  check "second: it logs why" grep -q "start refused: another norvane-svc (pid $SVC)" "$TMP/second.ctl.err"
  wait_ctl; STATUS=$?
  CTL_PID=$FIRST_CTL
  check "second: norvane-ctl ends by itself: session ended (status $STATUS)" [ "$STATUS" = 1 ]
  check "second: its service exits 0" grep -q '^norvane-ctl: service exited with status 0$' "$TMP/second.ctl.err"
  check "second: the live session's resolver replacement is untouched" cmp -s "$TMP/resolv.replaced" "$RESOLV"
  check "second: ... and its backup" test -s "$NORVANE_RESOLV_BACKUP"
  check "second: ... and its IPv6 block, which it never removed for a leftover" \
    bash -c "ip netns exec $NSC ip -6 route show proto 78 | grep -q '^unreachable ::/1 ' &&
             ! grep -q 'IPv6 block: removed routes left by an earlier run' '$TMP/second.ctl.err'"
  check "second: the live session still resolves through the tunnel" \
    bash -c "ip netns exec $NSC dig +short +time=2 +tries=3 plain-second.norvane.test A | grep -qx $ANSWER"
  if [ -n "$SVC" ] && kill -0 "$SVC" 2>/dev/null; then
    kill -KILL "$SVC"
    wait_ctl
    check "sigkill: the killed run left its replacement in place" cmp -s "$TMP/resolv.replaced" "$RESOLV"
    check "sigkill: the killed run left its backup" test -s "$NORVANE_RESOLV_BACKUP"
    check "sigkill: the killed run left its reject routes" ipv6_blocked
    # The next run, with no session at all: its start-up alone must put the original back.
    start_ctl leftover --no-start
    check "leftover: next start restores the original resolver file" wait_for 15 resolv_is_orig
    check "leftover: and removes the backup" wait_for 15 no_backup_left
    check "leftover: and the reject routes" wait_for 15 no_block_left
    check "leftover: naming them in one line" grep -q \
      'IPv6 block: removed routes left by an earlier run: ::/1 unreachable, 8000::/1 unreachable' "$TMP/leftover.ctl.err"
    stop_ctl; STATUS=$?
    check "leftover: service exits 0" [ "$STATUS" = 0 ]
    check "leftover: resolver file still the original after that run" resolv_is_orig
    # A full session after the recovery backs up the original again and restores it at the end.
    start_ctl after --route-mode i --route "8.8.8.0/24"
    if wait_configured after; then
      pass "after: session after the recovery connected and configured"
      stop_ctl
      check "after: resolver file restored byte for byte" resolv_is_orig
      check "after: no reject route left" no_block_left
    else
      fail "after: session after the recovery connected and configured"; stop_ctl
    fi
  else
    fail "sigkill: service pid found"; stop_ctl
  fi
else
  fail "sigkill: session connected and host configured"; stop_ctl
fi

# --- 3b. a network manager rewrites the resolver file mid-session --------------------------
# The service checks the file after every slice (5 s) and puts its own back, taking the host's
# newer file as the backup; the end of the session restores that one, and a file the host wrote
# after the last check (just before the end) is kept rather than overwritten with a stale backup.
reapplied_count() {  # reapplied_count LOGNAME
  grep -c 'during the session, replacement applied again' "$TMP/$1.ctl.err"
}
# Bind-mounted file (the `ip netns exec` layout, where a rename onto it fails): rewritten in place.
start_ctl rewrite --route-mode i --route "8.8.8.0/24"
if wait_configured rewrite; then
  pass "rewrite: session connected and host configured"
  printf 'nameserver 10.9.9.1\n# network manager, in place\n' > "$RESOLV"
  check "rewrite: a file rewritten in place is replaced again within a slice" wait_for 15 resolv_is_local
  check "rewrite: ... logged once, with the backup refreshed" wait_for 5 \
    bash -c "[ \$(grep -c 'rewritten during the session, replacement applied again, backup refreshed' '$TMP/rewrite.ctl.err') = 1 ]"
  check "rewrite: plain dig still answered across the tunnel" \
    bash -c "ip netns exec $NSC dig +short +time=2 +tries=3 after-rewrite.norvane.test A | grep -qx $ANSWER"
  sleep 6  # a further slice: our own file is not taken for a rewrite
  check "rewrite: no re-apply without a rewrite ($(reapplied_count rewrite))" [ "$(reapplied_count rewrite)" = 1 ]
  # The network manager writes again just before the end: its file stays.
  printf 'nameserver 10.9.9.2\n# network manager, just before the end\n' > "$RESOLV"
  stop_ctl; STATUS=$?
  check "rewrite: service exits 0" [ "$STATUS" = 0 ]
  check "rewrite: the file the host wrote last is in place, not the stale backup" \
    bash -c "[ \"\$(cat '$RESOLV')\" = \"\$(printf 'nameserver 10.9.9.2\n# network manager, just before the end')\" ]"
  check "rewrite: backup removed" no_backup_left
  # Either no check ran since the write (kept, backup dropped) or one did (re-applied with that
  # file as the backup, then restored): both logged, both leave the host's newest file.
  check "rewrite: the outcome was logged" grep -Eq \
    'rewritten by the host since our change, kept; backup removed|restored .* from ' "$TMP/rewrite.ctl.err"
else
  fail "rewrite: session connected and host configured"; stop_ctl
fi
cp -p "$TMP/resolv.orig" "$RESOLV"

# A plain file (no bind mount): replaced by rename, then rewritten in place.
PLAIN="$TMP/plain/resolv.conf"
mkdir -p "$TMP/plain"
printf 'nameserver 10.9.8.1\n# plain host file\n' > "$PLAIN"
plain_is_local() {
  grep -qx 'nameserver 127.0.0.1' "$PLAIN" && [ "$(grep -c '^nameserver' "$PLAIN")" = 1 ]
}
NORVANE_RESOLV_CONF="$PLAIN" start_ctl plain --route-mode i --route "8.8.8.0/24"
if wait_for 40 status_seen plain '[0-9]+,[0-9]+,200,,,' && wait_for 20 plain_is_local; then
  pass "plain: session connected, the plain resolver file replaced"
  printf 'nameserver 10.9.8.2\n# renamed into place\n' > "$TMP/plain/.nm.tmp"
  mv -f "$TMP/plain/.nm.tmp" "$PLAIN"
  check "plain: a file renamed into place is replaced again within a slice" wait_for 15 plain_is_local
  printf 'nameserver 10.9.8.3\n# rewritten in place\n' > "$PLAIN"
  check "plain: a file rewritten in place is replaced again within a slice" wait_for 15 plain_is_local
  check "plain: each rewrite re-applied and logged once ($(reapplied_count plain))" \
    bash -c "[ \$(grep -c 'during the session, replacement applied again' '$TMP/plain.ctl.err') = 2 ]"
  stop_ctl; STATUS=$?
  check "plain: service exits 0" [ "$STATUS" = 0 ]
  check "plain: the host's latest file restored at the end" \
    bash -c "[ \"\$(cat '$PLAIN')\" = \"\$(printf 'nameserver 10.9.8.3\n# rewritten in place')\" ]"
  check "plain: backup removed" no_backup_left
  check "plain: the namespace's own resolver file untouched" resolv_is_orig
else
  fail "plain: session connected, the plain resolver file replaced"; show_logs plain; stop_ctl
fi

# --- 4. local relay cannot start: the server's DNS servers are installed instead ------------
# Something else holds 127.0.0.1:53 in the client namespace.
ip netns exec "$NSC" python3 -c '
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 53))
print("port 53 taken", flush=True); time.sleep(120)' >"$TMP/blocker.log" 2>&1 &
BLOCKER=$!
PIDS+=("$BLOCKER")
resolv_is_remote() {
  [ "$(grep '^nameserver' "$RESOLV" | tr '\n' ' ')" = "nameserver $DNS1 nameserver $DNS2 " ]
}
if wait_for 10 grep -q 'port 53 taken' "$TMP/blocker.log"; then
  start_ctl fallback --route-mode i --route "8.8.8.0/24"
  if wait_for 40 status_seen fallback '[0-9]+,[0-9]+,200,,,' && wait_for 20 resolv_is_remote; then
    pass "fallback: resolver file names the server's DNS servers, in order"
    check "fallback: warn line LocalDnsServerFailed sent" grep -qx 'warn LocalDnsServerFailed' "$TMP/fallback.ctl.out"
    check "fallback: plain dig answered by the server's DNS server across the tunnel" \
      bash -c "ip netns exec $NSC dig +short +time=2 +tries=3 direct-fallback.norvane.test A | grep -qx $ANSWER &&
               grep -q 'answered direct-fallback.norvane.test for $DNS1 from $CIP' '$TMP/dns.log'"
  else
    fail "fallback: resolver file names the server's DNS servers, in order"; show_logs fallback
  fi
  stop_ctl; STATUS=$?
  check "fallback: service exits 0" [ "$STATUS" = 0 ]
  check "fallback: resolver file restored byte for byte" resolv_is_orig
else
  fail "fallback: port 53 blocker started"
fi
kill "$BLOCKER" 2>/dev/null

# --- 5. "proxy-tun" blocks IPv6 like "vpn" --------------------------------------------------
ip netns exec "$NSS" "$BIN/norvane-peer" --tcp-port "$TCP_PORT" --listen "$SERVER" --key "$KEY" --cip "$CIP" \
  --sip "$SIP" --dns "$DNS1,$DNS2" --ka 5 --kat 30 >"$TMP/tcppeer.log" 2>&1 &
PIDS+=($!)
if wait_for 10 grep -q listening "$TMP/tcppeer.log"; then
  start_ctl ptun --impl proxy-tun --port "$TCP_PORT" --route-mode e
  if wait_configured ptun; then
    pass "ptun: proxy-tun session connected and host configured"
    ipv6_blocked_checks ptun
  else
    fail "ptun: proxy-tun session connected and host configured"
  fi
  stop_ctl; STATUS=$?
  check "ptun: service exits 0" [ "$STATUS" = 0 ]
  check "ptun: no IPv6 block left after the close" no_block_left
  check "ptun: resolver file restored byte for byte" resolv_is_orig
else
  fail "ptun: TCP peer listening"; tail -n 20 "$TMP/tcppeer.log"
fi

# --- 6. NAT64: an IPv6-only network's DNS64 --------------------------------------------------
# The host's resolver is the DNS64, which synthesizes ipv4only.arpa with 64:ff9b::/96: the service
# reaches the server at $NAT64_SERVER, keeps DNS as it is, and blocks IPv6 with two exceptions.
# The peer answers from the address it was asked at, as a NAT64 does: one bound to $NAT64_SERVER.
kill "$PEER_PID" 2>/dev/null
wait_for 10 bash -c "! ip netns exec $NSS ip link show $PEER_TUN >/dev/null 2>&1"
start_peer "$NAT64_SERVER" nat64.peer.log
printf 'nameserver %s\n' "$DNS64" > "$RESOLV"
start_ctl nat64 --route-mode e
if wait_for 40 status_seen nat64 '[0-9]+,[0-9]+,200,,,' && wait_for 20 ipv6_blocked; then
  pass "nat64: session connected, IPv6 blocked"
  block_routes > "$TMP/nat64.routes"
  check "nat64: the server's address is kept open through its old path" grep -q "^$NAT64_SERVER via $V6S dev $VC " "$TMP/nat64.routes"
  check "nat64: the host's IPv6 DNS server is kept open" grep -q "^$DNS64 via $V6S dev $VC " "$TMP/nat64.routes"
  check "nat64: the block and its exceptions were logged" grep -q \
    "IPv6 blocked: unreachable ::/1, 8000::/1; exceptions: $NAT64_SERVER via $V6S dev $VC, $DNS64 via $V6S dev $VC" "$TMP/nat64.ctl.err"
  check "nat64: traffic crosses the tunnel (ping $SIP)" wait_for 10 inc ping -c 1 -W 2 "$SIP"
  check "nat64: the peer sees the client over IPv6" grep -q "opened from $V6C:" "$TMP/nat64.peer.log"
  check "nat64: names resolve through the host's DNS64" \
    bash -c "ip netns exec $NSC dig +short +time=2 +tries=2 dual-nat64.norvane.test AAAA | grep -qx '$WEB6'"
  check "nat64: native IPv6 fails at once" curl6_fails_fast nat64 "http://[$WEB6]:8080/hello.txt"
  check "nat64: another NAT64-synthesized destination fails at once" curl6_fails_fast nat64-other "http://[64:ff9b::c633:6405]:8080/"
  check "nat64: DNS left as it was" bash -c "[ \"\$(cat '$RESOLV')\" = 'nameserver $DNS64' ]"
else
  fail "nat64: session connected, IPv6 blocked"; show_logs nat64
fi
stop_ctl; STATUS=$?
check "nat64: service exits 0" [ "$STATUS" = 0 ]
check "nat64: no IPv6 block left after the close" no_block_left
cp -p "$TMP/resolv.orig" "$RESOLV"

check "the machine's own /etc/resolv.conf untouched" [ "$(cat /etc/resolv.conf 2>/dev/null | cksum)" = "$HOST_RESOLV_SUM" ]
check "password never written out" bash -c "! grep -q 'pw-hostcfg' $TMP/*.ctl.out $TMP/*.ctl.err $TMP/peer.log"
[ "$FAILED" = 0 ] || { echo "--- peer log"; tail -n 30 "$TMP/peer.log"; echo "--- dns log"; tail -n 10 "$TMP/dns.log"; }

echo "$PASSED passed, $FAILED failed"
[ "$FAILED" = 0 ]
