// Control transfers of the USB server: a client's CMD_SUBMIT_URB of type control is carried out
// at once, on the thread of the session that sent it, and answered with the reply header and the
// IN data. GET_DESCRIPTOR of the device, of a configuration and of a string is answered from the
// record (its descriptors, the usbfs descriptor stream, the string cache) where it can be; every
// other request goes to the device through the holder's descriptor. A session that does not hold
// the device may only read descriptors and send the vendor request 0xC0/1 (through a descriptor
// of its own).
//
// Locks: the record mutex around the holder's descriptor and the string cache, the table mutex
// for the record's identity and descriptors (see usbsrv/usbtable.h).
#pragma once

#include "usbsrv/wire.h"

struct UsbSrvWatch;

// A control transfer of CMD_SUBMIT_URB (URB header read and checked; the setup packet and OUT
// data still on the stream): carried out at once and answered with header and IN data. 0, or -1
// when the stream cannot be followed any more.
int processCtrlReq(UsbSrvWatch* session, const usbwire::RequestHeader& request,
                   const usbwire::UrbHeader& urb);
