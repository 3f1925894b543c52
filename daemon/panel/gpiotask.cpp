/*
 * Brings the front panel to its start-up state, then serves button presses for the rest of the
 * task's life. init marks the driver settled on every path, including the not-open one, and sets
 * initDone only on its success paths. run calls init, sets the address LED and registers one epoll
 * handler per button device. onButtonEvent routes each callback through the handler's owner to
 * onButton, which finds the button by its descriptor. buttonFd_ and buttonHandler_ are indexed by
 * button, and -1 marks a button that is not watched; dropButton resets both entries together.
 */
#include "daemon/panel/gpiotask.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "daemon/panel/display.h"
#include "daemon/panel/gpio.h"
#include "mail/notify.h"
#include "params/param.h"
#include "params/product.h"
#include "params/table.h"
#include "platform/buttons.h"
#include "runtime/shutdown.h"

namespace {

// Atomic so that main can install the hook while the task thread loads it at a press. While it is
// null, a WPS press is only counted.
std::atomic<void (*)()> wpsStartHook{nullptr};

constexpr uint32_t kLegacyLedStart[2] = {0x228, 0x3000000};
// These two thresholds go into words 2 and 3 of the record sent with the threshold request in
// setUpButtons.
constexpr uint32_t kThresholdShort = 5000;
constexpr uint32_t kThresholdLong = 5050;
// One read takes at most this many press bytes.
constexpr int kReadMax = 32;
constexpr int kResetBlinkRate = 6;  // 166 ms steps
// A fixed count of indicator lines blinked on a long press, independent of the model's port count.
constexpr int kIndicatorPorts = 32;

}  // namespace

void setWpsStartHook(void (*start)()) { wpsStartHook.store(start); }

GpioTask::GpioTask(GpioDevice& device, int kickOff)
    : Task("GPio"), device_(device), kickOff_(kickOff) {}

GpioTask::~GpioTask() {
  // dropButton returns at once for entries whose descriptor is -1, so buttons that were never
  // watched are passed over.
  for (int i = 0; i < kButtons; ++i) dropButton(i);
}

bool GpioTask::init() {
  if (!device_.isOpen()) {
    // Nothing will settle the driver flag: main need not wait for it.
    device_.setDriverSettled();
    return false;
  }
  const FrontPanelModel& model = device_.model();

  // Driver generation: the legacy driver answers the probe, the extended one refuses it.
  bool extended = true;
  // The extended-interface model counts as extended without probing.
  if (!model.extended()) {
    uint32_t word = 0;
    extended = device_.probeDriver(&word) < 0;
  }
  device_.setExtendedDriver(extended);
  // Settled before any later early return, so anything waiting for the flag is released even when
  // the line or driver information cannot be read.
  device_.setDriverSettled();

  // On the legacy path, setUpButtons is never called, so no button mask is read and no port power
  // is set.
  if (!extended) {
    for (uint32_t value : kLegacyLedStart) device_.setLegacyLed(value);
    device_.setInitDone();
    return true;
  }

  if (!model.extended()) {
    // The first word is preset before the request; whatever the driver leaves there becomes the
    // port line mask.
    uint32_t lines[5] = {0xffffffffu, 0, 0, 0, 0};
    uint32_t info = 0;
    if (device_.readLineInfo(lines) < 0) return false;
    if (device_.readDriverInfo(&info) < 0) return false;
    device_.setDriverInfo(info);
    device_.setPortLineMask(lines[0]);
  }

  // The beep sounds only at the first start (kickOff 0) and only on models with startBeep.
  if (kickOff_ == 0 && model.startBeep) device_.beep(0);
  if (model.layout != PortLineLayout::SingleLine) walkTest();
  setUpButtons();
  powerPortsInGroups();

  // If relayFixedOutput is 0 or above, it fixes the relay: nonzero means on. A negative value
  // means the relay follows the requested output instead.
  if (swFeatures() & kFeatureRelay) {
    if (const int on = relayFixedOutput(); on >= 0)
      device_.setRelay(on != 0);
    else
      applyRequestedRelayOutput();  // an event before the device was ready (an SD card's)
  }

  device_.setInitDone();
  return true;
}

void GpioTask::walkTest() {
  const int ports = device_.model().ports;
  const int half = ports / 2;
  for (int n = 0; n < ports; ++n) device_.setPortLines(n, 0, 0);
  for (int i = 0; i < half; ++i) {
    device_.setPortLines(half - 1 - i, 2, 0);
    device_.setPortLines(half + i, 2, 0);
    device_.setPortLeds(i);
    wait(10, -1);
  }
  for (int i = 0; i < 10; ++i) {
    device_.setPortLeds(half + i);
    wait(10, -1);
  }
  for (int i = 0; i < half; ++i) {
    device_.setPortLines(half - 1 - i, 1, 0);
    device_.setPortLines(half + i, 1, 0);
    device_.setPortLeds(half + 10 + i);
    wait(10, -1);
  }
  device_.setPortLeds(-1);
  wait(150, -1);
  for (int n = 0; n < ports; ++n) device_.setPortLines(n, 0, 0);

  const std::string text = paramTable().textOf("disp_def");
  // Missing characters become spaces, so a one-character text shows that character followed by a
  // blank.
  device_.display().showCode(text.size() > 0 ? text[0] : ' ', text.size() > 1 ? text[1] : ' ', 0);
}

void GpioTask::setUpButtons() {
  int fd = platform::buttonOpen("/dev/button", O_RDWR);
  // Falls back to the numbered device when the plain name does not open.
  if (fd < 0) fd = platform::buttonOpen("/dev/button0", O_RDWR);
  if (fd < 0) return;  // no button device: the mask stays 0 and no button is served
  platform::ButtonRecord record;
  // Preset before the info request; the mask is stored only when the request succeeds.
  record.word[0] = 0xffffffffu;
  if (platform::buttonRequest(fd, platform::kButtonInfo, &record) >= 0)
    device_.setButtonMask(record.word[0]);
  record.word[2] = kThresholdShort;
  record.word[3] = kThresholdLong;
  platform::buttonRequest(fd, platform::kButtonThresholds, &record);
  ::close(fd);
}

void GpioTask::powerPortsInGroups() {
  const FrontPanelModel& model = device_.model();
  const int ports = model.ports;
  // With 10 ports, step is 2: group 0 powers ports 0, 2, 4, 6 and 8, and group 1 powers ports 1,
  // 3, 5, 7 and 9, with a 50-tick wait after each group. Below 8 ports, step is 1 and every port
  // is powered in one group.
  const int step = ports / 4 > 1 ? ports / 4 : 1;
  for (int group = 0; group < step; ++group) {
    for (int n = group; n < ports; n += step) {
      // Ports count from 0 but the parameters from 1. With no parameter, a port is switched on
      // only when the model has powerOnDefault; otherwise it is left as it is.
      if (const Param* off = paramTable().find("dyr_poff_", -1, n + 1))
        device_.setOutput(n, off->isOff());  // powered while its power-off setting is off
      else if (model.powerOnDefault)
        device_.setOutput(n, true);
    }
    wait(50, -1);
  }
}

void GpioTask::run() {
  init();
  if (ipAddressRoutable())
    device_.ledAddressSet();
  else
    device_.ledAddressUnset();
  if (device_.buttonMask() == 0) exit();
  watchButtons();
  // Button work arrives through the registered handlers; each dispatch waits at most 6000.
  for (;;) dispatchEvents(6000);
}

void GpioTask::watchButtons() {
  const uint32_t mask = device_.buttonMask();
  for (int i = 0; i < kButtons; ++i) {
    if (!(mask & (1u << i))) continue;
    char path[32];
    // Bit i of the mask maps to /dev/button<i>, so bit 2 opens /dev/button2.
    snprintf(path, sizeof path, "%s%d", "/dev/button", i);
    const int fd = platform::buttonOpen(path, O_RDONLY);
    if (fd < 0) continue;
    buttonFd_[i] = fd;
    buttonHandler_[i] = {this, &GpioTask::onButtonEvent, fd};
    // If registration fails, dropButton closes the descriptor that was just opened.
    if (addHandler(&buttonHandler_[i], EPOLLIN) != 0) dropButton(i);
  }
}

void GpioTask::dropButton(int i) {
  if (buttonFd_[i] < 0) return;
  removeHandler(buttonFd_[i]);
  ::close(buttonFd_[i]);
  buttonFd_[i] = -1;
  buttonHandler_[i] = {};
}

int GpioTask::onButtonEvent(EpollHandler* handler, uint32_t) {
  if (!handler || !handler->owner) return -1;
  return static_cast<GpioTask*>(handler->owner)->onButton(handler->fd);
}

int GpioTask::onButton(int fd) {
  char buffer[kReadMax] = {};
  ssize_t got = read(fd, buffer, sizeof buffer);
  // errno is captured straight after the read, before later calls can overwrite it.
  const int readError = got < 0 ? errno : 0;
  if (got < 0) got = 0;

  // Stays kButtons when no watched descriptor matches; presses are then not counted per button,
  // and the device is not dropped.
  int button = kButtons;
  for (int i = 0; i < kButtons; ++i) {
    if (buttonFd_[i] == fd) {
      button = i;
      break;
    }
  }

  // A device that reports end-of-file or fails for good would stay readable and spin this
  // loop: stop watching it.
  if (got == 0 && readError != EINTR && readError != EAGAIN && button < kButtons) {
    fprintf(stderr, "GPio: button %d: %s, no longer watched\n", button,
            readError ? strerror(readError) : "end of file");
    dropButton(button);
    return 0;
  }

  // Only the bytes actually read, up to the first NUL.
  int shortPresses = 0;
  int longPresses = 0;
  // With got 6 and bytes "01x1" followed by a NUL, the loop counts one short and two long presses:
  // 'x' is skipped and the loop stops at the NUL.
  for (ssize_t i = 0; i < got && buffer[i] != '\0'; ++i) {
    if (buffer[i] != '0' && buffer[i] != '1') continue;
    const bool isLong = buffer[i] == '1';
    (isLong ? longPresses : shortPresses) += 1;
    if (button < kButtons) device_.countPress(button, isLong);
  }
  const int presses = shortPresses + longPresses;
  if (presses == 0) return 0;

  // The log shows -1 when button_cnt does not exist.
  int total = -1;
  if (Param* count = paramTable().find("button_cnt")) {
    count->setInt(count->intValue() + presses);
    total = count->intValue();
  }
  fprintf(stderr, "GPio: button %d: %d short, %d long press(es), button_cnt %d\n", button,
          shortPresses, longPresses, total);

  // A long press anywhere in the read takes precedence: WPS is not started even if short presses
  // came with it.
  if (longPresses > 0) {
    device_.beep(0);
    for (int n = 0; n < kIndicatorPorts; ++n) device_.setPortLines(n, 2, kResetBlinkRate);
    // The parameter file is deleted, so the next start runs with factory settings.
    paramTable().deleteFile();
    fprintf(stderr, "GPio: long press: factory settings at the next start\n");
    // The extended-interface model leaves the restart to its start script.
    requestShutdown(1, device_.model().extended() ? kRestartNone : kRestartDevice);
  } else if (device_.model().wpsButton) {
    // The hook is loaded at the moment of the press, so a hook installed after start-up still
    // takes effect.
    if (auto start = wpsStartHook.load()) start();
  }
  return 0;
}
