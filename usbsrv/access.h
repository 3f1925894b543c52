// Port access rules and key proofs: what the per-port parameters allow a client session to see
// and to attach.
//
// Each USB port p (1..20) may carry a key (dyr_accctrl_<p> "key" or "keyids" with
// dyr_keyval_<p>), a list of allowed devices ("ids" or "keyids" with dyr_vendprodIDs_<p>), a
// binding to one VLAN (dyr_2vlan_<p>), a demand for TLS (dyr_sec_<p>) and a reset before every
// attach (dyr_prereset_<p>). A missing parameter never refuses: the port then has no such rule.
// The key never travels: a client proves it with a value derived from the session's challenge
// (see usbwire::cryptProof and usbwire::sha1Proof).
#pragma once

#include <climits>
#include <cstdint>

#include "usbsrv/wire.h"

struct UsbSrvWatch;

// Whether the rules of port let a session attach the device of record index: false for an index
// outside the table or a port outside 1..20; true without dyr_accctrl_<port>; for the modes
// "ids" and "keyids" the device-list test (checkPortIds); true for every other mode.
bool checkPortAccess(int index, int port);
// The device-list test alone: whether the record's own vendor and product ids, written
// "%04x:%04x", occur in dyr_vendprodIDs_<port>. False for a record that is neither present nor
// attached, and when the parameter is missing.
bool checkPortIds(int index, int port);

// Whether port requires a key proof: dyr_accctrl_<port> is "key" or "keyids" and
// dyr_keyval_<port> holds a non-empty key.
bool portRequiresProof(int port);
// The crypt-form proof of port for the challenge into out (13 characters and a NUL): 1 when a
// proof is required and was written, else 0 (out is then empty).
int keyProofCrypt(int port, uint32_t challenge, char out[14]);
// The SHA-1-form proof of port for the challenge into out (20 bytes): 1 when a proof is
// required and was written, else 0.
int keyProofSha1(int port, uint32_t challenge, uint8_t out[usbwire::kSha1ProofSize]);
// Whether the list proves the key of port for the challenge: true when the port requires no
// proof; otherwise the list's verdict (usbwire::matchKeyProof). A required proof that cannot be
// computed refuses.
bool checkKeyProof(int port, uint32_t challenge, const usbwire::KeyProofList& list);

// Whether a session on the connection of VLAN id vlanId (-1: untagged) may reach port: true
// without dyr_2vlan_<port> or with a value <= 0; for a value k the wanted VLAN id is
// ip4vlan_id_<k>, or -1 when k exceeds the device's port count or that parameter is missing.
bool portVlanAllows(int port, int vlanId);
// The VLAN id that stands for no session or no connection (see usbSrvVlanId).
inline constexpr int kNoSessionVlan = INT_MIN;
// portVlanAllows for a session's VLAN id (usbSrvVlanId); false for kNoSessionVlan.
bool checkPortVlan(int port, int vlanId);

// The value of dyr_sec_<port> (attach only over TLS); false when missing.
bool portRequiresTls(int port);
// The value of dyr_prereset_<port> (reset before attach); false when missing.
bool portNeedsPrereset(int port);

// The refusal ATTACH gives session for the record index on port, every rule checked before
// anything changes: kCodeAccessRefused when the port's device list refuses the device, when the
// port's key was not proven in one of the session's CMD_LIST requests or when the port is bound
// to another VLAN than the session's; kCodeNeedsTls when the port demands TLS of a plain
// session; kCodeNone when the session may attach.
uint32_t attachRefusal(const UsbSrvWatch* session, int index, int port);
// The refusal of a command that acts on the record index on port (DETACH, RESET, SET_CONFIG,
// DISCARD_EP): kCodeNone for the session that holds the record; for any other session the
// refusal of its ATTACH, so that a session that may not attach a port cannot disturb its owner.
uint32_t deviceCommandRefusal(const UsbSrvWatch* session, int index, int port);
