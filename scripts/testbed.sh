# shellcheck shell=bash
# A private network for running the service and its clients, sourced by tests/e2e/run and
# scripts/demo. It lives in network namespaces this file creates: a bridge namespace holding a
# bridge without multicast snooping, a server namespace and one namespace per client, each
# joined to the bridge by a veth pair, with private test addresses and a 224.0.0.0/4 route only
# inside them. Nothing is created in or routed through this machine's own network namespace,
# so no multicast the service sends can leave through its real network interface.
#
# testbed_cleanup removes every namespace made here and ends every process registered with
# testbed_track, by its process id; the sourcing script calls it from its EXIT trap, so that
# failures and interrupts clean up too.

# Prints why the testbed cannot be made here and fails, or succeeds.
testbed_unavailable_reason() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "network namespaces need root"
  elif ! command -v ip >/dev/null || ! unshare -n true 2>/dev/null ||
    ! ip netns list >/dev/null 2>&1; then
    echo "network namespaces are not available here (ip netns, unshare -n)"
  else
    return 1
  fi
}

# Names the testbed: its namespaces are called $1-bridge, $1-server, $1-client1 ... Make $1
# unique per run (carry the process id), so that runs side by side do not meet.
testbed_init() {
  testbed_prefix=$1
  testbed_bridge_ns="$1-bridge"
  testbed_server_ns="$1-server"
  testbed_server_address=10.231.0.1
  testbed_namespaces=() # made by this run, removed by testbed_cleanup
  testbed_pids=()       # started by this run, ended by testbed_cleanup
}

testbed_client_ns() { echo "$testbed_prefix-client$1"; }
testbed_client_address() { echo "10.231.0.$((10 + $1))"; }

testbed_add_namespace() {
  ip netns add "$1"
  testbed_namespaces+=("$1")
  ip -n "$1" link set lo up
}

# A host namespace $1 on the bridge with the address $2, its port on the bridge named $3.
testbed_add_host() {
  local ns=$1 address=$2 port=$3
  testbed_add_namespace "$ns"
  ip -n "$testbed_bridge_ns" link add "$port" type veth peer name eth0 netns "$ns"
  ip -n "$testbed_bridge_ns" link set "$port" master br0 up
  ip -n "$ns" addr add "$address/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" route add 224.0.0.0/4 dev eth0
}

# The bridge, the server and $1 clients.
testbed_make_network() {
  testbed_add_namespace "$testbed_bridge_ns"
  ip -n "$testbed_bridge_ns" link add br0 type bridge mcast_snooping 0
  ip -n "$testbed_bridge_ns" link set br0 up
  testbed_add_host "$testbed_server_ns" "$testbed_server_address" server
  local n
  for n in $(seq "$1"); do
    testbed_add_host "$(testbed_client_ns "$n")" "$(testbed_client_address "$n")" "client$n"
  done
}

# Registers process $1, started by the caller, to be ended by testbed_cleanup.
testbed_track() { testbed_pids+=("$1"); }

# Process $1 has been waited for: its id may be reused and is no longer ours to end.
testbed_forget() {
  local kept=() pid
  for pid in "${testbed_pids[@]}"; do
    [ "$pid" = "$1" ] || kept+=("$pid")
  done
  testbed_pids=("${kept[@]}")
}

# True once process $1 has ended (gone, or a zombie waiting to be reaped).
testbed_process_ended() {
  local state
  state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) || return 0
  [ -z "$state" ] || [ "$state" = Z ]
}

# Ends the registered processes (SIGTERM, SIGKILL after 2 seconds) and removes the namespaces.
testbed_cleanup() {
  local pid ns
  for pid in "${testbed_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${testbed_pids[@]}"; do
    for _ in $(seq 20); do
      testbed_process_ended "$pid" && break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  testbed_pids=()
  for ns in "${testbed_namespaces[@]}"; do
    ip netns del "$ns" 2>/dev/null || true
  done
  testbed_namespaces=()
}

# Sends SIGTERM to this script after $1 seconds, saying $2 on standard error first, so that it
# cleans up and ends even when a step hangs. Registered: testbed_cleanup ends it.
testbed_watchdog() {
  local seconds=$1 message=$2 script_pid=$$
  (
    trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
    sleep "$seconds" &
    sleeper=$!
    wait "$sleeper"
    echo "$message" >&2
    kill -TERM "$script_pid"
  ) &
  testbed_track $!
}
