/*
 * Installs the process's signal handlers and keeps their work within what a handler may do. A
 * fault runs a crash report that is built in a static buffer and written with write(): the signal
 * details, the registers, the stack words and /proc/self/maps, then _exit. Stop signals update
 * stopState and, like the LED test signal, leave a record in a 64-slot ring. printSignalLog runs
 * on one thread and later prints those records in claim order, with the count of records dropped
 * while the ring was full. Handlers run on an alternate stack; the initial thread's is
 * mainAltStack.
 */
#include "daemon/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "runtime/shutdown.h"
#include "runtime/task.h"
#include "runtime/tick.h"

std::atomic<int> ledTestCount{0};

namespace {

constexpr int kTestSignal = 57;

// ---- Records of the stop handler, printed later by the supervision loop --------------------

struct SignalRecord {
  // Set by the handler after the other fields are written, and cleared by the printer after
  // printing; a set flag marks the slot as not yet printed.
  std::atomic<bool> ready{false};
  bool test = false;
  int signal = 0;
  const char* taskName = nullptr;  // task names are literals: the pointer stays valid
  int shutdowns = 0;
  int sigInts = 0;
};

constexpr unsigned kRecords = 64;
SignalRecord records[kRecords];
// Number of slots claimed so far, with slot = count % kRecords; 2^32 is a multiple of 64, so the
// slot sequence stays continuous when the counter wraps.
std::atomic<unsigned> recordsWritten{0};
unsigned recordsRead = 0;  // only the printing thread
std::atomic<unsigned> recordsDropped{0};

// Claims the next slot with a compare-and-swap, so handlers on several threads each get their own
// slot. A failed exchange reloads index, and the loop checks the ready flag of the new slot again.
// Example: with 70 claimed and slot 6 still unprinted, 70 % 64 = 6 is ready, so this record is
// dropped and counted.
void recordSignal(bool test, int signal) {
  unsigned index = recordsWritten.load();
  do {
    if (records[index % kRecords].ready.load(std::memory_order_acquire)) {
      // The printer is behind by a whole ring: keep the older lines, count this one.
      recordsDropped.fetch_add(1);
      return;
    }
  } while (!recordsWritten.compare_exchange_weak(index, index + 1));
  SignalRecord& record = records[index % kRecords];
  record.test = test;
  record.signal = signal;
  record.taskName = currentTaskName();
  record.shutdowns = stopState.shutdowns.load();
  record.sigInts = stopState.sigInts.load();
  // The release pairs with the printer's acquire, so the fields are visible once ready is seen.
  record.ready.store(true, std::memory_order_release);
}

// ---- Crash report, formatted without stdio into a static buffer ----------------------------

char reportBuffer[4096];
// Bytes waiting in reportBuffer; the buffer is static so that a crashing handler needs neither
// allocation nor stdio.
size_t reportLength = 0;

// Writes the pending bytes to standard output and repeats on partial writes; after an error the
// rest is discarded, and the buffer is emptied either way.
void reportFlush() {
  size_t done = 0;
  while (done < reportLength) {
    const ssize_t n = write(STDOUT_FILENO, reportBuffer + done, reportLength - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  reportLength = 0;
}

// Flushes whenever the buffer is full, so a report of any length goes out in 4096-byte pieces.
void reportText(const char* text) {
  for (; *text; ++text) {
    if (reportLength == sizeof reportBuffer) reportFlush();
    reportBuffer[reportLength++] = *text;
  }
}

// Always produces at least one digit and pads with zeros up to digits. For example, 0x1a with
// digits 8 gives "0000001a", while a 64-bit address with digits 8 still prints all its digits, up
// to 16.
void reportHex(uint64_t value, int digits) {
  char text[17];
  int n = 0;
  do {
    text[n++] = "0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value && n < 16);
  while (n < digits) text[n++] = '0';
  char out[17];
  for (int i = 0; i < n; ++i) out[i] = text[n - 1 - i];
  out[n] = '\0';
  reportText(out);
}

// Builds the digits backwards, then reverses them; the magnitude is taken in unsigned arithmetic
// so the most negative long works. For example, -42 gives "24-", which reverses to "-42".
void reportDecimal(long value) {
  char text[24];
  int n = 0;
  const bool negative = value < 0;
  unsigned long magnitude = negative ? 0UL - static_cast<unsigned long>(value) : value;
  do {
    text[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  if (negative) text[n++] = '-';
  char out[24];
  for (int i = 0; i < n; ++i) out[i] = text[n - 1 - i];
  out[n] = '\0';
  reportText(out);
}

#if defined(__x86_64__)
struct RegisterName {
  int index;
  const char* name;  // padded to ten characters
};
// The report lines come in this order, each name padded to ten characters so the "=" signs line
// up, and each value printed as 16 hex digits.
constexpr RegisterName kRegisters[] = {
    {REG_R8, "r8        "},  {REG_R9, "r9        "},  {REG_R10, "r10       "},
    {REG_R11, "r11       "}, {REG_R12, "r12       "}, {REG_R13, "r13       "},
    {REG_R14, "r14       "}, {REG_R15, "r15       "}, {REG_RDI, "rdi       "},
    {REG_RSI, "rsi       "}, {REG_RBP, "rbp       "}, {REG_RBX, "rbx       "},
    {REG_RDX, "rdx       "}, {REG_RAX, "rax       "}, {REG_RCX, "rcx       "},
    {REG_RSP, "rsp       "}, {REG_RIP, "rip       "}, {REG_EFL, "eflags    "},
    {REG_CSGSFS, "csgsfs    "}, {REG_ERR, "error_code"}, {REG_TRAPNO, "trap_no   "},
    {REG_OLDMASK, "oldmask   "}, {REG_CR2, "fault_addr"},
};
#endif

// Prints the registers of the interrupted context and returns its stack pointer for reportStack.
// On an architecture other than x86-64 and 32-bit ARM it prints nothing and returns 0, so the
// stack dump is empty.
uintptr_t reportRegisters(const ucontext_t* context) {
#if defined(__x86_64__)
  for (const RegisterName& r : kRegisters) {
    reportText(r.name);
    reportText("=");
    reportHex(static_cast<uint64_t>(context->uc_mcontext.gregs[r.index]), 16);
    reportText("\n");
  }
  return static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RSP]);
#elif defined(__arm__)
  const mcontext_t& m = context->uc_mcontext;
  const struct {
    const char* name;
    unsigned long value;
  } regs[] = {{"trap_no   ", m.trap_no}, {"error_code", m.error_code}, {"oldmask   ", m.oldmask},
              {"arm_r0    ", m.arm_r0},  {"arm_r1    ", m.arm_r1},     {"arm_r2    ", m.arm_r2},
              {"arm_r3    ", m.arm_r3},  {"arm_r4    ", m.arm_r4},     {"arm_r5    ", m.arm_r5},
              {"arm_r6    ", m.arm_r6},  {"arm_r7    ", m.arm_r7},     {"arm_r8    ", m.arm_r8},
              {"arm_r9    ", m.arm_r9},  {"arm_r10   ", m.arm_r10},    {"arm_fp    ", m.arm_fp},
              {"arm_ip    ", m.arm_ip},  {"arm_sp    ", m.arm_sp},     {"arm_lr    ", m.arm_lr},
              {"arm_pc    ", m.arm_pc},  {"arm_cpsr  ", m.arm_cpsr},   {"fault_addr", m.fault_address}};
  for (const auto& r : regs) {
    reportText(r.name);
    reportText("=");
    reportHex(r.value, 8);
    reportText("\n");
  }
  return m.arm_sp;
#else
  (void)context;
  return 0;
#endif
}

// 512 bytes above the stack pointer as 128 words, four to a line; only what is readable
// (process_vm_readv copies without faulting).
void reportStack(uintptr_t sp) {
  reportText("\nStack: \n");
  uint32_t words[128];
  iovec local{words, sizeof words};
  iovec remote{reinterpret_cast<void*>(sp), sizeof words};
  // process_vm_readv on the own process returns an error instead of faulting when part of the
  // range is unmapped; an sp of 0 skips the read.
  ssize_t got = sp ? process_vm_readv(getpid(), &local, 1, &remote, 1, 0) : -1;
  if (got < 0) {
    // Retry up to the end of the stack pointer's page, which is always mapped.
    const size_t toPageEnd = 4096 - (sp & 4095);
    remote.iov_len = local.iov_len = toPageEnd < sizeof words ? toPageEnd : sizeof words;
    got = sp ? process_vm_readv(getpid(), &local, 1, &remote, 1, 0) : -1;
  }
  // After a partial read, only the whole words copied are shown.
  const int count = got > 0 ? static_cast<int>(got / 4) : 0;
  for (int i = 0; i < count; ++i) {
    if (i % 4 == 0) {
      reportText("\n");
      reportHex(sp + static_cast<uintptr_t>(i) * 4, 8);
      reportText(": ");
    }
    reportHex(words[i], 8);
    reportText(" ");
  }
  reportText("\n");
}

void reportMemoryMap() {
  // Flushes the buffered report first so the map follows it in order on standard output; the map
  // is then copied straight through in 255-byte pieces.
  reportFlush();
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char piece[255];
  for (;;) {
    const ssize_t n = read(fd, piece, sizeof piece);
    if (n <= 0) break;
    size_t done = 0;
    while (done < static_cast<size_t>(n)) {
      const ssize_t w = write(STDOUT_FILENO, piece + done, static_cast<size_t>(n) - done);
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
  }
  close(fd);
}

// Output order is one summary line, then the registers, the stack and the memory map; the handler
// never returns.
void crashHandler(int signal, siginfo_t* info, void* context) {
  reportText("Signal ");
  reportDecimal(signal);
  reportText(", errno ");
  reportDecimal(info->si_errno);
  reportText(", code ");
  reportDecimal(info->si_code);
  reportText(", addr ");
  reportHex(reinterpret_cast<uintptr_t>(info->si_addr), 8);
  reportText("\n");
  const uintptr_t sp = reportRegisters(static_cast<const ucontext_t*>(context));
  reportStack(sp);
  reportMemoryMap();
  // No exit(): static destructors must not run under live threads.
  _exit(0);
}

void shutdownSignalHandler(int signal) {
  // errno is saved and restored so that code interrupted by the signal sees it unchanged.
  const int savedErrno = errno;
  // SIGINT counts in sigInts and shutdowns and stamps the stop time; SIGTERM does only the latter
  // two. Any other signal reaching here (SIGUSR1, SIGUSR2, SIGPIPE, a sent SIGFPE or SIGBUS) is
  // only recorded.
  if (signal == SIGINT) stopState.sigInts.fetch_add(1);
  if (signal == SIGINT || signal == SIGTERM) {
    stopState.stopStamp.store(tickCount());
    stopState.shutdowns.fetch_add(1);
  }
  recordSignal(false, signal);
  errno = savedErrno;
}

// SIGFPE and SIGBUS: a faulting instruction would run again after a returning handler, so real
// faults get the crash report; raised or sent signals are logged and survived.
void faultOrStopHandler(int signal, siginfo_t* info, void* context) {
  // A positive si_code marks a kernel-generated fault, while kill and raise give zero or negative
  // codes. crashHandler ends in _exit, so only the other signals reach the stop path.
  if (info && info->si_code > 0) crashHandler(signal, info, context);
  shutdownSignalHandler(signal);
}

void stopHandler(int signal, siginfo_t*, void*) { shutdownSignalHandler(signal); }

void testSigHandler(int signal, siginfo_t*, void*) {
  // Each arrival sets the count back to 4, whatever it held.
  ledTestCount.store(4);
  recordSignal(true, signal);
}

int install(int signal, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction action {};
  action.sa_sigaction = handler;
  // SA_RESTART lets interrupted system calls continue. SA_ONSTACK runs the handler on the
  // alternate stack, so a SIGSEGV from stack overflow can still be reported. Without SA_NODEFER,
  // the signal being handled stays blocked during its handler.
  action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  return sigaction(signal, &action, nullptr);
}

// The initial thread's alternate signal stack; task threads get their own in the runtime.
alignas(16) char mainAltStack[64 * 1024];

}  // namespace

// The alternate stack is set before any handler is installed, so the crash handler has room on the
// initial thread.
void installSignalHandlers() {
  stack_t alt{};
  alt.ss_sp = mainAltStack;
  alt.ss_size = sizeof mainAltStack;
  sigaltstack(&alt, nullptr);
  tickCount();  // takes the tick base before any handler can

  const struct {
    int signal;
    void (*handler)(int, siginfo_t*, void*);
    const char* failure;
  } table[] = {
      {SIGSEGV, crashHandler, "SIGSEGV fail to install"},
      {SIGILL, crashHandler, "SIGILL fail to install"},
      {SIGABRT, crashHandler, "SIGABRT fail to install"},
      {SIGFPE, faultOrStopHandler, "SIGFPE fail to install"},
      {SIGBUS, faultOrStopHandler, "SIGBUS fail to install"},
      {SIGSYS, crashHandler, "SIGSYS fail to install"},
      {SIGXCPU, crashHandler, "SIGXCPU fail to install"},
      {SIGIOT, crashHandler, "SIGIOT fail to install"},
      {SIGXFSZ, crashHandler, "SIGXFSZ fail to install"},
      {SIGTERM, stopHandler, "SIGTERM fail to install"},
      // A stop request during start-up (waiting for a cable, say) must end the process in order.
      {SIGINT, stopHandler, "SIGINT fail to install"},
  };
  // The first failed installation ends the loop, and the later signals keep their previous
  // disposition.
  for (const auto& entry : table) {
    if (install(entry.signal, entry.handler) != 0) {
      perror(entry.failure);
      return;
    }
  }
}

// Installs again over what installSignalHandlers set, adding SIGUSR1, SIGUSR2 and SIGPIPE. Every
// entry is attempted, but only a failure for SIGFPE, the first entry, is printed and sets -1.
int routeStopSignals() {
  const struct {
    int signal;
    void (*handler)(int, siginfo_t*, void*);
  } table[] = {{SIGFPE, faultOrStopHandler}, {SIGTERM, stopHandler}, {SIGBUS, faultOrStopHandler},
               {SIGINT, stopHandler},        {SIGUSR1, stopHandler}, {SIGUSR2, stopHandler},
               {SIGPIPE, stopHandler}};
  int result = 0;
  for (const auto& entry : table) {
    if (install(entry.signal, entry.handler) != 0 && &entry == &table[0]) {
      fprintf(stderr, "####### install SIGFPE handler failed!\n########");
      result = -1;
    }
  }
  return result;
}

void installTestSignalHandler() { install(kTestSignal, testSigHandler); }

void printSignalLog() {
  // Runs only on the supervision thread. It stops at a slot that is claimed but not yet marked
  // ready, so lines come out in claim order and the rest wait for the next call.
  while (recordsRead != recordsWritten.load()) {
    SignalRecord& record = records[recordsRead % kRecords];
    if (!record.ready.load(std::memory_order_acquire)) break;
    if (record.test)
      fprintf(stderr, "%s(%d) <%s> shutdowns:%d sigInts:%d\n", "testSigHandler", record.signal,
              record.taskName, record.shutdowns, record.sigInts);
    else
      fprintf(stderr, "sigXXX(%d) <%s> shutdowns:%d sigInts:%d\n", record.signal,
              record.taskName, record.shutdowns, record.sigInts);
    // Clearing ready frees the slot for the writer that claims it 64 claims later.
    record.ready.store(false, std::memory_order_release);
    ++recordsRead;
  }
  // The dropped count is read and reset in one exchange, so drops that happen during printing are
  // reported at the next call.
  if (const unsigned dropped = recordsDropped.exchange(0))
    fprintf(stderr, "%u signal lines dropped\n", dropped);
}
