// A client of the USB server protocol: one connection over TCP or TLS (IPv4 or IPv6), requests
// out, replies and server notices in, with a time-out on every wait, and the protocol's commands
// as calls. Used by the kvd-usb tool, the end-to-end tests and the benchmarks.
//
// Every reply is bounded before it is read: by the command table of the wire protocol, and for
// transfer completions by what the request asked for. Frames are read into a buffer, so a
// time-out never leaves the stream out of step. Writes over TLS may raise SIGPIPE when the
// server has gone: programs using this library ignore SIGPIPE.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "usbsrv/wire.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// Default TCP ports of the server: plain and TLS.
inline constexpr int kUsbPlainPort = 9200;
inline constexpr int kUsbTlsPort = 9443;

// How to reach the server.
struct UsbClientOptions {
  std::string host;       // name or address
  int port = 0;           // 0: 9200, or 9443 with TLS
  bool tls = false;       // TLS session over the connection
  int family = 0;         // AF_UNSPEC (0), AF_INET or AF_INET6
  std::string caFile;     // verify the server's certificate and name against it; "": no check
  int timeoutMs = 5000;   // connect, handshake, and each wait for a reply or for progress
};

// One frame from the server: a reply header with its data, or a notice.
struct UsbFrame {
  usbwire::FrameKind kind = usbwire::FrameKind::kInvalid;  // kReply or kNotice
  usbwire::ReplyHeader reply;                              // the reply header (kReply)
  usbwire::Notice notice;                                  // the notice (kNotice)
  std::vector<uint8_t> data;                               // the reply data
  uint8_t head[usbwire::kReplyHeaderSize] = {};            // the header bytes as received
  size_t headSize = 0;                                     // 24 for replies, 18 for notices
};

// One transfer request for CMD_SUBMIT_URB.
struct UsbTransfer {
  usbwire::DeviceRef ref;                   // the device
  uint8_t endpoint = 0;                     // endpoint address, bit 7 for IN
  uint8_t type = usbwire::kUrbBulk;         // usbwire::UrbType
  uint32_t inLength = 0;                    // bytes wanted from the device
  std::vector<uint8_t> out;                 // OUT data (control: the setup packet first)
  std::vector<usbwire::IsoPacket> packets;  // isochronous packet descriptors
  uint8_t lowByte = 0;                      // low byte of word 0, echoed by the server
};

// The outcome of a transfer: the final completion's status and code, and what came in.
struct UsbTransferResult {
  uint32_t status = 0;                      // status of the final completion
  uint32_t code = 0;                        // its code
  std::vector<uint8_t> data;                // IN bytes of all pieces (isochronous: packed)
  std::vector<usbwire::IsoResult> packets;  // isochronous IN: one per packet
  int partials = 0;                         // 0x101C replies before the final one
};

// A port key for the key proofs; port 0 stands for every port without a key of its own.
struct UsbPortKey {
  int port = 0;     // 1..20, or 0
  std::string key;  // the key text
};

// One connection to the server.
class UsbClient {
 public:
  UsbClient();
  // Closes the connection.
  ~UsbClient();
  UsbClient(const UsbClient&) = delete;
  UsbClient& operator=(const UsbClient&) = delete;

  // Connects (and shakes hands over TLS) within the time-out; returns 1, or 0 with error().
  int connect(const UsbClientOptions& options);
  // Closes the connection; pending frames and notices are dropped.
  void close();
  // Whether a connection is open.
  bool isOpen() const { return fd_ >= 0; }
  // Whether the server closed the connection (as against a failure on our side).
  bool closedByServer() const { return closedByServer_; }
  // The last failure as text.
  const std::string& error() const { return error_; }
  // The TLS protocol and cipher ("TLSv1.3 TLS_AES_256_GCM_SHA384"), "" without TLS.
  std::string cipher() const;
  // The time-out of each wait in milliseconds.
  int timeoutMs() const { return timeoutMs_; }

  // A fresh tag for a request (never 0).
  uint32_t newTag();
  // Sends a request header and its payload; the header's length is taken as given. 1 or 0.
  int sendRequest(const usbwire::RequestHeader& header, std::span<const uint8_t> payload);
  // Sends bytes as they are. 1, or 0 when the time-out passed without progress or sending failed.
  int sendRaw(std::span<const uint8_t> bytes);
  // Registers the tag of a submitted transfer: each of its completions may carry maxData bytes.
  // The registration ends when awaitTransfer takes the final completion.
  void expectTransfer(uint32_t tag, uint64_t maxData);
  // The next frame (frames put aside by awaitReply first): 1 with a frame, 0 when none came
  // within timeoutMs (a partial frame stays buffered), -1 when the connection closed or the
  // stream broke the protocol (error()).
  int readFrame(UsbFrame* frame, int timeoutMs);
  // Waits for the reply of command (0x1000 + n, or 0x1008/0x101C) with the tag. Notices go to
  // onNotice; other replies are put aside for readFrame (at most 256). 1, or 0 with error().
  int awaitReply(uint32_t tag, uint32_t replyCommand, UsbFrame* frame);
  // Sends a request with a fresh tag and waits for its reply. word0's low byte and, for
  // CMD_LIST, the length field are sent as given (-1: the payload's length). 1 or 0.
  int call(uint32_t command, std::span<const uint8_t> payload, UsbFrame* reply,
           uint32_t word0 = 0, int64_t lengthField = -1);

  // Called for every notice that arrives while a reply is awaited; by default they are kept in
  // notices (at most 1024).
  std::function<void(const usbwire::Notice&)> onNotice;
  // Notices kept while no onNotice is set.
  std::deque<usbwire::Notice> notices;

  // ---- Commands. Each returns 1 when the reply came (its header in *reply), else 0. ----

  // CMD_VERSION_PORTS (or CMD_VERSION) with the challenge as tag: the session's key challenge.
  int version(uint32_t challenge, bool withPorts, usbwire::VersionInfo* info,
              usbwire::ReplyHeader* reply);
  // CMD_LIST with a key-proof list for the keys (none: empty payload), computed for the
  // session's challenge in the given form; entries get the listed devices.
  int list(const std::vector<UsbPortKey>& keys, uint32_t challenge, usbwire::ProofForm form,
           std::vector<usbwire::ListEntry>* entries, usbwire::ReplyHeader* reply);
  // CMD_ATTACH with the host name (nullptr: none).
  int attach(usbwire::DeviceRef ref, const char* hostName, usbwire::ReplyHeader* reply);
  // CMD_DETACH.
  int detach(usbwire::DeviceRef ref, usbwire::ReplyHeader* reply);
  // CMD_PORT_INFO.
  int portInfo(usbwire::DeviceRef ref, usbwire::PortInfo* info, usbwire::ReplyHeader* reply);
  // CMD_TAG_LIST.
  int tagList(std::vector<usbwire::TagEntry>* tags, usbwire::ReplyHeader* reply);
  // CMD_DEVICE_NAME.
  int deviceName(std::string* name, usbwire::ReplyHeader* reply);
  // CMD_ATTACHED_MAP.
  int attachedMap(uint32_t* map, usbwire::ReplyHeader* reply);
  // CMD_KEEP_ALIVE; echo gets the value the server echoed.
  int keepAlive(uint32_t value, uint32_t* echo, usbwire::ReplyHeader* reply);
  // A command whose payload is {index, port, byte}: CMD_CLAIM_IF, CMD_RELEASE_IF,
  // CMD_DISCARD_EP or CMD_CLEAR_HALT. CMD_CLEAR_HALT gets no reply for a bad reference: that
  // shows as a time-out.
  int deviceArgCommand(uint32_t command, usbwire::DeviceArg arg, usbwire::ReplyHeader* reply);
  // CMD_RESET.
  int reset(usbwire::DeviceRef ref, usbwire::ReplyHeader* reply);
  // CMD_SET_CONFIG with its pairs.
  int setConfig(usbwire::DeviceRef ref, uint8_t value,
                const std::vector<usbwire::InterfaceSetting>& pairs, usbwire::ReplyHeader* reply);
  // CMD_CANCEL_URB for a transfer's tag.
  int cancel(uint32_t transferTag, usbwire::ReplyHeader* reply);

  // Sends CMD_SUBMIT_URB and registers its completions; returns the tag, 0 when sending failed.
  uint32_t submit(const UsbTransfer& transfer);
  // Waits for the completions of a submitted transfer up to the final one (a time-out of
  // timeoutMs between two of them); IN data of all pieces are gathered. 1, or 0 with error().
  int awaitTransfer(uint32_t tag, UsbTransferResult* result);
  // submit and awaitTransfer; on a time-out the transfer is cancelled. 1 or 0.
  int transfer(const UsbTransfer& transfer, UsbTransferResult* result);

  // The text of a reply's status and code ("refused: the port requires TLS").
  static std::string describe(uint32_t status, uint32_t code);

 private:
  // Waits for the descriptor to become ready for events until the deadline (ms of
  // CLOCK_MONOTONIC): 1 ready, 0 timed out, -1 failure.
  int waitFd(short events, int64_t deadline);
  // Reads what is there into the buffer: 1 bytes came, 0 timed out, -1 closed or failed.
  int receiveSome(int64_t deadline);
  // Whether n bytes are buffered, reading until the deadline: 1, 0 timed out, -1 closed/failed.
  int buffered(size_t n, int64_t deadline);
  // Reads the next frame from the stream only.
  int readStreamFrame(UsbFrame* frame, int timeoutMs);
  // The largest data length a reply header may announce; false when it may not come at all.
  bool replyBound(const usbwire::ReplyHeader& header, uint64_t* bound) const;
  // Sends a request as call does and keeps only its reply's header (in *reply). 1 or 0.
  int replyCall(uint32_t command, std::span<const uint8_t> payload, usbwire::ReplyHeader* reply);
  // Handles a notice that arrived while waiting.
  void deliverNotice(const usbwire::Notice& notice);
  int fail(const std::string& text);
  int connectTls(const UsbClientOptions& options, int64_t deadline);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int timeoutMs_ = 5000;
  bool closedByServer_ = false;
  std::string error_;
  uint32_t nextTag_ = 1;
  std::vector<uint8_t> rx_;  // received bytes, rxStart_..rxEnd_ not yet taken
  size_t rxStart_ = 0;
  size_t rxEnd_ = 0;
  std::deque<UsbFrame> aside_;                // replies put aside by awaitReply
  std::map<uint32_t, uint64_t> transfers_;    // tag -> largest data of one completion
};
