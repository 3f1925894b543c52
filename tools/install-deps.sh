#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need, and the browser tests'
# npm packages (tests/browser, from its package-lock.json). Quiet and quick when everything is
# already there.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config libssl-dev libgtest-dev libgmock-dev libcrypt-dev
  # fuzz targets (libFuzzer comes with clang's runtime)
  clang libclang-rt-14-dev
  # the SNMP agent library; the command-line tools and Debian's snmpd are its test peers
  libsnmp-dev snmp snmpd
  # test bed and peers
  iproute2 procps util-linux coreutils ethtool dnsmasq-base openssl
  # decodes the discovery, DHCP and NTP packets in the tests
  tshark
  # peers of the discovery and address tests (run in the peer namespace only; the image's
  # policy-rc.d keeps the packages' services from starting on the machine)
  python3-zeroconf bind9-dnsutils isc-dhcp-server chrony python3-scapy iputils-ping radvd
  # the packet filter's library (legacy tables) and the tools that list the rules in the tests
  libip4tc-dev libip6tc-dev iptables
  # the USB id list copied into /romfs (/usr/share/misc/usb.ids)
  usb.ids
  # web clients and the web benchmark's peer server
  curl socat wrk lighttpd lighttpd-mod-openssl
  # msgfmt compiles the message catalogues of the tests
  gettext
  # mail and trap peers (SMTP, POP3, the trap receiver), run in the peer namespace only
  python3-aiosmtpd dovecot-core dovecot-pop3d snmptrapd
  # the supplicant run for WLAN and wired 802.1X, its wired test peer, and the wireless-tools
  # library of the WLAN readings
  wpasupplicant hostapd libiw-dev
  # FAT images for the SD card's label writer and their checks, the chart's file type
  dosfstools mtools file
  # the browser tests: Chromium driven by playwright-core under Node.js; the peer's web server
  chromium nodejs python3
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
done
# Debian's npm, unless the installed Node.js brings its own (NodeSource's package does).
command -v npm >/dev/null || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages (${missing[*]}); run as root" >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  # Server packages (chrony, isc-dhcp-server, radvd, snmpd) must not start their services on this
  # machine: without a policy of the machine's own, one that forbids it holds during the install.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 755 "$policy"
    trap 'rm -f "$policy"' EXIT
  fi
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The browser tests' packages, again only when the lock file changed since the last install.
browser=$(cd "$(dirname "${BASH_SOURCE[0]}")/../tests/browser" && pwd)
stamp=$browser/node_modules/.installed-lock
if ! cmp -s "$browser/package-lock.json" "$stamp"; then
  echo "install-deps: npm ci in tests/browser" >&2
  (cd "$browser" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  cp "$browser/package-lock.json" "$stamp"
fi
