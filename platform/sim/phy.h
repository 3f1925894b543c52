// The simulated Ethernet PHY: a clause-22 register file with the clause-45 MMD registers reached
// through registers 13 and 14 (IEEE 802.3 Annex 22D). The link bits follow the carrier that the
// caller passes in (the simulated backend reads it from the interface).
#pragma once

#include <cstdint>
#include <map>
#include <utility>

namespace platform {

class SimPhy {
 public:
  SimPhy();

  // Register value as the PHY reports it with the given carrier:
  //  0 control (bit 0x8000 reset reads back cleared), 1 status (bit 0x0004 link, 0x0020
  //  auto-negotiation complete follow the carrier), 2 and 3 the identifier, 13 and 14 the MMD
  //  access control and data, 17 the vendor status with bit 0x0400 following the carrier;
  //  every other register reads what was last written (0 at first).
  uint16_t read(int reg, bool carrier);
  // Writes a register; 1 and 17 are read-only, 14 goes to the MMD register selected by 13.
  void write(int reg, uint16_t value);

  // Direct access to an MMD register (device 0..31), for tests and for pre-set values.
  uint16_t mmd(int device, int reg) const;
  void setMmd(int device, int reg, uint16_t value);

 private:
  uint16_t regs_[32] = {};
  uint16_t mmdAddress_[32] = {};  // the register address latched per MMD device
  std::map<std::pair<int, int>, uint16_t> mmd_;

  // The MMD register that a data access through register 14 reaches; advances the latched
  // address for the post-increment functions.
  std::pair<int, int> mmdTarget(bool advance);
};

}  // namespace platform
