// kvd-usb: command-line client of the USB server. One invocation is one session: it connects,
// runs its commands in order (joined by a lone "+") and ends the session, which releases every
// port it attached. See usage() for the syntax.
#include <getopt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/usbclient/usbclient.h"

using namespace usbwire;

namespace {

// Printed on stdout with exit 0 for --help. Printed on stderr with exit 1 for an unknown option, a
// missing --host or no command word.
const char kUsage[] =
    "usage: kvd-usb --host HOST [options] COMMAND [ARGS] [+ COMMAND [ARGS]]...\n"
    "\n"
    "Options:\n"
    "  -H, --host HOST       server name or address (required)\n"
    "  -p, --port PORT       TCP port (default 9200, with --tls 9443)\n"
    "  -s, --tls             use TLS\n"
    "      --ca FILE         verify the server's certificate and name against FILE\n"
    "  -4, -6                use IPv4 or IPv6 only\n"
    "  -t, --timeout MS      time-out of every step in milliseconds (default 5000)\n"
    "  -k, --key [PORT=]KEY  port key for the key proofs; without PORT= for every port\n"
    "      --proof FORM      form of the key proofs: sha1 (default) or crypt\n"
    "      --challenge N     key challenge (default: random)\n"
    "      --name NAME       host name sent with attach (default: this host's name)\n"
    "  -o, --output FILE     write IN data to FILE instead of printing it in hex\n"
    "      --no-attach       do not attach a port before a transfer\n"
    "  -h, --help            this text\n"
    "\n"
    "Commands (DEV is PORT, the first device listed on that port, or PORT:RECORD, taken as\n"
    "given without listing; numbers may be written in hex as 0x..):\n"
    "  version                         protocol version and record count\n"
    "  list                            devices listed to this session\n"
    "  info DEV                        port flags and owner\n"
    "  tags                            tag texts of the ports\n"
    "  name                            the server's device name\n"
    "  map                             records attached by any session\n"
    "  attach DEV                      attach the device to this session\n"
    "  detach DEV                      end the device's attachment\n"
    "  claim DEV IF | release DEV IF   claim or release an interface\n"
    "  config DEV VALUE [IF=ALT]...    set a configuration and alternate settings\n"
    "  clear-halt DEV EP | discard DEV EP | reset DEV\n"
    "  control DEV TYPE REQ VALUE INDEX LENGTH [DATA]\n"
    "                                  control transfer; IN when TYPE has bit 7 set\n"
    "  bulk-in DEV EP LENGTH | bulk-out DEV EP DATA\n"
    "  int-in DEV EP LENGTH  | int-out DEV EP DATA\n"
    "  iso-in DEV EP PACKETS SIZE | iso-out DEV EP SIZE DATA\n"
    "  keep-alive [VALUE]              keep-alive request\n"
    "  watch SECONDS [INTERVAL]        stay connected (0: until closed), print notices, send a\n"
    "                                  keep-alive every INTERVAL seconds\n"
    "  raw COMMAND [DATA] [word0=N] [tag=N] [length=N]\n"
    "                                  send any request and print every frame that comes back\n"
    "DATA is hex digits (0102ff), @FILE, or seq:N (N bytes 00 01 02 ...).\n"
    "Transfers attach the port first unless this session has done so or --no-attach is given.\n"
    "Server notices are printed as they arrive. Exit status 0 when every command succeeded.\n";

// Set by the SIGINT/SIGTERM handler. It is polled between commands in main and on every turn of
// the `watch` loop. It is volatile sig_atomic_t so that the write made inside the handler is seen
// by the interrupted code.
volatile sig_atomic_t stopRequested = 0;

// Only raises the flag. main installs it with zero sa_flags, so there is no SA_RESTART, and the
// program reacts at its next check of stopRequested.
void onStopSignal(int) { stopRequested = 1; }

// Reads the monotonic clock, so `watch` deadlines do not move when the wall clock is set.
// Milliseconds are whole seconds times 1000 plus truncated nanoseconds; for example 12 s and
// 345678901 ns give 12345.
int64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// Filled by main from the command line and then moved into the Session, which owns the key bytes
// and wipes them when it is destroyed.
struct Options {
  UsbClientOptions connection;
  // Keys parsed by parseKey; port 0 stands for a key given without PORT=.
  std::vector<UsbPortKey> keys;
  ProofForm form = ProofForm::kSha1;
  // Tells an explicit --challenge 0 apart from no --challenge at all; only without the option is a
  // random challenge drawn.
  bool challengeSet = false;
  uint32_t challenge = 0;
  std::string name;
  std::string output;
  bool noAttach = false;
};

// Base 0 accepts decimal, 0x.. hex and leading-0 octal: "0x1f" gives 31, while "08" fails because
// the octal parse stops at '8' and leaves text behind. A leading '-' is refused before strtoull
// would wrap it to a huge value. Overflow (ERANGE), trailing characters and values above max all
// return false and leave *out untouched.
bool parseNumber(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty() || text[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = strtoull(text.c_str(), &end, 0);
  if (errno || *end || value > max) return false;
  *out = value;
  return true;
}

// Three forms, tried in order: seq:N, @FILE, then hex digits. The vector is cleared first, so a
// failed parse leaves partial bytes that callers ignore. An empty text gives zero bytes and
// succeeds.
bool parseData(const std::string& text, std::vector<uint8_t>* out) {
  out->clear();
  if (text.rfind("seq:", 0) == 0) {
    uint64_t n;
    // seq:N allows at most 2^30 bytes. Byte i is i modulo 256, so seq:300 ends with ... ff 00 01
    // ... 2b.
    if (!parseNumber(text.substr(4), 1u << 30, &n)) return false;
    out->resize(n);
    for (uint64_t i = 0; i < n; ++i) (*out)[i] = static_cast<uint8_t>(i);
    return true;
  }
  if (text.rfind('@', 0) == 0) {
    FILE* f = fopen(text.c_str() + 1, "rb");
    if (!f) return false;
    // Files are read in 64 KiB chunks until fread returns 0; a read error makes the whole parse
    // fail even after some bytes were appended.
    uint8_t buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out->insert(out->end(), buffer, buffer + n);
    const bool ok = !ferror(f);
    fclose(f);
    return ok;
  }
  // Colons and spaces are dropped as separators, so "01:02 ff" and "0102ff" both give 01 02 ff.
  std::string digits;
  for (char c : text)
    if (c != ':' && c != ' ') digits += c;
  // An odd digit count cannot form whole bytes and is rejected.
  if (digits.size() % 2) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    if (!isxdigit(static_cast<unsigned char>(digits[i])) ||
        !isxdigit(static_cast<unsigned char>(digits[i + 1])))
      return false;
    // Both characters were checked as hex digits just above, so stoul cannot throw here.
    out->push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return true;
}

// Lowercase hex, two digits per byte with no separators, for example {0x01, 0xab} gives "01ab".
// The buffer of 4 holds two digits and the NUL.
std::string hexText(const uint8_t* p, size_t n) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", p[i]);
    out += b;
  }
  return out;
}

// Printable text of bytes from the server: anything outside printable ASCII becomes '?'.
std::string printable(const char* p, size_t n) {
  std::string out;
  // Stops at the first NUL, so fixed-size fields padded with zeros end there. Trailing spaces are
  // trimmed as well: "lab  " followed by NULs becomes "lab".
  for (size_t i = 0; i < n && p[i]; ++i)
    out += (p[i] >= 0x20 && p[i] < 0x7F) ? p[i] : '?';
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Any speed code outside the four known ones prints as "unknown".
const char* speedName(uint8_t speed) {
  switch (speed) {
    case kSpeedLow: return "low";
    case kSpeedFull: return "full";
    case kSpeedHigh: return "high";
    case kSpeedSuper: return "super";
    default: return "unknown";
  }
}

// Only two notice kinds are told apart: every command other than CMD_DEVICE_GONE is printed as
// port-disconnected.
const char* noticeName(uint32_t command) {
  return command == CMD_DEVICE_GONE ? "device-gone" : "port-disconnected";
}

// Installed as the client's onNotice callback and also used by printFrame. It flushes so that a
// notice shows up at once, interleaved with command output.
void printNotice(const Notice& notice) {
  printf("notice %s record %u port %u\n", noticeName(notice.command), notice.ref.index,
         notice.ref.port);
  fflush(stdout);
}

// Holds one connection and the state shared by its commands. It tracks whether the version
// exchange was done (and the challenge it fixed), a cached device list, the (record, port) pairs
// this session attached, and the --output file. Commands reuse this state in the order main runs
// them.
class Session {
 public:
  explicit Session(Options options) : opt_(std::move(options)) {
    client_.onNotice = printNotice;
  }
  // The output file stays open across commands and is closed only here. The key bytes are wiped
  // with OPENSSL_cleanse, which the compiler does not drop as a dead store.
  ~Session() {
    if (out_) fclose(out_);
    for (UsbPortKey& k : opt_.keys) OPENSSL_cleanse(k.key.data(), k.key.size());
  }

  // On failure the client's error text is the only report, and main exits 1.
  bool connect() {
    if (client_.connect(opt_.connection)) return true;
    fprintf(stderr, "kvd-usb: %s\n", client_.error().c_str());
    return false;
  }

  // Runs one command with its arguments; false when it failed (reported on stderr).
  bool run(const std::vector<std::string>& words);

 private:
  // The error helpers all return false, so callers can write `return usageError(...)` in one step.
  bool usageError(const std::string& text) {
    fprintf(stderr, "kvd-usb: %s (see kvd-usb --help)\n", text.c_str());
    return false;
  }
  // For failures where no reply arrived (I/O, time-out, closed link); the text comes from
  // client_.error().
  bool transportError(const std::string& what) {
    fprintf(stderr, "kvd-usb: %s: %s\n", what.c_str(), client_.error().c_str());
    return false;
  }
  // For replies that arrived with a non-OK status. UsbClient::describe turns status and code into
  // text, and both raw values are printed too.
  bool replyError(const std::string& what, const ReplyHeader& reply) {
    fprintf(stderr, "kvd-usb: %s: %s (status %u, code 0x%x)\n", what.c_str(),
            UsbClient::describe(reply.status, reply.code).c_str(), reply.status, reply.code);
    return false;
  }
  // Wraps parseNumber and reports the field by name, for example `bad endpoint "0x100"` when max
  // is 255.
  bool number(const std::string& text, uint64_t max, uint64_t* out, const char* what) {
    if (parseNumber(text, max, out)) return true;
    usageError(std::string("bad ") + what + " \"" + text + "\"");
    return false;
  }

  bool pickChallenge();
  bool ensureVersion();
  bool ensureList(bool refresh);
  bool resolve(const std::string& text, DeviceRef* ref);
  bool ensureAttached(const DeviceRef& ref);
  bool writeData(const std::vector<uint8_t>& data);
  bool finishTransfer(const std::string& what, bool ok, const UsbTransferResult& result, bool in);

  bool cmdVersion();
  bool cmdList();
  bool cmdInfo(const std::string& dev);
  bool cmdTags();
  bool cmdName();
  bool cmdMap();
  bool cmdAttach(const std::string& dev);
  bool cmdSimple(const std::vector<std::string>& w);
  bool cmdConfig(const std::vector<std::string>& w);
  bool cmdControl(const std::vector<std::string>& w);
  bool cmdTransfer(const std::vector<std::string>& w);
  bool cmdKeepAlive(const std::vector<std::string>& w);
  bool cmdWatch(const std::vector<std::string>& w);
  bool cmdRaw(const std::vector<std::string>& w);

  Options opt_;
  UsbClient client_;
  // Becomes true after the first version request goes through; from then on challenge_ stays fixed
  // for the session.
  bool versioned_ = false;
  // Sent with the version request and reused by list to compute the key proofs.
  uint32_t challenge_ = 0;
  // entries_ holds the last list reply; listed_ says it is valid. resolve and list refresh it.
  bool listed_ = false;
  std::vector<ListEntry> entries_;
  // Pairs of (record index, port) attached by this session, so that transfers do not attach again.
  // detach removes the pair.
  std::set<std::pair<int, int>> attached_;
  // Opened lazily by writeData on the first IN data when --output is set.
  FILE* out_ = nullptr;
};

// Takes --challenge when it was given, else four random bytes from OpenSSL. RAND_bytes returns 1
// only on success.
bool Session::pickChallenge() {
  challenge_ = opt_.challenge;
  if (!opt_.challengeSet && RAND_bytes(reinterpret_cast<unsigned char*>(&challenge_), 4) != 1)
    return usageError("no random challenge");
  return true;
}

// Ensures a version request was sent once, because list needs the challenge. Only transport
// success is checked here; cmdVersion is the path that checks and prints the reply status.
bool Session::ensureVersion() {
  if (versioned_) return true;
  if (!pickChallenge()) return false;
  VersionInfo info;
  ReplyHeader reply;
  if (!client_.version(challenge_, true, &info, &reply)) return transportError("version");
  versioned_ = true;
  return true;
}

// With refresh false, a cached list is reused. Otherwise a new list replaces entries_, with proofs
// computed from opt_.keys, challenge_ and opt_.form.
bool Session::ensureList(bool refresh) {
  if (listed_ && !refresh) return true;
  if (!ensureVersion()) return false;
  ReplyHeader reply;
  if (!client_.list(opt_.keys, challenge_, opt_.form, &entries_, &reply))
    return transportError("list");
  if (reply.status != kStatusOk) return replyError("list", reply);
  listed_ = true;
  return true;
}

// "3" means the first listed device on port 3. "3:1" means port 3, record 1, taken as given
// without listing. With no colon, substr(0, npos) is the whole text. "3:" fails because the empty
// record text is not a number.
bool Session::resolve(const std::string& text, DeviceRef* ref) {
  const size_t colon = text.find(':');
  uint64_t port, record;
  if (!number(text.substr(0, colon), 255, &port, "port")) return false;
  if (colon != std::string::npos) {
    if (!number(text.substr(colon + 1), 255, &record, "record")) return false;
    *ref = {static_cast<uint8_t>(record), static_cast<uint8_t>(port)};
    return true;
  }
  // The first pass uses the cached list if there is one; the second always fetches a new list, so
  // a device plugged in since the last listing is still found.
  for (int pass = 0; pass < 2; ++pass) {
    if (!ensureList(pass == 1)) return false;
    for (const ListEntry& e : entries_) {
      if (e.ref.port == port) {
        *ref = e.ref;
        return true;
      }
    }
  }
  fprintf(stderr, "kvd-usb: no device listed on port %u\n", static_cast<unsigned>(port));
  return false;
}

// Does nothing under --no-attach or when this session already attached the pair. Otherwise it
// sends attach with opt_.name and records the pair only after an OK status.
bool Session::ensureAttached(const DeviceRef& ref) {
  if (opt_.noAttach || attached_.count({ref.index, ref.port})) return true;
  ReplyHeader reply;
  if (!client_.attach(ref, opt_.name.c_str(), &reply)) return transportError("attach");
  if (reply.status != kStatusOk) return replyError("attach", reply);
  attached_.insert({ref.index, ref.port});
  printf("attached port %u record %u\n", ref.port, ref.index);
  return true;
}

// With --output, the file is opened with "wb" on the first call and kept open, so the IN data of
// all commands in one invocation is concatenated. Each write is flushed. Without it, data is
// printed as a hex dump of 16 bytes per line; for example 20 bytes give lines at offsets 0000 and
// 0010, the second holding 4 bytes.
bool Session::writeData(const std::vector<uint8_t>& data) {
  if (!opt_.output.empty()) {
    if (!out_ && !(out_ = fopen(opt_.output.c_str(), "wb"))) {
      fprintf(stderr, "kvd-usb: %s: %s\n", opt_.output.c_str(), strerror(errno));
      return false;
    }
    if (fwrite(data.data(), 1, data.size(), out_) != data.size() || fflush(out_) != 0) {
      fprintf(stderr, "kvd-usb: %s: %s\n", opt_.output.c_str(), strerror(errno));
      return false;
    }
    return true;
  }
  for (size_t at = 0; at < data.size(); at += 16) {
    const size_t n = data.size() - at < 16 ? data.size() - at : 16;
    std::string line;
    for (size_t i = 0; i < n; ++i) {
      char b[4];
      snprintf(b, sizeof b, i ? " %02x" : "%02x", data[at + i]);
      line += b;
    }
    printf("%04zx: %s\n", at, line.c_str());
  }
  return true;
}

bool Session::cmdVersion() {
  // A repeated version request keeps the session's challenge.
  if (!versioned_ && !pickChallenge()) return false;
  VersionInfo info;
  ReplyHeader reply;
  if (!client_.version(challenge_, true, &info, &reply)) return transportError("version");
  // Set before the status check, so even a refused version request fixes the challenge for later
  // list calls.
  versioned_ = true;
  if (reply.status != kStatusOk) return replyError("version", reply);
  printf("version 0x%04x revision %u records %u\n", info.version, info.revision, info.records);
  // cipher() is empty for plain TCP, so the tls line appears only on TLS connections.
  if (!client_.cipher().empty()) printf("tls %s\n", client_.cipher().c_str());
  return true;
}

bool Session::cmdList() {
  // Always fetches a new list, which also refreshes the cache resolve uses.
  if (!ensureList(true)) return false;
  for (const ListEntry& e : entries_) {
    const DeviceDescriptor& d = e.descriptor;
    // The USB and device versions are BCD words printed as major.minor: 0x0210 prints as "2.10".
    printf("record %u port %u speed %s usb %x.%02x id %04x:%04x device %x.%02x class "
           "%02x/%02x/%02x configurations %u\n",
           e.ref.index, e.ref.port, speedName(e.speed), d.usbVersion >> 8, d.usbVersion & 0xFF,
           d.vendor, d.product, d.deviceVersion >> 8, d.deviceVersion & 0xFF, d.deviceClass,
           d.deviceSubClass, d.deviceProtocol, d.configurations);
  }
  return true;
}

bool Session::cmdInfo(const std::string& dev) {
  DeviceRef ref;
  if (!resolve(dev, &ref)) return false;
  PortInfo info;
  ReplyHeader reply;
  if (!client_.portInfo(ref, &info, &reply)) return transportError("info");
  if (reply.status != kStatusOk) return replyError("info", reply);
  // The raw flag word is printed, followed by a name for each known bit that is set.
  printf("port %u record %u flags 0x%x%s%s%s\n", ref.port, ref.index, info.flags,
         info.flags & kPortBusy ? " busy" : "", info.flags & kPortNeedsTls ? " tls-required" : "",
         info.flags & kPortDeviceRefused ? " device-refused" : "");
  if (info.hasOwner) {
    const std::string name = printable(info.ownerName, sizeof info.ownerName);
    // The owner address is printed as four dotted bytes; the name, made printable, is appended
    // only when it is not empty.
    printf("owner %u.%u.%u.%u%s%s\n", info.ownerAddr[0], info.ownerAddr[1], info.ownerAddr[2],
           info.ownerAddr[3], name.empty() ? "" : " ", name.c_str());
  } else {
    printf("owner none\n");
  }
  return true;
}

bool Session::cmdTags() {
  std::vector<TagEntry> tags;
  ReplyHeader reply;
  if (!client_.tagList(&tags, &reply)) return transportError("tags");
  if (reply.status != kStatusOk) return replyError("tags", reply);
  for (const TagEntry& t : tags)
    printf("port %u tag %s\n", t.port, printable(t.tag, sizeof t.tag).c_str());
  return true;
}

bool Session::cmdName() {
  std::string name;
  ReplyHeader reply;
  if (!client_.deviceName(&name, &reply)) return transportError("name");
  // Unlike the other queries, a non-zero code also counts as failure here.
  if (reply.status != kStatusOk || reply.code != 0) return replyError("name", reply);
  printf("name %s\n", printable(name.data(), name.size()).c_str());
  return true;
}

bool Session::cmdMap() {
  uint32_t map;
  ReplyHeader reply;
  if (!client_.attachedMap(&map, &reply)) return transportError("map");
  if (reply.status != kStatusOk) return replyError("map", reply);
  printf("attached 0x%08x", map);
  // Lists the number of each set bit of the map: 0x00000005 prints " 0 2".
  for (int i = 0; i < 32; ++i)
    if (map & (1u << i)) printf(" %d", i);
  printf("\n");
  return true;
}

bool Session::cmdAttach(const std::string& dev) {
  DeviceRef ref;
  if (!resolve(dev, &ref)) return false;
  // Forgetting the pair makes ensureAttached send attach even if this session attached before.
  // Clearing noAttach for the call keeps --no-attach from suppressing an explicit attach; the flag
  // is restored afterwards.
  attached_.erase({ref.index, ref.port});
  const bool noAttach = opt_.noAttach;
  opt_.noAttach = false;
  const bool ok = ensureAttached(ref);
  opt_.noAttach = noAttach;
  return ok;
}

// detach, claim, release, clear-halt, discard, reset: one reply without data.
bool Session::cmdSimple(const std::vector<std::string>& w) {
  const std::string& name = w[0];
  // detach and reset take only DEV; claim, release, discard and clear-halt also take a number up
  // to 255. For claim and release it is an interface, for the others an endpoint.
  const bool withArg = name != "detach" && name != "reset";
  if (w.size() != (withArg ? 3u : 2u)) return usageError(name + ": wrong number of arguments");
  DeviceRef ref;
  if (!resolve(w[1], &ref)) return false;
  ReplyHeader reply;
  int ok;
  uint64_t arg = 0;
  if (withArg && !number(w[2], 255, &arg, name == "claim" || name == "release" ? "interface"
                                                                                 : "endpoint"))
    return false;
  if (name == "detach") {
    ok = client_.detach(ref, &reply);
  } else if (name == "reset") {
    ok = client_.reset(ref, &reply);
  } else {
    // Any other name reaching this branch is clear-halt, since run dispatches only the six names
    // here.
    const uint32_t command = name == "claim"     ? CMD_CLAIM_IF
                             : name == "release" ? CMD_RELEASE_IF
                             : name == "discard" ? CMD_DISCARD_EP
                                                 : CMD_CLEAR_HALT;
    ok = client_.deviceArgCommand(command, {ref, static_cast<uint8_t>(arg)}, &reply);
  }
  if (!ok) return transportError(name);
  if (reply.status != kStatusOk) return replyError(name, reply);
  // Forgetting the pair makes a later transfer on that device attach again.
  if (name == "detach") attached_.erase({ref.index, ref.port});
  printf("%s port %u record %u", name.c_str(), ref.port, ref.index);
  if (withArg) printf(" %s 0x%02x", name == "claim" || name == "release" ? "interface" : "endpoint",
                      static_cast<unsigned>(arg));
  printf(" ok\n");
  return true;
}

bool Session::cmdConfig(const std::vector<std::string>& w) {
  if (w.size() < 3) return usageError("config: DEV VALUE [IF=ALT]...");
  DeviceRef ref;
  uint64_t value;
  if (!number(w[2], 255, &value, "configuration value")) return false;
  std::vector<InterfaceSetting> pairs;
  // IF=ALT settings are parsed before DEV is resolved, so a malformed setting fails without any
  // traffic. "1=2" selects alternate 2 on interface 1, while "=2" fails on the empty interface.
  for (size_t i = 3; i < w.size(); ++i) {
    const size_t eq = w[i].find('=');
    uint64_t interface, alternate;
    if (eq == std::string::npos) return usageError("config: settings are IF=ALT");
    if (!number(w[i].substr(0, eq), 255, &interface, "interface") ||
        !number(w[i].substr(eq + 1), 255, &alternate, "alternate setting"))
      return false;
    pairs.push_back({static_cast<uint8_t>(interface), static_cast<uint8_t>(alternate)});
  }
  if (!resolve(w[1], &ref)) return false;
  ReplyHeader reply;
  if (!client_.setConfig(ref, static_cast<uint8_t>(value), pairs, &reply))
    return transportError("config");
  if (reply.status != kStatusOk) return replyError("config", reply);
  printf("config port %u record %u value %u ok\n", ref.port, ref.index,
         static_cast<unsigned>(value));
  return true;
}

// A transport failure ends the transfer at once. Otherwise the summary is printed (pieces appears
// only when the reply came in several parts), then one line per iso packet, then IN data. The data
// is written even when the status is not OK, before the status is reported through replyError.
bool Session::finishTransfer(const std::string& what, bool ok, const UsbTransferResult& result,
                             bool in) {
  if (!ok) return transportError(what);
  printf("%s status %u code 0x%x length %zu", what.c_str(), result.status, result.code,
         result.data.size());
  if (result.partials) printf(" pieces %d", result.partials + 1);
  printf("\n");
  for (size_t i = 0; i < result.packets.size(); ++i)
    printf("packet %zu status %d length %u\n", i, static_cast<int32_t>(result.packets[i].status),
           result.packets[i].actual);
  if (in && !result.data.empty() && !writeData(result.data)) return false;
  if (result.status != kStatusOk) {
    ReplyHeader reply;
    reply.status = result.status;
    reply.code = result.code;
    return replyError(what, reply);
  }
  return true;
}

bool Session::cmdControl(const std::vector<std::string>& w) {
  if (w.size() != 7 && w.size() != 8)
    return usageError("control: DEV TYPE REQ VALUE INDEX LENGTH [DATA]");
  uint64_t type, request, value, index, length;
  if (!number(w[2], 255, &type, "request type") || !number(w[3], 255, &request, "request") ||
      !number(w[4], 0xFFFF, &value, "value") || !number(w[5], 0xFFFF, &index, "index") ||
      !number(w[6], 0xFFFF, &length, "length"))
    return false;
  // Bit 7 of the request type selects IN: 0x80 reads LENGTH bytes, 0x40 writes.
  const bool in = type & 0x80;
  std::vector<uint8_t> data;
  if (w.size() == 8) {
    if (in) return usageError("control: an IN request takes no DATA");
    if (!parseData(w[7], &data)) return usageError("control: bad DATA \"" + w[7] + "\"");
    if (data.size() != length) return usageError("control: DATA is not LENGTH bytes");
  } else if (!in) {
    data.assign(length, 0);
  }
  DeviceRef ref;
  if (!resolve(w[1], &ref) || !ensureAttached(ref)) return false;
  UsbTransfer t;
  t.ref = ref;
  // Control transfers go to endpoint 0; only the direction bit differs.
  t.endpoint = in ? 0x80 : 0x00;
  t.type = kUrbControl;
  t.inLength = in ? static_cast<uint32_t>(length) : 0;
  // The wire form is the encoded setup packet followed by any OUT data.
  t.out.resize(kSetupPacketSize);
  encodeSetupPacket({static_cast<uint8_t>(type), static_cast<uint8_t>(request),
                     static_cast<uint16_t>(value), static_cast<uint16_t>(index),
                     static_cast<uint16_t>(length)},
                    t.out.data());
  t.out.insert(t.out.end(), data.begin(), data.end());
  UsbTransferResult result;
  const int ok = client_.transfer(t, &result);
  return finishTransfer("control", ok, result, in);
}

// bulk-in, bulk-out, int-in, int-out, iso-in, iso-out.
bool Session::cmdTransfer(const std::vector<std::string>& w) {
  const std::string& name = w[0];
  // The direction comes from the "-in" suffix and the kind from the "iso"/"int" prefix, everything
  // else is bulk. iso commands take one more argument than the others.
  const bool in = name.size() > 3 && name.compare(name.size() - 3, 3, "-in") == 0;
  const bool iso = name.rfind("iso", 0) == 0;
  const size_t want = iso ? 5 : 4;
  if (w.size() != want) return usageError(name + ": wrong number of arguments");
  uint64_t endpoint;
  if (!number(w[2], 255, &endpoint, "endpoint")) return false;
  UsbTransfer t;
  t.type = iso ? kUrbIso : name.rfind("int", 0) == 0 ? kUrbInterrupt : kUrbBulk;
  // The direction bit follows the command, whatever was typed: bulk-in 2 uses 0x82, and bulk-out
  // 0x82 uses 0x02.
  t.endpoint = static_cast<uint8_t>(in ? (endpoint | 0x80) : (endpoint & 0x7F));
  if (iso && in) {
    uint64_t packets, size;
    if (!number(w[3], kMaxIsoPackets, &packets, "packet count") || packets == 0 ||
        !number(w[4], 0xFFFFFF, &size, "packet size"))
      return usageError(name + ": PACKETS 1..128 and SIZE");
    // iso-in asks for PACKETS equal slots of SIZE bytes; 8 packets of 192 give an inLength of
    // 1536.
    t.packets.assign(packets, IsoPacket{0, static_cast<uint32_t>(size)});
    t.inLength = static_cast<uint32_t>(packets * size);
  } else if (iso) {
    uint64_t size;
    if (!number(w[3], 0xFFFFFF, &size, "packet size")) return false;
    if (size == 0) return usageError(name + ": SIZE must not be 0");
    if (!parseData(w[4], &t.out)) return usageError(name + ": bad DATA \"" + w[4] + "\"");
    // iso-out cuts DATA into SIZE-byte packets with a shorter last one: 1000 bytes at size 192
    // give five packets of 192 and one of 40. Empty DATA gives no packets and is refused below.
    for (size_t at = 0; at < t.out.size(); at += size)
      t.packets.push_back({0, static_cast<uint32_t>(t.out.size() - at < size ? t.out.size() - at
                                                                              : size)});
    if (t.packets.empty() || t.packets.size() > kMaxIsoPackets)
      return usageError(name + ": DATA must make 1 to 128 packets");
  } else if (in) {
    uint64_t length;
    if (!number(w[3], 0xFFFFFFFF, &length, "length")) return false;
    t.inLength = static_cast<uint32_t>(length);
  } else if (!parseData(w[3], &t.out)) {
    return usageError(name + ": bad DATA \"" + w[3] + "\"");
  }
  // Arguments are checked before resolve and attach, so bad input sends nothing.
  if (!resolve(w[1], &t.ref) || !ensureAttached(t.ref)) return false;
  UsbTransferResult result;
  const int ok = client_.transfer(t, &result);
  // The sent count is printed only for OUT transfers that reached the server.
  if (ok && !in) printf("%s sent %zu\n", name.c_str(), t.out.size());
  return finishTransfer(name, ok, result, in);
}

bool Session::cmdKeepAlive(const std::vector<std::string>& w) {
  uint64_t value = 0;
  if (w.size() > 2) return usageError("keep-alive [VALUE]");
  if (w.size() == 2 && !number(w[1], 0xFFFFFFFF, &value, "value")) return false;
  uint32_t echo;
  ReplyHeader reply;
  if (!client_.keepAlive(static_cast<uint32_t>(value), &echo, &reply))
    return transportError("keep-alive");
  if (reply.status != kStatusOk) return replyError("keep-alive", reply);
  printf("keep-alive 0x%08x\n", echo);
  return true;
}

// Used by watch and raw. Notices are printed as in normal commands; replies show every header
// field and any payload as plain hex.
void printFrame(const UsbFrame& frame) {
  if (frame.kind == FrameKind::kNotice) {
    printNotice(frame.notice);
    return;
  }
  const ReplyHeader& r = frame.reply;
  printf("reply word0=0x%08x command=0x%04x tag=0x%08x length=%u status=%u code=0x%x", r.word0,
         r.command, r.tag, r.length, r.status, r.code);
  if (!frame.data.empty())
    printf(" data=%s", hexText(frame.data.data(), frame.data.size()).c_str());
  printf("\n");
  fflush(stdout);
}

// SECONDS 0 watches until a signal, a server close or an error. INTERVAL 0 sends no keep-alives.
// For `watch 10 2` the stop time is start + 10000 ms and keep-alives go out near 2000, 4000, ...
// ms, each carrying the milliseconds since start. A stop by signal returns true here; main then
// sees stopRequested and exits 1.
bool Session::cmdWatch(const std::vector<std::string>& w) {
  if (w.size() < 2 || w.size() > 3) return usageError("watch SECONDS [INTERVAL]");
  char* end;
  const double seconds = strtod(w[1].c_str(), &end);
  if (*end || seconds < 0) return usageError("watch: bad SECONDS");
  double interval = 0;
  if (w.size() == 3) {
    interval = strtod(w[2].c_str(), &end);
    if (*end || interval < 0) return usageError("watch: bad INTERVAL");
  }
  const int64_t start = nowMs();
  const int64_t stop = seconds > 0 ? start + static_cast<int64_t>(seconds * 1000) : INT64_MAX;
  const int64_t step = static_cast<int64_t>(interval * 1000);
  int64_t nextKeepAlive = step > 0 ? start + step : INT64_MAX;
  // Tags of the keep-alives sent here. Their echoes are swallowed so that only other traffic is
  // printed, and each tag is erased when matched.
  std::set<uint32_t> ownTags;
  while (!stopRequested) {
    const int64_t now = nowMs();
    if (now >= stop) return true;
    if (now >= nextKeepAlive) {
      const uint32_t tag = client_.newTag();
      uint8_t value[4];
      encodeU32(static_cast<uint32_t>(now - start), value);
      if (!client_.sendRequest({0, CMD_KEEP_ALIVE, tag, 4}, value))
        return transportError("keep-alive");
      ownTags.insert(tag);
      nextKeepAlive = now + step;
    }
    int64_t wait = std::min(stop, nextKeepAlive) - now;
    // Each read waits at most 200 ms, so a stop signal is noticed within about that time even when
    // nothing arrives.
    if (wait > 200) wait = 200;
    UsbFrame frame;
    const int r = client_.readFrame(&frame, static_cast<int>(wait));
    if (r < 0) {
      if (client_.closedByServer()) {
        printf("closed by server after %.2f s\n", (nowMs() - start) / 1000.0);
        return false;
      }
      return transportError("watch");
    }
    // 0 means the wait ended with no frame.
    if (r == 0) continue;
    if (frame.kind == FrameKind::kReply && frame.reply.command == kReplyBase + CMD_KEEP_ALIVE &&
        ownTags.erase(frame.reply.tag))
      continue;
    printFrame(frame);
  }
  return true;
}

bool Session::cmdRaw(const std::vector<std::string>& w) {
  if (w.size() < 2) return usageError("raw COMMAND [DATA] [word0=N] [tag=N] [length=N]");
  // Defaults are word0 0, a fresh tag, and a length equal to the payload size. length= can declare
  // a length that differs from the bytes actually sent.
  uint64_t command, word0 = 0, tag = client_.newTag(), length = UINT64_MAX;
  if (!number(w[1], 0xFFFFFFFF, &command, "command")) return false;
  std::vector<uint8_t> payload;
  for (size_t i = 2; i < w.size(); ++i) {
    const std::string& a = w[i];
    if (a.rfind("word0=", 0) == 0) {
      if (!number(a.substr(6), 0xFFFFFFFF, &word0, "word0")) return false;
    } else if (a.rfind("tag=", 0) == 0) {
      if (!number(a.substr(4), 0xFFFFFFFF, &tag, "tag")) return false;
    } else if (a.rfind("length=", 0) == 0) {
      if (!number(a.substr(7), 0xFFFFFFFF, &length, "length")) return false;
    } else if (!parseData(a, &payload)) {
      return usageError("raw: bad DATA \"" + a + "\"");
    }
  }
  const uint32_t t = static_cast<uint32_t>(tag);
  // For a submit request, the tag is first registered with the client through expectTransfer, with
  // 1 << 24 as the size argument, before the request goes out.
  if (command == CMD_SUBMIT_URB) client_.expectTransfer(t, 1u << 24);
  const RequestHeader header{static_cast<uint32_t>(word0), static_cast<uint32_t>(command), t,
                             length == UINT64_MAX ? static_cast<uint32_t>(payload.size())
                                                  : static_cast<uint32_t>(length)};
  // A server that closes the link is reported as output and not as failure, so raw can show how
  // the server reacts to any request.
  if (!client_.sendRequest(header, payload)) {
    if (!client_.closedByServer()) return transportError("raw");
    printf("closed by server\n");
    return true;
  }
  // Frames are printed until the reply with this tag and the final command arrives: the URB-done
  // reply for a submit, otherwise kReplyBase + command. A read time-out prints "no reply" and
  // still succeeds.
  const uint32_t finalCommand = command == CMD_SUBMIT_URB ? kReplyUrbDone : kReplyBase + command;
  for (;;) {
    UsbFrame frame;
    const int r = client_.readFrame(&frame, client_.timeoutMs());
    if (r == 0) {
      printf("no reply\n");
      return true;
    }
    if (r < 0) {
      if (!client_.closedByServer()) return transportError("raw");
      printf("closed by server\n");
      return true;
    }
    printFrame(frame);
    if (frame.kind == FrameKind::kReply && frame.reply.tag == t &&
        frame.reply.command == finalCommand)
      return true;
  }
}

// Commands with fixed forms must match their word count exactly: "list x" falls through to the
// error at the end. The other commands check their own arguments.
bool Session::run(const std::vector<std::string>& w) {
  const std::string& c = w[0];
  const size_t n = w.size();
  if (c == "version" && n == 1) return cmdVersion();
  if (c == "list" && n == 1) return cmdList();
  if (c == "info" && n == 2) return cmdInfo(w[1]);
  if (c == "tags" && n == 1) return cmdTags();
  if (c == "name" && n == 1) return cmdName();
  if (c == "map" && n == 1) return cmdMap();
  if (c == "attach" && n == 2) return cmdAttach(w[1]);
  if (c == "detach" || c == "claim" || c == "release" || c == "clear-halt" || c == "discard" ||
      c == "reset")
    return cmdSimple(w);
  if (c == "config") return cmdConfig(w);
  if (c == "control") return cmdControl(w);
  if (c == "bulk-in" || c == "bulk-out" || c == "int-in" || c == "int-out" || c == "iso-in" ||
      c == "iso-out")
    return cmdTransfer(w);
  if (c == "keep-alive") return cmdKeepAlive(w);
  if (c == "watch") return cmdWatch(w);
  if (c == "raw") return cmdRaw(w);
  return usageError("unknown command or wrong arguments: " + c);
}

// main checks every command name before connecting, so a typo in the third command fails before
// the first is sent. Argument counts are not checked here.
bool knownCommand(const std::string& name) {
  static const char* const kNames[] = {
      "version", "list",    "info",       "tags",    "name",    "map",      "attach",
      "detach",  "claim",   "release",    "config",  "clear-halt", "discard", "reset",
      "control", "bulk-in", "bulk-out",   "int-in",  "int-out", "iso-in",   "iso-out",
      "keep-alive", "watch", "raw"};
  for (const char* known : kNames)
    if (name == known) return true;
  return false;
}

// "2=secret" gives port 2 with key "secret", and "secret" gives port 0, which applies to every
// port. A prefix that is empty, 0, above kMaxPorts or not a number makes the whole text the key:
// "0=x" becomes the every-port key "0=x".
void parseKey(const std::string& text, UsbPortKey* key) {
  const size_t eq = text.find('=');
  uint64_t port;
  if (eq != std::string::npos && eq > 0 && parseNumber(text.substr(0, eq), kMaxPorts, &port) &&
      port > 0) {
    *key = {static_cast<int>(port), text.substr(eq + 1)};
  } else {
    *key = {0, text};
  }
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, a write to a socket the server closed returns an error instead of
  // killing the process.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction stop{};
  stop.sa_handler = onStopSignal;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  // Line buffering keeps output timely when stdout is a pipe or file.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  // Long-only options start at 256 so they cannot collide with any short option character.
  enum { kCa = 256, kProof, kChallenge, kName, kNoAttach };
  static const option longOptions[] = {
      {"host", required_argument, nullptr, 'H'},    {"port", required_argument, nullptr, 'p'},
      {"tls", no_argument, nullptr, 's'},           {"ca", required_argument, nullptr, kCa},
      {"timeout", required_argument, nullptr, 't'}, {"key", required_argument, nullptr, 'k'},
      {"proof", required_argument, nullptr, kProof},
      {"challenge", required_argument, nullptr, kChallenge},
      {"name", required_argument, nullptr, kName},  {"output", required_argument, nullptr, 'o'},
      {"no-attach", no_argument, nullptr, kNoAttach}, {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  Options opt;
  int c;
  uint64_t value;
  // The leading '+' stops option parsing at the first non-option word. Everything from the command
  // on is left for the commands, including words that start with '-'.
  while ((c = getopt_long(argc, argv, "+H:p:st:k:o:h46", longOptions, nullptr)) != -1) {
    switch (c) {
      case 'H': opt.connection.host = optarg; break;
      case 'p':
        // Ports 1 to 65535; the time-out below allows 1 ms up to one hour.
        if (!parseNumber(optarg, 65535, &value) || value == 0) {
          fprintf(stderr, "kvd-usb: bad port \"%s\"\n", optarg);
          return 1;
        }
        opt.connection.port = static_cast<int>(value);
        break;
      case 's': opt.connection.tls = true; break;
      case kCa: opt.connection.caFile = optarg; break;
      case '4': opt.connection.family = AF_INET; break;
      case '6': opt.connection.family = AF_INET6; break;
      case 't':
        if (!parseNumber(optarg, 3600000, &value) || value == 0) {
          fprintf(stderr, "kvd-usb: bad time-out \"%s\"\n", optarg);
          return 1;
        }
        opt.connection.timeoutMs = static_cast<int>(value);
        break;
      case 'k': {
        UsbPortKey key;
        parseKey(optarg, &key);
        opt.keys.push_back(key);
        OPENSSL_cleanse(optarg, strlen(optarg));  // no longer shown in the process list
        break;
      }
      case kProof:
        if (strcmp(optarg, "sha1") == 0) {
          opt.form = ProofForm::kSha1;
        } else if (strcmp(optarg, "crypt") == 0) {
          opt.form = ProofForm::kCrypt;
        } else {
          fprintf(stderr, "kvd-usb: --proof takes sha1 or crypt\n");
          return 1;
        }
        break;
      case kChallenge:
        if (!parseNumber(optarg, 0xFFFFFFFF, &value)) {
          fprintf(stderr, "kvd-usb: bad challenge \"%s\"\n", optarg);
          return 1;
        }
        opt.challenge = static_cast<uint32_t>(value);
        opt.challengeSet = true;
        break;
      case kName: opt.name = optarg; break;
      case 'o': opt.output = optarg; break;
      case kNoAttach: opt.noAttach = true; break;
      case 'h': fputs(kUsage, stdout); return 0;
      default: fputs(kUsage, stderr); return 1;
    }
  }
  // Both a host and at least one command word are required.
  if (opt.connection.host.empty() || optind >= argc) {
    fputs(kUsage, stderr);
    return 1;
  }
  if (opt.name.empty()) {
    // The zeroed buffer, with one byte held back, keeps the name NUL-terminated even if
    // gethostname truncates it. On failure the name stays empty.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) opt.name = host;
  }
  // Splits the words on lone "+": "list + info 2" gives {list} and {info, 2}. A leading, trailing
  // or doubled "+" leaves an empty command, which is rejected below.
  std::vector<std::vector<std::string>> commands(1);
  for (int i = optind; i < argc; ++i) {
    if (strcmp(argv[i], "+") == 0) {
      commands.emplace_back();
    } else {
      commands.back().push_back(argv[i]);
    }
  }
  for (const auto& command : commands) {
    if (command.empty()) {
      fprintf(stderr, "kvd-usb: empty command between \"+\" (see kvd-usb --help)\n");
      return 1;
    }
    if (!knownCommand(command[0])) {
      fprintf(stderr, "kvd-usb: unknown command \"%s\" (see kvd-usb --help)\n",
              command[0].c_str());
      return 1;
    }
  }
  // All names were checked before connecting. Commands then run in order, and the first failure or
  // stop signal exits 1 without running the rest. The Session is destroyed on return, which closes
  // the output file and wipes the keys.
  Session session(std::move(opt));
  if (!session.connect()) return 1;
  for (const auto& command : commands) {
    if (stopRequested || !session.run(command)) return 1;
  }
  return 0;
}
