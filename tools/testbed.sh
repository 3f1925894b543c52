#!/usr/bin/env bash
# The network test bed: a device namespace whose end of a veth pair is called eth0, and a peer
# namespace on the other end, for the daemon, its end-to-end tests, the benchmarks and the demo.
#
#   testbed.sh up NAME [--address]   create NAME-dut and NAME-peer with the veth between them;
#                                    --address also gives the device end its address and brings
#                                    it up (for tests of the socket layer without the daemon)
#   testbed.sh down NAME             end their processes and remove both namespaces
#   testbed.sh root DIR [MODEL]      lay out a daemon root in DIR (identity of MODEL, romfs, sim)
#   testbed.sh exec NAME SIDE CMD..  run CMD in NAME-dut or NAME-peer (SIDE dut|peer); with
#                                    TESTBED_RESOLV=FILE the command sees FILE as /etc/resolv.conf
#                                    in a private mount namespace
#
# The device end is eth0 in NAME-dut, the peer end peer0 in NAME-peer. Addresses: the peer has
# 198.51.100.2/24 and fd42:6b76:64::2/64; the device end is left to the daemon, or gets
# 198.51.100.1/24 and fd42:6b76:64::1/64 with --address. These are documentation and private
# ranges that nothing on the machine uses.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(dirname "$here")

PEER_ADDR4=198.51.100.2/24
PEER_ADDR6=fd42:6b76:64::2/64
DUT_ADDR4=198.51.100.1/24
DUT_ADDR6=fd42:6b76:64::1/64

die() { echo "testbed: $*" >&2; exit 1; }

check_name() {
  [[ "$1" =~ ^[a-zA-Z0-9-]{1,40}$ ]] || die "bad test bed name '$1'"
}

up() {
  local name=$1 address=${2:-} dut=$1-dut peer=$1-peer
  check_name "$name"
  ip netns add "$dut"
  ip netns add "$peer" || { ip netns del "$dut"; die "cannot create $peer"; }
  # The veth ends are created inside the namespaces: the machine's own namespace never sees them.
  if ! ip link add name eth0 netns "$dut" type veth peer name peer0 netns "$peer"; then
    down "$name"; die "cannot create the veth pair"
  fi
  ip -n "$dut" link set lo up
  ip -n "$peer" link set lo up
  ip netns exec "$dut" sysctl -qw net.ipv6.conf.eth0.accept_dad=0
  ip netns exec "$peer" sysctl -qw net.ipv6.conf.peer0.accept_dad=0
  ip -n "$peer" addr add "$PEER_ADDR4" dev peer0
  ip -n "$peer" addr add "$PEER_ADDR6" dev peer0 nodad
  ip -n "$peer" link set peer0 up
  # Otherwise the device's eth0 stays down: bringing it up is the daemon's job.
  if [ "$address" = "--address" ]; then
    ip -n "$dut" addr add "$DUT_ADDR4" dev eth0
    ip -n "$dut" addr add "$DUT_ADDR6" dev eth0 nodad
    ip -n "$dut" link set eth0 up
    # The running state follows the carrier with a delay: wait for it (at most 3 s).
    for _ in $(seq 30); do
      ip -n "$dut" link show eth0 | grep -q "state UP" && break
      sleep 0.1
    done
  fi
}

down() {
  local name=$1 ns pids
  check_name "$name"
  for ns in "$name-dut" "$name-peer"; do
    ip netns list | grep -qw "^$ns" || continue
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    if [ -n "$pids" ]; then
      kill -TERM $pids 2>/dev/null || true
      for _ in 1 2 3 4 5 6 7 8 9 10; do
        pids=$(ip netns pids "$ns" 2>/dev/null || true)
        [ -z "$pids" ] && break
        sleep 0.2
      done
      [ -n "$pids" ] && kill -KILL $pids 2>/dev/null || true
    fi
    ip netns del "$ns" 2>/dev/null || true
  done
}

# The build tree's compiled message catalogues (romfs/locale/LANG/LC_MESSAGES/kvd.mo): the build
# directory named by KVD_BUILD_DIR (the tests set it), else the one under build/ whose German
# catalogue is newest (the catalogues of all builds come from the same sources).
catalogue_dir() {
  if [ -n "${KVD_BUILD_DIR:-}" ]; then
    echo "$KVD_BUILD_DIR/romfs/locale"
    return
  fi
  local newest
  newest=$(ls -t "$source_dir"/build/*/romfs/locale/de/LC_MESSAGES/kvd.mo 2>/dev/null | head -n 1)
  [ -n "$newest" ] && echo "${newest%/de/LC_MESSAGES/kvd.mo}"
  return 0
}

copy_catalogues() {
  local target=$1 from
  from=$(catalogue_dir)
  if [ -z "$from" ] || [ ! -d "$from" ]; then
    echo "testbed: no compiled catalogues (build the target kvd_catalogues): pages stay English" >&2
    return 0
  fi
  mkdir -p "$target"
  cp -r "$from"/. "$target"/
}

# Lays out a root directory for the daemon: writable /etc, /var, /flash, /tmp, the device
# identity of a model, /romfs as a plain directory built from the source tree with the compiled
# catalogues, and sim/ for the simulated hardware.
make_root() {
  local dir=$1 model=${2:-}
  mkdir -p "$dir"/{etc,var,flash,tmp,conf.d,sim,proc/sys/vm,dev}
  rm -rf "$dir/romfs"
  cp -r "$source_dir/romfs" "$dir/romfs"
  rm -rf "$dir/romfs/po" "$dir/romfs/CMakeLists.txt"
  copy_catalogues "$dir/romfs/locale"
  # The USB id list is Debian's (package usb.ids), not a copy kept in the source tree.
  if [ -r /usr/share/misc/usb.ids ]; then
    cp /usr/share/misc/usb.ids "$dir/romfs/usb.ids"
  else
    echo "testbed: /usr/share/misc/usb.ids missing (package usb.ids): devices without names" \
         "stay unnamed" >&2
  fi
  # The application image: its contents are the plain /romfs directory above.
  : > "$dir/flash/kvd.cramfs"
  # The firmware partition: a file of the partition's size (4 MiB), written in place.
  [ -f "$dir/dev/mtdblock2" ] || truncate -s 4M "$dir/dev/mtdblock2"
  if [ -n "$model" ]; then
    local identity="$source_dir/tests/fixtures/models/$model"
    [ -d "$identity" ] || die "no identity files for model '$model'"
    cp -r "$identity"/. "$dir"/
  fi
}

run_in() {
  local name=$1 side=$2
  shift 2
  check_name "$name"
  case "$side" in dut|peer) ;; *) die "side must be dut or peer" ;; esac
  if [ -n "${TESTBED_RESOLV:-}" ]; then
    exec ip netns exec "$name-$side" unshare --mount --propagation private \
      sh -c 'mount --bind "$0" /etc/resolv.conf && exec "$@"' "$TESTBED_RESOLV" "$@"
  fi
  exec ip netns exec "$name-$side" "$@"
}

case "${1:-}" in
  up) up "$2" "${3:-}" ;;
  down) down "$2" ;;
  root) make_root "$2" "${3:-}" ;;
  exec) shift; run_in "$@" ;;
  *) die "usage: testbed.sh up|down|root|exec ..." ;;
esac
