#!/usr/bin/env bash
# Runs the daemon on the simulated appliance: builds it, lays out a root with the demo model's
# identity, creates the test bed namespaces and starts kvd inside the device namespace. Ctrl-C
# stops it and removes everything the demo created.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
source_dir=$(pwd)
bash tools/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target kvd

name="kvd-demo-$$"
root=$(mktemp -d /tmp/kvd-demo-XXXXXX)
model=${KVD_DEMO_MODEL:-dyr-6004}
daemon_pid=

cleanup() {
  trap - EXIT INT TERM
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  bash tools/testbed.sh down "$name" || true
  rm -rf "$root"
  echo "demo: removed the namespaces and $root"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bash tools/testbed.sh root "$root" "$model"
bash tools/testbed.sh up "$name"

cat <<INFO
demo: the simulated appliance runs in network namespace $name-dut (root $root).
demo: its peer namespace $name-peer has 198.51.100.2; run commands there with
        ip netns exec $name-peer <command>
demo: the daemon's log follows; Ctrl-C stops it in order.
INFO

ip netns exec "$name-dut" env KVD_ROOT="$root" KVD_SIM=1 KickOff=0 \
  "$source_dir/build/default/daemon/kvd" &
daemon_pid=$!
set +e
wait "$daemon_pid"
status=$?
set -e
daemon_pid=
echo "demo: kvd exited with status $status"
