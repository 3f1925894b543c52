/*
 * Models an Ethernet PHY as a 32-entry register array plus a sparse map of MMD registers keyed by
 * (device, register). The MMD registers are reached indirectly: register 13 holds the function in
 * its top two bits and the device in its low five, and register 14 carries either that device's
 * latched address or the data at it. Status and vendor status are computed at each read from the
 * carrier, and control drops its reset bit when written.
 */
#include "platform/sim/phy.h"

namespace platform {
namespace {
constexpr int kControl = 0, kStatus = 1, kId1 = 2, kId2 = 3, kMmdControl = 13, kMmdData = 14,
              kVendorStatus = 17;
constexpr uint16_t kReset = 0x8000;
constexpr uint16_t kLinkStatus = 0x0004, kAutonegDone = 0x0020;
constexpr uint16_t kVendorLink = 0x0400;
}  // namespace

SimPhy::SimPhy() {
  regs_[kControl] = 0x3100;  // auto-negotiation on, 100 Mbit/s, full duplex
  regs_[kId1] = 0x4b76;
  regs_[kId2] = 0x6401;
  // EEE capability and advertisement of the PCS and auto-negotiation MMDs.
  setMmd(3, 20, 0x0006);
  // Both EEE registers of device 7 get the same value as device 3's capability register, so a
  // probe of either MMD sees EEE.
  setMmd(7, 60, 0x0006);
  setMmd(7, 61, 0x0006);
}

uint16_t SimPhy::read(int reg, bool carrier) {
  // Only five address bits exist, so register 33 reads as register 1.
  reg &= 31;
  switch (reg) {
    case kStatus:
      return static_cast<uint16_t>(0x7809 | (carrier ? kLinkStatus | kAutonegDone : 0));
    case kVendorStatus:
      return static_cast<uint16_t>((regs_[reg] & ~kVendorLink) | (carrier ? kVendorLink : 0));
    case kMmdData:
      // Function 0 reaches the address latch of the device selected in register 13. A read
      // advances the latch only for function 2, while a write advances it for functions 2 and 3.
      if ((regs_[kMmdControl] >> 14) == 0) return mmdAddress_[regs_[kMmdControl] & 31];
      {
        const auto target = mmdTarget((regs_[kMmdControl] >> 14) == 2);
        return mmd(target.first, target.second);
      }
    default:
      return regs_[reg];
  }
}

void SimPhy::write(int reg, uint16_t value) {
  reg &= 31;
  switch (reg) {
    case kStatus:
    case kVendorStatus:
      return;
    case kControl:
      // Example: writing 0x8000 | 0x1000 stores 0x1000, so a poll for the reset bit finds it clear
      // at once.
      regs_[reg] = static_cast<uint16_t>(value & ~kReset);  // the reset completes at once
      return;
    case kMmdData:
      if ((regs_[kMmdControl] >> 14) == 0) {
        mmdAddress_[regs_[kMmdControl] & 31] = value;
      } else {
        const auto target = mmdTarget((regs_[kMmdControl] >> 14) >= 2);
        setMmd(target.first, target.second, value);
      }
      return;
    default:
      regs_[reg] = value;
  }
}

uint16_t SimPhy::mmd(int device, int reg) const {
  // Registers never set read as 0.
  const auto it = mmd_.find({device & 31, reg & 0xffff});
  return it == mmd_.end() ? 0 : it->second;
}

void SimPhy::setMmd(int device, int reg, uint16_t value) { mmd_[{device & 31, reg & 0xffff}] = value; }

std::pair<int, int> SimPhy::mmdTarget(bool advance) {
  const int device = regs_[kMmdControl] & 31;
  const int reg = mmdAddress_[device];
  if (advance) ++mmdAddress_[device];
  return {device, reg};
}

}  // namespace platform
