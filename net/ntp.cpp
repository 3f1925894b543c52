/*
 * Keeps the system clock and the process time zone in step with the configuration. ntpTimeZoneText
 * turns the selected ntp_tzone row into a POSIX TZ string, taking the daylight rule from kDstRules
 * by region, and setProcessTimeZone writes that string under timeZoneLock. The NtpClient task
 * loops in run. A pending resync_ flag, set at construction and by handleMessage after a network
 * change, first applies the zone and then calls sync. sync uses a fresh UDP socket for each
 * attempt: it sends the buildNtpRequest packet, checks the reply with parseNtpReply and hands the
 * time to setClock, which moves stored tick-based start times by any jump.
 */
#include "net/ntp.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "net/dhcp.h"
#include "params/param.h"
#include "params/table.h"
#include "platform/clock.h"
#include "runtime/bytebuffer.h"
#include "runtime/byteorder.h"
#include "runtime/netaddress.h"
#include "runtime/tick.h"

namespace {

constexpr int kNtpPort = 123;
// Wait after a failed or skipped synchronisation, in milliseconds; run turns it into 1500 ticks.
constexpr int kRetryMs = 15000;
// Reply wait in ticks, used when replyTimeout_ is 0 or negative.
constexpr int kDefaultReplyTicks = 1000;
// Seconds from 1900 (NTP era 0) to 1970, as the 32-bit sum that gives the same result.
constexpr uint32_t kNtpToUnix = 2085978496u;  // 2^32 - 2208988800

// The daylight-saving rules by the region name of a zone row, searched in this order.
struct DstRule {
  const char* name;
  const char* rule;
};
// Each rule is a POSIX start,end pair. "M3.5.0" means week 5, that is the last week, day 0
// (Sunday) of month 3, and "Jn" is day n of the year counted 1..365 without 29 February. A region
// that matches no row gets a zone without daylight saving.
constexpr DstRule kDstRules[] = {
    {"New South Wales", "M10.5.0,M3.5.0"}, {"South Australia", "M10.5.0,M3.5.0"},
    {"Tasmania", "M10.1.0,M3.5.0"},        {"Victoria", "M10.5.0,M3.5.0"},
    {"Azer", "M3.5.0,M10.5.0"},            {"Bahamas", "M4.1.0,M10.5.0"},
    {"Brazil", "J309,J56"},                {"Canada", "M4.1.0,M10.5.0"},
    {"Chatham", "M10.1.0,M3.3.0"},         {"Chile", "M10.2.0,M3.2.0"},
    {"Cuba", "M4.1.0,M10.5.0"},            {"Egypt", "M4.5.5,M9.5.4"},
    {"EU", "M3.5.0,M10.5.0"},              {"Falklands", "M9.1.0,M4.3.0"},
    {"Guatemala", "J120,J274"},            {"Haiti", "M4.1.0,M10.5.0"},
    {"Honduras", "M5.1.0,M8.1.1"},         {"Iran", "J81,J265"},
    {"Iraq", "J91,J274"},                  {"Jordan", "M3.5.4,M10.5.5"},
    {"Lebanon", "M3.5.0,M10.5.0"},         {"Lord Howe Island", "M10.5.0,M3.5.0"},
    {"Mexico", "M4.1.0,M10.5.0"},          {"Mongolia", "M3.5.6,M9.5.6"},
    {"Namibia", "M9.1.0,M4.1.0"},          {"Nicaragua", "J120,M10.1.0"},
    {"New Zealand", "M10.1.0,M3.3.0"},     {"Palestine", "J91,M10.3.5"},
    {"Paraguay", "M10.3.0,M3.2.0"},        {"StJohns", "M3.2.0,M11.1.0"},
    {"Syria", "J91,J274"},                 {"TC", "M4.1.0,M10.5.0"},
    {"Thule", "M4.1.0,M10.5.0"},           {"Tunisia", "M3.5.0,M10.5.0"},
    {"Uruguay", "M10.1.0,M3.2.0"},         {"US", "M3.2.0,M11.1.0"},
    {"Zion", "M3.4.5,J259"},
};

// Linear search with case ignored, comparing the whole region text, so "EU" matches and "EU x"
// does not; nullptr when no row matches.
const char* findDstRule(const char* name) {
  for (const DstRule& row : kDstRules)
    if (strcasecmp(row.name, name) == 0) return row.rule;
  return nullptr;
}

// The C library accepts a zone name of three or more characters; a shorter one is quoted
// together with its UTC offset.
std::string zoneName(const std::string& name, const char* utcOffset) {
  // Example: "CET" passes unchanged, while "CT" with offset "+8" becomes "<CT+8>"; the offset is
  // written as the row shows it (east positive).
  if (name.size() >= 3) return name;
  return "<" + name + utcOffset + ">";
}

// Serialises writers of TZ and tzset().
std::mutex timeZoneLock;

}  // namespace

void initProcessTimeZone() {
  // Only an absent or empty TZ is replaced; a non-empty inherited value is kept as it is.
  const char* inherited = getenv("TZ");
  if (!inherited || !*inherited) setenv("TZ", kDefaultTimeZone, 1);
}

std::string ntpTimeZoneText(const char* key, const char* extra) {
  // Group rows and rows without offset text name no zone; setProcessTimeZone then uses the default
  // zone for the "".
  if (!key || !*key || !extra || !*extra || strcmp(key, "optgroup") == 0) return "";

  const char* blank = strchr(extra, ' ');
  // The region is everything after the first blank of extra, e.g. "EU" in "UTC+1:00 EU".
  const char* rule = blank ? findDstRule(blank + 1) : nullptr;

  int hours = 0, minutes = 0;
  // A failed scan leaves 0 hours and 0 minutes. For "UTC-9:30", hours is -9 and minutes 30, so the
  // row offset reads "-9:30" and the POSIX offset "9:30", as POSIX counts hours west of UTC.
  sscanf(extra, "UTC%d:%d ", &hours, &minutes);
  char utcOffset[24];  // the offset as the row shows it, east positive: "+8", "-9:30"
  char offset[24];     // the POSIX offset, west positive
  if (minutes == 0) {
    snprintf(utcOffset, sizeof utcOffset, "%+d", hours);
    snprintf(offset, sizeof offset, "%d", -hours);
  } else {
    snprintf(utcOffset, sizeof utcOffset, "%+d:%02d", hours, minutes);
    snprintf(offset, sizeof offset, "%d:%02d", -hours, minutes);
  }

  // The names end at the first blank of key: "CET/CEST (EU)" yields "CET/CEST", with the standard
  // name before the slash and the daylight name after it.
  const char* end = strchr(key, ' ');
  const std::string names(key, end ? static_cast<size_t>(end - key) : strlen(key));
  const size_t slash = names.find('/');
  const std::string standard = zoneName(names.substr(0, slash), utcOffset);
  // Without a rule the result is only the name and the offset, e.g. "<CT+8>-8" for "CT" at
  // UTC+8:00.
  if (!rule) return standard + offset;
  // A key with a rule but no slash, such as "EST (New South Wales)", reuses the standard name for
  // daylight time and gives no daylight offset, so the POSIX default of one hour ahead applies.
  std::string daylight = standard;
  if (slash != std::string::npos) {
    // Daylight time runs one hour ahead of standard time.
    char daylightOffset[24];
    if (minutes == 0)
      snprintf(daylightOffset, sizeof daylightOffset, "%+d", hours + 1);
    else
      snprintf(daylightOffset, sizeof daylightOffset, "%+d:%02d", hours + 1, minutes);
    daylight = zoneName(names.substr(slash + 1), daylightOffset);
  }
  // Worked: "CET/CEST (EU)" with "UTC+1:00 EU" gives "CET" + "-1" + "CEST" + "," +
  // "M3.5.0,M10.5.0" = "CET-1CEST,M3.5.0,M10.5.0".
  return standard + offset + daylight + "," + rule;
}

void buildNtpRequest(uint8_t out[kNtpPacketSize]) {
  // Every other field stays 0, the transmit timestamp included.
  memset(out, 0, kNtpPacketSize);
  out[0] = 0x0B;  // leap indicator 0, version 1, mode 3 (client)
  out[2] = 4;     // poll
}

int parseNtpReply(const uint8_t* data, int length, uint32_t* seconds) {
  if (!data || length != kNtpPacketSize) return 0;
  // The leap indicator is the top two bits of byte 0 and the mode the low three bits; the stratum
  // is byte 1, and the transmit seconds are the big-endian word at byte 40.
  const int leap = data[0] >> 6;
  const int mode = data[0] & 7;
  const int stratum = data[1];
  const uint32_t transmitSeconds = getBe32(data + 40);
  if (mode != 4 && mode != 5) return 0;
  if (stratum < 1 || stratum > 15) return 0;
  if (leap == 3) return 0;
  // A failing check returns 0 and leaves *seconds untouched. On success the sum wraps modulo 2^32,
  // so transmit seconds 3908988800 become 1700000000, the same as subtracting 2208988800.
  if (transmitSeconds == 0) return 0;
  *seconds = transmitSeconds + kNtpToUnix;
  return 1;
}

int setProcessTimeZone(const std::string& text) {
  const char* value = text.empty() ? kDefaultTimeZone : text.c_str();
  // The lock covers both setenv and tzset, so no other writer can change TZ between this setenv
  // and its tzset.
  std::lock_guard<std::mutex> hold(timeZoneLock);
  if (setenv("TZ", value, 1) != 0) {
    fprintf(stderr, "setenv(TZ,%s): %s\n", value, strerror(errno));
    return 0;
  }
  tzset();
  return 1;
}

// The -1 goes to the connection as its VLAN. resync_ starts true, so run synchronises at once.
NtpClient::NtpClient(NetInterface* iface) : Task("NTP"), connection_(this, iface, -1) {}

NtpClient::~NtpClient() { connection_.close(); }

uint32_t NtpClient::handleMessage(const TaskMessage& message) {
  // Only the flag is stored; run acts on it once its current dispatchEvents call returns. The
  // flags are returned unchanged.
  if (message.flags & kMsgNetChanged) resync_.store(true);
  return message.flags;
}

namespace {

// Whether the client is to work at all: ntp on and a server named.
bool ntpWanted() {
  return paramTable().isOn("ntp") && !paramTable().textOf("ntp_server").empty();
}

// The TZ text of the selected ntp_tzone row; "" without one.
std::string selectedTimeZone() {
  const P3List* zone = paramTable().findList("ntp_tzone");
  if (!zone) return "";
  const int32_t row = zone->current();
  if (row < 0 || row >= zone->rowCount()) return "";
  const ListRow& selected = zone->rows()[row];
  return ntpTimeZoneText(selected.key, selected.extra);
}

}  // namespace

void NtpClient::run() {
  int last = 0;
  for (;;) {
    // Drains every pending request. With ntp off or no server the flag is only cleared, and
    // neither TZ nor the clock is touched.
    while (resync_.exchange(false)) {
      if (!ntpWanted()) continue;
      setProcessTimeZone(selectedTimeZone());
      last = sync();
    }
    // Other messages do not postpone the next synchronisation: the wait runs to a deadline.
    const int64_t waitMs = last == 1 ? int64_t{paramTable().intOr("ntp_update", 1024)} * 1000
                                     : kRetryMs;
    // A tick is 10 ms here: 15000 ms make 1500 ticks, and an ntp_update of 1024 s makes 102400
    // ticks.
    const int64_t deadline = tickCount() + waitMs / 10;
    for (;;) {
      const int64_t left = deadline - tickCount();
      if (left <= 0) {
        // At the deadline sync runs without reading ntp_tzone again; only a resync request applies
        // the time zone.
        last = sync();
        break;
      }
      // dispatchEvents gets the remaining ticks converted back to milliseconds. An event that
      // raised resync_ ends the wait so that the outer loop resynchronises; any other event only
      // loops on until the same deadline.
      if (dispatchEvents(static_cast<int>(left * 10)) != 0 && resync_.load()) break;
    }
  }
}

int NtpClient::sync() {
  if (!ntpWanted()) return 0;
  NetAddress server;
  const std::string name = paramTable().textOf("ntp_server");
  // A failed resolution counts as a failed sync, so run retries after 15 s.
  if (!resolveHost(server, name.c_str())) return 0;
  server.setPort(kNtpPort);

  // Each attempt gets a fresh socket: a socket left from before is closed first, and the one
  // opened here is closed again on every path below.
  connection_.close();
  if (!connection_.open(AF_INET, SOCK_DGRAM)) return 0;
  connection_.peer.assign(server);
  connection_.peer.setPort(kNtpPort);
  // Only an IPv4 server is tried. force2face binds the socket to the management interface before
  // connect, but the comma operator discards its result, so connect alone decides.
  int result = 0;
  // The socket is connected, so that only the server's datagrams reach it.
  if (server.sa.sa_family == AF_INET && connection_.bind(0, true, -1) &&
      (force2face(connection_.fd), connection_.connect(-1))) {
    buildNtpRequest(request_);
    if (connection_.send(request_, kNtpPacketSize, false) == kNtpPacketSize) {
      ByteBuffer reply;
      reply.init();
      const int count =
          connection_.receive(reply, replyTimeout_ > 0 ? replyTimeout_ : kDefaultReplyTicks);
      uint32_t seconds = 0;
      const auto* bytes = reinterpret_cast<const uint8_t*>(reply.data);
      if (count > 0 && parseNtpReply(bytes, count, &seconds)) {
        time_.tv_sec = static_cast<time_t>(seconds);
        time_.tv_usec = 0;
        // result is 1 only when setting the clock succeeds; a valid reply whose clock setting
        // fails still yields 0.
        result = setClock() == 0 ? 1 : 0;
      }
      reply.release();
    }
  }
  connection_.close();
  return result;
}

int NtpClient::setClock() {
  const int64_t before = tickCount();
  if (platform::setSystemClock(time_) != 0) return -1;
  // The change of the tick count across the call is taken as the jump. Task start times and the
  // DHCP lease start move by it, so intervals measured from them keep their length.
  const int64_t jump = tickCount() - before;
  if (jump != 0) {
    shiftTaskStartTimes(jump);
    dhcpLease().start.fetch_add(jump);
  }
  return 0;
}

int startNtpClient(NetInterface* iface) {
  auto* client = new NtpClient(iface);
  const int id = client->start(kDefaultStack);
  // A client whose task did not start is deleted here, and the negative id is passed on.
  if (id < 0) delete client;
  return id;
}
