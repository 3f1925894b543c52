// The daemon's DHCP/BOOTP client against real servers in the peer namespace of a test bed: the
// servers (dnsmasq, ISC dhcpd) run in the foreground there with every file under the test's root, a
// packet socket there captures the frames on peer0, and tshark decodes them afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testbed.h"
#include "tests/testbed/capture.h"

namespace dhcptest {

using testbed::Daemon;
using testbed::Testbed;

constexpr const char* kPeerIp = "198.51.100.2";
constexpr const char* kLeased = "198.51.100.50";
constexpr const char* kZeroConfLine = "### DHCP RESET ZeroConf IP:";

// One DHCP/BOOTP frame as tshark decodes it (with both checksums verified).
struct Frame {
  double time = 0;  // seconds since the epoch
  std::string source, destination;
  int ipLength = 0;
  std::string ipChecksum, udpChecksum;  // "1" verified good
  std::string flags;                    // "0x8000" or "0x0000"
  std::string ciaddr, yiaddr;
  int type = 0;                        // option 53, 0 for a BOOTP message
  std::map<int, std::string> options;  // option code -> its data in hex
  std::string payload;                 // the UDP payload in hex

  // An option's data in hex, "" when the message has none.
  std::string option(int code) const {
    const auto found = options.find(code);
    return found == options.end() ? "" : found->second;
  }
};

// The option area of a message (after the cookie at byte 236) in hex.
inline std::string optionArea(const Frame& frame) {
  return frame.payload.size() > 480 ? frame.payload.substr(480) : "";
}

// Text as hex (lower case), as tshark writes bytes.
inline std::string hex(const std::string& text) {
  std::string out;
  char two[3];
  for (unsigned char c : text) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

// The comma-separated items of a tshark field.
inline std::vector<std::string> items(const std::string& field) {
  std::vector<std::string> out;
  std::stringstream in(field);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

// tshark's decode of the DHCP/BOOTP frames of a capture file that match the display filter.
inline std::vector<Frame> decode(const std::string& pcap, const std::string& filter) {
  const std::string command =
      "tshark -n -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -r " + pcap + " -Y '" +
      filter +
      "' -T fields -E separator='|' -E occurrence=a -e frame.time_epoch -e ip.src -e ip.dst "
      "-e ip.len -e ip.checksum.status -e udp.checksum.status -e dhcp.flags -e dhcp.ip.client "
      "-e dhcp.ip.your -e dhcp.option.dhcp -e dhcp.option.type -e dhcp.option.value "
      "-e udp.payload 2>/dev/null";
  std::vector<Frame> frames;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return frames;
  std::string text;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  pclose(pipe);
  std::stringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string field; std::getline(fields, field, '|');) f.push_back(field);
    f.resize(13);
    Frame frame;
    frame.time = std::atof(f[0].c_str());
    frame.source = f[1];
    frame.destination = f[2];
    frame.ipLength = std::atoi(f[3].c_str());
    frame.ipChecksum = f[4];
    frame.udpChecksum = f[5];
    frame.flags = f[6];
    frame.ciaddr = f[7];
    frame.yiaddr = f[8];
    frame.type = std::atoi(f[9].c_str());
    // The end option has no value: types and values pair up from the first option on.
    const std::vector<std::string> types = items(f[10]), values = items(f[11]);
    for (size_t i = 0; i < types.size() && i < values.size(); ++i)
      frame.options[std::atoi(types[i].c_str())] = values[i];
    frame.payload = f[12];
    frames.push_back(frame);
  }
  return frames;
}

// How often the text holds the needle.
inline int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Whether the daemon's output holds the client's ZeroConf fall-back line with a link-local address.
inline bool hasZeroConfLine(const std::string& output) {
  static const std::regex line(
      R"(### DHCP RESET ZeroConf IP:169\.254\.\d+\.\d+ and linklocal configuration ###)");
  return std::regex_search(output, line);
}

// What every raw broadcast of the client shows: the whole 576-byte datagram from 0.0.0.0, both
// checksums good, the broadcast flag.
inline void expectRawBroadcast(const Frame& frame) {
  EXPECT_EQ(frame.source, "0.0.0.0");
  EXPECT_EQ(frame.destination, "255.255.255.255");
  EXPECT_EQ(frame.ipLength, 576);
  EXPECT_EQ(frame.ipChecksum, "1");
  EXPECT_EQ(frame.udpChecksum, "1");
  EXPECT_EQ(frame.flags, "0x8000");
}

// The value of a parameter line in params.dat text ("" when absent).
inline std::string savedValue(const std::string& text, const std::string& name) {
  std::stringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    key.erase(key.find_last_not_of(' ') + 1);
    key.erase(0, key.find_first_not_of(' '));
    if (key != name) continue;
    const size_t value = line.find_first_not_of(' ', equals + 1);
    return value == std::string::npos ? "" : line.substr(value);
  }
  return "";
}

// The test bed with the daemon, the servers and captures of one test.
class DhcpBed : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::available()) GTEST_SKIP() << "needs root and network namespaces";
    ASSERT_TRUE(bed_.ok());
    bed_.run("dut", "cat /sys/class/net/eth0/address", &mac_);
    mac_.erase(mac_.find_last_not_of("\n") + 1);
    ASSERT_EQ(mac_.size(), 17u);
  }

  // The device's MAC as "aa:bb:cc:dd:ee:ff", and as the hex of its six bytes.
  const std::string& mac() const { return mac_; }
  std::string macHex() const {
    std::string out;
    for (char c : mac_)
      if (c != ':') out += c;
    return out;
  }

  // A parameter as params.dat holds it now.
  std::string saved(const std::string& name) const {
    return savedValue(testbed::readFile(bed_.path("/etc/params.dat")), name);
  }
  std::string params() const { return testbed::readFile(bed_.path("/etc/params.dat")); }

  // Starts the daemon with DHCP and the extra parameters (ntp off), and waits until its eth0 runs:
  // the client starts then.
  void startDaemon(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> settings = {{"ip_dhcp", "on"}, {"dns", "on"}};
    for (const auto& [name, value] : extra) settings[name] = value;
    bed_.writeParams(settings);
    restartDaemon();
  }
  // Starts the daemon again on the params.dat it left.
  void restartDaemon() {
    daemonPid_ = daemon_.start();
    ASSERT_GT(daemonPid_, 0);
    ASSERT_TRUE(testbed::eventually(
        [&] {
          std::string out;
          bed_.run("dut", "ip -o link show eth0", &out);
          return out.find("state UP") != std::string::npos;
        },
        20000))
        << daemon_.errorText();
  }
  // Whether the daemon runs a task (thread) of that name.
  bool taskRunning(const std::string& name) {
    std::string names;
    bed_.run("dut", "cat /proc/" + std::to_string(daemonPid_) + "/task/*/comm", &names);
    return ("\n" + names).find("\n" + name + "\n") != std::string::npos;
  }
  // Waits until params.dat holds the parameter's value.
  bool waitSaved(const std::string& name, const std::string& value, int milliseconds) {
    return testbed::eventually([&] { return saved(name) == value; }, milliseconds);
  }

  // Starts a server in the peer namespace, its output in the root's file log, and waits until the
  // log holds ready; its pid in server_.
  void startServer(const std::string& command, const std::string& log, const std::string& ready) {
    const std::string file = bed_.path("/" + log);
    server_ = bed_.spawn("peer", command, file);
    ASSERT_GT(server_, 0);
    ASSERT_TRUE(testbed::eventually(
        [&] { return testbed::readFile(file).find(ready) != std::string::npos; }, 20000))
        << testbed::readFile(file);
  }
  // dnsmasq answering DHCP on peer0 for 198.51.100.50..60 with the extra options.
  void startDnsmasq(const std::string& extra) {
    const std::string dir = bed_.root();
    startServer(
        "exec dnsmasq --no-daemon --conf-file=/dev/null --user=root --port=0 --no-ping "
        "--log-dhcp --log-facility=- --interface=peer0 --bind-interfaces "
        "--dhcp-range=198.51.100.50,198.51.100.60,255.255.255.0,10m --dhcp-leasefile=" +
            dir + "/dnsmasq.leases --pid-file=" + dir + "/dnsmasq.pid " + extra,
        "dnsmasq.log", "DHCP, IP range");
  }
  std::string serverLog(const std::string& log) const {
    return testbed::readFile(bed_.path("/" + log));
  }

  // Starts capturing every frame on peer0; name is the capture file under the root.
  void startCapture(const std::string& name) {
    pcap_ = bed_.path("/" + name);
    capture_ = std::make_unique<testbed::Capture>(bed_.name() + "-peer");
    ASSERT_TRUE(capture_->ok());
  }
  // The DHCP/BOOTP frames captured so far that match the display filter.
  std::vector<Frame> captured(const std::string& filter) {
    EXPECT_TRUE(capture_->save(pcap_));
    return decode(pcap_, filter);
  }

  Testbed bed_{"dyr-6004"};
  Daemon daemon_{bed_};
  std::string mac_;
  std::string pcap_;
  std::unique_ptr<testbed::Capture> capture_;
  pid_t server_ = -1;
  pid_t daemonPid_ = -1;
};

// The filter for what the device sends (not the copies inside ICMP errors).
constexpr const char* kFromDevice = "dhcp && udp.srcport == 68 && !icmp";

}  // namespace dhcptest
