// Sockets in a network namespace of a test bed: any socket, and a capture of every frame on the
// namespace's links with the kernel's arrival times, written as pcap files for tshark.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace testbed {

// A socket created in the named network namespace; -1 on failure.
inline int socketIn(const std::string& ns, int domain, int type, int protocol = 0) {
  int fd = -1;
  // Only the creating thread enters the namespace; the socket stays there for its life.
  std::thread creator([&] {
    const int nsFd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd >= 0 && setns(nsFd, CLONE_NEWNET) == 0)
      fd = socket(domain, type | SOCK_CLOEXEC, protocol);
    if (nsFd >= 0) close(nsFd);
  });
  creator.join();
  return fd;
}

// Every frame on the links of a namespace from the capture's creation on, each with the time the
// kernel received it (nanosecond pcap, link type Ethernet). The kernel keeps the frames in the
// socket (4 MiB of buffer) until they are saved.
class Capture {
 public:
  explicit Capture(const std::string& ns)
      : fd_(socketIn(ns, AF_PACKET, SOCK_RAW, htons(ETH_P_ALL))) {
    const int on = 1, size = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  }
  ~Capture() {
    if (fd_ >= 0) close(fd_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Appends the frames that came since the last call to the pcap file at path, which the first
  // call creates (replacing what was there); whether it was written.
  bool save(const std::string& path) { return write(path, nullptr); }
  // As save(path), and writes the same frames into the pcap file fresh, replaced on each call;
  // whether both were written.
  bool save(const std::string& path, const std::string& fresh) { return write(path, &fresh); }

 private:
  static void writeHeader(std::ofstream& out) {
    const uint32_t header[6] = {0xa1b23c4d, 0x00040002, 0, 0, 65535, 1};
    out.write(reinterpret_cast<const char*>(header), sizeof header);
  }

  bool write(const std::string& path, const std::string* fresh) {
    std::ofstream whole(path, std::ios::binary | (started_ ? std::ios::app : std::ios::trunc));
    if (!started_) writeHeader(whole);
    started_ = true;
    std::ofstream recent;
    if (fresh) {
      recent.open(*fresh, std::ios::binary | std::ios::trunc);
      writeHeader(recent);
    }
    char frame[65536];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    for (;;) {
      iovec data{frame, sizeof frame};
      msghdr message{};
      message.msg_iov = &data;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(fd_, &message, MSG_DONTWAIT);
      if (n <= 0) break;
      timespec came{};
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
          std::memcpy(&came, CMSG_DATA(c), sizeof came);
      const uint32_t record[4] = {static_cast<uint32_t>(came.tv_sec),
                                  static_cast<uint32_t>(came.tv_nsec), static_cast<uint32_t>(n),
                                  static_cast<uint32_t>(n)};
      for (std::ofstream* out : {&whole, &recent}) {
        if (!out->is_open()) continue;
        out->write(reinterpret_cast<const char*>(record), sizeof record);
        out->write(frame, n);
      }
    }
    return whole && (!fresh || recent);
  }

  int fd_;
  bool started_ = false;
};

}  // namespace testbed
