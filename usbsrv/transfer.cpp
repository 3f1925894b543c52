#include "usbsrv/transfer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/failpoint.h"
#include "platform/usbfs.h"
#include "runtime/inbox.h"
#include "runtime/task.h"
#include "usbsrv/access.h"
#include "usbsrv/control.h"
#include "usbsrv/session.h"
#include "usbsrv/usbtable.h"

using namespace usbwire;

// One client transfer: its pieces are usbfs URBs of at most kUsbBulkPiece bytes (bulk) or one
// URB (every other type). Lives on its record's list, under the record mutex. Piece n uses the
// record in slot n % slotCount: an IN transfer has one slot (its pieces go to usbfs one at a
// time), an OUT transfer one per piece (they go back to back, bounded by the session budget).
// A slot's usbfs URB and buffer are allocated when a piece is submitted into it.
struct UsbSrvUrb {
  UsbSrvWatch* session = nullptr;  // the submitting session, whose budget holds reserved
  uint64_t reserved = 0;           // buffer bytes of the session budget held
  int recordIndex = -1;
  uint8_t endpoint = 0;
  uint8_t type = 0;
  uint32_t flags = 0;
  uint32_t word0 = 0;
  uint32_t tag = 0;
  uint32_t total = 0;
  uint32_t packets = 0;          // isochronous packets per URB
  bool split = false;            // cut into kUsbBulkPiece pieces
  int pieceCount = 0;
  int nextPiece = 0;             // the next piece to submit (IN)
  int slotCount = 0;
  int completed = 0;             // pieces reaped or failed at submission
  int inFlight = 0;              // pieces in the hands of usbfs
  int32_t firstError = 0;        // status of the first failure
  bool busy = false;             // the owner is filling it without the record mutex
  bool orphaned = false;         // taken off its record while busy
  struct Piece {
    usbdevfs_urb* urb = nullptr;  // with room for the packet descriptors
    uint8_t* buffer = nullptr;
    uint32_t capacity = 0;        // bytes of buffer
    bool inFlight = false;
  };
  Piece* pieces = nullptr;  // slotCount slots
};

namespace {

std::atomic<int> liveUrbs{0};
std::atomic<int> liveUsbfsUrbs{0};
std::atomic<uint64_t> bufferBytes{0};
std::atomic<uint64_t> pooledBytes{0};

// The transfer list of a table record (index 0..R-1), under its record mutex.
std::vector<UsbSrvUrb*>& urbList(int index) { return portRec(index)->attachment.transfers; }

bool isIn(const UsbSrvUrb& u) { return u.endpoint & 0x80; }

// Whether a transfer is cut into kUsbBulkPiece pieces: bulk, except on a video device.
bool splitsIntoPieces(uint8_t type, bool video) { return type == kUrbBulk && !video; }

// The record of piece n.
UsbSrvUrb::Piece& slotOf(UsbSrvUrb& u, int n) { return u.pieces[n % u.slotCount]; }

// The buffer length of piece n.
uint32_t pieceLength(const UsbSrvUrb& u, int n) {
  if (!u.split) return u.total;
  const uint64_t start = uint64_t{kUsbBulkPiece} * static_cast<uint64_t>(n);
  if (start >= u.total) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(u.total - start, kUsbBulkPiece));
}

// The piece pool of the session, when the calling thread is the session's own (no other
// thread touches it); else null.
UsbSrvPiecePool* ownPool(UsbSrvWatch* session) {
  return session && onSessionThread(session) ? &session->pool : nullptr;
}

// A buffer of length bytes: from the pool when it holds one of that size, else allocated.
uint8_t* poolTake(UsbSrvPiecePool* pool, uint32_t length) {
  if (pool && pool->count > 0 && pool->size == length) {
    pooledBytes.fetch_sub(length, std::memory_order_relaxed);
    return pool->buffers[--pool->count];
  }
  return static_cast<uint8_t*>(malloc(length));
}

// Gives a buffer of size bytes back: into the pool when it has room for one of that size (an
// empty pool takes the size of the first buffer back), else freed.
void poolGive(UsbSrvPiecePool* pool, uint8_t* buffer, uint32_t size) {
  if (!buffer) return;
  if (pool && size > 0 && size <= kUsbBulkPiece) {
    if (pool->count == 0) pool->size = size;
    if (pool->size == size && pool->count < kUsbPiecePoolBuffers) {
      pool->buffers[pool->count++] = buffer;
      pooledBytes.fetch_add(size, std::memory_order_relaxed);
      return;
    }
  }
  free(buffer);
}

// Gives the piece a buffer of length bytes (from the session's pool when it can); false when
// memory is short.
bool allocBuffer(UsbSrvUrb& u, UsbSrvUrb::Piece& piece, uint32_t length) {
  piece.buffer = poolTake(ownPool(u.session), length);
  if (!piece.buffer) return false;
  piece.capacity = length;
  bufferBytes.fetch_add(length, std::memory_order_relaxed);
  return true;
}

// Takes the piece's buffer out (the caller gives it back).
uint8_t* takeBuffer(UsbSrvUrb::Piece& piece) {
  uint8_t* buffer = piece.buffer;
  if (buffer) bufferBytes.fetch_sub(piece.capacity, std::memory_order_relaxed);
  piece.buffer = nullptr;
  piece.capacity = 0;
  return buffer;
}

// Gives the piece's buffer back (to the session's pool when it can).
void dropBuffer(UsbSrvUrb& u, UsbSrvUrb::Piece& piece) {
  const uint32_t size = piece.capacity;
  poolGive(ownPool(u.session), takeBuffer(piece), size);
}

// The buffer bytes a transfer may hold at once: one piece of a split IN transfer, else all.
uint64_t bytesHeld(bool split, bool in, uint32_t total) {
  return split && in ? std::min(total, kUsbBulkPiece) : total;
}

uint64_t reservedBytes(const UsbSrvUrb& u) { return bytesHeld(u.split, isIn(u), u.total); }

// Whether the session's budget takes one more transfer that holds bytes. Only the session's own
// thread adds to it, so what is read here can only shrink before the transfer is counted.
bool budgetFits(const UsbSrvWatch* s, uint64_t bytes) {
  return s->budget.transfers.load(std::memory_order_relaxed) < kUsbMaxSessionUrbs &&
         s->budget.bytes.load(std::memory_order_relaxed) + bytes <= kUsbMaxSessionBytes;
}

void freeUrb(UsbSrvUrb* u) {
  if (!u) return;
  if (u->pieces) {
    for (int i = 0; i < u->slotCount; ++i) {
      dropBuffer(*u, u->pieces[i]);
      if (u->pieces[i].urb) liveUsbfsUrbs.fetch_sub(1, std::memory_order_relaxed);
      free(u->pieces[i].urb);
    }
    free(u->pieces);
  }
  if (u->session) {
    u->session->budget.transfers.fetch_sub(1, std::memory_order_relaxed);
    u->session->budget.bytes.fetch_sub(u->reserved, std::memory_order_relaxed);
  }
  delete u;
  liveUrbs.fetch_sub(1, std::memory_order_relaxed);
}

void unlink(UsbSrvUrb* u) {
  if (!isPortIndex(u->recordIndex)) return;
  auto& list = urbList(u->recordIndex);
  list.erase(std::remove(list.begin(), list.end(), u), list.end());
}

bool onList(int index, const UsbSrvUrb* u) {
  const auto& list = urbList(index);
  return std::find(list.begin(), list.end(), u) != list.end();
}

// ---- Frames sent after the record mutex is released ------------------------------------------

// One reply frame: header, optional packet descriptors and data whose buffer the frame owns.
struct Frame {
  uint8_t head[kReplyHeaderSize];
  uint8_t* iso = nullptr;
  size_t isoLength = 0;
  uint8_t* data = nullptr;
  size_t length = 0;
  uint32_t capacity = 0;            // bytes of data's buffer
  UsbSrvPiecePool* pool = nullptr;  // where data goes back to (null: freed)
};

struct Outbox {
  Frame frames[8];
  int count = 0;
  ~Outbox() { clear(); }
  Frame* add() {
    if (count == 8) return nullptr;
    return &frames[count++];
  }
  // Room for what one reaped piece can add: its data, a final frame and a queued start's reply.
  bool hasRoomForAPiece() const { return count <= 8 - 3; }
  void clear() {
    for (int i = 0; i < count; ++i) {
      free(frames[i].iso);
      poolGive(frames[i].pool, frames[i].data, frames[i].capacity);
      frames[i] = {};
    }
    count = 0;
  }
};

// Sends the frames to the session; false when a send failed (the session ends).
// All frames go in one gather-send.
bool sendOutbox(UsbSrvWatch* session, Outbox& out) {
  if (out.count == 0) return true;
  iovec pieces[3 * 8];
  int n = 0;
  size_t total = 0;
  for (int i = 0; i < out.count; ++i) {
    const Frame& f = out.frames[i];
    pieces[n++] = {const_cast<uint8_t*>(f.head), kReplyHeaderSize};
    if (f.isoLength) pieces[n++] = {f.iso, f.isoLength};
    if (f.length) pieces[n++] = {f.data, f.length};
    total += kReplyHeaderSize + f.isoLength + f.length;
  }
  const bool ok = session && total <= static_cast<size_t>(INT32_MAX) &&
                  usbSrvSendv(session, pieces, n) == static_cast<int>(total);
  if (!ok && session) session->error = -1;
  return ok;
}

// A final completion without data: aborted (2/0x20), failed (2 or 3 with the code) or done.
void finalFrame(Outbox& out, const UsbSrvUrb& u, uint32_t status, uint32_t code) {
  Frame* f = out.add();
  if (!f) return;
  const uint32_t packets = u.type == kUrbIso ? u.packets : 0;
  encodeReplyHeader(completionHeader(u.word0, u.tag, true, packets, 0, status, code), f->head);
}

uint32_t statusOfError(int error) { return error == -ENODEV ? kStatusGone : kStatusError; }

// The completion of an IN piece with its data; the piece's buffer moves into the frame.
void dataFrame(Outbox& out, UsbSrvUrb& u, int i, bool final) {
  Frame* f = out.add();
  if (!f) return;
  UsbSrvUrb::Piece& piece = u.pieces[i];
  usbdevfs_urb* p = piece.urb;
  const uint32_t capacity =
      std::min(static_cast<uint32_t>(std::max(p->buffer_length, 0)), piece.capacity);
  if (u.type == kUrbIso) {
    // Descriptors, then the packets' bytes moved together in packet order.
    f->iso = static_cast<uint8_t*>(malloc(size_t{u.packets} * kIsoPacketSize));
    if (!f->iso) {
      encodeReplyHeader(completionHeader(u.word0, u.tag, final, u.packets, 0, kStatusError,
                                         kCodeMalformed),
                        f->head);
      return;
    }
    uint32_t from = 0, to = 0;
    for (uint32_t k = 0; k < u.packets; ++k) {
      usbdevfs_iso_packet_desc& d = p->iso_frame_desc[k];
      uint32_t actual = std::min(d.actual_length, d.length);
      if (from >= capacity) actual = 0;
      else actual = std::min(actual, capacity - from);
      if (actual && piece.buffer && to != from) memmove(piece.buffer + to, piece.buffer + from, actual);
      encodeIsoResult(d.status, actual, f->iso + size_t{k} * kIsoPacketSize);
      from += std::min(d.length, capacity - std::min(from, capacity));
      to += actual;
    }
    f->isoLength = size_t{u.packets} * kIsoPacketSize;
    f->capacity = piece.capacity;
    f->pool = ownPool(u.session);
    f->data = takeBuffer(piece);
    f->length = f->data ? to : 0;
    encodeReplyHeader(completionHeader(u.word0, u.tag, final, u.packets,
                                       static_cast<uint32_t>(f->isoLength + f->length), kStatusOk,
                                       kCodeNone),
                      f->head);
    return;
  }
  const uint32_t actual =
      std::min(static_cast<uint32_t>(std::max(p->actual_length, 0)), capacity);
  f->capacity = piece.capacity;
  f->pool = ownPool(u.session);
  f->data = takeBuffer(piece);
  f->length = f->data ? actual : 0;
  encodeReplyHeader(completionHeader(u.word0, u.tag, final, 0, static_cast<uint32_t>(f->length),
                                     kStatusOk, kCodeNone),
                    f->head);
}

// Submits piece i on fd into its slot, giving the slot its usbfs URB and the piece its buffer
// when they have none: 0, or the negative errno (the piece stays unsubmitted). The failure
// point "usbfs.submit" fails the submission with -ENOMEM, as usbfs does when the kernel cannot
// allocate the URB: the transfer ends with an error completion and the device stays.
int submitUsbfsUrbs(int fd, UsbSrvUrb& u, int i) {
  if (i < 0 || i >= u.pieceCount || fd < 0) return -EINVAL;
  UsbSrvUrb::Piece& piece = slotOf(u, i);
  if (piece.inFlight) return -EBUSY;
  if (!piece.urb) {
    piece.urb = static_cast<usbdevfs_urb*>(calloc(1, sizeof(usbdevfs_urb)));
    if (!piece.urb) return -ENOMEM;
    liveUsbfsUrbs.fetch_add(1, std::memory_order_relaxed);
  }
  usbdevfs_urb* p = piece.urb;
  const uint32_t length = pieceLength(u, i);
  p->type = u.type;
  p->endpoint = u.endpoint;
  p->usercontext = &u;
  p->buffer_length = static_cast<int>(length);
  if (piece.buffer && piece.capacity < length) dropBuffer(u, piece);
  if (length > 0 && !piece.buffer && !allocBuffer(u, piece, length)) return -ENOMEM;
  p->buffer = piece.buffer;
  p->status = 0;
  p->actual_length = 0;
  const int r = platform::failPoint("usbfs.submit") ? -ENOMEM
                                                   : platform::usbfsIoctl(fd, USBDEVFS_SUBMITURB, p);
  if (r < 0) return r;
  piece.inFlight = true;
  ++u.inFlight;
  u.nextPiece = i + 1;
  return 0;
}

// Asks usbfs to give back every piece in flight (they come back with -ENOENT, or as they were
// when they had completed already).
void discardUrb(int fd, UsbSrvUrb& u) {
  if (fd < 0) return;
  for (int i = 0; i < u.slotCount; ++i)
    if (u.pieces[i].inFlight) platform::usbfsIoctl(fd, USBDEVFS_DISCARDURB, u.pieces[i].urb);
}

// The first transfer of the record on the endpoint with any of the flags, or null.
UsbSrvUrb* findUrb(int index, int endpoint, uint32_t mask) {
  for (UsbSrvUrb* u : urbList(index))
    if ((endpoint < 0 || u->endpoint == endpoint) && (u->flags & mask) && !u->orphaned) return u;
  return nullptr;
}

// Builds the transfer object of a request for the session: its piece slots, and for an
// isochronous transfer the usbfs URB with the packet descriptors (no buffers yet; the other
// URBs come with their first submission). Null when memory is short; the failure point
// "urb.alloc" fails it the same way.
UsbSrvUrb* sUrb(UsbSrvWatch* session, const RequestHeader& request, const UrbHeader& urb,
                const IsoPacket* packets, uint32_t packetCount, bool video) {
  auto* u = platform::failPoint("urb.alloc") ? nullptr : new (std::nothrow) UsbSrvUrb;
  if (!u) return nullptr;
  liveUrbs.fetch_add(1, std::memory_order_relaxed);
  u->recordIndex = urb.ref.index;
  u->endpoint = urb.endpoint;
  u->type = urb.type;
  u->word0 = request.word0;
  u->tag = request.tag;
  u->total = (urb.endpoint & 0x80) ? urb.inLength : urb.outLength;
  u->packets = urb.type == kUrbIso ? packetCount : 0;
  u->split = splitsIntoPieces(urb.type, video);
  u->pieceCount = u->split ? static_cast<int>(std::max<uint64_t>(
                                 1, (uint64_t{u->total} + kUsbBulkPiece - 1) / kUsbBulkPiece))
                           : 1;
  u->slotCount = isIn(*u) ? 1 : u->pieceCount;
  u->pieces = static_cast<UsbSrvUrb::Piece*>(calloc(static_cast<size_t>(u->slotCount),
                                                    sizeof(UsbSrvUrb::Piece)));
  if (!u->pieces) {
    fprintf(stderr, "%s ERROR OUT OF MEM %d\n", "sUrb", u->pieceCount);
    u->slotCount = 0;
    freeUrb(u);
    return nullptr;
  }
  if (u->packets) {
    const size_t urbSize =
        sizeof(usbdevfs_urb) + size_t{u->packets} * sizeof(usbdevfs_iso_packet_desc);
    auto* p = static_cast<usbdevfs_urb*>(calloc(1, urbSize));
    if (!p) {
      fprintf(stderr, "%s ERROR OUT OF MEM %zu\n", "sUrb", urbSize);
      freeUrb(u);
      return nullptr;
    }
    liveUsbfsUrbs.fetch_add(1, std::memory_order_relaxed);
    u->pieces[0].urb = p;
    p->flags = USBDEVFS_URB_ISO_ASAP;
    p->number_of_packets = static_cast<int>(u->packets);
    for (uint32_t k = 0; k < u->packets; ++k) {
      p->iso_frame_desc[k].length = packets[k].length;
      p->iso_frame_desc[k].actual_length = 0;
      p->iso_frame_desc[k].status = packets[k].status;
    }
  }
  // The session's budget holds the transfer from here on (submitUrb checked that it fits).
  u->session = session;
  u->reserved = reservedBytes(*u);
  session->budget.transfers.fetch_add(1, std::memory_order_relaxed);
  session->budget.bytes.fetch_add(u->reserved, std::memory_order_relaxed);
  return u;
}

// Starts the first queued transfer of the endpoint when none of it is submitted; a start that
// fails is answered at once and the next one tried. Under the record mutex; fd the record's.
void startQueued(int index, int fd, uint8_t endpoint, Outbox& out) {
  while (!findUrb(index, endpoint, kUrbSubmitted)) {
    UsbSrvUrb* next = findUrb(index, endpoint, kUrbPrepared);
    if (!next) return;
    next->flags = (next->flags & ~kUrbPrepared) | kUrbSubmitted;
    const int r = submitUsbfsUrbs(fd, *next, 0);
    if (r == 0) return;
    finalFrame(out, *next, statusOfError(r), static_cast<uint32_t>(r));
    unlink(next);
    freeUrb(next);
  }
}

// Completes the aborted transfers of the record with nothing in flight (2/0x20) and frees them,
// as many as out takes; true when it stopped full (more may be left for another batch). Under
// the record mutex, on the owner's thread.
bool flushAborted(int index, Outbox& out) {
  auto& list = urbList(index);
  for (size_t k = 0; k < list.size();) {
    UsbSrvUrb* u = list[k];
    if ((u->flags & kUrbAborted) && !(u->flags & kUrbDiscard) && u->inFlight == 0 && !u->busy) {
      finalFrame(out, *u, kStatusGone, kCodeAborted);
      list.erase(list.begin() + static_cast<long>(k));
      freeUrb(u);
      if (out.count == 8) return true;
      continue;
    }
    ++k;
  }
  return false;
}

// What a reaped piece brings: completions into out, the next piece or queued transfer started.
// Under the record mutex; fd the record's; i the slot of the reaped piece.
void pieceReaped(int index, int fd, UsbSrvUrb* u, int i, Outbox& out) {
  UsbSrvUrb::Piece& piece = u->pieces[i];
  piece.inFlight = false;
  --u->inFlight;
  ++u->completed;
  usbdevfs_urb* p = piece.urb;
  if (u->flags & kUrbDiscard) {
    if (u->inFlight == 0 && !u->busy) {
      unlink(u);
      freeUrb(u);
    }
    return;
  }
  if (u->flags & (kUrbAborted | kUrbError)) {
    if (u->inFlight == 0 && !u->busy) {
      if (u->flags & kUrbAborted)
        finalFrame(out, *u, kStatusGone, kCodeAborted);
      else
        finalFrame(out, *u, statusOfError(u->firstError), static_cast<uint32_t>(u->firstError));
      const uint8_t endpoint = u->endpoint;
      unlink(u);
      freeUrb(u);
      startQueued(index, fd, endpoint, out);
    }
    return;
  }
  const int status = u->type == kUrbInterrupt ? 0 : p->status;
  const uint8_t endpoint = u->endpoint;
  if (status != 0) {
    u->flags |= kUrbError;
    u->firstError = status;
    discardUrb(fd, *u);
    if (u->inFlight == 0 && !u->busy) {
      finalFrame(out, *u, kStatusError, static_cast<uint32_t>(status));
      unlink(u);
      freeUrb(u);
      startQueued(index, fd, endpoint, out);
    }
    return;
  }
  if (!isIn(*u)) {
    if (u->inFlight == 0 && u->completed >= u->pieceCount && !u->busy) {
      finalFrame(out, *u, kStatusOk, kCodeNone);
      unlink(u);
      freeUrb(u);
    }
    return;
  }
  const bool full = p->actual_length == p->buffer_length;
  if (u->nextPiece < u->pieceCount && full) {
    // The next piece goes to usbfs (into the same slot, once this one's data is taken) before
    // this one goes to the client.
    dataFrame(out, *u, i, false);
    const int r = submitUsbfsUrbs(fd, *u, u->nextPiece);
    if (r == 0) return;
    finalFrame(out, *u, statusOfError(r), static_cast<uint32_t>(r));
  } else {
    dataFrame(out, *u, i, true);
  }
  unlink(u);
  freeUrb(u);
  startQueued(index, fd, endpoint, out);
}

// ---- Sessions' inboxes ---------------------------------------------------------------------

void sendNotice(UsbSrvWatch* session, uint32_t command, int index, int port) {
  uint8_t frame[kNoticeSize];
  encodeNotice({command, {static_cast<uint8_t>(index), static_cast<uint8_t>(port)}}, frame);
  if (usbSrvSend(session, frame, sizeof frame, kUsbSrvIoTimeoutMs) != static_cast<int>(sizeof frame))
    session->error = -1;
}

void deleteWatch(void* watch) { delete static_cast<UsbSrvWatch*>(watch); }

// On the watch's own thread: the descriptor is closed already, so the watch only leaves the
// dispatch; the task frees it once the running batch has ended.
void retireLocal(UsbSrvWatch* watch) {
  if (!watch) return;
  watch->dispatch = nullptr;
  watch->handler.fd = -1;
  if (watch->task && watch->handler.owner)
    watch->task->retireHandler(&watch->handler, deleteWatch);
  else
    delete watch;  // never registered, or disarmed without a retire: no batch can hold it
}

void armLocal(UsbSrvWatch* session, int index) {
  UsbPortRec& rec = *portRec(index);
  bool mine;
  {
    PortTableLock tableLock;
    mine = rec.owner == session && rec.state == kPortAttached && !rec.deviceWatch;
  }
  if (!mine || rec.fd < 0) return;
  UsbSrvWatch* watch = newDeviceWatch(session, rec.fd, index);
  if (watch) setPortDeviceWatch(index, watch);
}

// On the owner's thread: the completions of the record's aborted transfers, batch after batch.
void flushLocal(UsbSrvWatch* session, int index) {
  if (!isPortIndex(index)) return;
  UsbPortRec& rec = *portRec(index);
  for (bool more = true; more;) {
    Outbox out;
    {
      PortRecLock recLock(rec);
      if (!recLock.owns()) return;
      bool mine;
      {
        PortTableLock tableLock;
        mine = rec.owner == session;
      }
      if (!mine) return;
      more = flushAborted(index, out);
    }
    if (!sendOutbox(session, out)) return;
  }
}

// On the owner's thread: the 2/0x20 completion of a transfer that another thread dropped.
void sendAborted(UsbSrvWatch* session, uint32_t word0, uint32_t tag, uint32_t packets) {
  Outbox out;
  Frame* f = out.add();
  encodeReplyHeader(completionHeader(word0, tag, true, packets, 0, kStatusGone, kCodeAborted),
                    f->head);
  sendOutbox(session, out);
}

// Runs work(session) on the session's thread, through its task's inbox; false when the session
// has none (ended). The caller holds the mutex of a record the session owns, so the session
// cannot end meanwhile. Work still queued when the inbox closes is dropped.
template <typename Work>
bool postToSession(UsbSrvWatch* session, Work work) {
  if (!session || !session->task) return false;
  return postToInbox(session->task, [session, work](bool live) {
    if (live) work(session);
  });
}

}  // namespace

// ---- Sessions ------------------------------------------------------------------------------

bool onSessionThread(const UsbSrvWatch* session) {
  return session && session->task && session->task == currentTask();
}

int engineOpenSession(UsbSrvWatch* session) {
  if (!session || !session->task) return 0;
  return openInbox(session->task);
}

void engineCloseSession(UsbSrvWatch* session) {
  if (session && session->task) closeInbox(session->task);
}

void engineNotify(UsbSrvWatch* session, uint32_t command, int index, int port) {
  if (!session) return;
  if (onSessionThread(session)) {
    sendNotice(session, command, index, port);
    return;
  }
  (void)postToSession(session, [command, index, port](UsbSrvWatch* owner) {
    sendNotice(owner, command, index, port);
  });
}

void engineRetireWatch(UsbSrvWatch* session, UsbSrvWatch* deviceWatch) {
  if (!deviceWatch) return;
  if (!session) {
    delete deviceWatch;  // a watch without a session was never dispatched
    return;
  }
  if (onSessionThread(session)) {
    retireLocal(deviceWatch);
    return;
  }
  // A session that has ended, or ends before the work runs, has no epoll set to dispatch the
  // watch any more.
  const bool posted = session->task && postToInbox(session->task, [deviceWatch](bool live) {
    if (live)
      retireLocal(deviceWatch);
    else
      delete deviceWatch;
  });
  if (!posted) delete deviceWatch;
}

void engineArmWatch(UsbSrvWatch* session, int index) {
  if (!session || !isPortIndex(index)) return;
  if (onSessionThread(session)) {
    armLocal(session, index);
    return;
  }
  (void)postToSession(session, [index](UsbSrvWatch* owner) {
    PortRecLock recLock(*portRec(index));
    if (recLock.owns()) armLocal(owner, index);
  });
}

UsbSrvWatch* newDeviceWatch(UsbSrvWatch* session, int fd, int index) {
  if (!session || !session->task) return nullptr;
  return newUsbSrvWatch(session->task, fd, index, usb_srv_poll, EPOLLOUT | EPOLLHUP);
}

// ---- Counters and lists --------------------------------------------------------------------

int liveUrbCount() { return liveUrbs.load(std::memory_order_relaxed); }

int liveUsbfsUrbCount() { return liveUsbfsUrbs.load(std::memory_order_relaxed); }

uint64_t pieceBufferBytes() { return bufferBytes.load(std::memory_order_relaxed); }

uint64_t pooledPieceBytes() { return pooledBytes.load(std::memory_order_relaxed); }

void emptyPiecePool(UsbSrvPiecePool& pool) {
  for (int i = 0; i < pool.count; ++i) {
    free(pool.buffers[i]);
    pooledBytes.fetch_sub(pool.size, std::memory_order_relaxed);
    pool.buffers[i] = nullptr;
  }
  pool.count = 0;
}

UsbSrvPiecePool::~UsbSrvPiecePool() { emptyPiecePool(*this); }

void clearUrbCount() {
  liveUrbs.store(0, std::memory_order_relaxed);
  liveUsbfsUrbs.store(0, std::memory_order_relaxed);
  bufferBytes.store(0, std::memory_order_relaxed);
}

int transferCount(int index) {
  if (!isPortIndex(index)) return 0;
  PortRecLock recLock(*portRec(index));
  if (!recLock.owns()) return 0;
  return static_cast<int>(urbList(index).size());
}

void dropTransfers(int index, UsbSrvWatch* owner) {
  if (!isPortIndex(index)) return;
  for (UsbSrvUrb* u : urbList(index)) {
    if (u->busy) {
      u->orphaned = true;  // its owner answers it
      continue;
    }
    if (owner && !(u->flags & (kUrbDiscard | kUrbCompletionSent))) {
      // Each transfer the client still waits for ends with 2/0x20.
      const uint32_t word0 = u->word0;
      const uint32_t tag = u->tag;
      const uint32_t packets = u->type == kUrbIso ? u->packets : 0;
      postToSession(owner, [word0, tag, packets](UsbSrvWatch* session) {
        sendAborted(session, word0, tag, packets);
      });
    }
    freeUrb(u);
  }
  urbList(index).clear();
}

// Marks the record's transfers that match as aborted (clearing the given state flags) and asks
// usbfs for them back; their owner answers them: here when this is its thread, else through its
// inbox. Called with the record mutex held by held; unlocks it (before the owner's send).
template <typename Match>
void abortTransfers(int index, UsbPortRec& rec, PortRecLock& held, uint32_t clear, Match match) {
  bool any = false;
  for (UsbSrvUrb* u : urbList(index)) {
    if ((u->flags & kUrbDiscard) || !match(*u)) continue;
    u->flags = (u->flags & ~clear) | kUrbAborted;
    discardUrb(rec.fd, *u);
    any = true;
  }
  UsbSrvWatch* owner;
  {
    PortTableLock tableLock;
    owner = rec.owner;
  }
  if (any && owner) {
    if (onSessionThread(owner)) {
      Outbox out;
      const bool more = flushAborted(index, out);
      held.unlock();
      if (sendOutbox(owner, out) && more) flushLocal(owner, index);
      return;
    }
    postToSession(owner, [index](UsbSrvWatch* session) { flushLocal(session, index); });
  }
  held.unlock();
}

void cancelAllUrbs(int index) {
  if (!isPortIndex(index)) return;
  UsbPortRec& rec = *portRec(index);
  PortRecLock recLock(rec);
  if (!recLock.owns()) return;
  abortTransfers(index, rec, recLock, kUrbPrepared, [](const UsbSrvUrb&) { return true; });
}

// ---- Reaping -------------------------------------------------------------------------------

int usb_srv_poll(UsbSrvWatch* watch) {
  const int index = watch ? watch->recordIndex : -1;
  if (!isPortIndex(index)) return 0;
  UsbPortRec& rec = *portRec(index);
  // A few reaps per wake-up; the descriptor stays ready while more wait. Their completions go
  // to the client together, in reap order.
  Outbox out;
  UsbSrvWatch* outOwner = nullptr;
  auto flush = [&] {
    const bool ok = sendOutbox(outOwner, out);
    out.clear();
    return ok;
  };
  for (int round = 0; round < 16; ++round) {
    PortRecLock recLock(rec);
    if (!recLock.owns()) break;
    bool current;
    UsbSrvWatch* owner;
    {
      PortTableLock tableLock;
      current = rec.deviceWatch == watch;
      owner = rec.owner;
    }
    if (!current || rec.fd < 0 || rec.fd != watch->fd) break;
    if (out.count > 0 && (owner != outOwner || !out.hasRoomForAPiece())) {
      recLock.unlock();
      if (!flush()) return 0;
      continue;
    }
    usbdevfs_urb* reaped = nullptr;
    const int r = platform::usbfsIoctl(rec.fd, USBDEVFS_REAPURBNDELAY, &reaped);
    if (r < 0) {
      recLock.unlock();
      if (!flush()) return 0;
      if (r == -ENODEV) {
        {
          PortTableLock tableLock;
          rec.noPowerOff = 1;
        }
        // The device commands' revocation, as the table calls it for a device that is gone.
        if (usbTableHooks().revokeAttachment) usbTableHooks().revokeAttachment(index);
      } else if (r == -EINTR) {
        fprintf(stderr, "%s %d EINTR\n", "usb_srv_poll", 2121);
      }
      return 0;
    }
    auto* u = reaped ? static_cast<UsbSrvUrb*>(reaped->usercontext) : nullptr;
    int piece = -1;
    if (u && onList(index, u))
      for (int i = 0; i < u->slotCount; ++i)
        if (u->pieces[i].urb == reaped && u->pieces[i].inFlight) piece = i;
    if (piece < 0) {
      recLock.unlock();
      fprintf(stderr, "usb_srv_poll: reaped URB %p of record %d not found\n",
              static_cast<void*>(reaped), index);
      continue;
    }
    outOwner = owner;
    pieceReaped(index, rec.fd, u, piece, out);
  }
  flush();
  return 0;
}

// ---- Requests ------------------------------------------------------------------------------

namespace {

int reply(UsbSrvWatch* s, const RequestHeader& request, uint32_t status, uint32_t code) {
  return usbSrvReply(s, request, status, code);
}

// Refuses a request whose OUT data is still on the stream: drained when it is not too much
// (the session goes on), else the session ends.
int refuse(UsbSrvWatch* s, const RequestHeader& request, uint64_t outBytes, uint32_t status,
           uint32_t code) {
  if (outBytes > kUsbMaxDrain || !usbSrvDrain(s, outBytes, kUsbSrvIoTimeoutMs)) {
    reply(s, request, status, code);
    return -1;
  }
  reply(s, request, status, code);
  return 0;
}

// An OUT transfer: receives and submits its pieces back to back.
int submitOut(UsbSrvWatch* s, const RequestHeader& request, UsbPortRec& rec, UsbSrvUrb* u) {
  const int index = u->recordIndex;
  const int pieceCount = u->pieceCount;
  uint32_t left = u->total;
  for (int i = 0; i < pieceCount; ++i) {
    UsbSrvUrb::Piece& piece = slotOf(*u, i);
    const uint32_t length = pieceLength(*u, i);
    const bool room = !length || allocBuffer(*u, piece, length);
    const int got = room && length ? usbSrvRecv(s, piece.buffer, static_cast<int>(length),
                                                 kUsbSrvIoTimeoutMs)
                                    : 0;
    PortRecLock recLock(rec);
    if (!recLock.owns()) return -1;
    u->busy = false;
    if (room && got != static_cast<int>(length)) {
      // What came in is not all of the piece: nothing of it goes to the device.
      if (u->orphaned) {
        freeUrb(u);
      } else {
        u->flags = kUrbError;
        discardUrb(rec.fd, *u);
        if (u->inFlight == 0) {
          unlink(u);
          freeUrb(u);
        } else {
          u->flags |= kUrbDiscard;  // freed when reaped, without completion
        }
      }
      recLock.unlock();
      reply(s, request, kStatusError, kCodeMalformed);
      return -1;
    }
    if (u->orphaned) {
      // The device was taken away meanwhile.
      freeUrb(u);
      recLock.unlock();
      left -= length;
      if (!usbSrvDrain(s, left, kUsbSrvIoTimeoutMs)) return -1;
      reply(s, request, kStatusError, kCodeNoDevice);
      return 0;
    }
    const int r = room ? submitUsbfsUrbs(rec.fd, *u, i) : -ENOMEM;
    left -= length;
    if (r < 0) {
      ++u->completed;
      u->flags |= kUrbError;
      u->firstError = r;
      Outbox out;
      if (u->inFlight == 0) {
        // Nothing of it is with usbfs: answered now.
        const uint8_t endpoint = u->endpoint;
        unlink(u);
        freeUrb(u);
        startQueued(index, rec.fd, endpoint, out);
        recLock.unlock();
        if (!usbSrvDrain(s, left, kUsbSrvIoTimeoutMs)) return -1;
        Outbox first;
        Frame* f = first.add();
        RequestHeader rq = request;
        encodeReplyHeader(completionHeader(rq.word0, rq.tag, true, 0, 0, statusOfError(r),
                                           static_cast<uint32_t>(r)),
                          f->head);
        if (!sendOutbox(s, first) || !sendOutbox(s, out)) return -1;
        return 0;
      }
      // The earlier pieces come back first; the one final completion carries this error.
      discardUrb(rec.fd, *u);
      recLock.unlock();
      if (!usbSrvDrain(s, left, kUsbSrvIoTimeoutMs)) return -1;
      return 0;
    }
    // The piece's buffer belongs to usbfs now. Once the last piece is there, the transfer may
    // complete and be freed by whoever reaps it or closes the record: it is not touched again.
    if (i + 1 < pieceCount) u->busy = true;
  }
  return 0;
}

}  // namespace

int submitUrb(UsbSrvWatch* s, const RequestHeader& request, std::span<const uint8_t> fixed) {
  UrbHeader urb;
  if (!decodeUrbHeader(fixed, &urb)) {
    reply(s, request, kStatusError, kCodeMalformed);
    return -1;
  }
  UrbPayload layout;
  if (!urbPayload(request.word0, urb, &layout)) {
    // A control transfer without a whole setup packet is refused and its bytes read off; an
    // impossible packet count or control length leaves a stream that cannot be trusted.
    if (urb.type == kUrbControl && urb.outLength < kSetupPacketSize)
      return refuse(s, request, urb.outLength, kStatusError, kCodeMalformed);
    reply(s, request, kStatusError, kCodeMalformed);
    return -1;
  }
  IsoPacket packets[kMaxIsoPackets];
  if (layout.packets) {
    uint8_t descriptors[kMaxIsoPackets * kIsoPacketSize];
    const int n = static_cast<int>(layout.descriptorBytes);
    if (usbSrvRecv(s, descriptors, n, kUsbSrvIoTimeoutMs) != n) {
      reply(s, request, kStatusError, kCodeMalformed);
      return -1;
    }
    // Packets that add up to more than the buffer would let usbfs run past it.
    if (!decodeIsoPackets({descriptors, layout.descriptorBytes}, layout.packets, urb, packets))
      return refuse(s, request, layout.outBytes, kStatusError, kCodeMalformed);
  }
  if (urb.type == kUrbControl) return processCtrlReq(s, request, urb);

  const int index = urb.ref.index;
  if (!checkPortRef(index, urb.ref.port))
    return refuse(s, request, layout.outBytes, kStatusError, kCodeNoDevice);
  if (!portAttachedBy(index, s))
    return refuse(s, request, layout.outBytes, kStatusRefused, kCodeNotAttached);
  UsbPortRec& rec = *portRec(index);
  bool video;
  {
    PortTableLock tableLock;
    video = rec.video;
  }
  const bool in = urb.endpoint & 0x80;
  const uint32_t total = in ? urb.inLength : urb.outLength;
  if (!splitsIntoPieces(urb.type, video) && total > kUsbMaxSinglePiece)
    return refuse(s, request, layout.outBytes, kStatusError, kCodeMalformed);

  // Past the session's budget the request is refused as a buffer that cannot be had; the
  // transfers it holds go on.
  if (!budgetFits(s, bytesHeld(splitsIntoPieces(urb.type, video), in, total)))
    return refuse(s, request, layout.outBytes, kStatusError, kCodeMalformed);
  UsbSrvUrb* u = sUrb(s, request, urb, packets, layout.packets, video);
  if (!u) {
    fprintf(stderr, "%s Error: new purb:%p mem fault!?\n", "submitUrb", static_cast<void*>(u));
    return refuse(s, request, layout.outBytes, kStatusError, kCodeNoDevice);
  }
  PortRecLock recLock(rec);
  if (!recLock.owns()) {
    freeUrb(u);
    return refuse(s, request, layout.outBytes, kStatusError, kCodeNoDevice);
  }
  if (rec.fd < 0 || !portAttachedBy(index, s)) {
    recLock.unlock();
    freeUrb(u);
    return refuse(s, request, layout.outBytes, kStatusError, kCodeNoDevice);
  }
  urbList(index).push_back(u);
  if (in) {
    if (urb.type == kUrbBulk && findUrb(index, urb.endpoint, kUrbSubmitted)) {
      u->flags = kUrbPrepared;  // started when the transfer before it leaves
      return 0;
    }
    u->flags = kUrbSubmitted;
    const int r = submitUsbfsUrbs(rec.fd, *u, 0);
    if (r < 0) {
      unlink(u);
      freeUrb(u);
      recLock.unlock();
      Outbox out;
      Frame* f = out.add();
      encodeReplyHeader(completionHeader(request.word0, request.tag, true,
                                         urb.type == kUrbIso ? layout.packets : 0, 0,
                                         statusOfError(r), static_cast<uint32_t>(r)),
                        f->head);
      sendOutbox(s, out);
    }
    return 0;
  }
  u->flags = kUrbSubmitted;
  u->busy = true;
  recLock.unlock();
  return submitOut(s, request, rec, u);
}

int cmdCancelUrb(UsbSrvWatch* s, const RequestHeader& request, std::span<const uint8_t> fixed) {
  uint32_t tag = 0;
  if (!decodeU32(fixed, &tag)) {
    reply(s, request, kStatusError, kCodeMalformed);
    return 0;
  }
  Outbox out;
  UsbSrvWatch* owner = s;
  for (int index = portRecordCount() - 1; index >= 0; --index) {
    if (!portAttachedBy(index, s)) continue;
    UsbPortRec& rec = *portRec(index);
    PortRecLock recLock(rec);
    if (!recLock.owns()) continue;
    UsbSrvUrb* found = nullptr;
    for (UsbSrvUrb* u : urbList(index))
      if (u->tag == tag && !(u->flags & kUrbDiscard) && !u->orphaned) {
        found = u;
        break;
      }
    if (!found) continue;
    const bool wasSubmitted = found->flags & kUrbSubmitted;
    const uint8_t endpoint = found->endpoint;
    if (found->inFlight == 0) {
      unlink(found);
      freeUrb(found);
    } else {
      found->flags = (found->flags & ~(kUrbSubmitted | kUrbPrepared)) | kUrbDiscard;
      discardUrb(rec.fd, *found);
    }
    if (wasSubmitted) startQueued(index, rec.fd, endpoint, out);
    break;
  }
  usbSrvReply(s, request, kStatusOk, kCodeNone);
  sendOutbox(owner, out);
  return 0;
}

int cmdDiscardEp(UsbSrvWatch* s, const RequestHeader& request, std::span<const uint8_t> fixed) {
  DeviceArg arg;
  if (!decodeDeviceArg(fixed, &arg)) return -1;
  if (!checkPortRef(arg.ref.index, arg.ref.port))
    return reply(s, request, kStatusError, kCodeNoDevice);
  const int index = arg.ref.index;
  if (const uint32_t refused = deviceCommandRefusal(s, index, arg.ref.port))
    return reply(s, request, kStatusRefused, refused);
  UsbPortRec& rec = *portRec(index);
  if (portState(index) != kPortAttached) return reply(s, request, kStatusError, kCodeMalformed);
  PortRecLock recLock(rec);
  if (!recLock.owns()) return reply(s, request, kStatusError, kCodeMalformed);
  const bool open = rec.fd >= 0;
  recLock.unlock();
  if (!open) return reply(s, request, kStatusError, kCodeMalformed);
  if (reply(s, request, kStatusOk, kCodeNone) < 0) return -1;
  if (!recLock.lock()) return 0;
  const uint8_t endpoint = arg.arg;
  abortTransfers(index, rec, recLock, kUrbPrepared | kUrbSubmitted,
                 [endpoint](const UsbSrvUrb& u) { return u.endpoint == endpoint && !u.orphaned; });
  return 0;
}
