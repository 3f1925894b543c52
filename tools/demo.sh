#!/usr/bin/env bash
# Runs the daemon on the simulated appliance: builds it, lays out a root with the demo model's
# identity, creates the test bed namespaces and starts kvd inside the device namespace. Ctrl-C
# stops it and removes everything the demo created.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
source_dir=$(pwd)
bash tools/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target kvd kvd-usb kvd_mib_file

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
# The daemon gives eth0 its address from params.dat; DHCP, BOOTP and ArpPing stay off, and so
# does NTP (the namespaces reach no time server).
cat > "$root/etc/params.dat" <<PARAMS
ip_addr = 198.51.100.1
ip_mask = 255.255.255.0
ip_dhcp = off
ip_bootp = off
ip_auto = off
ntp = off
PARAMS

# The server certificate of the TLS ports (USB server and HTTPS), self-signed, as nothing on the
# device makes one yet.
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=kvd-demo \
  -keyout "$root/flash/cert_pkey.pem" -out "$root/flash/cert_srv.pem" 2>/dev/null

ip netns exec "$name-dut" env KVD_ROOT="$root" KVD_SIM=1 KickOff=0 \
  "$source_dir/build/default/daemon/kvd" &
daemon_pid=$!

# A few simulated USB devices on the front ports, through the simulation's control pipe.
for _ in $(seq 50); do [ -p "$root/sim/usb/control" ] && break; sleep 0.1; done
for device in loopback keyboard webcam; do
  echo "plug $source_dir/tests/fixtures/usb/$device.dev" > "$root/sim/usb/control"
done

client="$source_dir/build/default/tools/usbclient/kvd-usb"
mibs="$source_dir/build/default/mibs"
# The net-snmp tools keep their state in the demo's root, and look for no MIB files but ours.
snmp="env MIBS= SNMP_PERSISTENT_DIR=$root/tools-snmp SNMPCONFPATH=$root/tools-snmp"
cat <<INFO
demo: the simulated appliance runs in network namespace $name-dut (root $root), address
      198.51.100.1; its USB server listens on port 9200 (TLS 9443), SLP answers on UDP 427,
      the web server on http://198.51.100.1/ and https://198.51.100.1/ (self-signed), the SNMP
      agent on UDP 161 (community zidaza, read-write; the MIB file is $mibs/ZAV-MIB.txt), and
      the web interface is announced by multicast DNS (DNS-SD) on UDP 5353.
demo: the peer namespace $name-peer has 198.51.100.2. Try, in another shell:
        ip netns exec $name-peer curl http://198.51.100.1/
        ip netns exec $name-peer curl -k https://198.51.100.1/
        ip netns exec $name-peer $client --host 198.51.100.1 list
        ip netns exec $name-peer $client --host 198.51.100.1 --tls list
        ip netns exec $name-peer $client --host 198.51.100.1 bulk-out 2 0x01 seq:1000 + bulk-in 2 0x81 1000
        ip netns exec $name-peer $snmp snmpwalk -v2c -c zidaza -M $mibs -m ZAV-MIB 198.51.100.1 .1.3.6.1.4.1.32473
        ip netns exec $name-peer $snmp snmpget -v2c -c zidaza 198.51.100.1 1.3.6.1.2.1.1.3.0
        ip netns exec $name-peer dig -p 5353 @198.51.100.1 _http._tcp.local PTR
      more devices: echo "plug FILE" > $root/sim/usb/control (tests/fixtures/usb/*.dev)
demo: the daemon's log follows; Ctrl-C stops it in order.
INFO

set +e
wait "$daemon_pid"
status=$?
set -e
daemon_pid=
echo "demo: kvd exited with status $status"
