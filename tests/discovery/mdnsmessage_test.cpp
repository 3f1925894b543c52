// The responder's names, message building and parse, without sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "discovery/mdns.h"
#include "tests/discovery/mdns_wire.h"

namespace {

using mdnstest::decode;
using mdnstest::lines;
using mdnstest::message;
using mdnstest::question;
using mdnstest::record;
using mdnstest::srvData;

// Product and default names that running() and parse() pass on, so every state built here gets the
// instance "QRX100@D" and the host "D".
constexpr const char* kProduct = "QRX100";
constexpr const char* kDefault = "D";

// A running responder's state: host D, instance "QRX100@D", ports 443 and 80, 198.51.100.1.
MdnsState running(const char* bonjourName = "") {
  // The calls run in the order a responder starts: reset with the default name, the service rows
  // for the HTTPS and HTTP ports, then load and make the instance name.
  MdnsState state;
  bonjourReset(state, true, kDefault);
  mdnsInitRows(state, 443, 80);
  bonjourLoadName(state, bonjourName);
  bonjourMakeName(state, bonjourName, kProduct, kDefault);
  // inet_addr gives the address in network byte order, which is how the announcement's A record
  // expects it.
  state.address = inet_addr("198.51.100.1");
  // The probe state the tests below treat as a running responder; tests that exercise probing
  // overwrite it afterwards.
  state.probeState = 4;
  return state;
}

// The default time of 1000 ticks is the base that the answer delays and conflict times below are
// counted from.
MdnsParse parse(MdnsState& state, const std::string& bytes, int64_t now = 1000,
                const char* bonjourName = "") {
  return bonjourParseMsg(state, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), now,
                         bonjourName, kProduct, kDefault);
}

// The datagrams of a message of kind, each as a string.
std::vector<std::string> build(MdnsState& state, int kind, const MdnsParse* query = nullptr) {
  auto out = std::make_unique<MdnsMessage>();
  // bonjourBuild returns how many datagrams it wrote; datagram i is the slice of out->buffer that
  // starts at offset[i] and is length[i] bytes long.
  const int parts = bonjourBuild(state, kind, query, *out);
  std::vector<std::string> datagrams;
  for (int i = 0; i < parts; ++i)
    datagrams.emplace_back(reinterpret_cast<const char*>(out->buffer + out->offset[i]),
                           static_cast<size_t>(out->length[i]));
  return datagrams;
}

std::string only(const std::vector<std::string>& datagrams) {
  // On a count other than one the expectation fails, and an empty vector yields "", so the decode
  // that follows reports failure instead of reading out of range.
  EXPECT_EQ(datagrams.size(), 1u);
  return datagrams.empty() ? "" : datagrams[0];
}

TEST(MdnsNames, InstanceNamesAndConflicts) {
  const std::string e64(32, '\0');
  std::string accents;
  for (int i = 0; i < 32; ++i) accents += "\xc3\xa9";  // 64 bytes of two-byte characters
  struct Case {
    std::string bonjourName, product, defaultName;
    std::string name;          // after load and make
    std::string afterConflict; // after one conflict
  } cases[] = {
      {"", "QRX100", "D", "QRX100@D", "QRX100@D"},
      {"Office", "QRX100", "D1", "Office (2)", "Office (3)"},
      {"Office (3)", "QRX100", "D1", "Office (3)", "Office (4)"},
      {"Office (99)", "QRX100", "D1", "Office (99)", "Office (2)"},
      {"Office (100)", "QRX100", "D1", "Office (100) (2)", "Office (100) (3)"},
      {"Printer ZAV1 hall", "QRX100", "ZAV1", "Printer ZAV1 hall", "Printer ZAV1 hall"},
      {std::string(64, 'x'), "QRX100", "D1", std::string(58, 'x') + " (2)",
       std::string(58, 'x') + " (3)"},
      {accents, "QRX100", "D1", accents.substr(0, 58) + " (2)", accents.substr(0, 58) + " (3)"},
      {"a" + accents.substr(0, 62), "QRX100", "D1", "a" + accents.substr(0, 56) + " (2)",
       "a" + accents.substr(0, 56) + " (3)"},
      {"", std::string(127, 'p'), std::string(127, 'd'), std::string(63, 'p'),
       std::string(63, 'p')},
      {"", "Q\xc3\xa9", std::string(61, 'd'), "Q\xc3\xa9@" + std::string(59, 'd'),
       "Q\xc3\xa9@" + std::string(59, 'd')},
      {"", "Q", std::string(61, 'd') + "\xc3\xa9", "Q@" + std::string(61, 'd'),
       "Q@" + std::string(61, 'd')},
      {"ZAV1" + std::string(60, 'z'), "QRX100", "ZAV1", "ZAV1" + std::string(59, 'z'),
       "ZAV1" + std::string(59, 'z')},
  };
  // Each case starts from a fresh state, so one case's rename cannot carry over into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bonjourName);
    MdnsState state;
    bonjourReset(state, true, c.defaultName.c_str());
    bonjourLoadName(state, c.bonjourName.c_str());
    bonjourMakeName(state, c.bonjourName.c_str(), c.product.c_str(), c.defaultName.c_str());
    EXPECT_EQ(state.name, c.name);
    // Whatever the input lengths, the instance name must fit in one DNS label.
    EXPECT_LE(strlen(state.name), kMdnsLabelMax);
    // One conflict renames to the next trailing number; "Office (99)" wraps back to " (2)".
    // "Office (100)" gets " (2)" appended, because three digits are not a trailing number (see
    // TrailingNumbers). Names that contain the default name stay as they are.
    bonjourOnConflict(state, c.bonjourName.c_str(), c.product.c_str(), c.defaultName.c_str());
    EXPECT_EQ(state.name, c.afterConflict);
  }
  // A default name of 127 bytes gives a host label of 63.
  MdnsState state;
  // The host label is cut from the default name: 127 bytes become 63.
  bonjourReset(state, true, std::string(127, 'h').c_str());
  EXPECT_EQ(state.host, std::string(63, 'h'));
}

TEST(MdnsNames, TrailingNumbers) {
  struct Case {
    const char* text;
    int number;
    size_t base;
  } cases[] = {{"Office (2)", 2, 6}, {"Office (42)", 42, 6}, {"Office (123)", 0, 12},
               {"Office(2)", 0, 9},  {"(2)", 0, 3},          {"x (2)", 2, 1},
               {"Office ()", 0, 9},  {"", 0, 0}};
  // base is set to 99 first so the test shows the function writes it on every path. It gets the
  // index of " (" when a number is found, otherwise the text's length, e.g. "x (2)" gives 2 with
  // base 1 and "Office(2)" gives 0 with base 9.
  for (const Case& c : cases) {
    size_t base = 99;
    EXPECT_EQ(bonjourTrailingNumber(c.text, &base), c.number) << c.text;
    EXPECT_EQ(base, c.base) << c.text;
  }
}

TEST(MdnsBuild, AnnouncementProbesAndGoodbye) {
  MdnsState state = running();
  const std::string announcement = only(build(state, kBonjourAnnounce));
  auto decoded = decode(announcement);
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.id, 0u);
  // 0x8400 is a response with the authoritative bit; class 32769 in the lines is class 1 with the
  // cache-flush bit set.
  EXPECT_EQ(decoded.flags, 0x8400u);
  EXPECT_EQ(lines(decoded),
            "1 QRX100@D._https._tcp.local 33 32769 60 443 D.local\n"
            "1 _https._tcp.local 12 1 7200 QRX100@D._https._tcp.local\n"
            "1 QRX100@D._https._tcp.local 16 32769 60 00\n"
            "1 QRX100@D._http._tcp.local 33 32769 60 80 D.local\n"
            "1 _http._tcp.local 12 1 7200 QRX100@D._http._tcp.local\n"
            "1 QRX100@D._http._tcp.local 16 32769 60 00\n"
            "1 D.local 1 32769 60 198.51.100.1\n");
  // Each label is written once per datagram: "QRX100@D", "_https", "_http", "_tcp", "local",
  // "D", the rest are pointers.
  const size_t labels = 9 + 7 + 6 + 5 + 6 + 2;
  // 12 header bytes plus 10 fixed bytes (type, class, TTL, length) for each of the 7 records;
  // together with the label bytes this gives an upper bound that only holds if repeated names are
  // written as pointers.
  const size_t fixed = 12 + 7 * 10 + 4 * 2 /*pointers of owners*/;
  EXPECT_LT(announcement.size(), fixed + labels + 2 * 11 + 7 * 2 + 6 * 2 + 4 + 2 + 16);
  // With compression, "local" appears once in the whole datagram.
  EXPECT_EQ(announcement.find("local", announcement.find("local") + 1), std::string::npos);

  decoded = decode(only(build(state, kBonjourHostProbe)));
  EXPECT_EQ(decoded.flags, 0u);
  // A host probe asks ANY (255) for the host name and puts the proposed A record in the authority
  // section; the question's TTL is printed as 0 because questions carry none.
  EXPECT_EQ(lines(decoded), "0 D.local 255 1 0 \n2 D.local 1 1 60 198.51.100.1\n");
  decoded = decode(only(build(state, kBonjourServiceProbe)));
  EXPECT_EQ(lines(decoded),
            "0 QRX100@D._https._tcp.local 255 1 0 \n"
            "0 QRX100@D._http._tcp.local 255 1 0 \n"
            "2 QRX100@D._https._tcp.local 33 1 60 443 D.local\n"
            "2 QRX100@D._http._tcp.local 33 1 60 80 D.local\n");
  // A goodbye withdraws only the PTR records, with TTL 0.
  decoded = decode(only(build(state, kBonjourGoodbye)));
  EXPECT_EQ(decoded.flags, 0x8400u);
  EXPECT_EQ(lines(decoded),
            "1 _https._tcp.local 12 1 0 QRX100@D._https._tcp.local\n"
            "1 _http._tcp.local 12 1 0 QRX100@D._http._tcp.local\n");
  // Nothing pending: nothing to answer.
  EXPECT_TRUE(build(state, kBonjourAnswerAll).empty());
}

TEST(MdnsBuild, SplitsLargeMessagesAndStopsAtTheLimit) {
  // Legacy queries with many questions of 4 labels of 60 bytes (251 bytes each), echoed.
  auto legacyQuery = [](int questions) {
    // The i % 10 digit on the last label makes neighbouring questions differ, so they cannot be
    // compressed into pointers to one another.
    std::string body;
    const std::string label(60, 'q');
    for (int i = 0; i < questions; ++i)
      body += question(label + "." + label + "." + label + "." + label + std::to_string(i % 10), 1);
    // Flags 0x0100 set RD. The last question asks for the host's A record, which is the only one
    // the responder can answer.
    return message(7, 0x0100, static_cast<unsigned>(questions + 1), 0, 0,
                   body + question("D.local", 1));
  };
  MdnsState state = running();
  auto parsed = std::make_unique<MdnsParse>();
  *parsed = parse(state, legacyQuery(32));
  ASSERT_EQ(parsed->verdict, MdnsVerdict::kParsed);
  const auto datagrams = build(state, kBonjourLegacy, parsed.get());
  ASSERT_GT(datagrams.size(), 1u);
  size_t records = 0;
  for (size_t i = 0; i < datagrams.size(); ++i) {
    const auto decoded = decode(datagrams[i]);
    ASSERT_TRUE(decoded.ok) << i;
    EXPECT_EQ(decoded.id, 7u);
    // Every datagram except the last carries TC (0x0200), so the querier knows more follow.
    EXPECT_EQ(decoded.flags & 0x0200, i + 1 < datagrams.size() ? 0x0200u : 0u) << i;
    // Apart from TC the flags are response, authoritative and the RD echoed from the query.
    EXPECT_EQ(decoded.flags & ~0x0200u, 0x8500u);
    // A part is closed once it exceeds 1200 bytes: at most one question more.
    EXPECT_LE(datagrams[i].size() - 12, 1200u + 251u);
    // Only bytes past the 12-byte header count towards the message limit.
    records += datagrams[i].size() - 12;
  }
  // The last answer line of the last datagram, found after its final "\n1 ", is the host's A
  // record. Legacy answers carry class 1 without the cache-flush bit.
  EXPECT_EQ(lines(decode(datagrams.back())).substr(lines(decode(datagrams.back())).rfind("\n1 ")),
            "\n1 D.local 1 1 60 198.51.100.1\n");
  // With 32 questions echoed, the total written comes within one question's size of 8092 bytes.
  EXPECT_GT(records, 8092u - 250u);
  // One question more would pass 8092 bytes: writing stops there and no answer is left to send.
  *parsed = parse(state, legacyQuery(33));
  ASSERT_EQ(parsed->verdict, MdnsVerdict::kParsed);
  // Adding a 33rd question would pass the limit, and the expected result is no datagrams at all
  // rather than a partial reply.
  EXPECT_TRUE(build(state, kBonjourLegacy, parsed.get()).empty());
}

TEST(MdnsBuild, CompressionPointsIntoTheSameDatagramOnly) {
  MdnsState state = running();
  std::string body;
  // Eight questions of about 64 bytes each plus one PTR question: enough names for compression
  // pointers to matter, but the reply still fits in one datagram.
  for (int i = 0; i < 8; ++i) body += question(std::string(60, 'a') + ".b" + std::to_string(i), 1);
  body += question("_http._tcp.local", 12);
  auto parsed = std::make_unique<MdnsParse>();
  *parsed = parse(state, message(1, 0, 9, 0, 0, body));
  const auto datagrams = build(state, kBonjourLegacy, parsed.get());
  ASSERT_EQ(datagrams.size(), 1u);
  // Each datagram decodes by itself, its pointers inside it.
  for (const std::string& d : datagrams) EXPECT_TRUE(decode(d).ok);
}

TEST(MdnsParse, QuestionsAndKnownAnswers) {
  // A PTR question alone: its answer waits 3, 6, 9, 12 ticks in turn, then carries SRV, TXT and
  // A as additional records.
  MdnsState state = running();
  // The same shared question is asked repeatedly on one state: the delay steps 3, 6, 9, 12 and
  // then wraps back to 3, with answerTime set to now plus the delay.
  for (int64_t delay : {3, 6, 9, 12, 3}) {
    EXPECT_EQ(parse(state, message(0, 0, 1, 0, 0, question("_http._tcp.local", 12))).verdict,
              MdnsVerdict::kParsed);
    EXPECT_EQ(state.answerTime, 1000 + delay);
    // Before answerTime nothing is due; at answerTime a full answer is due.
    EXPECT_EQ(bonjourMulticastKind(state, 1000), 0);
    EXPECT_EQ(bonjourMulticastKind(state, 1000 + delay), kBonjourAnswerAll);
  }
  EXPECT_EQ(lines(decode(only(build(state, kBonjourAnswerAll)))),
            "1 _http._tcp.local 12 1 7200 QRX100@D._http._tcp.local\n"
            "3 QRX100@D._http._tcp.local 33 32769 60 80 D.local\n"
            "3 QRX100@D._http._tcp.local 16 32769 60 00\n"
            "3 D.local 1 32769 60 198.51.100.1\n");
  // Building the answer clears what was pending, so nothing is due later.
  EXPECT_EQ(bonjourMulticastKind(state, 2000), 0);

  // With the PTR as a known answer of TTL 7200 (or above half of it) nothing is pending.
  for (uint32_t ttl : {7200u, 3601u}) {
    // 3601 is just above half of 7200 and still suppresses; the next loop shows that exactly half
    // (3600) does not.
    state = running();
    const std::string known = record("_http._tcp.local", 12, ttl,
                                     mdnstest::wireName("QRX100@D._http._tcp.local"));
    parse(state, message(0, 0, 1, 1, 0, question("_http._tcp.local", 12) + known));
    EXPECT_EQ(bonjourMulticastKind(state, 5000), 0) << ttl;
  }
  // A known answer at half its TTL, or for another instance, does not suppress.
  for (const std::string& known :
       {record("_http._tcp.local", 12, 3600, mdnstest::wireName("QRX100@D._http._tcp.local")),
        record("_http._tcp.local", 12, 7200, mdnstest::wireName("Other._http._tcp.local"))}) {
    state = running();
    parse(state, message(0, 0, 1, 1, 0, question("_http._tcp.local", 12) + known));
    EXPECT_EQ(bonjourMulticastKind(state, 5000), kBonjourAnswerAll);
  }

  // Unique questions are answered at once; the QU bit is accepted; AAAA of the host gets A;
  // names compare without regard to case.
  state = running();
  // Class 0x8001 sets the QU bit. Unique SRV and AAAA questions are answered at once, and the AAAA
  // question for the host is answered with its A record, because the lowercase and mixed-case
  // names still match.
  parse(state, message(0, 0, 2, 0, 0,
                       question("qrx100@d._HTTPS._tcp.local", 33, 0x8001) +
                           question("d.LOCAL", 28, 0x8001)));
  EXPECT_EQ(bonjourMulticastKind(state, 1000), kBonjourAnswerAll);
  EXPECT_EQ(lines(decode(only(build(state, kBonjourAnswerAll)))),
            "1 QRX100@D._https._tcp.local 33 32769 60 443 D.local\n"
            "1 D.local 1 32769 60 198.51.100.1\n");

  // A shared question waits while a unique one goes out at once without it (kind 1).
  state = running();
  parse(state, message(0, 0, 2, 0, 0,
                       question("_https._tcp.local", 12) +
                           question("QRX100@D._http._tcp.local", 16)));
  // kBonjourAnswer carries only the unique TXT answer; the shared PTR question stays pending until
  // answerTime, when kBonjourAnswerAll becomes due.
  EXPECT_EQ(bonjourMulticastKind(state, 1000), kBonjourAnswer);
  EXPECT_EQ(lines(decode(only(build(state, kBonjourAnswer)))),
            "1 QRX100@D._http._tcp.local 16 32769 60 00\n");
  EXPECT_EQ(bonjourMulticastKind(state, 1000), 0);
  EXPECT_EQ(bonjourMulticastKind(state, state.answerTime), kBonjourAnswerAll);

  // Questions for other names leave nothing pending; a question with TC is noted.
  state = running();
  // Flags 0x0200 is TC; parse records it in truncated even though the question itself matches
  // nothing.
  MdnsParse result = parse(state, message(0, 0x0200, 1, 0, 0, question("other.local", 1)));
  EXPECT_TRUE(result.truncated);
  EXPECT_EQ(bonjourMulticastKind(state, 1000), 0);
}

TEST(MdnsParse, LegacyUnicastEchoesIdAndQuestions) {
  MdnsState state = running();
  const std::string q = question("D.local", 1);
  auto parsed = std::make_unique<MdnsParse>();
  *parsed = parse(state, message(0xBEEF, 0x0100, 1, 0, 0, q));
  const auto decoded = decode(only(build(state, kBonjourLegacy, parsed.get())));
  EXPECT_EQ(decoded.id, 0xBEEFu);
  EXPECT_EQ(decoded.flags, 0x8500u);
  EXPECT_EQ(lines(decoded), "0 D.local 1 1 0 \n1 D.local 1 1 60 198.51.100.1\n");
  // The same record also goes out by multicast.
  EXPECT_EQ(bonjourMulticastKind(state, 1000), kBonjourAnswerAll);
  // A legacy query for other names only: no reply at all.
  state = running();
  *parsed = parse(state, message(1, 0, 1, 0, 0, question("other.local", 1)));
  // A legacy query whose questions match nothing produces no datagram.
  EXPECT_TRUE(build(state, kBonjourLegacy, parsed.get()).empty());
}

TEST(MdnsParse, MalformedAndOversizedMessages) {
  const std::string ptrQuestion = question("_http._tcp.local", 12);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"counts above 100", message(0, 0, 1, 50, 50, ptrQuestion)},
      {"short header", std::string("\0\0\0\0\0\0", 6)},
      {"pointer to itself", message(0, 0, 1, 0, 0, std::string("\xc0\x0c\0\x0c\0\x01", 6))},
      {"forward pointer", message(0, 0, 1, 0, 0, std::string("\xc0\x12\0\x0c\0\x01", 6)) +
                              ptrQuestion},
      {"pointer loop", message(0, 0, 2, 0, 0,
                               std::string("\x01" "a\xc0\x12\0\x0c\0\x01", 8) +
                                   std::string("\x01" "b\xc0\x0c\0\x0c\0\x01", 8))},
      {"label of 64 bytes", message(0, 0, 1, 0, 0, question(std::string(64, 'a') + ".local", 12))},
      {"name past the end", message(0, 0, 1, 0, 0, std::string("\x05_http\x04_tc", 10))},
      {"record data past the end",
       message(0, 0, 0, 1, 0, record("_http._tcp.local", 12, 7200, "\x05_http").substr(0, 30))},
  };
  for (const Case& c : cases) {
    MdnsState state = running();
    EXPECT_EQ(parse(state, c.bytes).verdict, MdnsVerdict::kDropped) << c.what;
    // A dropped message leaves nothing pending, even 4000 ticks later.
    EXPECT_EQ(bonjourMulticastKind(state, 5000), 0) << c.what;
  }
  // A question before a malformed record stays noted.
  MdnsState state = running();
  // The second question's name is a pointer past the end, yet the first question, parsed before
  // it, still triggers an answer.
  parse(state, message(0, 0, 2, 0, 0, question("D.local", 1) + std::string("\xc0\x40", 2)));
  EXPECT_EQ(bonjourMulticastKind(state, 1000), kBonjourAnswerAll);

  // A backward pointer is followed: the second question names _http._tcp.local by pointer.
  state = running();
  // The first question starts at offset 12 (01 'x', then 05 "local"), so the pointer c0 0e targets
  // offset 14, "local", and the second name reads as _http._tcp.local.
  parse(state, message(0, 0, 2, 0, 0, question("x.local", 1) + std::string("\x05_http\x04_tcp\xc0\x0e\0\x0c\0\x01", 17)));
  // A non-zero answerTime shows the PTR question reached through the pointer was matched.
  EXPECT_NE(state.answerTime, 0);
}

TEST(MdnsParse, ConflictsAndTieBreaks) {
  const std::string srvOwner = "Office (2)._http._tcp.local";
  struct Case {
    const char* what;
    int probeState;
    int section;  // 1 answer, 2 authority
    std::string record;
    MdnsVerdict verdict;
    const char* name;  // the instance name afterwards
    int probeAfter;
  } cases[] = {
      {"their SRV while probing", 1, 1, record(srvOwner, 33, 120, srvData(80, "other.local")),
       MdnsVerdict::kConflict, "Office (3)", 0},
      {"same SRV data", 1, 1, record(srvOwner, 33, 120, srvData(80, "d.local")),
       MdnsVerdict::kParsed, "Office (2)", 1},
      {"their SRV weight set: theirs wins", 4, 2,
       record(srvOwner, 33, 120, srvData(80, "D.local", 0, 1)), MdnsVerdict::kConflict,
       "Office (3)", 0},
      {"higher port wins", 1, 2, record(srvOwner, 33, 120, srvData(81, "D.local")),
       MdnsVerdict::kConflict, "Office (3)", 0},
      {"our higher port wins", 1, 2, record(srvOwner, 33, 120, srvData(79, "D.local")),
       MdnsVerdict::kParsed, "Office (2)", -1},
      {"longer target wins", 1, 2, record(srvOwner, 33, 120, srvData(80, "DD.local")),
       MdnsVerdict::kConflict, "Office (3)", 0},
      {"greater target wins", 1, 2, record(srvOwner, 33, 120, srvData(80, "E.local")),
       MdnsVerdict::kConflict, "Office (3)", 0},
      {"smaller target loses", 1, 2, record(srvOwner, 33, 120, srvData(80, "C.local")),
       MdnsVerdict::kParsed, "Office (2)", -1},
      {"their greater address", 4, 1, record("D.local", 1, 120, "\xc6\x33\x64\x02"),
       MdnsVerdict::kConflict, "Office (2)", 0},
      {"our greater address", 4, 1, record("D.local", 1, 120, std::string("\xc6\x33\x64\x00", 4)),
       MdnsVerdict::kParsed, "Office (2)", -1},
      {"the same address", 2, 1, record("D.local", 1, 120, "\xc6\x33\x64\x01"),
       MdnsVerdict::kParsed, "Office (2)", 2},
      {"an A record of 5 bytes", 2, 1, record("D.local", 1, 120, "\xc6\x33\x64\x01\x01"),
       MdnsVerdict::kParsed, "Office (2)", 2},
      {"any answer to our probe", 2, 1,
       record("D.local", 1, 120, std::string("\xc6\x33\x64\x00", 4)), MdnsVerdict::kConflict,
       "Office (2)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // running("Office") names the instance "Office (2)", so srvOwner is our own SRV owner.
    MdnsState state = running("Office");
    state.probeState = c.probeState;
    // Section 1 records go in a response (0x8400) as answers; section 2 records go in a query's
    // authority section, the way a competing probe carries them.
    const std::string bytes = c.section == 1 ? message(0, 0x8400, 0, 1, 0, c.record)
                                             : message(0, 0, 0, 0, 1, c.record);
    EXPECT_EQ(parse(state, bytes, 1000, "Office").verdict, c.verdict);
    EXPECT_STREQ(state.name, c.name);
    // The tests expect 0 after a conflict that restarts probing, -1 after a tie-break we win, and
    // the probe state unchanged when the data matches ours.
    EXPECT_EQ(state.probeState, c.probeAfter);
  }

  // A won tie-break less than 50 ticks after the previous one of the same type is a conflict;
  // after 50 ticks it only restarts the probes again. The other type has its own time.
  MdnsState state = running("Office");
  const std::string lower = message(0, 0, 0, 0, 1, record(srvOwner, 33, 120, srvData(79, "D.local")));
  const std::string lowerA =
      message(0, 0, 0, 0, 1, record("D.local", 1, 120, std::string("\xc6\x33\x64\x00", 4)));
  EXPECT_EQ(parse(state, lower, 1000, "Office").verdict, MdnsVerdict::kParsed);
  // An A tie-break 10 ticks after the SRV one has its own time, so it neither conflicts nor resets
  // the SRV timer.
  EXPECT_EQ(parse(state, lowerA, 1010, "Office").verdict, MdnsVerdict::kParsed);
  // Only 49 ticks after the SRV tie-break at 1000, so this counts as a conflict, yet the instance
  // is not renamed.
  EXPECT_EQ(parse(state, lower, 1049, "Office").verdict, MdnsVerdict::kConflict);
  EXPECT_STREQ(state.name, "Office (2)");  // ours was greater: no rename
  // 51 ticks after 1049 the tie-break is won again and only restarts the probes.
  EXPECT_EQ(parse(state, lower, 1100, "Office").verdict, MdnsVerdict::kParsed);
  EXPECT_EQ(state.probeState, -1);

  // The default name is never renamed.
  state = running();
  state.probeState = 1;
  // A conflicting SRV on the default instance gives kConflict, but the name stays "QRX100@D".
  EXPECT_EQ(parse(state, message(0, 0x8400, 0, 1, 0,
                                 record("QRX100@D._http._tcp.local", 33, 120, srvData(80, "x.local"))))
                .verdict,
            MdnsVerdict::kConflict);
  EXPECT_STREQ(state.name, "QRX100@D");
}

TEST(MdnsParse, ConflictsThatKeepComingSlowTheProbes) {
  MdnsState state = running();
  // 14 conflicts within 10 s: probes every 25 ticks; the 15th: every 500 ticks until the
  // oldest of the last 15 lies 10 s back.
  for (int n = 0; n < 14; ++n) bonjourNoteConflict(state, 1000 + n * 60);
  // 14 conflicts from 1000 to 1780, 60 ticks apart: still the short interval.
  EXPECT_EQ(bonjourProbeInterval(state, 1840), 25);
  bonjourNoteConflict(state, 1840);
  // The 15th conflict at 1840 puts all of the last 15 within 1000 ticks (10 s), so the interval
  // becomes 500.
  EXPECT_EQ(bonjourProbeInterval(state, 1840), 500);
  EXPECT_EQ(bonjourProbeInterval(state, 1999), 500);
  // At 2000 the oldest of the 15 (1000) is 1000 ticks back, so the interval drops back to 25.
  EXPECT_EQ(bonjourProbeInterval(state, 2000), 25);
  bonjourNoteConflict(state, 2000);  // the oldest is now 1060: 15 within 10 s again
  EXPECT_EQ(bonjourProbeInterval(state, 2000), 500);
  // After the conflict at 2000 the oldest of the last 15 is 1060; at 2060 it is 1000 ticks back.
  EXPECT_EQ(bonjourProbeInterval(state, 2060), 25);
}

}  // namespace
