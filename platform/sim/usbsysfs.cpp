/*
 * Builds a kernel-like sysfs tree for one simulated USB device under the path root.
 * usbSysfsPublish writes the attribute files into a directory of generation gen, with one
 * subdirectory per selected alternate setting and one per endpoint, then points symlinks in the
 * bus device directory at them, interfaces first and the device last. Each write step keeps the
 * first error and skips the rest, so any failure ends as a negative errno in r. Publishing under a
 * new generation and then removing the old one changes a device's layout without links into
 * deleted directories.
 */
#include "platform/sim/usbsysfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/format.h"
#include "platform/paths.h"

namespace platform {
namespace {

constexpr const char* kLinkDir = "/sys/bus/usb/devices";
constexpr const char* kDeviceRoot = "/sys/devices/simusb";
constexpr int kUsbDeviceMajor = 189;

int makeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // Negated so that it matches the -errno convention of the other helpers.
  return ec ? -ec.value() : 0;
}

int writeFile(const std::string& dir, const char* name, const void* data, size_t size) {
  std::string path = dir + "/" + name;
  // Files are created read-only and truncated, so writing a name again replaces all of its earlier
  // contents.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
  if (fd < 0) return -errno;
  const char* p = static_cast<const char*>(data);
  // write may store fewer bytes than asked, so the loop advances until everything is written and
  // retries after a signal interrupts it.
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = -errno;
      ::close(fd);
      return e;
    }
    p += n;
    size -= n;
  }
  return ::close(fd) < 0 ? -errno : 0;
}

int writeText(const std::string& dir, const char* name, const std::string& text) {
  return writeFile(dir, name, text.data(), text.size());
}

// Links name in the link directory to target, atomically through a hidden temporary link.
int linkIn(const std::string& name, const std::string& target) {
  std::string dir = kvdPath(kLinkDir);
  std::string temp = dir + "/." + name + ".new";
  std::string final = dir + "/" + name;
  ::unlink(temp.c_str());
  if (::symlink(target.c_str(), temp.c_str()) < 0) return -errno;
  // rename replaces an existing link in one step, so a reader sees either the old target or the
  // new one, never a missing name.
  if (::rename(temp.c_str(), final.c_str()) < 0) {
    int e = -errno;
    ::unlink(temp.c_str());
    return e;
  }
  return 0;
}

// For example, gen 3 and name "1-1.4" give <root>/sys/devices/simusb/3/1-1.4.
std::string deviceDir(const std::string& name, unsigned gen) {
  return kvdPath(kDeviceRoot) + "/" + std::to_string(gen) + "/" + name;
}

// Relative to the link directory sys/bus/usb/devices, three levels up reach sys, so the link
// resolves inside whatever path root is set.
std::string relativeTarget(const std::string& name, unsigned gen) {
  return "../../../devices/simusb/" + std::to_string(gen) + "/" + name;
}

const char* typeName(int type) {
  static const char* kNames[] = {"Control", "Isoc", "Bulk", "Interrupt"};
  return kNames[type & 3];
}

int writeEndpoint(const std::string& dir, const UsbEndpointDesc& e) {
  // Named after the address in two hex digits, e.g. 0x81 gives ep_81.
  std::string ep = dir + format("/ep_%02x", e.address);
  int r = makeDirs(ep);
  if (r == 0) r = writeText(ep, "bLength", "07\n");
  if (r == 0) r = writeText(ep, "bEndpointAddress", format("%02x\n", e.address));
  if (r == 0) r = writeText(ep, "bmAttributes", format("%02x\n", e.attributes));
  if (r == 0) r = writeText(ep, "bInterval", format("%02x\n", e.interval));
  if (r == 0) r = writeText(ep, "wMaxPacketSize", format("%04x\n", e.maxPacket));
  if (r == 0) r = writeText(ep, "type", std::string(typeName(usbEndpointType(e))) + "\n");
  if (r == 0) r = writeText(ep, "direction", (e.address & 0x80) ? "in\n" : "out\n");
  return r;
}

int writeInterface(const std::string& dir, const UsbSysfsView& v, const UsbAltSettingDesc& a) {
  const UsbDeviceDesc& d = *v.desc;
  int r = makeDirs(dir);
  if (r == 0) r = writeText(dir, "bInterfaceNumber", format("%02x\n", a.number));
  // Space-padded decimal, unlike the hex attributes around it, e.g. " 0".
  if (r == 0) r = writeText(dir, "bAlternateSetting", format("%2d\n", a.alternate));
  if (r == 0) r = writeText(dir, "bNumEndpoints", format("%02x\n", unsigned(a.endpoints.size())));
  if (r == 0) r = writeText(dir, "bInterfaceClass", format("%02x\n", a.cls));
  if (r == 0) r = writeText(dir, "bInterfaceSubClass", format("%02x\n", a.subClass));
  if (r == 0) r = writeText(dir, "bInterfaceProtocol", format("%02x\n", a.protocol));
  if (r == 0) r = writeText(dir, "authorized", "1\n");
  if (r == 0) r = writeText(dir, "supports_autosuspend", "1\n");
  if (r == 0)
    r = writeText(dir, "modalias",
                  format("usb:v%04Xp%04Xd%04Xdc%02Xdsc%02Xdp%02Xic%02Xisc%02Xip%02Xin%02X\n",
                         d.vendor, d.product, d.bcdDevice, d.cls, d.subClass, d.protocol, a.cls,
                         a.subClass, a.protocol, a.number));
  // Written only when the setting has a string index whose text is known; strings given only as
  // raw descriptors have no entry in texts.
  if (r == 0 && a.iInterface) {
    auto t = d.texts.find(a.iInterface);
    if (t != d.texts.end()) r = writeText(dir, "interface", t->second + "\n");
  }
  for (const UsbEndpointDesc& e : a.endpoints)
    if (r == 0) r = writeEndpoint(dir, e);
  return r;
}

int writeDevice(const std::string& dir, const UsbSysfsView& v) {
  const UsbDeviceDesc& d = *v.desc;
  const UsbConfigDesc* c = v.config >= 0 ? &d.configs[v.config] : nullptr;
  std::vector<uint8_t> header = c ? usbConfigDescriptors(d, v.config) : std::vector<uint8_t>{};
  // Each bus gets 128 minors: bus 2, device 3 gives 1 * 128 + 2 = 130.
  int minor = (v.bus - 1) * 128 + (v.devnum - 1);
  int r = makeDirs(dir);
  // Every attribute goes through this lambda, which does nothing once r holds an error.
  auto text = [&](const char* name, const std::string& value) {
    if (r == 0) r = writeText(dir, name, value);
  };
  text("busnum", format("%d\n", v.bus));
  text("devnum", format("%d\n", v.devnum));
  text("devpath", d.devpath + "\n");
  text("idVendor", format("%04x\n", d.vendor));
  text("idProduct", format("%04x\n", d.product));
  text("bcdDevice", format("%04x\n", d.bcdDevice));
  text("bDeviceClass", format("%02x\n", d.cls));
  text("bDeviceSubClass", format("%02x\n", d.subClass));
  text("bDeviceProtocol", format("%02x\n", d.protocol));
  text("bMaxPacketSize0", format("%d\n", d.maxPacket0));
  text("bNumConfigurations", format("%d\n", int(d.configs.size())));
  text("speed", d.speed + "\n");
  // For example, bcdUsb 0x0200 gives " 2.00", the major part space-padded.
  text("version", format("%2x.%02x\n", d.bcdUsb >> 8, d.bcdUsb & 0xff));
  text("dev", format("%d:%d\n", kUsbDeviceMajor, minor));
  text("maxchild", format("%d\n", d.ports));
  text("authorized", "1\n");
  text("removable", "unknown\n");
  text("quirks", "0x0\n");
  text("urbnum", "0\n");
  // Attributes of the active configuration are empty while the device is unconfigured.
  if (c) {
    // Byte 8 of the configuration descriptor is bMaxPower in 2 mA units, or 8 mA at SuperSpeed: 50
    // gives 100mA at 480, 400mA at 5000.
    unsigned power = header[8] * (usbSuperSpeed(d) ? 8u : 2u);
    text("bConfigurationValue", format("%u\n", c->value));
    text("bNumInterfaces", format("%2d\n", header[4]));
    text("bmAttributes", format("%2x\n", c->attributes));
    text("bMaxPower", format("%umA\n", power));
    auto t = d.texts.find(c->iConfiguration);
    text("configuration", c->iConfiguration && t != d.texts.end() ? t->second + "\n" : "");
  } else {
    for (const char* name :
         {"bConfigurationValue", "bNumInterfaces", "bmAttributes", "bMaxPower", "configuration"})
      text(name, "");
  }
  static constexpr std::pair<const char*, int> kStrings[] = {
      {"manufacturer", 1}, {"product", 2}, {"serial", 3}};
  for (auto [file, which] : kStrings) {
    uint8_t index = which == 1 ? d.iManufacturer : which == 2 ? d.iProduct : d.iSerial;
    auto t = index ? d.texts.find(index) : d.texts.end();
    // Without language ids string 0 stalls, so no string attribute is written at all.
    if (t != d.texts.end() && !d.languages.empty()) text(file, t->second + "\n");
  }
  if (r == 0) r = writeFile(dir, "descriptors", v.stream->data(), v.stream->size());
  return r;
}

}  // namespace

int usbSysfsPublish(const UsbSysfsView& v, unsigned gen, const std::vector<std::string>& oldLinks,
                    std::vector<std::string>& links) {
  links.clear();
  std::string dir = deviceDir(v.name, gen);
  int r = makeDirs(kvdPath(kLinkDir));
  if (r == 0) r = writeDevice(dir, v);
  std::vector<std::pair<std::string, std::string>> interfaces;
  if (r == 0 && v.config >= 0) {
    const UsbConfigDesc& c = v.desc->configs[v.config];
    for (const UsbAltSettingDesc& a : c.alts) {
      auto cur = v.alts.find(a.number);
      // Only the selected alternate setting of each interface is shown; interfaces missing from
      // v.alts use setting 0.
      if (a.alternate != (cur == v.alts.end() ? 0 : cur->second)) continue;
      // For example, "1-1.4" with configuration 1 and interface 0 gives "1-1.4:1.0".
      std::string name = v.name + format(":%d.%d", c.value, a.number);
      r = writeInterface(dir + "/" + name, v, a);
      if (r) break;
      interfaces.push_back({name, relativeTarget(v.name, gen) + "/" + name});
    }
  }
  for (auto& [name, target] : interfaces) {
    if (r) break;
    r = linkIn(name, target);
    if (r == 0) links.push_back(name);
  }
  if (r == 0) r = linkIn(v.name, relativeTarget(v.name, gen));
  // On failure, new links not in oldLinks are removed, links is emptied and the new generation's
  // directory is deleted.
  if (r) {
    for (const std::string& name : links)
      if (std::find(oldLinks.begin(), oldLinks.end(), name) == oldLinks.end())
        ::unlink((kvdPath(kLinkDir) + "/" + name).c_str());
    links.clear();
    usbSysfsRemoveGeneration(v.name, gen);
    return r;
  }
  // After success, old interface links without a counterpart are removed; same-named ones were
  // already replaced by rename.
  for (const std::string& name : oldLinks)
    if (std::find(links.begin(), links.end(), name) == links.end())
      ::unlink((kvdPath(kLinkDir) + "/" + name).c_str());
  return 0;
}

void usbSysfsRemove(const std::string& name, unsigned gen, const std::vector<std::string>& links) {
  std::string dir = kvdPath(kLinkDir);
  ::unlink((dir + "/" + name).c_str());
  for (const std::string& link : links) ::unlink((dir + "/" + link).c_str());
  usbSysfsRemoveGeneration(name, gen);
}

void usbSysfsRemoveGeneration(const std::string& name, unsigned gen) {
  std::error_code ec;
  // Errors are ignored; the generation directory itself is removed only once it is empty, so other
  // devices of that generation keep theirs.
  std::filesystem::remove_all(deviceDir(name, gen), ec);
  std::filesystem::remove(kvdPath(kDeviceRoot) + "/" + std::to_string(gen), ec);
}

}  // namespace platform
