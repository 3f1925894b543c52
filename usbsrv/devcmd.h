// The device control commands of the USB server: attach and detach a port for a session, claim
// and release interfaces, set the configuration, clear an endpoint halt, reset the device, and
// control transfers; the session-independent operations that end attachments (revocation,
// release at session end, the administrator's disconnect, pending resets), with the per-device
// exceptions of usbsrv/quirks.h. Control transfers are in usbsrv/control.h.
//
// Access at attach: every check runs before anything changes (the port's device list, its key,
// its VLAN binding: 5/0x0E; TLS: 5/0x0D). A port with a key is attached only by a session that
// passed the port's proof in one of its CMD_LIST requests. DETACH, RESET, SET_CONFIG,
// DISCARD_EP, CLEAR_HALT and RELEASE_IF act on a record whoever holds it, but a session that may
// not attach the port is refused them as it is refused ATTACH (deviceCommandRefusal); a detach by
// another session tells the owner CMD_DEVICE_GONE, as a take-over does.
//
// Threads: see usbsrv/transfer.h. Owner, state and device watch of a record change under its
// record mutex (and the table mutex for the write); the release of a port is published exactly
// once per attachment.
//
// The daemon's lock order, with this module's mutexes in it: "Lock order" in DESIGN.md.
#pragma once

#include <cstdint>
#include <span>

#include "usbsrv/wire.h"

struct UsbSrvWatch;

// Handlers of the wire commands (request header and the command's fixed payload): 0 to keep the
// session, -1 to end it.
int cmdAttach(UsbSrvWatch* session, const usbwire::RequestHeader& request,
              std::span<const uint8_t> fixed);
int cmdDetach(UsbSrvWatch* session, const usbwire::RequestHeader& request,
              std::span<const uint8_t> fixed);
int cmdClaimIf(UsbSrvWatch* session, const usbwire::RequestHeader& request,
               std::span<const uint8_t> fixed);
int cmdReleaseIf(UsbSrvWatch* session, const usbwire::RequestHeader& request,
                 std::span<const uint8_t> fixed);
int cmdSetConfig(UsbSrvWatch* session, const usbwire::RequestHeader& request,
                 std::span<const uint8_t> fixed);
int cmdClearHalt(UsbSrvWatch* session, const usbwire::RequestHeader& request,
                 std::span<const uint8_t> fixed);
int cmdReset(UsbSrvWatch* session, const usbwire::RequestHeader& request,
             std::span<const uint8_t> fixed);

// Ends the attachment of an attached record (device vanished or taken over): descriptor closed,
// transfers dropped, release published, the owner sent CMD_DEVICE_GONE. 1 when it was attached.
int revokeAttachment(int index);
// Ends every attachment of a session (its end): reset, transfers dropped, descriptor closed,
// release published, watches freed; then the session's inbox.
void releaseSessionPorts(UsbSrvWatch* session);
// Resets the devices whose reset is pending (about once a second from every session loop); the
// record stays attached to its session with its descriptor closed.
void runPendingResets();
// The administrator's disconnect of a port: every attached record on it is released (once), its
// reset made pending and its owner sent CMD_PORT_DISCONNECTED. Returns 1.
int usbSrvDisconnectPort(int port);
