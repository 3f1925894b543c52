// GpioDevice: the single object of the appliance's GPIO/LED device. It owns the open device,
// serialises every request under its own mutex (one request at a time) and offers the front-panel
// operations: USB port power and the other output bits, the two indicator lines of every USB
// port, the status and WLAN LEDs, the relay, the beeper, and the status display's DisplayState.
//
// The GPio task settles the driver generation, the indicator-line mask and initDone once at
// start (daemon/gpiotask.h); every other thread only calls the operations. Those fields are
// atomics, so any thread may read them at any time.
//
// The daemon's lock order, with this module's mutexes in it: "Lock order" in DESIGN.md.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "params/models.h"
#include "platform/gpio.h"

class DisplayState;
struct ProductInfo;

// What the model table says about this device's front panel.
struct FrontPanelModel {
  PortLineLayout layout = PortLineLayout::Wide;
  bool port1Quirk = false;      // port 1's B line is bit 1 (one paired model)
  bool startBeep = false;       // one beep when started with KickOff 0
  bool powerOnDefault = false;  // a port without dyr_poff_<n> is powered at start
  bool wpsButton = false;       // a short button press starts WPS
  int ports = 0;                // physical USB ports (usb_ports_phy)

  // Whether this is the extended-interface model (port records, LED bank, status display,
  // beeper on bit 31, no driver probe).
  bool extended() const { return layout == PortLineLayout::Extended; }
};

// The front panel of a device identity, from the model table.
FrontPanelModel frontPanelModelOf(const ProductInfo& product);

// Whether the model's hardware has the legacy LED driver: the oldest models, with one indicator
// line; every other model has the extended driver.
bool hasLegacyDriver(const FrontPanelModel& model);

// The indicator lines the model's hardware provides: every line of its ports by its layout
// (none on the extended-interface model, which has port records instead).
uint32_t hardwareLineMask(const FrontPanelModel& model);

// The two indicator-line masks of one USB port.
struct PortLineMasks {
  uint32_t a = 0;  // line A: a client session uses the port
  uint32_t b = 0;  // line B: a device is present
};

// Output bits of the set and clear requests.
inline constexpr int kRelayBit = 29;           // active low: cleared to switch the relay on
inline constexpr int kBeeperBitExtended = 31;  // the beeper on the extended-interface model
inline constexpr int kBeeperBit = 0;           // the beeper on every other model

class GpioDevice {
 public:
  // A closed device (fd -1, every flag and counter 0) for the given model, with an empty
  // DisplayState.
  explicit GpioDevice(const FrontPanelModel& model = {});
  // Waits until this object's beep threads have ended, then frees the DisplayState. Does not
  // close the device (that is close()).
  ~GpioDevice();
  GpioDevice(const GpioDevice&) = delete;
  GpioDevice& operator=(const GpioDevice&) = delete;

  // Sets the model; only before the device is opened and before any other thread uses it.
  void setModel(const FrontPanelModel& model) { model_ = model; }
  // The model.
  const FrontPanelModel& model() const { return model_; }

  // Opens /dev/gpio read-write; true when it is open.
  bool open();
  // false when the device is not open. Otherwise, with the driver flag set, first switches every
  // available indicator line to a slow single blink ({portLineMask, 1, 3, 0, 300}); then closes
  // the device. All of it under the device lock, so no request can use a closed or re-used
  // descriptor. Afterwards every request returns -1.
  bool close();
  // Whether the device is open.
  bool isOpen() const { return fd_.load() >= 0; }

  // The driver's own requests. Each is one request under the device lock and returns the
  // driver's result (0 or more on success), or -1 with errno set: EBADF without a system call
  // when the device is closed.
  // The probe: succeeds on the legacy LED driver only.
  int probeDriver(uint32_t* word);
  // The legacy LED driver's status LED word.
  int setLegacyLed(uint32_t word);
  // The line information: five words, word 0 the indicator-line mask.
  int readLineInfo(uint32_t words[5]);
  // The driver information word.
  int readDriverInfo(uint32_t* word);
  // The status display's record (the text word in target) of the extended-interface model.
  int showDisplay(platform::GpioPattern* record);

  // Sets (on) or clears output bit `bit` (USB port power n, relay 29, beeper). false when the
  // driver flag is clear or bit or the descriptor is negative; else whether the request returned
  // 0. A bit of 32 or more sends an empty word.
  bool setOutput(int bit, bool on);
  // The indicator-line masks of port n by the model's layout (limited to portLineMask on the
  // paired layouts); a shift by 32 or more gives 0. Not used on the extended-interface model.
  PortLineMasks portLineMasks(int port) const;
  // Sets port's indicator lines: mode 0 both off, 1 line B on, 2 line A on, 3 both on; with a
  // blink rate k != 0 the selected lines blink with steps of 1000/k ms. On the extended-interface
  // model this is setPortLinesExt. false when the driver flag is clear, the port is negative, its
  // lines are not in portLineMask, the mode is unknown (steady) or the device is closed; true once
  // the request was sent, whatever the driver answered.
  bool setPortLines(int port, int mode, int blinkRate);
  // setPortLines on the extended-interface model (port record); mode 1 puts line B, modes 2 and
  // 3 line A on. true when the request returned 0; false for a mode above 3 (no request).
  bool setPortLinesExt(int port, int mode);
  // The LED bank of the extended-interface model: index -1 all off, else entry (index & 3) of the
  // bank table. No request on other models.
  void setPortLeds(int index);
  // One 100 ms flash of status line bit 0 (USB server activity).
  bool ledActivity();
  // Status line bit 1: two flashes per 2.5 s (an IPv4 address is configured, not link-local).
  bool ledAddressSet();
  // Status line bit 1: three flashes per 2.5 s (no address, or a link-local one).
  bool ledAddressUnset();
  // The WLAN LED (line 8): mode 1 and 3 blink patterns, 2 steady on, any other mode off.
  bool setWlanLed(int mode);
  // The four LED operations above return false without a request while the driver flag is
  // clear, and true after sending.

  // Sets the relay (output bit 29, active low) on models with the relay feature (sw_features
  // 0x400000); false without a request on other models.
  bool setRelay(bool on);
  // Sounds the beeper in a detached thread: mode 1 one beep of 400 ms, mode 2 two beeps of
  // 100 ms 250 ms apart, any other mode one beep of 100 ms. Not queued: a call while a beep
  // sounds overwrites what the running thread still has to do. true when the thread was created.
  bool beep(int mode);
  // Reads the power-supply word (bit 0 supply 1 present, bit 1 supply 2); the request's result,
  // as for the driver's own requests above.
  int readSupply(uint32_t* word);

  // The driver flag: true for the extended driver (or the extended-interface model), false for
  // the legacy LED driver or before the GPio task has settled it.
  bool extendedDriver() const { return extendedDriver_.load(); }
  // Whether the GPio task has settled the driver flag (or given up before it could).
  bool driverSettled() const { return driverSettled_.load(); }
  // Waits up to ticks (1/100 s) for driverSettled; returns it.
  bool waitDriverSettled(int64_t ticks) const;
  // The indicator lines the driver provides.
  uint32_t portLineMask() const { return portLineMask_.load(); }
  // The driver information word read at start (kept, not interpreted).
  uint32_t driverInfo() const { return driverInfo_.load(); }
  // Bit i set: button i exists.
  uint32_t buttonMask() const { return buttonMask_.load(); }
  // Whether the GPio task has finished its start-up (the USB server waits for it).
  bool initDone() const { return initDone_.load(); }
  // Presses counted per button (0..3).
  uint32_t shortPresses(int button) const;
  uint32_t longPresses(int button) const;
  // The status display's state (always there; it acts only on the extended-interface model).
  DisplayState& display() { return *display_; }

  // Written by the GPio task's initialisation (and by tests that set a device up directly).
  void setExtendedDriver(bool extended);
  void setDriverSettled() { driverSettled_.store(true); }
  void setPortLineMask(uint32_t mask) { portLineMask_.store(mask); }
  void setDriverInfo(uint32_t word) { driverInfo_.store(word); }
  void setButtonMask(uint32_t mask) { buttonMask_.store(mask); }
  void setInitDone() { initDone_.store(true); }
  void countPress(int button, bool longPress);

  // Number of beep threads of this object still running.
  int beepsRunning() const { return beepThreads_.load(); }

 private:
  static void* beepThread(void* self);
  // One request under the device lock: -1 (EBADF) when the device is closed, -1 with errno set
  // when the driver refuses it, else the driver's result.
  int request(unsigned long request, unsigned long argument);
  // The same with a pointer to the request's record.
  int ioctl(unsigned long request, void* argument);
  // Sends a GpioPattern with the pattern request.
  void sendPattern(uint32_t target, uint32_t pattern, uint32_t mask, uint32_t repeat,
                   uint32_t stepMs);

  FrontPanelModel model_;
  std::atomic<int> fd_{-1};  // written under lock_ only
  std::atomic<uint32_t> portLineMask_{0};
  std::atomic<bool> extendedDriver_{false};
  std::atomic<bool> driverSettled_{false};
  std::atomic<uint32_t> driverInfo_{0};
  std::atomic<uint32_t> buttonMask_{0};
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<bool> initDone_{false};
  std::atomic<uint32_t> shortPresses_[4] = {};
  std::atomic<uint32_t> longPresses_[4] = {};
  DisplayState* display_;
  // The beep's "not queued, overwrites" behaviour: beep() writes, the beep threads read and
  // count down.
  std::atomic<int> beepMs_{0};
  std::atomic<int> beepCount_{0};
  std::atomic<int> beepThreads_{0};
};

// The process-wide GPIO device. Built on first use and never destroyed, so that tasks that have
// not quit and detached beep threads may still use it while the process ends.
GpioDevice& gpioDevice();

// Whether the parameter ip_addr holds an address that is not link-local (169.254/16): the
// status LED shows "address configured".
bool ipAddressRoutable();
