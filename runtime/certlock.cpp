#include "runtime/certlock.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "runtime/task.h"

namespace {

// Error-checking, so that an unlock by a thread that does not hold it fails and is reported.
pthread_mutex_t certMutex = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
// The holder, so that a second lock by the same thread is reported instead of waiting forever.
std::atomic<pthread_t> holder{};
std::atomic<bool> held{false};

}  // namespace

namespace cert {

void lock() {
  for (;;) {
    const int result = pthread_mutex_trylock(&certMutex);
    if (result == 0) break;
    if (result != EBUSY) {
      errno = result;
      fprintf(stderr, "%s lock cert::mtx failed?!:%m\n", "lock");
      return;
    }
    if (held.load() && pthread_equal(holder.load(), pthread_self())) {
      fprintf(stderr, "%s cert::mtx taken twice by one thread\n", "lock");
      abort();
    }
    if (Task* task = currentTask())
      task->wait(20, -1);
    else
      usleep(2000);
  }
  holder.store(pthread_self());
  held.store(true);
}

void unlock() {
  const bool mine = held.load() && pthread_equal(holder.load(), pthread_self());
  if (mine) held.store(false);
  const int result = pthread_mutex_unlock(&certMutex);
  if (result != 0) {
    if (mine) held.store(true);
    errno = result;
    fprintf(stderr, "%s unlock cert::mtx failed?!:%m\n", "unlock");
  }
}

}  // namespace cert
