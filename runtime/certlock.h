// cert::mtx: the process-wide lock of the certificate files under /flash and of the certificate
// attribute object. Whoever loads a key pair into a TLS context holds it while loading; whoever
// writes a pair holds it for the renames that put the new files in place, so that no handshake
// sees a key of one pair and a certificate of another.
#pragma once

namespace cert {
// Takes the lock; while it is busy a task waits 20 ticks at a time (serving its messages), any
// other thread sleeps 2 ms at a time.
void lock();
// Releases it; a failing unlock is reported.
void unlock();

// The lock for one scope.
class Guard {
 public:
  Guard() { lock(); }
  ~Guard() { unlock(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};
}  // namespace cert
