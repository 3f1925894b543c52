// A stand-in for the supplicant's control socket: a UNIX datagram socket bound at a path and
// served by a thread of its own. Every request is recorded; the reply is what the answer function
// gives for it (nothing: no reply). "ATTACH" remembers its sender (answered "OK\n"), and events go
// to the attached client.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class FakeSupplicant {
 public:
  using Answer = std::function<std::optional<std::string>(const std::string& request)>;

  // Answers every request "OK\n".
  static std::optional<std::string> okToAll(const std::string&) { return std::string("OK\n"); }

  // Binds the socket at path (an old file there is removed) and starts serving.
  explicit FakeSupplicant(std::string path, Answer answer = okToAll)
      : path_(std::move(path)), answer_(std::move(answer)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path_.size() >= sizeof address.sun_path || pipe2(stop_, O_CLOEXEC) != 0)
      return;
    memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    unlink(path_.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    bound_ = true;
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeSupplicant() {
    if (thread_.joinable()) {
      (void)!write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {fd_, stop_[0], stop_[1]})
      if (fd >= 0) close(fd);
    if (bound_) unlink(path_.c_str());
  }
  FakeSupplicant(const FakeSupplicant&) = delete;
  FakeSupplicant& operator=(const FakeSupplicant&) = delete;

  // Whether the socket is bound and served.
  bool ready() const { return bound_; }

  // Replaces the answer function.
  void setAnswer(Answer answer) {
    std::lock_guard guard(mutex_);
    answer_ = std::move(answer);
  }

  // Sends an event (or any datagram) to the attached client; false when none attached.
  bool sendEvent(const std::string& text) {
    std::lock_guard guard(mutex_);
    if (!attached_) return false;
    return sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&client_),
                  clientLength_) == static_cast<ssize_t>(text.size());
  }

  // Waits until a client sent "ATTACH"; false after timeoutMs.
  bool waitAttached(int timeoutMs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return attached_; });
  }

  // Waits until a request starting with prefix arrived; false after timeoutMs.
  bool waitForRequest(const std::string& prefix, int timeoutMs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (const std::string& request : requests_)
        if (request.compare(0, prefix.size(), prefix) == 0) return true;
      return false;
    });
  }

  // The requests so far, in arrival order.
  std::vector<std::string> requests() const {
    std::lock_guard guard(mutex_);
    return requests_;
  }

 private:
  void serve() {
    char buffer[8192];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      sockaddr_un from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                                 &fromLength);
      if (n < 0) continue;
      const std::string request(buffer, static_cast<size_t>(n));
      std::optional<std::string> reply;
      {
        std::lock_guard guard(mutex_);
        requests_.push_back(request);
        if (request == "ATTACH") {
          client_ = from;
          clientLength_ = fromLength;
          attached_ = true;
          reply = "OK\n";
        } else {
          reply = answer_(request);
        }
      }
      changed_.notify_all();
      if (reply)
        (void)sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from),
                     fromLength);
    }
  }

  std::string path_;
  Answer answer_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  bool bound_ = false;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> requests_;
  sockaddr_un client_{};
  socklen_t clientLength_ = 0;
  bool attached_ = false;
};
