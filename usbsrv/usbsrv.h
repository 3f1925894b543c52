// The USB server's face: what start-up, the orderly exit and the daemon's other parts call.
//
// The server shares USB devices of the appliance's ports with clients on the network: a listener
// task accepts connections (plain and TLS), a session task per client serves the wire protocol,
// the device table follows the USB bus, and arrivals, removals, attachments and releases are
// published (usb parameters, events, relay, port indicators). The server drives the front panel
// only through the UsbServerPanel it is started with.
#pragma once

#include "usbsrv/session.h"

class NetInterfaceBase;
class UsbSrvd;

// What the USB server asks of the front panel. Any member may be null: then nothing is done
// (and ready counts as done). The functions may be called from any thread.
struct UsbServerPanel {
  // Blinks the activity LED (an event of a session's socket or device; models with that LED).
  void (*activity)() = nullptr;
  // Shows mode on the indicator lines of port index portIndex (port number - 1): 0 nothing,
  // 1 line B (a device), 2 line A (a session).
  void (*setPortLines)(int portIndex, int mode) = nullptr;
  // Shows the address state on the address LED: lit when the device has a routable address.
  void (*showAddress)() = nullptr;
  // One beep (a device arrived, on models with the buzzer).
  void (*beep)() = nullptr;
  // Switches the power output of port index portIndex on or off.
  void (*setPortPower)(int portIndex, bool on) = nullptr;
  // Whether the front panel has finished its start-up; the listener waits for it (see UsbSrvd).
  bool (*ready)() = nullptr;
};

// Installs the panel functions (copied). startUsbServer does it; unit tests of the publication
// and the port power, which run without the server, do it themselves.
void setUsbServerPanel(const UsbServerPanel& panel);
// The installed panel functions.
const UsbServerPanel& usbServerPanel();

// Starts the USB server on the interface: installs the panel functions, the session hooks
// (hooks: the real function for every null member; unit tests pass counting ones), the device
// table's hooks (publication of arrivals and removals, revocation of attachments, the sessions'
// peer addresses) and the status page's counters, then creates and starts the listener task.
// Returns the listener task, or null when it could not be started.
UsbSrvd* startUsbServer(NetInterfaceBase* iface, const UsbServerPanel& panel,
                        const UsbSrvHooks& hooks = {});

// The orderly exit's part of the USB server, after the tasks were told to quit: once the
// listener and every session are gone, the device table's and the sessions' hooks are cleared
// (nothing is published to a closed front panel); pending port power-offs are forgotten.
void stopUsbServer();

// Switches on every port whose timed power-off has run out (main's supervision loop, every pass;
// see usbsrv/portpower.h).
void pollPortPowerOff();
