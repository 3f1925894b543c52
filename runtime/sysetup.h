// System set-up of the daemon: the application image on /romfs and /etc/resolv.conf.
#pragma once

#include <string>

#include "runtime/netaddress.h"

// Moves a pending new image (/tmp/tmp.cramfs) into place as /flash/kvd.cramfs, attaches the
// image to the next loop device and mounts it read-only on /romfs; the device is detached again
// when the mount fails. True when mounted.
bool mountRomfs();
// Unmounts /romfs, detaches the loop device of the last mount and moves a pending new image into
// place. 0.
int unmountRomfs();

// The DNS settings that /etc/resolv.conf is written from (the dns, dns_domain, dns_primary,
// dns_secondary and ip_gate parameters).
struct ResolverSettings {
  bool dns = true;
  std::string domain;
  NetAddress primary;
  NetAddress secondary;
  NetAddress gateway;
};
// Writes /etc/resolv.conf (under the root) through a temporary file renamed over it, so that a
// resolver never reads half a file. 1, or 0 when the file cannot be written.
int writeResolvConf(const ResolverSettings& settings);
