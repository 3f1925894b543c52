// The peer's side of the DNS-SD end-to-end tests: the daemon's test bed for the demo model, a
// frame log of peer0 (a capture with the kernel's time stamps), mDNS queries as a peer writes
// them, tshark's reading of the capture, and the python3-zeroconf peer (tests/e2e/mdns_peer.py).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "netbed.h"
#include "testbed.h"
#include "tests/discovery/mdns_wire.h"
#include "tests/testbed/capture.h"

namespace mdnstest {

constexpr const char* kDutIp = "198.51.100.1";
constexpr const char* kPeerIp = "198.51.100.2";
constexpr const char* kInstance = "DYR-6004@ZAV109608";
constexpr const char* kHost = "ZAV109608.local";
constexpr uint16_t kTypeA = 1, kTypePtr = 12, kTypeTxt = 16, kTypeSrv = 33, kTypeAny = 255;

inline const std::string kPeerScript = std::string(KVD_SOURCE_DIR) + "/tests/e2e/mdns_peer.py";

// A record a query carries as a known answer: owner, type, TTL and its data in wire form.
struct KnownAnswer {
  std::string name;
  uint16_t type;
  uint32_t ttl;
  std::string data;
};

// An mDNS query: the questions (name and type, class IN) and the known answers.
inline std::string query(uint16_t id,
                         const std::vector<std::pair<std::string, uint16_t>>& questions,
                         const std::vector<KnownAnswer>& known = {}) {
  std::string body;
  for (const auto& [name, type] : questions) body += question(name, type);
  for (const KnownAnswer& answer : known)
    body += record(answer.name, answer.type, answer.ttl, answer.data);
  return message(id, 0, static_cast<unsigned>(questions.size()),
                 static_cast<unsigned>(known.size()), 0, body);
}

// A UDP socket of the peer on port 5353, a member of the mDNS group on peer0, that sends to the
// group and hears the device's datagrams.
class Querier {
 public:
  explicit Querier(const std::string& peerNamespace)
      : fd_(testbed::socketIn(peerNamespace, AF_INET, SOCK_DGRAM)) {
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(5353);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    ip_mreq member{};
    inet_pton(AF_INET, "224.0.0.251", &member.imr_multiaddr);
    inet_pton(AF_INET, kPeerIp, &member.imr_interface);
    joined_ = setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &member, sizeof member) == 0;
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &member.imr_interface,
               sizeof member.imr_interface);
    const unsigned char off = 0;
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off);
  }
  ~Querier() { close(fd_); }
  Querier(const Querier&) = delete;
  Querier& operator=(const Querier&) = delete;

  bool ok() const { return fd_ >= 0 && bound_ && joined_; }
  bool send(const std::string& message) {
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
    return sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&group),
                  sizeof group) == static_cast<ssize_t>(message.size());
  }
  // Waits at most ms for datagrams from the device and reads all that came; whether one did.
  bool heardDevice(int ms) {
    bool heard = false;
    for (pollfd p{fd_, POLLIN, 0}; poll(&p, 1, heard ? 0 : ms) == 1;) {
      char buffer[9000];
      sockaddr_in from{};
      socklen_t size = sizeof from;
      if (recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size) < 0)
        break;
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      heard = heard || std::string(text) == kDutIp;
    }
    return heard;
  }

 private:
  int fd_;
  bool bound_ = false, joined_ = false;
};

// One mDNS frame as tshark reads it. The record lists run over the answer, authority and
// additional sections in turn (the counts tell where a section ends).
struct Frame {
  double time = 0;  // the kernel's receive time in seconds since the epoch
  std::string source, destination;
  int sourcePort = 0, destinationPort = 0;
  int id = 0, flags = 0;
  int questions = 0, answers = 0, authorities = 0, additionals = 0;
  std::vector<std::string> questionNames, questionTypes;
  std::vector<std::string> names, types, ttls, flushes;
  std::vector<std::string> addresses, srvPorts, srvTargets, ptrTargets;

  bool fromDevice() const { return source == kDutIp && sourcePort == 5353; }
  bool isResponse() const { return (flags & 0x8000) != 0; }
  // The records of a section as "name type ttl" (section 0 answers, 1 authority, 2 additional).
  std::vector<std::string> section(int which) const {
    const int begin = which == 0 ? 0 : which == 1 ? answers : answers + authorities;
    const int end = which == 0 ? answers : which == 1 ? answers + authorities : begin + additionals;
    std::vector<std::string> records;
    for (int i = begin; i < end && i < static_cast<int>(names.size()); ++i)
      records.push_back(names[i] + " " + at(types, i) + " " + at(ttls, i));
    return records;
  }
  static std::string at(const std::vector<std::string>& list, int i) {
    return i < static_cast<int>(list.size()) ? list[i] : "?";
  }
};

inline std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::stringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  if (!text.empty() && text.back() == separator) parts.push_back("");
  return parts;
}

// The frames one line each, for failure messages.
inline std::string describe(const std::vector<Frame>& frames) {
  std::string text;
  char head[160];
  for (const Frame& f : frames) {
    snprintf(head, sizeof head, "%.3f %s:%d>%s:%d id %d flags %04x q", f.time - frames.front().time,
             f.source.c_str(), f.sourcePort, f.destination.c_str(), f.destinationPort, f.id,
             f.flags);
    text += head;
    for (size_t i = 0; i < f.questionNames.size(); ++i)
      text += " " + f.questionNames[i] + "/" + Frame::at(f.questionTypes, static_cast<int>(i));
    for (int s = 0; s < 3; ++s) {
      text += s == 0 ? " an" : s == 1 ? " ns" : " ar";
      for (const std::string& record : f.section(s)) text += " [" + record + "]";
    }
    text += "\n";
  }
  return text;
}

// The mDNS frames of a pcap file in capture order, as tshark decodes them (mdns_peer.py frames).
inline std::vector<Frame> readFrames(const std::string& pcap) {
  const std::string text =
      NetBed::capture("/usr/bin/python3 " + kPeerScript + " frames " + pcap + " 2>&1");
  std::vector<Frame> frames;
  std::stringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::vector<std::string> f = split(line, '|');
    if (f.size() < 21) continue;
    Frame frame;
    frame.time = std::stod(f[0]);
    frame.source = f[1];
    frame.sourcePort = std::stoi(f[2]);
    frame.destination = f[3];
    frame.destinationPort = std::stoi(f[4]);
    frame.id = std::stoi(f[5], nullptr, 0);
    frame.flags = std::stoi(f[6], nullptr, 0);
    frame.questions = std::stoi(f[7]);
    frame.answers = std::stoi(f[8]);
    frame.authorities = std::stoi(f[9]);
    frame.additionals = std::stoi(f[10]);
    frame.questionNames = split(f[11], ';');
    frame.questionTypes = split(f[12], ';');
    frame.names = split(f[13], ';');
    frame.types = split(f[14], ';');
    frame.ttls = split(f[15], ';');
    frame.flushes = split(f[16], ';');
    frame.addresses = split(f[17], ';');
    frame.srvPorts = split(f[18], ';');
    frame.srvTargets = split(f[19], ';');
    frame.ptrTargets = split(f[20], ';');
    frames.push_back(frame);
  }
  return frames;
}

inline const std::string kHttp = "_http._tcp.local";
inline const std::string kHttps = "_https._tcp.local";

// Whether a section of the frame (0 answers, 1 authority, 2 additional) holds a record of the
// name and type.
inline bool hasRecord(const Frame& frame, int section, const std::string& name, uint16_t type) {
  for (const std::string& record : frame.section(section))
    if (record.rfind(name + " " + std::to_string(type) + " ", 0) == 0) return true;
  return false;
}

// Whether the frame is an announcement of the device: both PTR records with their TTL and no
// additional section.
inline bool isAnnouncement(const Frame& frame) {
  return frame.fromDevice() && frame.isResponse() && frame.additionals == 0 &&
         hasRecord(frame, 0, kHttp, kTypePtr) && hasRecord(frame, 0, kHttps, kTypePtr) &&
         std::count(frame.ttls.begin(), frame.ttls.end(), "7200") == 2;
}

// The mDNS frames on peer0 from its creation on, decoded as they come in; the whole capture
// stays in a pcap file in the directory.
class FrameLog {
 public:
  FrameLog(const std::string& peerNamespace, const std::string& directory)
      : capture_(peerNamespace), pcap_(directory + "/mdns.pcap"), fresh_(directory + "/new.pcap") {}

  bool ok() const { return capture_.ok(); }
  const std::string& pcap() const { return pcap_; }
  // The frames captured so far.
  const std::vector<Frame>& update() {
    capture_.save(pcap_, fresh_);
    const std::vector<Frame> more = readFrames(fresh_);
    frames_.insert(frames_.end(), more.begin(), more.end());
    return frames_;
  }

 private:
  testbed::Capture capture_;
  std::string pcap_, fresh_;
  std::vector<Frame> frames_;
};

// The frames of a pcap file that tshark finds malformed or marks with an error, one line each.
inline std::string malformedFrames(const std::string& pcap) {
  return NetBed::capture("tshark -n -r " + pcap +
                         " -Y 'mdns && (_ws.malformed || _ws.expert.severity >= error)' "
                         "2>/dev/null");
}

// The daemon of a model with the frame log running from before its start.
class MdnsBed {
 public:
  explicit MdnsBed(const std::string& model = "dyr-6004") : bed(model) {}

  // Starts the daemon with the extra parameters and waits until eth0 has its address.
  bool start(const std::map<std::string, std::string>& params = {}) {
    bed.writeParams(params);
    if (daemon.start() <= 0) return false;
    return testbed::eventually(
        [&] {
          std::string out;
          bed.run("dut", "ip -o -4 addr show dev eth0", &out);
          return out.find(std::string(kDutIp) + "/24") != std::string::npos;
        },
        20000);
  }
  const std::string& pcap() const { return log.pcap(); }
  // The frames captured so far.
  const std::vector<Frame>& frames() { return log.update(); }
  // Waits until the frames captured so far satisfy the condition; the frames then.
  template <typename F>
  bool waitForFrames(F&& condition, int milliseconds, std::vector<Frame>* seen) {
    return testbed::eventually(
        [&] {
          *seen = frames();
          return condition(*seen);
        },
        milliseconds);
  }
  // Waits until a captured frame satisfies the condition; the frames then.
  template <typename F>
  bool waitForFrame(F&& condition, int milliseconds, std::vector<Frame>* seen) {
    return waitForFrames(
        [&](const std::vector<Frame>& frames) {
          return std::any_of(frames.begin(), frames.end(), condition);
        },
        milliseconds, seen);
  }
  // Starts mdns_peer.py with the arguments in the peer namespace, its output in the file.
  pid_t peer(const std::string& arguments, const std::string& log) {
    return bed.spawn("peer", "exec /usr/bin/python3 " + kPeerScript + " " + arguments, log);
  }
  // Runs mdns_peer.py to its end in the peer namespace; its exit status and output.
  int runPeer(const std::string& arguments, std::string* output) {
    return bed.run("peer", "/usr/bin/python3 " + kPeerScript + " " + arguments, output);
  }

  testbed::Testbed bed;
  testbed::Daemon daemon{bed};
  FrameLog log{bed.name() + "-peer", bed.root()};
};

// The PTR record a querier knows: the instance of the service type, TTL as given.
inline KnownAnswer knownPtr(const std::string& serviceType, const std::string& instance,
                            uint32_t ttl) {
  return {serviceType, kTypePtr, ttl, wireName(instance + "." + serviceType)};
}

}  // namespace mdnstest
