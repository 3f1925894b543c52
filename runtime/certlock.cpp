#include "runtime/certlock.h"

#include <mutex>

namespace {
std::mutex certMutex;
}  // namespace

namespace cert {
void lock() { certMutex.lock(); }
void unlock() { certMutex.unlock(); }
}  // namespace cert
