#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need. Quiet and quick when
# everything is already there.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config libssl-dev libgtest-dev libgmock-dev libcrypt-dev
  # fuzz targets (libFuzzer comes with clang's runtime)
  clang libclang-rt-14-dev
  # test bed and peers
  iproute2 procps util-linux coreutils ethtool dnsmasq-base openssl
  # decodes the SLP replies in the discovery tests
  tshark
  # the USB id list copied into /romfs (/usr/share/misc/usb.ids)
  usb.ids
  # web clients and the web benchmark's peer server
  curl socat wrk lighttpd lighttpd-mod-openssl
  # msgfmt compiles the message catalogues of the tests
  gettext
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
