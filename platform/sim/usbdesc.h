// Descriptions of simulated USB devices: the text format, its parser, and the descriptor bytes
// built from a description.
//
// A description is a text file of one statement per line. Blank lines and lines whose first
// non-blank character is '#' are ignored. Numbers are decimal or 0x-hexadecimal; HEX stands for
// bytes written as hexadecimal digit pairs, separated by blanks or not ("01 02 ff" or "0102ff");
// TEXT is the rest of the line, with one pair of enclosing double quotes removed when present.
//
// Device statements (anywhere in the file):
//   id VVVV:PPPP                 vendor and product id in hexadecimal (required)
//   usb 2.00                     bcdUSB, as "M.mm" or a number (default 2.00)
//   bcddevice 1.00               bcdDevice, likewise (default 1.00)
//   class C S P                  bDeviceClass, bDeviceSubClass, bDeviceProtocol (default 0 0 0)
//   maxpacket0 N                 bMaxPacketSize0 (default 64; 9 at 5000 Mbit/s and above)
//   speed S                      sysfs speed text: 1.5, 12, 480, 5000, 10000 or 20000 (default 480)
//   bus N                        bus number 1..255 (default 1)
//   devpath 1.4.2                port path below the root hub (required)
//   ports N                      downstream ports of a hub (sysfs maxchild; default 0)
//   lang ID...                   language ids of the string descriptors (default 0x0409 when the
//                                device has strings, none otherwise: then string 0 stalls)
//   manufacturer TEXT            string 1 (iManufacturer)
//   product TEXT                 string 2 (iProduct)
//   serial TEXT                  string 3 (iSerialNumber)
//   string N TEXT                string N (1..255, 0xee included)
//   stringraw N HEX              string N given as the complete descriptor bytes
//   control T R V I ANSWER       the device's answer to the control request with bmRequestType T,
//                                bRequest R, wValue V and wIndex I (V and I may be "*"); ANSWER is
//                                "data HEX" (IN data, or accepted OUT data), "ok", "stall",
//                                "timeout" or "fail ERRNO"; looked up before the standard requests
//   reset MODE                   USBDEVFS_RESET: "ok" (default), "fail ERRNO", "reenumerate" (the
//                                device comes back with a new device number; the request gives
//                                ENODEV) or "gone" (it drops off the bus; ENODEV)
//   ioctl5520 MODE               request 0x5520: "enotty" (default), "ok", "fail ERRNO", "reset"
//                                (a reset as above)
//   activeconfig N               bConfigurationValue chosen at plug (default: the first; 0: none)
//   raw HEX                      the usbfs byte stream (read() and the sysfs "descriptors" file)
//                                as given instead of the one built; lines add up
// Configuration statements:
//   config V [attributes A] [maxpower MA]   starts configuration V (bmAttributes default 0x80,
//                                maximum power in mA, default 100)
//   interface N [alt A] [class C S P] [model M]   starts alternate setting A (default 0) of
//                                interface N; M is the behaviour of its endpoints: none (default:
//                                transfers stay pending), loopback, sourcesink, reports, iso, hub
//   endpoint ADDR TYPE SIZE [interval N]   an endpoint of the current alternate setting; TYPE is
//                                bulk, interrupt or iso; SIZE is wMaxPacketSize
//   name TEXT                    string of the current interface, else of the configuration
//   extra HEX                    class-specific descriptors after the current interface descriptor
//   report HEX                   a report queued at plug on the first IN endpoint of the current
//                                alternate setting (model reports)
//
// Behaviour models: loopback queues the data of every OUT transfer of the interface and returns
// it on its IN endpoints, one OUT transfer at a time (an IN transfer never spans two; OUT waits
// while 1 MiB is queued); sourcesink fills IN transfers with bytes i % 63 and takes every OUT
// transfer; reports completes IN transfers from a report queue (a report longer than the buffer
// gives EOVERFLOW) and takes OUT transfers; iso fills every packet of an isochronous IN transfer
// up to the endpoint's payload and takes isochronous OUT transfers; hub and none never complete.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class UsbModel : uint8_t { None, Loopback, SourceSink, Reports, Iso, Hub };

// One endpoint descriptor.
struct UsbEndpointDesc {
  uint8_t address = 0;
  uint8_t attributes = 0;  // transfer type in the low two bits
  uint16_t maxPacket = 0;
  uint8_t interval = 0;
};

// One alternate setting of an interface, with its behaviour.
struct UsbAltSettingDesc {
  uint8_t number = 0;
  uint8_t alternate = 0;
  uint8_t cls = 0, subClass = 0, protocol = 0;
  uint8_t iInterface = 0;
  UsbModel model = UsbModel::None;
  std::vector<UsbEndpointDesc> endpoints;
  std::vector<uint8_t> extra;
  std::vector<std::vector<uint8_t>> reports;
};

// One configuration; the alternate settings in file order.
struct UsbConfigDesc {
  uint8_t value = 0;
  uint8_t attributes = 0x80;
  uint16_t maxPowerMa = 100;
  uint8_t iConfiguration = 0;
  std::vector<UsbAltSettingDesc> alts;
};

// How a request that the device may not survive behaves.
struct UsbBehaviour {
  enum Kind : uint8_t { Ok, Fail, Reenumerate, Gone, NotSupported, Reset };
  Kind kind = Ok;
  int error = 0;  // positive errno of Fail
};

// A listed answer to a control request.
struct UsbControlAnswer {
  enum Kind : uint8_t { Data, Ok, Stall, Timeout, Fail };
  uint8_t requestType = 0;
  uint8_t request = 0;
  int value = -1;  // -1 matches any
  int index = -1;
  Kind kind = Stall;
  int error = 0;
  std::vector<uint8_t> data;
};

// A parsed device description.
struct UsbDeviceDesc {
  uint16_t vendor = 0, product = 0;
  uint16_t bcdUsb = 0x0200, bcdDevice = 0x0100;
  uint8_t cls = 0, subClass = 0, protocol = 0;
  uint8_t maxPacket0 = 64;
  std::string speed = "480";
  int bus = 1;
  std::string devpath;
  int ports = 0;
  std::vector<uint16_t> languages;
  uint8_t iManufacturer = 0, iProduct = 0, iSerial = 0;
  std::map<uint8_t, std::vector<uint8_t>> strings;  // complete string descriptors by index
  std::map<uint8_t, std::string> texts;              // UTF-8 texts of the TEXT strings
  std::vector<UsbConfigDesc> configs;
  int activeConfig = -1;  // bConfigurationValue at plug; 0 none; -1 the first
  std::vector<UsbControlAnswer> answers;
  UsbBehaviour reset{UsbBehaviour::Ok, 0};
  UsbBehaviour request5520{UsbBehaviour::NotSupported, 0};
  bool hasRaw = false;
  std::vector<uint8_t> raw;
};

// Parses a description; returns 0, or -EINVAL with "line N: reason" in error.
int parseUsbDescription(std::string_view text, UsbDeviceDesc& out, std::string& error);

// True for the speeds of SuperSpeed and above (5000, 10000, 20000).
bool usbSuperSpeed(const UsbDeviceDesc& desc);

// The 18-byte device descriptor.
std::vector<uint8_t> usbDeviceDescriptor(const UsbDeviceDesc& desc);

// The full descriptor set of configuration index i (configuration, interfaces, class
// descriptors, endpoints and, at SuperSpeed, endpoint companions); empty for a bad index.
std::vector<uint8_t> usbConfigDescriptors(const UsbDeviceDesc& desc, size_t i);

// The usbfs byte stream: the raw bytes when given, else the device descriptor followed by every
// configuration's descriptor set.
std::vector<uint8_t> usbDescriptorStream(const UsbDeviceDesc& desc);

// String descriptor 0 (the language ids); empty when the device has none.
std::vector<uint8_t> usbLanguageDescriptor(const UsbDeviceDesc& desc);

// The endpoint's transfer type (0 control, 1 isochronous, 2 bulk, 3 interrupt).
inline int usbEndpointType(const UsbEndpointDesc& ep) { return ep.attributes & 3; }

// Parses an errno name such as "EIO" or a positive number; 0 when unknown.
int usbErrnoFromName(std::string_view name);

// The errno's name ("EPIPE"), or its number as text when unnamed.
std::string usbErrnoName(int error);

}  // namespace platform
