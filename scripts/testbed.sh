# shellcheck shell=bash
# A private network for running the service and its clients, sourced by tests/e2e/run,
# scripts/run, scripts/client, scripts/demo, scripts/soak and bench/. It lives in network namespaces this file creates: a bridge namespace holding a
# bridge without multicast snooping, a server namespace and one namespace per client, each
# joined to the bridge by a veth pair, with private test addresses and a 224.0.0.0/4 route only
# inside them. Nothing is created in or routed through this machine's own network namespace,
# so no multicast the service sends can leave through its real network interface.
#
# testbed_cleanup removes every namespace made here and ends every process registered with
# testbed_track, by its process id, and any process still running inside the testbed's
# namespaces; the sourcing script calls it from its EXIT trap, so that failures and interrupts
# clean up too.
#
# For the benchmarks (bench/run, bench/delivery): testbed_make_network takes an MTU for every
# veth and the bridge, testbed_steer_receive gives each client's veth receive packet steering
# to a CPU of its own, and testbed_server_cpu is the one CPU the sender is pinned to (taskset);
# testbed_switch_like makes the links behave as a switch's (one datagram a frame, flooding on a
# CPU of its own) and testbed_add_frame_loss drops frames rather than datagrams.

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
  testbed_adopted=()    # names of other testbeds that testbed_cleanup removes too
}

testbed_client_ns() { echo "$testbed_prefix-client$1"; }
testbed_client_address() { echo "10.231.0.$((10 + $1))"; }

testbed_add_namespace() {
  ip netns add "$1"
  testbed_namespaces+=("$1")
  ip -n "$1" link set lo up
}

# A host namespace $1 on the bridge with the address $2, its port on the bridge named $3, both
# ends of its veth pair with the MTU $4 (the kernel's default when empty).
testbed_add_host() {
  local ns=$1 address=$2 port=$3 mtu=(${4:+mtu "$4"})
  testbed_add_namespace "$ns"
  # IPv6 off: no router or neighbour discovery chatter on the test links.
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 2>/dev/null || true
  ip -n "$testbed_bridge_ns" link add "$port" "${mtu[@]}" type veth peer name eth0 \
    "${mtu[@]}" netns "$ns"
  ip -n "$testbed_bridge_ns" link set "$port" master br0 up
  ip -n "$ns" addr add "$address/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" route add 224.0.0.0/4 dev eth0
}

# The bridge, the server and $1 clients (at most 200), every link with the MTU $2 (optional).
# Returns once every bridge port forwards (within 5 seconds).
testbed_make_network() {
  local clients=$1 mtu=${2:-} n
  testbed_add_namespace "$testbed_bridge_ns"
  ip -n "$testbed_bridge_ns" link add br0 ${mtu:+mtu "$mtu"} type bridge forward_delay 0 \
    mcast_snooping 0
  # A switch does not filter: no netfilter hooks on bridged frames (a per-namespace setting).
  for family in iptables ip6tables arptables; do
    ip netns exec "$testbed_bridge_ns" sysctl -qw "net.bridge.bridge-nf-call-$family=0" \
      2>/dev/null || true
  done
  ip -n "$testbed_bridge_ns" link set br0 up
  testbed_add_host "$testbed_server_ns" "$testbed_server_address" server "$mtu"
  for n in $(seq "$clients"); do
    testbed_add_host "$(testbed_client_ns "$n")" "$(testbed_client_address "$n")" "client$n" "$mtu"
  done
  local forwarding=0
  for _ in $(seq 50); do
    forwarding=$(bridge -n "$testbed_bridge_ns" link show | grep -c "state forwarding" || true)
    [ "$forwarding" -ge $((clients + 1)) ] && return 0
    sleep 0.1
  done
  echo "testbed: $forwarding of $((clients + 1)) bridge ports forward" >&2
  return 1
}

# The CPU the server's sending process is pinned to, and the CPU client $1's received packets
# are steered to: the CPUs from testbed_first_client_cpu (1 unless testbed_switch_like moved
# it) on in turn (shared only when clients outnumber them), the last CPU when there are none.
testbed_server_cpu=0
testbed_client_cpu() {
  local cpus first=${testbed_first_client_cpu:-1}
  cpus=$(nproc)
  if [ "$cpus" -le "$first" ]; then
    echo $((cpus - 1))
  else
    echo $((first + ($1 - 1) % (cpus - first)))
  fi
}

# Receive packet steering on the veth of clients 1 to $1, each to its own CPU. The queue's
# rps_cpus file is written inside the client's namespace, where its veth lives.
testbed_steer_receive() {
  local n cpu mask
  for n in $(seq "$1"); do
    cpu=$(testbed_client_cpu "$n")
    # A mask of 32-bit words, most significant first, separated by commas.
    mask=$(printf '%08x' $((1 << (cpu % 32))))
    for _ in $(seq $((cpu / 32))); do mask+=,00000000; done
    ip netns exec "$(testbed_client_ns "$n")" \
      sh -c "echo $mask > /sys/class/net/eth0/queues/rx-0/rps_cpus"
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

# Ends processes $@ (SIGTERM, SIGKILL for those still there after 2 seconds) and reaps those
# that are children of this shell.
testbed_end_processes() {
  local pid
  for pid in "$@"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "$@"; do
    for _ in $(seq 20); do
      testbed_process_ended "$pid" && break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

# The namespaces of the testbed named $1 (default: this one) that exist now: $1-bridge,
# $1-server and $1-client1 ..., whoever made them.
testbed_existing_namespaces() {
  ip netns list 2>/dev/null | awk -v name="${1:-$testbed_prefix}" '
    $1 == name "-bridge" || $1 == name "-server" ||
    (index($1, name "-client") == 1 && substr($1, length(name "-client") + 1) ~ /^[0-9]+$/) {
      print $1
    }'
}

# The testbed named $1, made by a script this one runs (such as scripts/run in an end-to-end
# scenario), is removed by testbed_cleanup too, should that script leave it behind.
testbed_adopt() { testbed_adopted+=("$1"); }

# Ends every process inside the namespaces of the testbeds named $@ and removes those
# namespaces: what a run that was killed left behind.
testbed_remove_leftovers() {
  local name ns pids=() found=()
  for name in "$@"; do
    for ns in $(testbed_existing_namespaces "$name"); do
      found+=("$ns")
      mapfile -t -O "${#pids[@]}" pids < <(ip netns pids "$ns" 2>/dev/null)
    done
  done
  [ ${#pids[@]} -eq 0 ] || testbed_end_processes "${pids[@]}"
  for ns in "${found[@]}"; do
    ip netns del "$ns" 2>/dev/null || true
  done
}

# Ends the registered processes, then whatever still runs inside this testbed and the adopted
# ones (processes that a registered process started there and left running), and removes their
# namespaces and every other namespace made here.
testbed_cleanup() {
  testbed_end_processes "${testbed_pids[@]}"
  testbed_pids=()
  testbed_remove_leftovers "$testbed_prefix" "${testbed_adopted[@]}"
  testbed_remove_network
}

# Removes the namespaces made so far, so that the next testbed_make_network starts afresh.
testbed_remove_network() {
  local ns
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

# $2 % of the UDP datagrams to port $3 (default 10081) that reach client $1's namespace are
# dropped before any socket sees them. A veth pair passes a segmented (GSO) send on whole,
# where a real wire carries one datagram per frame: the bridge port towards the client cuts
# such sends into single datagrams, so that the rule drops datagrams, not batches.
testbed_add_loss() {
  ip -n "$testbed_bridge_ns" link set dev "client$1" gso_max_segs 1
  ip netns exec "$(testbed_client_ns "$1")" nft -f - <<NFT
table inet testbed_loss {
  chain input {
    type filter hook input priority 0; policy accept;
    udp dport ${3:-10081} numgen random mod 100 < $2 counter drop
  }
}
NFT
}

# The datagrams the loss rule of client $1 has dropped.
testbed_dropped_datagrams() {
  ip netns exec "$(testbed_client_ns "$1")" nft list table inet testbed_loss |
    sed -n 's/.*counter packets \([0-9]*\).*/\1/p'
}

# The rps_cpus mask of CPU $1: 32-bit words, most significant first, separated by commas.
testbed_cpu_mask() {
  local mask
  mask=$(printf '%08x' $((1 << ($1 % 32))))
  for _ in $(seq $(($1 / 32))); do mask+=,00000000; done
  echo "$mask"
}

# The CPU that floods the server's frames to the clients' ports once testbed_switch_like runs.
testbed_flood_cpu=1

# Makes the network of testbed_make_network behave as hosts on a switch, for the benchmarks
# (call it before testbed_steer_receive). Every frame on the server's link is one datagram, as
# a NIC sends it: the server's veth takes no segmented UDP sends (UDP GSO), so the kernel cuts
# them into datagrams before it. The bridge floods the server's frames on CPU
# testbed_flood_cpu (receive packet steering of its port towards the server) rather than on
# the sender's CPU, and the clients' CPUs are the ones after it. Needs ethtool.
testbed_switch_like() {
  ip netns exec "$testbed_server_ns" ethtool -K eth0 tx-udp-segmentation off
  ip netns exec "$testbed_bridge_ns" sh -c \
    "echo $(testbed_cpu_mask "$testbed_flood_cpu") > /sys/class/net/server/queues/rx-0/rps_cpus"
  testbed_first_client_cpu=$((testbed_flood_cpu + 1))
}

# Frames the server's veth has sent so far.
testbed_server_frames() {
  ip netns exec "$testbed_server_ns" cat /sys/class/net/eth0/statistics/tx_packets
}

# As testbed_add_loss, for frames rather than datagrams: $2 % of the frames longer than 1000
# bytes (data; requests, reports and announcements are shorter) that reach client $1's eth0 are
# dropped at its ingress, before reassembly, so that an IP fragment is lost on its own, as a
# lossy link loses a frame. The same rule for every sender, whatever its ports. As there, the
# bridge port towards the client cuts segmented sends into single datagrams.
testbed_add_frame_loss() {
  ip -n "$testbed_bridge_ns" link set dev "client$1" gso_max_segs 1
  ip netns exec "$(testbed_client_ns "$1")" nft -f - <<NFT
table netdev testbed_frame_loss {
  chain ingress {
    type filter hook ingress device eth0 priority 0; policy accept;
    meta length > 1000 numgen random mod 100 < $2 counter drop
  }
}
NFT
}

# The frames the rule of testbed_add_frame_loss has dropped at client $1.
testbed_dropped_frames() {
  ip netns exec "$(testbed_client_ns "$1")" nft list table netdev testbed_frame_loss |
    sed -n 's/.*counter packets \([0-9]*\).*/\1/p'
}
