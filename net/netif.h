// NetInterface: the control object of one network interface (eth0, wlan0): flags, addresses,
// routes, multicast, the 21 IPv4 address slots with their VLAN interfaces, the PHY registers and
// the driver statistics. Every kernel request goes through the platform layer (platform/netdev.h).
#pragma once

#include <pthread.h>

#include <cstdint>

#include "runtime/bytebuffer.h"
#include "runtime/netaddress.h"
#include "runtime/netifbase.h"

inline constexpr int kAddressSlots = 21;

// One additional IPv4 address: slot 0 the management VLAN, slots 1..20 the IPv4 VLAN sets.
struct AddressSlot {
  uint32_t address = 0;  // network order; 0 = slot unused
  uint32_t netmask = 0;
  uint32_t gateway = 0;  // 0 = none
  int32_t vlanId = 0;    // negative: untagged
  int32_t alias = -1;    // alias number on the VLAN interface; -1: the slot owns the interface
};

// How the model reports the Ethernet link (the model table decides; main sets it once).
enum class PhyLinkModel {
  kSinglePhy,   // register 17 of the PHY at phy0_addr
  kTwoPhy,      // also register 17 of the PHY at address 0
  kAlwaysLink,  // no cable to watch: the link query always reports a link
};

class NetInterface : public NetInterfaceBase {
 public:
  // An interface object without socket; name must outlive it.
  explicit NetInterface(const char* name);
  // Closes the socket.
  ~NetInterface();
  NetInterface(const NetInterface&) = delete;
  NetInterface& operator=(const NetInterface&) = delete;

  // Creates the AF_INET datagram socket of all requests (in the calling thread's network
  // namespace); 1 when it was created.
  int openSocket();
  const char* name() const override { return name_; }
  // Sets the interface name (main fills it in before first use).
  void setName(const char* name) { name_ = name; }

  // SIOCGIFFLAGS of name (the interface when nullptr) into flags; 1/0.
  int getFlags(int& flags, const char* name = nullptr);
  // SIOCSIFFLAGS with exactly the flag word; 1/0.
  int setFlags(int flags, const char* name = nullptr);
  // IFF_UP, and with withRunning also IFF_RUNNING, set.
  bool isUp(const char* name = nullptr, bool withRunning = false);
  // IFF_RUNNING of the interface.
  bool isRunning();
  // Writes 1 to arp_ignore of "all" and "default", then sets the flag word 0x1043 (up,
  // broadcast, running, multicast); 1/0.
  int up(const char* name = nullptr);
  // Clears IFF_UP; 1/0.
  int down(const char* name = nullptr);

  int getAddress(NetAddress& out, const char* subName = nullptr, int vlanId = -1) override;
  // Sets the IPv4 address of name unless it already has it. After a replaced address the
  // re-open message 0x1000 is broadcast; the address LED hook is told whether a routable address
  // is set. 1, or 0 when the kernel refused the address (no broadcast, LED unchanged).
  int setAddress(const NetAddress& address, const char* name = nullptr);
  // Sets a plausible netmask (even last octet); 1/0.
  int setNetmask(const NetAddress& mask, const char* name = nullptr);
  // The interface's 6-byte hardware address; 1/0.
  int getMac(uint8_t mac[6]);
  // Adds a route on device (the interface when nullptr); gateway routes when the gateway is set,
  // metric 5 on VLAN interfaces (name with '.'). 1/0.
  int addRoute(const NetAddress& destination, const NetAddress& gateway, const NetAddress& genmask,
               const char* device = nullptr);
  // Deletes the default route of the interface (through gateway when it is set). 1/0.
  int deleteDefaultRoute(const NetAddress& gateway);
  int joinMulticast(const NetAddress& group, int vlanId) override;
  // With an IPv4 link-local address on the interface: applyGateway(0.0.0.0, save), which clears
  // ip_gate and installs a device default route. Its result, else 0 (net/ipsetup.cpp).
  int setupLinkLocal();
  // Takes the interface down and up with its other flags kept (the kernel drops its routes, the
  // addresses stay), then re-applies the stored default route (or the link-local set-up), the
  // used slots' routes and the VLAN sets, all under ipSetupMutex. 0 when the flags cannot be
  // read, else 1 (net/ipsetup.cpp).
  int restart();

  // Creates the VLAN interface "<name>.<vlanId>" (refused above 4096); 1/0.
  int addVlan(int vlanId);
  // Deletes the named VLAN interface; 1/0.
  int deleteVlan(const char* vlanName);
  // Name of a slot's sub-interface: "<name>[.<vlanId>][:<alias>]", at most 15 characters.
  // Returns its length.
  int slotName(char* out, int vlanId, int alias) const;
  // Puts address, mask and gateway on slot n's sub-interface (creating the VLAN interface when
  // the slot is the first on its VLAN) with a default route through the gateway. 1 when the slot
  // changed, 0 when it already held these values or n is out of range.
  int configureSlot(int n, const NetAddress& address, const NetAddress& mask,
                    const NetAddress& gateway, int vlanId);
  // Releases a used slot: its sub-interface goes down, its VLAN interface is deleted when it owns
  // it, and the other slots of that VLAN are restored at once. 1, or 0 for an unused slot.
  int releaseSlot(int n);
  // releaseSlot for slots 0..N.
  void releaseAllSlots();
  // Puts the default route of every used slot back (after the interface went down and up, which
  // took its VLAN interfaces down with it); VLAN interfaces of the slots are set up again first.
  void restoreSlotRoutes();
  // A copy of slot n (0..20).
  AddressSlot slot(int n);

  // Clause-22 register access of the PHY at phy0_addr; 1/0.
  int miiAccess(bool write, int reg, uint16_t& value);
  // Clause-45 MMD register access through registers 13 and 14; 1/0.
  int mmdAccess(int device, int reg, bool write, uint16_t& value);
  // Whether the PHY answers: bit 0x4000 of register 0 toggles and is restored.
  bool phyResponds();
  // The link bits of the model's PHYs (bit 1 << address) into mask when given; whether any is
  // set. The always-linked model returns true at once and leaves mask alone.
  bool phyLinkMask(uint32_t* mask);
  // Fills buffer with the driver statistics: the ETHTOOL_GSTRINGS record of n names and the
  // ETHTOOL_GSTATS record of n values, back to back (12 + 32n + 8 + 8n bytes). 1/0 (buffer
  // released on failure).
  int ethtoolStats(ByteBuffer& buffer);
  // "<state>[ <speed>Mbit <duplex> duplex]" of the interface into buffer (translated state);
  // its length, or -1 when a file of the interface cannot be read.
  int linkStateText(char* buffer, int size);

 private:
  // The slot count in use: 0..N.
  int lastSlot() const;
  // The lowest alias number on vlanId free among the other used slots (-1 owns the interface).
  int freeAlias(int n, int vlanId) const;
  // Re-applies the other used slots of vlanId whose address is gone.
  void restoreSlots(int vlanId);
  void applySlot(int n);

  int sock_ = -1;
  const char* name_;
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  AddressSlot slots_[kAddressSlots];
};

// Parts of the ethtoolStats buffer: the count, the i-th name (not necessarily terminated at 32
// bytes) and the i-th value.
int ethtoolStatCount(const ByteBuffer& buffer);
const char* ethtoolStatName(const ByteBuffer& buffer, int i, int* length);
uint64_t ethtoolStatValue(const ByteBuffer& buffer, int i);

// The model's PHY: its MII address (phy0_addr) and how the link is read. Set once by main.
void setPhyModel(int phyAddress, PhyLinkModel model);
// Called by setAddress with whether a routable (not link-local) address is set; main installs
// the status-LED switch on models with status LEDs.
void setAddressLedHook(void (*hook)(bool configured));

// The two interface objects and the one in use (eth0 until main chooses wlan0).
NetInterface& eth0Interface();
NetInterface& wlan0Interface();
NetInterface* activeInterface();
void setActiveInterface(NetInterface* iface);

// Binds a bare descriptor to the management interface of the active interface
// ("<name>.<ip4vlan_mgmt_id>" when ip4vlan_mgmt is on); the setsockopt result, 0 for fd < 1.
int force2face(int fd);
