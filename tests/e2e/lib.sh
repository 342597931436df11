# Helpers shared by the end-to-end scripts. Source it after setting NSC and NSS (the client and
# server namespaces) and TMP (the script's own temporary folder); it sets PIDS, PASSED and FAILED.
# Background programs must be started with `ip netns exec` itself (which execs the program) and
# their pids appended to PIDS: $! is then the program, not a subshell, and the clean-up reaches it.

PIDS=()
PASSED=0
FAILED=0

# Stops everything this script started (and anything still running inside its namespaces),
# deletes the namespaces and the temporary folder. NORVANE_E2E_KEEP=DIR keeps the logs there.
# NORVANE_E2E_HOLD=1, on a terminal, holds everything as it is (namespaces, processes, files) until
# Enter is pressed or an hour has passed, for a look from another shell (ip netns exec NS ...).
e2e_cleanup() {
  local pid ns
  if [ "${NORVANE_E2E_HOLD:-0}" = 1 ] && [ -t 0 ]; then
    echo "HOLD: namespaces $NSC and $NSS, files in $TMP; press Enter to clean up" >&2
    read -r -t 3600 || true
  fi
  for ns in "$NSC" "$NSS"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do PIDS+=("$pid"); done
  done
  for pid in "${PIDS[@]}"; do
    kill "$pid" 2>/dev/null
  done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  done
  ip netns del "$NSC" 2>/dev/null
  ip netns del "$NSS" 2>/dev/null
  if [ -n "${NORVANE_E2E_KEEP:-}" ]; then
    rm -rf "$NORVANE_E2E_KEEP"; cp -r "$TMP" "$NORVANE_E2E_KEEP"
  fi
  rm -rf "/etc/netns/$NSC" "$TMP"
}

# Creates the namespaces NSC and NSS joined by a veth pair, the client end in NSC with
# CLIENT_ADDR/24, the server end in NSS with SERVER_ADDR/24; both ends and both lo are up.
e2e_namespace_pair() {  # e2e_namespace_pair CLIENT_END SERVER_END CLIENT_ADDR SERVER_ADDR
  local ns
  ip netns add "$NSC" && ip netns add "$NSS" || abort "namespaces"
  ip link add "$1" type veth peer name "$2" || abort "veth pair"
  ip link set "$1" netns "$NSC"; ip link set "$2" netns "$NSS"
  ip -n "$NSC" addr add "$3/24" dev "$1"; ip -n "$NSS" addr add "$4/24" dev "$2"
  for ns in "$NSC" "$NSS"; do ip -n "$ns" link set lo up; done
  ip -n "$NSC" link set "$1" up; ip -n "$NSS" link set "$2" up
}

pass() { echo "PASS: $1"; PASSED=$((PASSED + 1)); }
fail() { echo "FAIL: $1"; FAILED=$((FAILED + 1)); }
check() {  # check "description" command...
  local what=$1; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
abort() { echo "ABORT: $1"; FAILED=$((FAILED + 1)); echo "$PASSED passed, $FAILED failed"; exit 1; }
finish() { echo "$PASSED passed, $FAILED failed"; [ "$FAILED" = 0 ]; exit $?; }

# wait_for SECONDS command...: polls every 0.2 s, bounded.
wait_for() {
  local limit=$(( $1 * 5 )); shift
  local i
  for ((i = 0; i < limit; i++)); do
    if "$@"; then return 0; fi
    sleep 0.2
  done
  return 1
}

# Foreground commands in the client and the server namespace.
inc() { ip netns exec "$NSC" "$@"; }
ins() { ip netns exec "$NSS" "$@"; }

# e2e_require TOOL...: root and the tools, or a failed run.
e2e_require() {
  if [ "$(id -u)" != 0 ]; then echo "needs root"; echo "0 passed, 1 failed"; exit 1; fi
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool"; echo "0 passed, 1 failed"; exit 1; }
  done
}

# tun_offloads_on DEV: the client namespace's device DEV has checksum and TCP segmentation
# offload on, as the kernel itself reports its features.
tun_offloads_on() {
  local features
  features=$(inc ethtool -k "$1" 2>&1) || { echo "$features"; return 1; }
  grep -q '^tx-checksumming: on' <<<"$features" && grep -q '^tcp-segmentation-offload: on' <<<"$features" ||
    { grep -E '^(tx-checksumming|tcp-segmentation-offload):' <<<"$features"; return 1; }
}

# tx_counts DEV: "BYTES PACKETS" the kernel has handed to the client namespace's device DEV.
tx_counts() {
  echo "$(inc cat "/sys/class/net/$1/statistics/tx_bytes") $(inc cat "/sys/class/net/$1/statistics/tx_packets")"
}

# left_as_super_packets DEV BEFORE AFTER: between the two tx_counts the kernel handed DEV packets
# larger than its MTU on average, which only super-packets can be (without segmentation offload
# no packet handed to the device exceeds the MTU).
left_as_super_packets() {
  local mtu bytes packets
  mtu=$(inc cat "/sys/class/net/$1/mtu")
  read -r bytes packets <<<"$(( ${3% *} - ${2% *} )) $(( ${3#* } - ${2#* } ))"
  echo "$1: $bytes bytes in $packets packets, MTU $mtu"
  [ "$packets" -gt 0 ] && [ "$bytes" -gt $(( packets * mtu )) ]
}
