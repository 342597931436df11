// Relay classes of the proxy transport: a relay pairs the application's side (a TCP
// connection or a UDP flow) with a TCP connection to the server, and pumps bytes between
// them, encrypting towards the server and decrypting back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "protocol/ctr_stream.h"
#include "protocol/proxy_request_header.h"
#include "proxy/local_request.h"

struct evbuffer;
struct event;

class ProxyTransport;
struct ProxyState;
class Relay;

constexpr size_t MAX_CONN_BUFFER_SIZE = 16384;
constexpr size_t MAX_RESPONSE_HEADER = 8192;
// A server connection that is neither made nor refused within this time closes its relay.
constexpr int kConnectTimeoutSeconds = 10;

enum HandshakeState : int { HandshakeNone = 0, HandshakeFailed = 1, HandshakeInProgress = 2, HandshakeDone = 3 };
enum SideState : int { ConnInitial = 0, ConnConnecting = 1, ConnConnected = 2, ConnClosed = 3 };
enum LocalMode : int { ModeNat = 1, ModeSocks4 = 4, ModeSocks5 = 5, ModeHttp = 72, ModeUdp = 129 };

class RelaySide {
 public:
  RelaySide() = default;
  virtual ~RelaySide();
  RelaySide(const RelaySide&) = delete;
  RelaySide& operator=(const RelaySide&) = delete;
  virtual std::string name() const = 0;
  virtual void handshake() = 0;
  virtual void onDataQueued(size_t bytes) = 0;

  // Set-up of a side: fresh buffers, no descriptor, no events.
  void setUp(Relay* owner);
  // Takes the descriptor, makes it non-blocking (unless it already is) and creates both events
  // on the client's base.
  bool attachFd(int descriptor, bool nonBlocking = false);
  RelaySide* peer() const;

  static void onReadable(int fd, short what, void* arg);
  static void onWritable(int fd, short what, void* arg);

  Relay* context = nullptr;
  int handshakeState = HandshakeNone;
  int connState = ConnInitial;
  evbuffer* input = nullptr;
  evbuffer* output = nullptr;
  event* readEvent = nullptr;
  event* writeEvent = nullptr;
  int fd = -1;
  size_t readSize = 0;  // the next read's size (0: not read yet, the small size)
  bool outputMovedChain = false;  // output holds a bulk chain (moved whole, or a long extent transformed into it)
  // Bytes this side's socket is known to take without waiting: its room when last asked, less
  // what the other side has read for it since (acknowledgements only add to the room). 0: ask.
  long sendRoom = 0;
};

class LocalSide : public RelaySide {
 public:
  std::string name() const override;
  void handshake() override;

  uint32_t address = 0;  // network order
  uint16_t port = 0;     // network order
  int mode = 0;
  // A local client's relay must be set up by then (relaySetUp; 0: not watched, or set up).
  // Until then the client may also lose its place to a newcomer (accept_guard.h).
  time_t handshakeDeadline = 0;
  // The client's request as the server reads it: complete once a SOCKS4 request or a NAT
  // flow's destination is taken, or once the SOCKS5 request or HTTP head relayed after the
  // local handshake has passed whole.
  RelayedRequestScan request;

 protected:
  // Bytes from the server were queued for this side: records the receive time, marks the flow
  // active in its table (at most every 9 seconds) and counts the bytes.
  void noteReceived(size_t bytes);
};

class LocalTcpSide : public LocalSide {
 public:
  void onDataQueued(size_t bytes) override;
};

class LocalUdpSide : public LocalSide {
 public:
  void onDataQueued(size_t bytes) override;
};

class RemoteSide : public RelaySide {
 public:
  std::string name() const override;
  void handshake() override;
  void onDataQueued(size_t bytes) override;

  std::string label = "Remote(Unknown)";
  int responseState = FetchIncomplete;
};

class Relay {
 public:
  Relay();
  virtual ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  virtual std::string name() const = 0;

  ProxyTransport* proxy = nullptr;
  // The data block that owns this relay (through its NAT item); outlives it.
  ProxyState* data = nullptr;
  time_t lastActive = 0;
  LocalSide* local = nullptr;
  RemoteSide* remote = nullptr;
  uint8_t nonce[16] = {};
  std::string nonceHex;
  CtrStream toLocal;
  CtrStream toRemote;
  ProxyRequestHeader requestHeader;
  bool keyReady = false;  // the handshake key could be drawn
};

class TcpRelay : public Relay {
 public:
  std::string name() const override;
};

class UdpRelay : public Relay {
 public:
  std::string name() const override;
};

// Common field set-up of a new relay; it counts in its data block's relayCount until destroyed.
void initRelay(Relay* context, ProxyTransport* transport);
// Connects to the server and builds a TCP relay with both sides set up; none on failure.
TcpRelay* newTcpRelay(ProxyTransport* transport);

// A relay is set up once the client's request is complete and the server's handshake is done:
// from then on it is relaying (its answer may take as long as the destination takes), never
// closed by the set-up deadline nor given up for a newcomer. Clears the deadline then.
bool relaySetUp(const Relay* context);
void noteRelaySetUp(Relay* context);

void transferBuffer(RelaySide* conn);
// Appends length bytes of source to destination, transformed by stream on the way: the
// transform writes straight into space reserved at the end of destination, one pass over the
// bytes. False, with nothing appended and the stream untouched, when no space was given.
bool appendTransformed(evbuffer* destination, CtrStream& stream, const uint8_t* source, size_t length);
void onRead(RelaySide* conn, size_t n);
void onWrite(RelaySide* conn);
void onEof(RelaySide* conn, int err);
void writeAsyncWait(RelaySide* conn);
void readAsync(RelaySide* conn);
// Stops reading from conn until the next readAsync.
void readStop(RelaySide* conn);
// Writes what conn has queued now when its socket is connected and was not full, then arms
// the write event for what is left (writeAsyncWait).
void writeSoon(RelaySide* conn);
void connectAsync(RelaySide* conn);
void scheduleClose(Relay* context);

// Queues the server handshake and, with an address or a domain, the destination record.
// domain == nullptr means "no domain".
void requestRemote(RemoteSide* remote, uint32_t address, const std::string* domain, uint16_t port);

// The SOCKS5 CONNECT record naming a destination (before encryption).
std::string buildDestinationRecord(uint32_t address, const std::string* domain, uint16_t port);
