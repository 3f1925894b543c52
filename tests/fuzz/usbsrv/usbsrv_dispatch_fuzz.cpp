// libFuzzer target: a client's byte stream served by the request dispatcher and the shipped
// command handlers, request after request, on a session whose device table holds a simulated
// device and whose ports carry keys, device lists, tags and a VLAN binding. The session has a
// task (never started) whose epoll set takes the watches of the devices it attaches; whatever an
// input attached is released at its end, as the session's end does. Before each input a second
// session, which proved port 2's key, attaches record 0, so that the input's commands also act on
// another session's port: refused without the proof, carried out (and told) with it.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "params/param.h"
#include "params/product.h"
#include "params/table.h"
#include "platform/paths.h"
#include "platform/sim/usb.h"
#include "runtime/streamconnection.h"
#include "runtime/task.h"
#include "usbsrv/devcmd.h"
#include "usbsrv/session.h"
#include "usbsrv/usbtable.h"
#include "usbsrv/wire.h"

namespace {

std::string root;

// The session task of every input: only its epoll set is used.
class FuzzSession : public Task {
 public:
  FuzzSession() : Task("UsbSrvdPrcs") {}
  void run() override {}
};
FuzzSession* session = nullptr;
// The task of the second session.
FuzzSession* holderTask = nullptr;

// The second session: a socket pair of its own whose replies are thrown away.
struct Holder {
  int pair[2] = {-1, -1};
  StreamConnection connection{nullptr, nullptr, -1};
  UsbSrvWatch watch;
};

void drain(int fd) {
  uint8_t sink[4096];
  while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

// Opens the second session and attaches record 0 (port 2) for it.
bool openHolder(Holder& holder) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, holder.pair) != 0) return false;
  holder.connection.fd = holder.pair[0];
  holder.connection.state = kConnConnected;
  holder.connection.setNonBlocking();
  holder.watch.fd = holder.pair[0];
  holder.watch.connection = &holder.connection;
  holder.watch.task = holderTask;
  holder.watch.provenPorts = 1u << 2;
  uint8_t attach[usbwire::kAttachSize] = {0, 2, 'h', 'o', 'l', 'd'};
  cmdAttach(&holder.watch, {1, usbwire::CMD_ATTACH, 1, 0}, attach);
  drain(holder.pair[1]);
  return true;
}

// Ends the second session as its end does; what was posted to it is dropped.
void closeHolder(Holder& holder) {
  releaseSessionPorts(&holder.watch);
  drain(holder.pair[1]);
  holder.connection.close();
  close(holder.pair[1]);
}

void removeRoot() {
  std::error_code ignored;
  if (!root.empty()) std::filesystem::remove_all(root, ignored);
}

void set(const char* name, const char* value) {
  if (Param* p = paramTable().findAny(name)) p->setFromString(value, -1);
}

// A root with the demo model's identity, the parameter table, a device on port 2 (record 0) and
// one on port 1 (record 1), and rules on the ports.
void setUpDevice() {
  char pattern[] = "/tmp/kvd-fuzz-usbsrv-XXXXXX";
  if (!mkdtemp(pattern)) abort();
  root = pattern;
  atexit(removeRoot);
  setenv("KVD_ROOT", root.c_str(), 1);
  setenv("KVD_SIM", "1", 1);
  platform::reloadEnvironment();
  namespace fs = std::filesystem;
  const std::string source = KVD_SOURCE_DIR;
  fs::create_directories(root + "/dev");
  fs::create_directories(root + "/romfs");
  fs::create_directories(root + "/sim/usb");
  fs::copy(source + "/tests/fixtures/models/dyr-6004", root, fs::copy_options::recursive);
  loadProductIdentity();
  paramTable().build();
  prepareUsbfs();
  initPortTable();
  if (platform::simUsbPlugFile(source + "/tests/fixtures/usb/loopback.dev") != 0) abort();
  rescanUsbDevices();
  // Record 1: a device on port 1, which has no access rules, so that inputs can attach it.
  if (platform::simUsbPlugFile(source + "/tests/fixtures/usb/webcam.dev") != 0) abort();
  rescanUsbDevices();
  set("sys_name", "Fuzz-Hub");
  set("dyr_tag_1", "Printer");
  set("dyr_accctrl_2", "keyids");
  set("dyr_keyval_2", "secret");
  set("dyr_vendprodIDs_2", "1d6b:0104");
  set("dyr_accctrl_3", "key");
  set("dyr_keyval_3", "other");
  set("dyr_sec_3", "on");
  set("ip4vlan_id_1", "100");
  set("dyr_2vlan_4", "1");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  (void)argc;
  (void)argv;
  signal(SIGPIPE, SIG_IGN);
  setUpDevice();
  session = new FuzzSession;
  holderTask = new FuzzSession;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Holder holder;
  if (!openHolder(holder)) return 0;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    closeHolder(holder);
    return 0;
  }
  // Large enough for any input libFuzzer makes by default, so that the whole stream is queued
  // before the dispatcher runs.
  const int room = 1 << 20;
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  size_t written = 0;
  while (written < size) {
    const ssize_t n = send(pair[1], data + written, size - written, MSG_DONTWAIT);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // The end of the input is the client closing: every wait for more ends at once.
  shutdown(pair[1], SHUT_WR);

  StreamConnection connection(nullptr, nullptr, size % 2 ? 100 : -1);
  connection.fd = pair[0];
  connection.state = kConnConnected;
  connection.setNonBlocking();
  UsbSrvWatch watch;
  watch.fd = pair[0];
  watch.connection = &connection;
  watch.task = session;
  uint8_t sink[4096];
  for (int request = 0; request < 256; ++request) {
    const int result = usbSrvDispatch(&watch);
    // Take the replies off, so that the server's sends never wait.
    while (recv(pair[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    if (result < 0) break;
  }
  releaseSessionPorts(&watch);
  connection.close();
  close(pair[1]);
  closeHolder(holder);
  return 0;
}
