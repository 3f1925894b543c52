// The transfer engine of the USB server: a client's CMD_SUBMIT_URB becomes one transfer object
// (UsbSrvUrb) with one or more usbfs URBs, submitted asynchronously on the device's usbfs
// descriptor and reaped through the session's epoll set (the device watch); completions go back
// to the session that attached the device. Control transfers are carried out at once.
//
// Threads. All transfers of a device are submitted, reaped and completed on the thread of the
// session that attached it; every transfer list, the descriptor and the pieces live under the
// record mutex. Other threads (the scan, another session's detach, discard or pending reset,
// the web disconnect) never write to the owner's socket and never free its watches: they change
// the record under its mutex and post to the owner's inbox (an eventfd in the owner's epoll
// set), which sends the notice or the completions and frees the watches after the dispatch batch.
//
// Memory. A transfer object is freed only when none of its pieces is in the hands of usbfs: all
// submitted pieces were reaped, or the descriptor was closed (which drops what is pending). A
// transfer that the owner is still filling (OUT data coming in) is never freed by another
// thread: it is only taken off the record and marked orphaned, and the owner frees it.
//
// Budget. A session holds at most kUsbMaxSessionUrbs transfers and kUsbMaxSessionBytes of
// buffers that its transfers may have allocated at once (a bulk IN transfer holds one piece at a
// time, every other transfer its whole length); a request past either is refused with 3/0x47
// and the session goes on. A transfer allocates its usbfs URBs and buffers as its pieces are
// submitted, never for pieces still to come; the buffers come from the session's piece pool when
// it holds one of the size, and go back to it (UsbSrvPiecePool below). What the pool keeps is
// outside the budget: it is bounded on its own and emptied when the session idles.
//
// Failure points: "urb.alloc" fails the allocation of a transfer object (the request is refused
// with 3/kCodeNoDevice, as when memory is short); "usbfs.submit" fails a usbfs submission with
// -ENOMEM (the transfer ends with that error completion). The session goes on after either.
//
// The daemon's lock order, with this module's mutexes in it: "Lock order" in DESIGN.md.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "usbsrv/wire.h"

struct UsbSrvWatch;
struct UsbSrvUrb;

// Size of the usbfs URBs a bulk transfer is cut into.
inline constexpr uint32_t kUsbBulkPiece = 65536;
// The largest buffer of a transfer that stays in one URB (video-class bulk, interrupt,
// isochronous); larger ones are refused with 3/0x47.
inline constexpr uint32_t kUsbMaxSinglePiece = 16u << 20;
// The most OUT bytes of a refused request read off the stream to keep it in step; a refused
// request with more ends the session.
inline constexpr uint32_t kUsbMaxDrain = 16u << 20;

// The most transfers one session holds at once (queued, in flight or being filled).
inline constexpr int kUsbMaxSessionUrbs = 4096;
// The most buffer bytes one session's transfers may hold at once: the usbfs memory limit the
// daemon sets at start.
inline constexpr uint64_t kUsbMaxSessionBytes = uint64_t{128} << 20;

// What a session's transfers hold (the budget above). Changed from any thread that frees one of
// them; only the session's own thread adds.
struct UsbSrvBudget {
  std::atomic<int> transfers{0};
  std::atomic<uint64_t> bytes{0};
};

// The most piece buffers a session keeps for its next pieces (UsbSrvPiecePool).
inline constexpr int kUsbPiecePoolBuffers = 64;

// Piece buffers that a session's transfers gave back, kept for its next pieces: a stream of
// transfers would otherwise allocate, and fault in, fresh memory for every piece. It holds
// buffers of one size (the latest piece size given back, at most kUsbBulkPiece) and at most
// kUsbPiecePoolBuffers of them. Only the session's own thread uses it; the session empties it
// when a wait passes without any event and when it ends.
struct UsbSrvPiecePool {
  uint8_t* buffers[kUsbPiecePoolBuffers] = {};
  int count = 0;
  uint32_t size = 0;  // bytes of each buffer held
  UsbSrvPiecePool() = default;
  UsbSrvPiecePool(const UsbSrvPiecePool&) = delete;
  UsbSrvPiecePool& operator=(const UsbSrvPiecePool&) = delete;
  ~UsbSrvPiecePool();
};

// Frees the buffers the pool holds.
void emptyPiecePool(UsbSrvPiecePool& pool);
// The bytes that the piece pools of all sessions hold.
uint64_t pooledPieceBytes();

// Transfer flags.
enum : uint32_t {
  kUrbPrepared = 0x1,        // queued behind an earlier bulk IN transfer of its endpoint
  kUrbSubmitted = 0x2,       // handed to usbfs
  kUrbDiscard = 0x8,         // cancelled: freed without completion when its pieces come back
  kUrbCompletionSent = 0x10,
  kUrbError = 0x10000000,
  kUrbAborted = 0x20000000,  // completed with 2/0x20 once nothing is in flight
};

// Handler of CMD_SUBMIT_URB (request header and the 12-byte URB header). 0 to keep the session,
// -1 when the stream cannot be followed any more (short or impossible payload).
int submitUrb(UsbSrvWatch* session, const usbwire::RequestHeader& request,
              std::span<const uint8_t> fixed);
// Handler of CMD_CANCEL_URB: withdraws this session's transfer with the tag (no completion);
// always answered 0/0. 0, or -1 when the reply failed.
int cmdCancelUrb(UsbSrvWatch* session, const usbwire::RequestHeader& request,
                 std::span<const uint8_t> fixed);
// Handler of CMD_DISCARD_EP (any session that may attach the port, or its owner; others get the
// refusal of their attach): replies 0/0, then aborts every transfer of the endpoint; each gets a
// 2/0x20 completion from its owner. 0, or -1 when the reply failed.
int cmdDiscardEp(UsbSrvWatch* session, const usbwire::RequestHeader& request,
                 std::span<const uint8_t> fixed);

// The dispatch function of a device watch: reaps what usbfs has completed and sends the
// completions to the owner. Always 0 (a failed send marks the owner's socket watch).
int usb_srv_poll(UsbSrvWatch* deviceWatch);

// Marks every transfer of the record aborted and discards its pieces at usbfs; the owner sends
// their 2/0x20 completions once nothing is in flight (at once when called on the owner's thread,
// else through its inbox). Takes the record mutex.
void cancelAllUrbs(int index);
// Frees every transfer of the record after its descriptor was closed; the owner, when given, is
// sent a 2/0x20 completion for each through its inbox. One that its owner is still filling is
// only orphaned (the owner answers it). Call under the record mutex.
void dropTransfers(int index, UsbSrvWatch* owner);
// The number of transfers on the record's list (tests).
int transferCount(int index);

// The number of live transfer objects (the status page).
int liveUrbCount();
// The number of usbfs URB records of live transfers (each piece's record is allocated when the
// piece is first submitted).
int liveUsbfsUrbCount();
// The bytes of the piece buffers that live transfers hold.
uint64_t pieceBufferBytes();
// Sets the live transfer counter to 0 (the listener's start).
void clearUrbCount();

// ---- Sessions as the engine sees them ------------------------------------------------------

// Gives the session its inbox (an eventfd watch in its epoll set); call on the session's own
// thread before it attaches a device. 1, or 0 when it could not be made.
int engineOpenSession(UsbSrvWatch* session);
// Ends the session's inbox: frees the watches posted to it (its task frees the retired ones).
// Call after every record has been released from the session.
void engineCloseSession(UsbSrvWatch* session);

// Sends notice command (CMD_DEVICE_GONE or CMD_PORT_DISCONNECTED) for the record to the session:
// at once on the session's own thread, else through its inbox.
void engineNotify(UsbSrvWatch* session, uint32_t command, int index, int port);
// Takes a device watch out of use: on the owner's thread it is disarmed and freed after the
// dispatch batch; from another thread the owner is asked to do so. Its descriptor must be closed.
void engineRetireWatch(UsbSrvWatch* session, UsbSrvWatch* deviceWatch);
// Gives the record, attached by session with an open descriptor and no device watch, a watch in
// the session's epoll set (at once on its thread, else through its inbox). Call under the record
// mutex or not at all.
void engineArmWatch(UsbSrvWatch* session, int index);
// Whether the calling thread is the session's own.
bool onSessionThread(const UsbSrvWatch* session);
// A new device watch of the session for the record's descriptor fd (EPOLLOUT|EPOLLHUP,
// usb_srv_poll), or null.
UsbSrvWatch* newDeviceWatch(UsbSrvWatch* session, int fd, int index);
