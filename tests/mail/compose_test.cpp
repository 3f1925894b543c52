/*
 * Checks the notification mails built from queued events, and the status reports, against fixed
 * texts. The fixture builds the parameter table for a model, resets the USB port table, sets two
 * recipients and registers a Notify so that notifyPostEvent queues events. Tests post events,
 * compose with a bit mask, and compare the body after masking the values that change from run to
 * run. useModel must run before plug or notifyPostEvent, and TearDown frees every port record and
 * the Notify.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <string>

#include "mail/compose.h"
#include "mail/notify.h"
#include "params/param.h"
#include "params/table.h"
#include "tests/support/param_testing.h"
#include "tests/support/task_helpers.h"
#include "usbsrv/usbtable.h"

namespace {

using kvdtest::TempRoot;

// Asserts both that the name exists and that set returns nonzero. An ASSERT in a void helper only
// leaves the helper, so the calling test goes on after a failure.
void setParam(const std::string& name, const char* value) {
  Param* param = paramTable().findAny(name.c_str());
  ASSERT_NE(param, nullptr) << name;
  ASSERT_NE(param->set(value, -1), 0) << name << " = " << value;
}

// The text with what changes from run to run replaced: date and time, uptime, TAN.
std::string masked(std::string text) {
  // Covers four run-dependent values: year-first date-time, day.month.year date-time, the P…DT…
  // uptime duration, and the TAN, whose wide spacing also collapses to "TAN = <tan>" as kBanner
  // expects.
  text = std::regex_replace(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"),
                            "YYYY-MM-DD hh:mm:ss");
  text = std::regex_replace(text, std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d)"),
                            "DD.MM.YYYY hh:mm:ss");
  text = std::regex_replace(text, std::regex(R"(P\d+DT\d\d:\d\d:\d\d)"), "PnDThh:mm:ss");
  return std::regex_replace(text, std::regex(R"(TAN              = \S+)"), "TAN = <tan>");
}

std::string bodyOf(const ByteBuffer& body) { return std::string(body.data, body.length); }

// The search restarts one character after each match, so overlapping matches count: "aa" occurs 3
// times in "aaaa".
size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The device as a scan and an attach leave it in a record.
struct Device {
  int index;
  int32_t state;
  int port;
  const char* manufacturer;
};

class ComposeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(waitForNoTasks());
    setenv("KickOff", "3", 1);
    useModel("dyr-6004");
  }
  void TearDown() override {
    // Frees each record portRec returns, so records filled by plug do not leak into the next test.
    delete notify_;
    for (int i = 0; i < kUsbMaxRecords; ++i)
      if (UsbPortRec* rec = portRec(i)) freePortRec(*rec);
    unsetenv("KickOff");
    EXPECT_TRUE(waitForNoTasks());
  }
  // Can run again inside a test: it deletes the previous Notify first and rebuilds the table and
  // port table. noti_dev_1 is on only while checkMailConfig is asserted true, and is off
  // afterwards, so each test starts with that switch off.
  void useModel(const char* model) {
    delete notify_;
    notify_ = nullptr;
    kvdtest::buildForModel(paramTable(), root_, model);
    initPortTable();
    setParam("mailto_1", "one@example.org");
    setParam("mailto_2", "two@example.org");
    setParam("ip_addr", "192.0.2.10");
    setParam("life", "17");
    // Registered, so that events are queued; the task itself never runs here.
    notify_ = new Notify(false, {});
    setParam("noti_dev_1", "on");
    ASSERT_TRUE(notify_->checkMailConfig());
    setParam("noti_dev_1", "off");
  }
  static void plug(const Device& d) {
    // The record is written under the table lock; the manufacturer is cut by snprintf to the field
    // size.
    PortTableLock lock;
    UsbPortRec& rec = *portRec(d.index);
    rec.state = d.state;
    rec.dev.port = d.port;
    snprintf(rec.dev.manufacturer, sizeof rec.dev.manufacturer, "%s", d.manufacturer);
  }
  // The mail of the bits; the body is returned and released.
  std::string compose(uint32_t bits, EventMail* out = nullptr) {
    // When composeEventMail returns 0 the body is "" and count is 0, but recipients and subject
    // are copied from mail either way.
    EventMail mail;
    const int built = composeEventMail(bits, mail);
    std::string body = built ? bodyOf(mail.body) : "";
    mail.body.release();
    if (out) {
      out->count = built ? mail.count : 0;
      for (int i = 0; i < 2; ++i) out->recipients[i] = mail.recipients[i];
      memcpy(out->subject, mail.subject, sizeof mail.subject);
    }
    return body;
  }
  uint32_t pendingMail() {
    // The pending mask is read under the ring lock. EXPECT is used rather than ASSERT because the
    // helper returns a value.
    EXPECT_TRUE(lockNotifyRing());
    const uint32_t pending = notifyPendingMail();
    unlockNotifyRing();
    return pending;
  }

  TempRoot root_;
  Notify* notify_ = nullptr;
};

// banner() fills the three conversions in order: the time-zone label, the title padded to 58
// columns, and the software version. The date and uptime already appear in masked form, so the
// text compares only with masked() output.
const char kBanner[] =
    "#######################   DYR Server       ########################\r\n"
    "##                                                               ##\r\n"
    "##   Device        : DYR-6004                                    ##\r\n"
    "##   Default name  : ZAV109608                                   ##\r\n"
    "##   Serial number : 15020230801008                              ##\r\n"
    "##   MAC address   : 02:4B:7D:10:96:08                           ##\r\n"
    "##   IPv4 address  : 192.0.2.10                                  ##\r\n"
    "##   Date/Time     : YYYY-MM-DD hh:mm:ss  %-22s ##\r\n"
    "##                                                               ##\r\n"
    "##   %-58s  ##\r\n"
    "##                                                               ##\r\n"
    "###################################################################\r\n"
    "\r\n\tSoftware version : %s \r\n"
    "\tFirmware version : 150.12\r\n"
    "\r\n\tUptime           : PnDThh:mm:ss (PnDaysTimeHH:MM:SS)\r\n"
    "\tRestarts         : 17\r\n"
    "\tWarm starts      : 3\r\n"
    "\r\n\tTAN = <tan>\r\n\r\n";

std::string banner(const char* title) {
  const P3List* zone = paramTable().findList("ntp_tzone");
  char label[128] = "";
  // The label is terminated at the length rowText returns; passing sizeof label - 1 leaves room
  // for that NUL.
  label[zone->rowText(0x10000 | zone->current(), label, sizeof label - 1)] = '\0';
  const SoftwareInfo& sw = softwareInfo();
  char version[40];
  // Built as version.release.subrelease, for example "1.2.3".
  snprintf(version, sizeof version, "%u.%u.%u", sw.version, sw.release, sw.subrelease);
  char text[4096];
  snprintf(text, sizeof text, kBanner, label, title, version);
  return text;
}

// Port 2 has a tag and is headed "Port  2 \"printer\"", while untagged port 3 shows "Port  3:".
// The subject ends in 24 arbitrary characters after the time. A pending mask of 0 afterwards shows
// composing took both queued events.
TEST_F(ComposeTest, PlugInMailMatchesTheGoldenText) {
  setParam("noti_dev_1", "on");
  setParam("noti_dev_2", "on");
  setParam("dyr_tag_2", "printer");
  ASSERT_EQ(notifyPostEvent(kEventUsbPlugged, 2, "ACME", "Stick", "0042"), 1);
  ASSERT_EQ(notifyPostEvent(kEventUsbClaimed, 3, "ACME", "Disk", "77", "host (192.0.2.5)"), 1);
  EventMail mail;
  const std::string body = compose(kEventUsbPlugged | kEventUsbClaimed, &mail);
  ASSERT_EQ(mail.count, 2);
  EXPECT_EQ(mail.recipients[0], "one@example.org");
  EXPECT_EQ(mail.recipients[1], "two@example.org");
  EXPECT_TRUE(std::regex_match(
      mail.subject,
      std::regex(R"(USB devices status changed DYR-6004: "DYR Server" \(192\.0\.2\.10\))"
                 R"( at \d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d .{24})")))
      << mail.subject;
  EXPECT_EQ(masked(body), banner("USB devices status changed") +
                              "\r\n=== USB Devices ==================================================="
                              "\r\n"
                              "\r\n Port  2 \"printer\":\r\n ---------\r\n"
                              " Manufacturer : ACME\r\n Product      : Stick\r\n"
                              " Serial       : 0042\r\n Device status: recently attached\r\n"
                              "\r\n Port  3:\r\n ---------\r\n"
                              " Manufacturer : ACME\r\n Product      : Disk\r\n"
                              " Serial       : 77\r\n"
                              " Device status: recently connected by host (192.0.2.5)\r\n");
  EXPECT_EQ(pendingMail(), 0u);
}

// Five events are posted but only four of their groups are in the mask. The parts are searched in
// order, each from the end of the one before, so both presence and order are checked. The USB
// removal stays queued.
TEST_F(ComposeTest, EveryPendingGroupGoesIntoOneBodyUnderOneBanner) {
  setParam("noti_stat_1", "on");
  ASSERT_EQ(notifyPostEvent(kEventPowerSupply, 2), 1);
  ASSERT_EQ(notifyPostEvent(kEventLink, 0x10), 1);
  ASSERT_EQ(notifyPostEvent(kEventSdRemoved, 0, "Card", "SD16", "BACKUP"), 1);
  ASSERT_EQ(notifyPostEvent(kEventSdInserted, 0, "Card", "SD16", "BACKUP"), 1);
  ASSERT_EQ(notifyPostEvent(kEventUsbRemoved, 1, "a", "b", "c"), 1);  // not in this pass
  EventMail mail;
  const std::string body = compose(kEventStatusMail | kEventPowerSupply | kEventLink |
                                       kEventSdRemoved | kEventSdInserted,
                                   &mail);
  ASSERT_EQ(mail.count, 1) << "only recipient 1 has a switch of these groups on";
  EXPECT_EQ(std::string(mail.subject).rfind("status information DYR-6004: ", 0), 0u);
  EXPECT_EQ(countOf(body, "#######################   DYR Server"), 1u);
  const std::string expected[] = {
      "##   status information",
      "\r\n=== Power supplies ===================================================\r\n"
      "\r\n Left  power supply is switched on\r\n Right power supply is switched off\r\n ",
      "\r\n=== Network links ===================================================\r\n"
      "\r\n RJ-45 network connector: link established\r\n ",
      "\r\n\tAn SD card has been removed.\r\n ---------\r\n Manufacturer : Card\r\n"
      " Product      : SD16\r\n Device label : BACKUP\r\n",
      "\r\n\tAn SD card has been connected to the DYR server.\r\n\tThe SD card will be used to "
      "back up parameters.\r\n",
      "\r\n=== USB Devices ===================================================\r\n",
  };
  size_t at = 0;
  for (const std::string& part : expected) {
    const size_t found = body.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part << "\n" << body;
    at = found + part.size();
  }
  EXPECT_EQ(body.find("Port  1"), std::string::npos) << "the removal belongs to the next pass";
  EXPECT_EQ(pendingMail(), 1u << 4) << "only the slots of the present groups are taken";
}

// When several bits are set one keyword wins: an SD insertion alone is "plugged in", but with a
// removal it is "plugged out". A bit with no keyword gives nullptr. Below, noti_act_2 adds
// recipient 2 only for mails that include the claimed group.
TEST_F(ComposeTest, SubjectKeywordAndRecipients) {
  struct Case {
    uint32_t bits;
    const char* keyword;
  } cases[] = {
      {kEventUsbRemoved, "USB devices changed"},
      {kEventUsbRemoved | kEventUsbReleased, "USB devices status changed"},
      {kEventPowerSupply | kEventLink, "Network link"},
      {kEventSdInserted, "SDCard is plugged in"},
      {kEventSdInserted | kEventSdRemoved, "SDCard is plugged out"},
      {kEventSdUnusable, "SDCard is unusable"},
      {kEventSdUnusable | kEventSdMissing, "SDCard is missing"},
      {kEventLink | kEventStatusMail, "status information"},
      {kEventStatusMail | kEventStart | kEventUsbPlugged, "Restart"},
      {kNotifyPollNow, nullptr},
  };
  for (const Case& c : cases) {
    const char* keyword = eventMailKeyword(c.bits);
    EXPECT_STREQ(keyword, c.keyword) << std::hex << c.bits;
  }

  EventMail mail;
  EXPECT_EQ(compose(kEventUsbPlugged, &mail), "") << "no switch on: no mail";
  setParam("noti_act_2", "on");
  EXPECT_EQ(compose(kEventUsbPlugged, &mail), "") << "a switch of another group";
  EXPECT_NE(compose(kEventUsbClaimed | kEventUsbPlugged, &mail), "");
  ASSERT_EQ(mail.count, 1);
  EXPECT_EQ(mail.recipients[0], "two@example.org");
  setParam("mailto_2", "");
  EXPECT_EQ(compose(kEventUsbClaimed, &mail), "") << "no address: no recipient";
}

TEST_F(ComposeTest, SubjectNamesTheHostAndIsCut) {
  setParam("noti_pup_1", "on");
  setParam("sys_name", "lab-host");
  EventMail mail;
  compose(kEventStart, &mail);
  EXPECT_EQ(std::string(mail.subject).rfind("Restart DYR-6004: \"lab-host\" (192.0.2.10) at ", 0),
            0u)
      << mail.subject;
  // A 64-character name with a longer address makes the subject overflow, and it is cut to 127
  // characters.
  setParam("sys_name", std::string(64, 'n').c_str());
  setParam("ip_addr", "198.51.100.200");
  compose(kEventStart, &mail);
  EXPECT_EQ(strlen(mail.subject), 127u);
}

TEST_F(ComposeTest, LinkSectionOnTwoConnectorModel) {
  useModel("dyr-6020d");
  setParam("noti_stat_1", "on");  // the model has no link switches of its own
  ASSERT_EQ(notifyPostEvent(kEventLink, 0x1), 1);
  const std::string body = compose(kEventLink | kEventStatusMail);
  // On this model an event value of 0x1 is expected to report no link on the left connector and a
  // link on the right one.
  EXPECT_NE(body.find("\r\n Left  RJ-45 network connector: no link"
                      "\r\n Right RJ-45 network connector: link established\r\n "),
            std::string::npos)
      << body;
}

// The rows show two numberings: usb_* settings follow record order (record 0 takes usb_*_1), and
// dyr_* settings follow the port number (port 3 takes dyr_*_3). The gone record is not listed, and
// an unset product or serial shows "-".
TEST_F(ComposeTest, StatusReportTakesEachSettingByItsNumbering) {
  // Record 0 holds a device of port 3, attached; record 1 one of port 1; record 2 is gone.
  plug({0, kPortAttached, 3, "ACME"});
  plug({1, kPortPresent, 1, "Other"});
  plug({2, kPortGone, 2, "Gone"});
  setParam("usb_manu_1", "ACME");
  setParam("usb_prod_1", "Disk");
  setParam("usb_sern_1", "77");
  setParam("usb_owner_1", "host (192.0.2.5)");
  setParam("usb_manu_2", "Other");
  setParam("usb_owner_2", "Available");
  setParam("dyr_tag_3", "lab disk");
  setParam("dyr_accctrl_3", "keyids");
  setParam("dyr_sec_3", "on");
  setParam("dyr_accctrl_1", "ids");
  ByteBuffer buffer;
  buildStatusReport(buffer, "Status");
  const std::string body = bodyOf(buffer);
  buffer.release();
  const std::string heading =
      "\r\n=== USB Devices ===================================================\r\n";
  const size_t usb = body.find(heading);
  ASSERT_NE(usb, std::string::npos);
  EXPECT_EQ(body.substr(usb + heading.size()),
            "\r\n Port  3 \"lab disk\":\r\n ---------\r\n"
            " Manufacturer : ACME\r\n Product      : Disk\r\n Serial       : 77\r\n"
            " Device status: Occupied by host (192.0.2.5)\r\n"
            " Port status  : port key control set\r\n"
            "              : device allocation set\r\n"
            "              : data encryption set\r\n"
            "\r\n Port  1:\r\n ---------\r\n"
            " Manufacturer : Other\r\n Product      : -\r\n Serial       : -\r\n"
            " Device status: Available\r\n"
            " Port status  : device allocation set\r\n");
}

// With true the report is the parameter list: no memory section, the password shown as ****, and
// some parameters left out. With false it is the full status, with memory figures and a task table
// that includes the Notify task.
TEST_F(ComposeTest, FullStatusListsOnlySavedVisibleParameters) {
  setParam("smtp_pwd", "secret-word");
  ByteBuffer buffer;
  buildFullStatus(buffer, true);
  std::string body = bodyOf(buffer);
  EXPECT_NE(body.find("##   Parmeter list "), std::string::npos);
  EXPECT_EQ(body.find("=== Memory info"), std::string::npos);
  EXPECT_NE(body.find("\r\n=== Params info ===================================================\r\n"
                      "\r\n"),
            std::string::npos);
  EXPECT_TRUE(std::regex_search(body, std::regex("\tmailto_1 +=  *one@example.org \r\n")));
  EXPECT_EQ(body.find("secret-word"), std::string::npos);
  EXPECT_TRUE(std::regex_search(body, std::regex("\tsmtp_pwd += \\*\\*\\*\\* \r\n")));
  for (const char* hidden : {"\tlife ", "\tusb_manu_1 ", "\tsw_features "})
    EXPECT_EQ(body.find(hidden), std::string::npos) << hidden;

  buildFullStatus(buffer, false);
  body = bodyOf(buffer);
  buffer.release();
  EXPECT_NE(body.find("##   FullStatus "), std::string::npos);
  EXPECT_TRUE(std::regex_search(body, std::regex("\r\n\tMemTotal: +\\d+ kB\r\n")));
  EXPECT_NE(body.find(" No:   Id|Name                 |  used/free  | alive dd::hh:mm:ss\r\n"
                      " --------+---------------------+-------------+-----------\r\n"),
            std::string::npos);
  EXPECT_TRUE(std::regex_search(body, std::regex(R"( +\d+: +\d+\|Notify +\| +\d+/ -  \| +0::00:00:\d\d\r\n)")))
      << body;
}

TEST_F(ComposeTest, TaskListStopsWhereTheBufferEnds) {
  ByteBuffer buffer;
  ASSERT_EQ(buffer.reserve(100), 1);
  appendTaskList(buffer);
  // With 100 bytes reserved, the list stops at 99 bytes, one below the reservation.
  EXPECT_EQ(buffer.length, 99);
  buffer.release();
}

TEST(ComposeNames, ProductBaseName) {
  struct Case {
    const char* name;
    int length;
  } cases[] = {{"DYR-6004", 3}, {"DYR-6004W", 9}, {"QRX100", 3}, {"1-2-3", 0}, {"", 0}};
  // Examples from the rows: "DYR-6004" gives 3, "DYR-6004W" gives all 9, "QRX100" gives 3, and
  // "1-2-3" and "" give 0.
  for (const Case& c : cases) EXPECT_EQ(productBaseNameLength(c.name), c.length) << c.name;
}

TEST_F(ComposeTest, SendCountsEachRecipient) {
  // The counters are global, so they are zeroed before counting per recipient.
  for (auto& counter : notifyCounters.mailsSent) counter = 0;
  for (auto& counter : notifyCounters.mailsFailed) counter = 0;
  // With no notification switch on, sendEventMail returns 0.
  EXPECT_EQ(sendEventMail(*notify_, kEventUsbPlugged), 0);
  setParam("noti_dev_1", "on");
  setParam("noti_dev_2", "on");
  // No server is configured: the mail is handed over and fails for both recipients.
  EXPECT_EQ(sendEventMail(*notify_, kEventUsbPlugged), 1);
  EXPECT_EQ(notifyCounters.mailsFailed[0].load(), 1);
  EXPECT_EQ(notifyCounters.mailsFailed[1].load(), 1);
  EXPECT_EQ(notifyCounters.mailsSent[0].load(), 0);
}

}  // namespace
