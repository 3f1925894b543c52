/*
 * Wires the USB server together and takes it apart again. startUsbServer stores the panel
 * functions and fills every null session hook with the real function. It then installs the device
 * table's hooks and the status counters, and only after that creates the listener task, so the
 * task never runs with unset hooks. stopUsbServer clears those hooks again only when no listener
 * or session task remains.
 */
#include "usbsrv/usbsrv.h"

#include <cstdio>

#include "usbsrv/devcmd.h"
#include "usbsrv/listener.h"
#include "usbsrv/portpower.h"
#include "usbsrv/publish.h"
#include "usbsrv/transfer.h"
#include "usbsrv/usbtable.h"

namespace {

// A function-local static, so the panel exists on first use whatever the order of static
// initialisation; setUsbServerPanel copies over it.
UsbServerPanel& panelStorage() {
  static UsbServerPanel panel;
  return panel;
}

}  // namespace

void setUsbServerPanel(const UsbServerPanel& panel) { panelStorage() = panel; }

const UsbServerPanel& usbServerPanel() { return panelStorage(); }

UsbSrvd* startUsbServer(NetInterfaceBase* iface, const UsbServerPanel& panel,
                        const UsbSrvHooks& hooks) {
  setUsbServerPanel(panel);
  UsbSrvHooks session = hooks;
  if (!session.runPendingResets) session.runPendingResets = runPendingResets;
  if (!session.releaseSessionPorts) session.releaseSessionPorts = releaseSessionPorts;
  if (!session.publishPortOwner) session.publishPortOwner = publishPortOwner;
  if (!session.releasePort) session.releasePort = releasePort;
  setUsbSrvHooks(session);
  UsbTableHooks table;
  table.portAttached = publishPortAttached;
  table.portRemoved = publishPortRemoved;
  table.revokeAttachment = revokeAttachment;
  table.getPeerAddr = getPeerAddr;
  setUsbTableHooks(table);
  setUsbStatusSources({liveUrbCount, usbSrvSessionCount});

  auto* server = new UsbSrvd(iface);
  // On a failed start the task object is deleted and null returned, while the panel and hooks
  // installed above stay in place.
  if (server->start(kDefaultStack) < 0) {
    fprintf(stderr, "UsbSrvd: could not start the task\n");
    delete server;
    return nullptr;
  }
  return server;
}

void stopUsbServer() {
  // A task that did not quit in time may still scan the table or end a session: it keeps them.
  if (usbSrvListenerCount() == 0 && usbSrvSessionCount() == 0) {
    setUsbTableHooks(UsbTableHooks{});
    setUsbSrvHooks(UsbSrvHooks{});
  }
  clearPortPowerOffs();
}
