/*
 * Wraps the single GPIO device: open and close, a mutex-guarded request path that every driver
 * call goes through, and the front-panel operations built on it. Model data from the product
 * tables chooses the line layout that hardwareLineMask, portLineMasks and setPortLines use. The
 * driver flag and line mask, stored later through the setters, gate most LED and output calls.
 * Beeps run in detached threads that share beepMs_ and beepCount_ with beep() and are counted in
 * beepThreads_ so the destructor can wait for them. The DisplayState is created with the device
 * and reaches the display through showDisplay.
 */
#include "daemon/panel/gpio.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "daemon/panel/display.h"
#include "params/param.h"
#include "params/product.h"
#include "params/table.h"

namespace {

// x << shift, 0 for a shift outside 0..31 (the bits shifted out of 32 are lost as well).
constexpr uint32_t shifted(uint32_t x, int shift) {
  return shift >= 0 && shift < 32 ? x << shift : 0;
}

// Through shifted, a bit number outside 0..31 yields an empty word instead of an undefined shift;
// setOutput relies on this for large bit numbers.
constexpr uint32_t bit(int n) { return shifted(1, n); }

// LED-bank entries of the extended-interface model's walk.
constexpr uint32_t kLedBank[4] = {0x1200, 0x0c00, 0x00c0, 0x2100};
// The word setPortLeds sends for index -1.
constexpr uint32_t kLedBankOff = 0x7fff7fff;

void sleepMs(int ms) {
  // Splits milliseconds into seconds and nanoseconds, e.g. 1500 gives {1, 500000000}; on EINTR
  // nanosleep writes the remaining time back into ts, so the loop sleeps only what is left.
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

// Combines three lookups: the GPIO model by gpio_hw_project (layout, quirk), traits by product_id,
// and the USB model by usbtable_product_id, whose absence leaves wpsButton false.
FrontPanelModel frontPanelModelOf(const ProductInfo& product) {
  FrontPanelModel model;
  const GpioModel gpio = gpioModel(product.gpio_hw_project);
  model.layout = gpio.layout;
  model.port1Quirk = gpio.port1Quirk;
  model.startBeep = modelHasTrait(product.product_id, kTraitStartBeep);
  model.powerOnDefault = modelHasTrait(product.product_id, kTraitPowerOnDefault);
  const UsbModel* usb = findUsbModel(product.usbtable_product_id);
  model.wpsButton = usb && usb->wpsButton;
  model.ports = static_cast<int>(product.usb_ports_phy);
  return model;
}

bool hasLegacyDriver(const FrontPanelModel& model) {
  return model.layout == PortLineLayout::SingleLine;
}

// Examples with two ports: Paired gives bits 0..3 (0xf), PairedShifted bits 2..5 (0x3c), Wide
// 0x10000|0x100|0x20000|0x200 (0x30300); SingleLine gives bit 1 for port 0 only; Extended gives 0.
uint32_t hardwareLineMask(const FrontPanelModel& model) {
  uint32_t mask = 0;
  for (int n = 0; n < model.ports; ++n) {
    const int p = model.layout == PortLineLayout::PairedShifted ? n + 1 : n;
    switch (model.layout) {
      case PortLineLayout::Wide:
        mask |= shifted(0x10000, n) | shifted(0x100, n);
        break;
      case PortLineLayout::Paired:
      case PortLineLayout::PairedShifted:
        mask |= bit(2 * p) | bit(2 * p + 1);
        break;
      case PortLineLayout::SingleLine:
        mask |= n == 0 ? bit(1) : 0;
        break;
      case PortLineLayout::Extended:
        break;
    }
  }
  return mask;
}

GpioDevice& gpioDevice() {
  // The static local is initialised once even under concurrent first calls; the device starts with
  // the default model, and startFrontPanel sets the real one with setModel.
  static GpioDevice* device = new GpioDevice;
  return *device;
}

GpioDevice::GpioDevice(const FrontPanelModel& model)
    : model_(model), display_(new DisplayState(*this)) {}

GpioDevice::~GpioDevice() {
  // A beep thread uses this object until it ends; they end within about a second.
  while (beepThreads_.load() > 0) sleepMs(10);
  delete display_;
  display_ = nullptr;
}

bool GpioDevice::open() {
  pthread_mutex_lock(&lock_);
  if (fd_.load() < 0) {
    const int fd = platform::gpioOpen();
    // An already open descriptor is kept, so repeated opens do not leak; any negative result of
    // gpioOpen is stored as -1.
    fd_.store(fd >= 0 ? fd : -1);
  }
  const bool open = fd_.load() >= 0;
  pthread_mutex_unlock(&lock_);
  return open;
}

bool GpioDevice::close() {
  pthread_mutex_lock(&lock_);
  const int fd = fd_.load();
  if (fd < 0) {
    pthread_mutex_unlock(&lock_);
    return false;
  }
  if (extendedDriver()) {
    platform::GpioPattern p{portLineMask(), 1, 3, 0, 300};
    // Sent straight through gpioRequest rather than request(), which would lock lock_ again while
    // this thread already holds it.
    platform::gpioRequest(fd, platform::kGpioPattern, reinterpret_cast<unsigned long>(&p));
  }
  platform::gpioClose(fd);
  fd_.store(-1);
  pthread_mutex_unlock(&lock_);
  return true;
}

int GpioDevice::request(unsigned long request, unsigned long argument) {
  pthread_mutex_lock(&lock_);
  const int fd = fd_.load();
  int rc = -1;
  if (fd < 0)
    errno = EBADF;
  else
    rc = std::max(platform::gpioRequest(fd, request, argument), -1);  // errno is set
  pthread_mutex_unlock(&lock_);
  return rc;
}

int GpioDevice::ioctl(unsigned long request, void* argument) {
  return this->request(request, reinterpret_cast<unsigned long>(argument));
}

int GpioDevice::probeDriver(uint32_t* word) { return ioctl(platform::kGpioProbe, word); }

int GpioDevice::setLegacyLed(uint32_t word) { return request(platform::kGpioLegacyLed, word); }

int GpioDevice::readLineInfo(uint32_t words[5]) { return ioctl(platform::kGpioLineInfo, words); }

int GpioDevice::readDriverInfo(uint32_t* word) { return ioctl(platform::kGpioDriverInfo, word); }

int GpioDevice::showDisplay(platform::GpioPattern* record) {
  return ioctl(platform::kGpioDisplay, record);
}

bool GpioDevice::setOutput(int bitNumber, bool on) {
  if (!extendedDriver() || bitNumber < 0 || fd_.load() < 0) return false;
  // Example: bitNumber 29 gives the word 0x20000000; a bitNumber of 32 or more gives 0.
  uint32_t word = bit(bitNumber);
  return ioctl(on ? platform::kGpioSetBits : platform::kGpioClearBits, &word) == 0;
}

PortLineMasks GpioDevice::portLineMasks(int port) const {
  PortLineMasks m;
  const uint32_t available = portLineMask();
  switch (model_.layout) {
    case PortLineLayout::Wide:
      m.a = shifted(0x10000, port);
      m.b = shifted(0x100, port);
      break;
    case PortLineLayout::Paired:
    case PortLineLayout::PairedShifted: {
      const int n = model_.layout == PortLineLayout::PairedShifted ? port + 1 : port;
      // Example: Paired port 1 on the quirk model gives a = bit 3 and b = bit 1 instead of bit 2,
      // both then masked by portLineMask; Wide lines are not masked.
      m.a = bit(2 * n + 1) & available;
      m.b = (model_.port1Quirk && n == 1 ? bit(1) : bit(2 * n)) & available;
      break;
    }
    case PortLineLayout::SingleLine:
      m.b = port == 0 ? bit(1) : 0;
      break;
    case PortLineLayout::Extended:
      break;
  }
  return m;
}

bool GpioDevice::setPortLines(int port, int mode, int blinkRate) {
  if (model_.extended()) return setPortLinesExt(port, mode);
  if (!extendedDriver() || port < 0) return false;
  const PortLineMasks m = portLineMasks(port);
  const uint32_t available = portLineMask();
  if (((m.a | m.b) & available) == 0) return false;

  platform::GpioPattern p;
  if (blinkRate != 0) {
    const uint32_t targets[4] = {0, m.b, m.a, m.a | m.b};
    // Example: blinkRate 4 and mode 3 give {a|b, 1, 3, 1, 250}; an unknown mode gives target 0,
    // which the check below rejects.
    p = {mode >= 1 && mode <= 3 ? targets[mode] : 0, 1, 3, 1,
         static_cast<uint32_t>(1000 / blinkRate)};
  } else {
    if (mode < 0 || mode > 3) return false;
    const uint32_t values[4] = {0, m.b, m.a, m.a | m.b};
    // Steady: all of the port's lines are targeted and the mode's value says which are on; mode 2
    // turns A on and B off.
    p = {m.a | m.b, values[mode], 0, 0, 0};
  }
  // The driver's answer to the pattern request is ignored, so true only means the request was
  // sent.
  if (fd_.load() < 0 || (p.target & available) == 0) return false;
  ioctl(platform::kGpioPattern, &p);
  return true;
}

bool GpioDevice::setPortLinesExt(int port, int mode) {
  if (mode > 3 || mode < 0 || port < 0) return false;
  platform::GpioPortRecord r;
  // Ports 0..4 use group 0 with B at bit port+8 and A at bit port+16; ports 5 and up use group 1
  // with B at bit port-5 and A at bit port+11. Example: port 6 puts bits 1 and 17 in word 1.
  const int group = port < 5 ? 0 : 1;
  const uint32_t lineB = port < 5 ? bit(port + 8) : bit(port - 5);
  const uint32_t lineA = port < 5 ? bit(port + 16) : bit(port + 11);
  // word[group] names both lines of the port, and word[group + 2] the ones switched on; mode 0
  // leaves word[group + 2] as declared.
  r.word[group] = lineA | lineB;
  if (mode == 1) r.word[group + 2] = lineB;
  if (mode == 2 || mode == 3) r.word[group + 2] = lineA;
  return ioctl(platform::kGpioPortRecord, &r) == 0;
}

void GpioDevice::setPortLeds(int index) {
  if (!model_.extended()) return;
  platform::GpioPortRecord r;
  uint32_t word = kLedBankOff;
  if (index != -1) {
    // index & 3 maps any index onto the four entries; the entry is copied into both halves and
    // inverted, e.g. index 1 gives ~0x0c000c00 = 0xf3fff3ff, sent in words 2 and 5.
    const uint32_t t = kLedBank[index & 3];
    word = ~(t | t << 16);
  }
  r.word[2] = word;
  r.word[5] = word;
  ioctl(platform::kGpioPortRecord, &r);
}

void GpioDevice::sendPattern(uint32_t target, uint32_t pattern, uint32_t mask, uint32_t repeat,
                             uint32_t stepMs) {
  platform::GpioPattern p{target, pattern, mask, repeat, stepMs};
  ioctl(platform::kGpioPattern, &p);
}

bool GpioDevice::ledActivity() {
  if (!extendedDriver()) return false;
  sendPattern(1, 1, 3, 0, 100);
  return true;
}

bool GpioDevice::ledAddressSet() {
  if (!extendedDriver()) return false;
  sendPattern(2, 5, 1023, 1, 250);
  return true;
}

bool GpioDevice::ledAddressUnset() {
  if (!extendedDriver()) return false;
  sendPattern(2, 21, 1023, 1, 250);
  return true;
}

bool GpioDevice::setWlanLed(int mode) {
  if (!extendedDriver()) return false;
  switch (mode) {
    case 1:
      sendPattern(8, 204, 255, 1, 0);
      break;
    case 2:
      sendPattern(8, 8, 0, 0, 0);
      break;
    case 3:
      sendPattern(8, 170, 255, 1, 0);
      break;
    default:
      sendPattern(8, 0, 0, 0, 0);
      break;
  }
  return true;
}

bool GpioDevice::setRelay(bool on) {
  if (!(swFeatures() & kFeatureRelay)) return false;
  // The relay is active low, so on clears bit 29 and off sets it.
  return setOutput(kRelayBit, !on);
}

bool GpioDevice::beep(int mode) {
  // Written before the thread is created, so a beep thread that is still running picks up the new
  // length and count instead of a second beep being queued.
  beepMs_.store(mode == 1 ? 400 : 100);
  beepCount_.store(mode == 2 ? 2 : 1);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
    pthread_attr_destroy(&attr);
    return false;
  }
  // Counted before pthread_create so the destructor cannot miss a thread that is starting; undone
  // when creation fails.
  beepThreads_.fetch_add(1);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &GpioDevice::beepThread, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) beepThreads_.fetch_sub(1);
  return rc == 0;
}

void* GpioDevice::beepThread(void* self) {
  auto* device = static_cast<GpioDevice*>(self);
  const int beeper = device->model_.extended() ? kBeeperBitExtended : kBeeperBit;
  while (device->beepCount_.load() > 0) {
    device->setOutput(beeper, true);
    sleepMs(device->beepMs_.load());
    device->setOutput(beeper, false);
    // fetch_sub returns the old count, so the 250 ms pause comes only when another beep follows;
    // mode 2 gives beep, pause, beep, then the thread ends.
    if (device->beepCount_.fetch_sub(1) - 1 > 0) sleepMs(250);
  }
  device->beepThreads_.fetch_sub(1);
  return nullptr;
}

int GpioDevice::readSupply(uint32_t* word) { return ioctl(platform::kGpioSupply, word); }

bool GpioDevice::waitDriverSettled(int64_t ticks) const {
  // Each tick is a 10 ms sleep, so 500 ticks wait up to about 5 s; the final check also counts a
  // settle during the last sleep.
  for (int64_t waited = 0; waited < ticks && !driverSettled(); ++waited) sleepMs(10);
  return driverSettled();
}

void GpioDevice::setExtendedDriver(bool extended) { extendedDriver_.store(extended); }

void GpioDevice::countPress(int button, bool longPress) {
  // Button numbers outside 0..3 are ignored, matching the four counters of each kind.
  if (button < 0 || button >= 4) return;
  (longPress ? longPresses_ : shortPresses_)[button].fetch_add(1);
}

uint32_t GpioDevice::shortPresses(int button) const {
  return button >= 0 && button < 4 ? shortPresses_[button].load() : 0;
}

uint32_t GpioDevice::longPresses(int button) const {
  return button >= 0 && button < 4 ? longPresses_[button].load() : 0;
}

bool ipAddressRoutable() {
  const Param* param = paramTable().find("ip_addr");
  // The type is checked before the static_cast, so a parameter of another type gives false rather
  // than a wrong cast.
  if (!param || param->type() != ParamType::Ip4) return false;
  const auto* address = static_cast<const Ip4Param*>(param);
  return address->hasValue() && !address->isLinkLocal();
}
