/*
 * Each public call picks a backend: under simulated() the values come from readSimWlanCard,
 * otherwise a short-lived AF_INET datagram socket carries wireless-extension ioctls issued through
 * getRequest. wirelessRead clears the reading first. The real path then asks SIOCGIWNAME and stops
 * when it fails; otherwise it issues each later request on a freshly zeroed iwreq and sets only
 * the flags of the items that answered. The range fetched early is reused for the statistics text,
 * and hasRange tells iwlib whether it holds data.
 */
#include "platform/wireless.h"

#include <errno.h>
#include <iwlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/paths.h"
#include "platform/sim/wlan.h"

namespace platform {
namespace {

// The driver-private request that returns the card's MAC.
constexpr int kCardMacRequest = SIOCIWFIRSTPRIV + 5;
// Size of the zeroed result area handed to the driver; only its first six bytes are copied out.
constexpr int kCardMacArea = 64;

// An AF_INET datagram socket for one reading, closed with the object.
struct RequestSocket {
  // A failed socket leaves fd at -1 with errno untouched, so callers return -errno straight after
  // checking it.
  RequestSocket() : fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~RequestSocket() {
    if (fd >= 0) close(fd);
  }
  RequestSocket(const RequestSocket&) = delete;
  RequestSocket& operator=(const RequestSocket&) = delete;
  int fd;
};

// One wireless-extension GET request on ifname; 0 or -errno.
int getRequest(int fd, const char* ifname, int request, iwreq* wrq) {
  // The name is cut to fit ifr_name and always terminated, so an over-long ifname cannot overrun
  // the request.
  snprintf(wrq->ifr_name, sizeof wrq->ifr_name, "%s", ifname);
  if (ioctl(fd, request, wrq) < 0) return -errno;
  return 0;
}

// -ENODEV when ifname does not exist, else -EOPNOTSUPP: what a failed SIOCGIWNAME means.
int noWirelessResult(int fd, const char* ifname) {
  ifreq ifr{};
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
  // SIOCGIFFLAGS answers for any existing interface, so its success means the interface is there
  // but lacks wireless extensions.
  return ioctl(fd, SIOCGIFFLAGS, &ifr) < 0 ? -ENODEV : -EOPNOTSUPP;
}

// Copies a byte string of the kernel's into a text field (cut to the field).
template <size_t N>
void copyText(char (&field)[N], const char* text, size_t length) {
  // One byte stays for the terminator: a 33-byte field takes at most 32 bytes of text.
  if (length > N - 1) length = N - 1;
  memcpy(field, text, length);
  field[length] = '\0';
}

int realRead(const char* ifname, WirelessReading* out) {
  RequestSocket sock;
  if (sock.fd < 0) return -errno;
  iwreq wrq{};
  if (getRequest(sock.fd, ifname, SIOCGIWNAME, &wrq) != 0) return noWirelessResult(sock.fd, ifname);
  out->hasProtocol = true;
  // The bound is the size of u.name because the kernel may fill it to the end without a
  // terminator.
  copyText(out->protocol, wrq.u.name, strnlen(wrq.u.name, sizeof wrq.u.name));

  iwrange range{};
  out->hasRange = iw_get_range_info(sock.fd, ifname, &range) >= 0;

  // Zeroing before every request keeps a pointer or length from one reply out of the next request.
  wrq = {};
  out->hasNwid = getRequest(sock.fd, ifname, SIOCGIWNWID, &wrq) == 0;
  wrq = {};
  out->hasSensitivity = getRequest(sock.fd, ifname, SIOCGIWSENS, &wrq) == 0;

  unsigned char key[IW_ENCODING_TOKEN_MAX] = {};
  wrq = {};
  // The driver needs a buffer to fill, but only the key's size and flags are kept; explicit_bzero
  // wipes the bytes in a way the compiler may not drop.
  wrq.u.data.pointer = key;
  wrq.u.data.length = sizeof key;
  if (getRequest(sock.fd, ifname, SIOCGIWENCODE, &wrq) == 0) {
    out->hasKey = true;
    out->keySize = wrq.u.data.length;
    out->keyFlags = wrq.u.data.flags;
  }
  explicit_bzero(key, sizeof key);

  char essid[IW_ESSID_MAX_SIZE + 1] = {};
  wrq = {};
  wrq.u.essid.pointer = essid;
  wrq.u.essid.length = IW_ESSID_MAX_SIZE + 1;
  if (getRequest(sock.fd, ifname, SIOCGIWESSID, &wrq) == 0) {
    out->hasEssid = true;
    // A reported length as large as the buffer yields an empty ESSID: a length of 33 copies 0
    // bytes.
    copyText(out->essid, essid, wrq.u.essid.length < sizeof essid ? wrq.u.essid.length : 0);
  }

  wrq = {};
  if (getRequest(sock.fd, ifname, SIOCGIWAP, &wrq) == 0) {
    out->hasApAddress = true;
    memcpy(out->apAddress, wrq.u.ap_addr.sa_data, sizeof out->apAddress);
  }

  char nickname[IW_ESSID_MAX_SIZE + 1] = {};
  wrq = {};
  wrq.u.essid.pointer = nickname;
  wrq.u.essid.length = IW_ESSID_MAX_SIZE + 1;
  // u.data and u.essid are the same iw_point within the union, so u.data.length is the nickname
  // length; a length of 0 or 1 leaves hasNickname unset.
  if (getRequest(sock.fd, ifname, SIOCGIWNICKN, &wrq) == 0 && wrq.u.data.length > 1 &&
      wrq.u.data.length < sizeof nickname) {
    out->hasNickname = true;
    copyText(out->nickname, nickname, wrq.u.data.length);
  }

  wrq = {};
  if (getRequest(sock.fd, ifname, SIOCGIWRATE, &wrq) == 0) {
    out->hasBitrate = true;
    iw_print_bitrate(out->bitrateText, sizeof out->bitrateText, wrq.u.bitrate.value);
  }
  wrq = {};
  out->hasRts = getRequest(sock.fd, ifname, SIOCGIWRTS, &wrq) == 0;
  wrq = {};
  out->hasFragment = getRequest(sock.fd, ifname, SIOCGIWFRAG, &wrq) == 0;
  wrq = {};
  // A mode of IW_NUM_OPER_MODE or above leaves hasMode false and mode at -1.
  if (getRequest(sock.fd, ifname, SIOCGIWMODE, &wrq) == 0 && wrq.u.mode < IW_NUM_OPER_MODE) {
    out->hasMode = true;
    out->mode = static_cast<int>(wrq.u.mode);
  }
  wrq = {};
  out->hasPower = getRequest(sock.fd, ifname, SIOCGIWPOWER, &wrq) == 0;
  wrq = {};
  out->hasTxPower = getRequest(sock.fd, ifname, SIOCGIWTXPOW, &wrq) == 0;
  wrq = {};
  out->hasRetry = getRequest(sock.fd, ifname, SIOCGIWRETRY, &wrq) == 0;

  iwstats stats{};
  if (iw_get_stats(sock.fd, ifname, &stats, &range, out->hasRange) >= 0) {
    out->hasStats = true;
    out->quality = stats.qual.qual;
    iw_print_stats(out->statsText, sizeof out->statsText, &stats.qual, &range, out->hasRange);
  }
  // Returns 0 even when every item after the name request failed; the flags alone say what was
  // read.
  return 0;
}

int simRead(WirelessReading* out) {
  SimWlanCard card;
  // Without a card file every simulated item fails with -ENODEV, as a missing interface would.
  if (!readSimWlanCard(&card)) return -ENODEV;
  out->hasProtocol = true;
  snprintf(out->protocol, sizeof out->protocol, "IEEE 802.11bgn");
  out->hasRange = true;
  out->hasEssid = true;
  snprintf(out->essid, sizeof out->essid, "%s", card.essid.c_str());
  if (card.hasAp) {
    out->hasApAddress = true;
    memcpy(out->apAddress, card.ap, sizeof out->apAddress);
  }
  if (card.bitrate > 0) {
    out->hasBitrate = true;
    iw_print_bitrate(out->bitrateText, sizeof out->bitrateText, card.bitrate);
  }
  if (card.mode >= 0 && card.mode < IW_NUM_OPER_MODE) {
    out->hasMode = true;
    out->mode = card.mode;
  }
  if (card.hasStats) {
    // Printed as a card with a quality scale of 100 and levels in dBm reports them.
    iwrange range{};
    range.we_version_compiled = WE_VERSION;
    range.max_qual.qual = 100;
    range.max_qual.updated = IW_QUAL_DBM;
    iwqual quality{};
    // The casts keep the low byte, so a level of -60 dBm is stored as 196.
    quality.qual = static_cast<uint8_t>(card.quality);
    quality.level = static_cast<uint8_t>(card.level);
    quality.noise = static_cast<uint8_t>(card.noise);
    quality.updated = IW_QUAL_ALL_UPDATED | IW_QUAL_DBM;
    out->hasStats = true;
    out->quality = card.quality;
    iw_print_stats(out->statsText, sizeof out->statsText, &quality, &range, 1);
  }
  return 0;
}

// One of the simulated card's addresses: -ENODEV without a card, -EOPNOTSUPP when the link file
// does not give it.
int simMac(bool SimWlanCard::*has, uint8_t (SimWlanCard::*address)[6], uint8_t mac[6]) {
  SimWlanCard card;
  if (!readSimWlanCard(&card)) return -ENODEV;
  if (!(card.*has)) return -EOPNOTSUPP;
  memcpy(mac, card.*address, 6);
  return 0;
}

}  // namespace

int wirelessRead(const char* ifname, WirelessReading* out) {
  *out = WirelessReading{};
  return simulated() ? simRead(out) : realRead(ifname, out);
}

int wirelessCardMac(const char* ifname, uint8_t mac[6]) {
  if (simulated()) return simMac(&SimWlanCard::hasSerial, &SimWlanCard::serial, mac);
  RequestSocket sock;
  if (sock.fd < 0) return -errno;
  // The area starts zeroed, so a driver that writes fewer bytes leaves zeros in the copied MAC.
  unsigned char area[kCardMacArea] = {};
  iwreq wrq{};
  wrq.u.data.pointer = area;
  wrq.u.data.length = sizeof area;
  if (const int result = getRequest(sock.fd, ifname, kCardMacRequest, &wrq); result != 0)
    return result;
  memcpy(mac, area, 6);
  return 0;
}

int wirelessApAddress(const char* ifname, uint8_t mac[6]) {
  if (simulated()) return simMac(&SimWlanCard::hasAp, &SimWlanCard::ap, mac);
  RequestSocket sock;
  if (sock.fd < 0) return -errno;
  iwreq wrq{};
  if (const int result = getRequest(sock.fd, ifname, SIOCGIWAP, &wrq); result != 0) return result;
  memcpy(mac, wrq.u.ap_addr.sa_data, 6);
  return 0;
}

int wirelessDriverName(const char* ifname, char* out, int size) {
  // The size check comes before out[0] is written, so a zero size never touches out.
  if (size < 1) return -EINVAL;
  out[0] = '\0';
  std::string name;
  if (simulated()) {
    SimWlanCard card;
    if (!readSimWlanCard(&card) || card.driver.empty()) return -ENOENT;
    name = card.driver;
  } else {
    // Rejecting '/' and ".." keeps the path a single entry under /sys/class/net.
    if (strchr(ifname, '/') || strcmp(ifname, "..") == 0) return -EINVAL;
    const std::string path = std::string("/sys/class/net/") + ifname + "/device/driver";
    char link[255];
    // readlink does not terminate its output, so at most 254 bytes are read to leave room for the
    // NUL; a link such as "../../drivers/x" yields "x".
    const ssize_t length = readlink(path.c_str(), link, sizeof link - 1);
    if (length <= 0) return -ENOENT;
    link[length] = '\0';
    const char* slash = strrchr(link, '/');
    if (!slash) return -ENOENT;
    name = slash + 1;
  }
  // snprintf cuts the name to size - 1 bytes and terminates it.
  snprintf(out, static_cast<size_t>(size), "%s", name.c_str());
  return 0;
}

}  // namespace platform
