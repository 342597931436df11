// The packet tunnel transport: IPv4 packets in encrypted UDP datagrams.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "client/transport.h"
#include "hostnet/tun/tun_batch.h"
#include "hostnet/udp/udp_batch.h"
#include "hostnet/udp/udp_send_queue.h"
#include "protocol/message_map.h"
#include "protocol/mt19937.h"

struct event;

class TunnelTransport : public Transport {
 public:
  // Room for one datagram; a longer one is cut to this size by the system.
  static constexpr size_t kReceiveBufferSize = 66048;
  // Receive entries per system call (each one datagram, or a coalesced run where the system
  // offers that), and receive calls per wake-up before the loop turns to the device again.
  static constexpr int kBatchSize = 32;
  static constexpr int kReceiveCallsPerWake = 4;
  static constexpr size_t kDatagramsPerWake = kBatchSize * kReceiveCallsPerWake;
  // Socket buffers asked for: a burst of a fast sender stays queued rather than dropped.
  static constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

  explicit TunnelTransport(TransportHost& owner);
  ~TunnelTransport() override;
  TunnelTransport(const TunnelTransport&) = delete;
  TunnelTransport& operator=(const TunnelTransport&) = delete;

  void devInput(const uint8_t* packet, size_t length) override;
  void onTimer() override;
  bool startTransport() override;
  void implClean() override;
  void onDevReady() override;
  void sendOff() override;
  void devBatchBegin() override;
  void devBatchEnd() override;
  // Sends "con" once the server's "aur" is accepted.
  void onAuthenticated() override;

  void emitObscurePacket();
  void emitClientAuth();
  void sendControl(const MessageMap& message);

  // Read callback body: the waiting datagrams, in batches, a bounded number per wake-up.
  void onDatagram();
  // A datagram that came from the server's address: header walk, decryption, dispatch.
  // The bytes are unscrambled and decrypted in place.
  void receiveDatagram(uint8_t* datagram, size_t length);

  int descriptor() const { return socketFd; }
  // Whether runs of datagrams still go out segmented, and how many such sends went out.
  bool segmentationOn() const { return packetQueue.segmentation(); }
  uint64_t segmentedSends() const { return packetQueue.segmentedSends(); }
  // Receives that handed over a coalesced run of datagrams.
  uint64_t coalescedReceives() const { return coalescedReceives_; }
  const struct sockaddr_storage& serverAddress() const { return serverSockaddr; }
  socklen_t serverAddressLength() const { return serverSockaddrLength; }

 private:
  void sendDatagram(const std::vector<uint8_t>& datagram);
  // Sends the device packets gathered in the batch.
  void flushPackets();
  void handleControl(const uint8_t* text, size_t length);
  void writeToDevice(const uint8_t* packet, size_t length);
  bool fromServer(const struct sockaddr_storage& source, socklen_t length) const;

  // Device packets are framed and encrypted straight into the queue's buffer, back to back;
  // sent in one batch (runs of equal datagrams as one buffer where the system segments).
  UdpSendQueue packetQueue;
  bool batching = false;
  Mt19937 packetRandom;
  struct sockaddr_storage serverSockaddr;
  socklen_t serverSockaddrLength = 0;
  int socketFd = -1;
  struct event* readEvent = nullptr;
  // Received datagrams are unscrambled and decrypted here, in place; allocated once.
  std::vector<uint8_t> receiveBuffer;
  std::vector<UdpMessage> receiveMessages;
  // Packets for the device from one receive batch, written (coalesced) when the batch is done.
  TunWriteBatch deviceWrites;
  bool receiving = false;
  uint64_t coalescedReceives_ = 0;
  // Control datagrams are built here, apart from the device-packet buffer.
  std::vector<uint8_t> controlDatagram;
};
