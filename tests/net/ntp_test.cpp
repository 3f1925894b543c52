// The NTP client's pure parts: the TZ text of every zone row as the C library reads it, the
// request bytes and the reply check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "net/ntp.h"
#include "params/catalogue.h"

namespace {

// What the C library made of a TZ text.
struct ZoneReading {
  long westSeconds;  // timezone
  int daylight;
  std::string standardName;
  std::string daylightName;
};

// Reads text as TZ through the C library, and puts the test process's TZ back afterwards.
ZoneReading readZone(const std::string& text) {
  const char* old = getenv("TZ");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TZ", text.c_str(), 1);
  tzset();
  ZoneReading reading{timezone, daylight, tzname[0], tzname[1]};
  if (saved)
    setenv("TZ", saved->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  return reading;
}

TEST(NtpTimeZone, EveryZoneRowGivesTextTheCLibraryReadsWithTheRowsOffset) {
  const RowTable& rows = timeZoneRows();
  ASSERT_EQ(rows.count, 225);
  const std::regex offsetPattern(R"(UTC([+-])(\d+):(\d\d)( .*)?)");
  int zones = 0;
  for (int i = 0; i < rows.count; ++i) {
    const ListRow& row = rows.rows[i];
    const std::string text = ntpTimeZoneText(row.key, row.extra);
    if (strcmp(row.key, "optgroup") == 0) {
      EXPECT_EQ(text, "") << row.label;
      continue;
    }
    ++zones;
    std::smatch match;
    const std::string extra = row.extra;
    ASSERT_TRUE(std::regex_match(extra, match, offsetPattern)) << extra;
    const long east = (std::stol(match[2]) * 3600 + std::stol(match[3]) * 60) *
                      (match[1] == "-" ? -1 : 1);
    const ZoneReading reading = readZone(text);
    EXPECT_EQ(reading.westSeconds, -east) << row.key << " -> " << text;
    const bool hasRule = text.find(',') != std::string::npos;
    EXPECT_EQ(reading.daylight, hasRule ? 1 : 0) << row.key << " -> " << text;
    // A name the library refused would leave it reading UTC under another name.
    const std::string key = row.key;
    const std::string standard = key.substr(0, key.find_first_of("/ "));
    EXPECT_EQ(reading.standardName.substr(0, standard.size()), standard)
        << row.key << " -> " << text;
  }
  EXPECT_EQ(zones, 188);
}

TEST(NtpTimeZone, TextsOfNotableRows) {
  struct Case {
    const char* key;
    const char* extra;
    const char* text;
  };
  const Case cases[] = {
      {"NUT", "UTC-11:00", "NUT11"},
      {"MART", "UTC-9:30", "MART9:30"},
      {"IST", "UTC+5:30", "IST-5:30"},
      {"NPT", "UTC+5:45", "NPT-5:45"},
      {"GMT", "UTC+0:00", "GMT0"},
      {"CT", "UTC+8:00", "<CT+8>-8"},
      {"CET/CEST (EU)", "UTC+1:00 EU", "CET-1CEST,M3.5.0,M10.5.0"},
      {"HAST/HADT (US)", "UTC-10:00 US", "HAST10HADT,M3.2.0,M11.1.0"},
      {"NST/NDT (StJohns)", "UTC-3:30 StJohns", "NST3:30NDT,M3.2.0,M11.1.0"},
      {"CST (South Australia)", "UTC+9:30 South Australia", "CST-9:30CST,M10.5.0,M3.5.0"},
      // Rule names are matched without regard to case; the first match wins.
      {"EST/EDT (us)", "UTC-5:00 us", "EST5EDT,M3.2.0,M11.1.0"},
      // No rule of that name, or none at all: standard name and offset only.
      {"EET/EEST (Russia)", "UTC+2:00 Russia", "EET-2"},
      {"AAA/BBB", "UTC+3:00", "AAA-3"},
      // Short names are quoted with their offset, the daylight name with its own.
      {"XY/ZW (EU)", "UTC+1:00 EU", "<XY+1>-1<ZW+2>,M3.5.0,M10.5.0"},
      // Rows that name no zone.
      {"optgroup", "UTC+1:00", ""},
      {"CET", "", ""},
      {"", "UTC+1:00", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ntpTimeZoneText(c.key, c.extra), c.text) << c.key;
  EXPECT_EQ(ntpTimeZoneText(nullptr, "UTC+1:00"), "");
  EXPECT_EQ(ntpTimeZoneText("CET", nullptr), "");
}

TEST(NtpTimeZone, SettingAZoneAndNoneRestoresTheDefault) {
  const char* old = getenv("TZ");
  const std::string saved = old ? old : "";
  ASSERT_EQ(setProcessTimeZone("CET-1CEST,M3.5.0,M10.5.0"), 1);
  EXPECT_STREQ(getenv("TZ"), "CET-1CEST,M3.5.0,M10.5.0");
  EXPECT_EQ(timezone, -3600);
  ASSERT_EQ(setProcessTimeZone(""), 1);
  EXPECT_STREQ(getenv("TZ"), kDefaultTimeZone);
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(NtpPacket, RequestIsVersionOneClientWithPollFour) {
  uint8_t request[kNtpPacketSize];
  memset(request, 0xAA, sizeof request);
  buildNtpRequest(request);
  uint8_t expected[kNtpPacketSize] = {0x0B, 0, 4};
  EXPECT_EQ(memcmp(request, expected, sizeof request), 0);
}

// A server reply of 48 bytes with the given first byte, stratum and transmit seconds.
std::vector<uint8_t> reply(uint8_t first, uint8_t stratum, uint32_t transmit) {
  std::vector<uint8_t> bytes(kNtpPacketSize, 0);
  bytes[0] = first;
  bytes[1] = stratum;
  bytes[40] = static_cast<uint8_t>(transmit >> 24);
  bytes[41] = static_cast<uint8_t>(transmit >> 16);
  bytes[42] = static_cast<uint8_t>(transmit >> 8);
  bytes[43] = static_cast<uint8_t>(transmit);
  bytes[47] = 0x55;  // fraction, dropped
  return bytes;
}

TEST(NtpPacket, ReplyCheck) {
  constexpr uint32_t k2026 = 3976214400u;  // 2026-01-01 in NTP seconds
  constexpr uint32_t k2026Unix = 1767225600u;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int result;
    uint32_t seconds;
  };
  std::vector<uint8_t> longer = reply(0x24, 2, k2026);
  longer.push_back(0);
  std::vector<uint8_t> shorter = reply(0x24, 2, k2026);
  shorter.pop_back();
  const Case cases[] = {
      {"v4 server", reply(0x24, 2, k2026), 1, k2026Unix},
      {"v1 server", reply(0x0C, 1, k2026), 1, k2026Unix},
      {"broadcast, leap 1", reply(0x65, 15, k2026), 1, k2026Unix},
      // Past 2036 the 32-bit sum wraps as an unsigned count.
      {"era wrap", reply(0x24, 2, 100), 1, 100u + 2085978496u},
      {"49 bytes", longer, 0, 0},
      {"47 bytes", shorter, 0, 0},
      {"client mode", reply(0x23, 2, k2026), 0, 0},
      {"symmetric mode", reply(0x21, 2, k2026), 0, 0},
      {"stratum 0 (kiss)", reply(0x24, 0, k2026), 0, 0},
      {"stratum 16", reply(0x24, 16, k2026), 0, 0},
      {"unsynchronised", reply(0xE4, 2, k2026), 0, 0},
      {"transmit 0", reply(0x24, 2, 0), 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t seconds = 0;
    EXPECT_EQ(parseNtpReply(c.bytes.data(), static_cast<int>(c.bytes.size()), &seconds), c.result)
        << c.what;
    EXPECT_EQ(seconds, c.seconds) << c.what;
  }
}

}  // namespace
