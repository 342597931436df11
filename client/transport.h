// The transport interface of the client object.
#pragma once

#include <cstddef>
#include <cstdint>

class Client;

class Transport {
 public:
  explicit Transport(Client* owner) : client(owner) {}
  virtual void devInput(const uint8_t* packet, size_t length) = 0;
  virtual void onTimer() = 0;
  virtual bool startTransport() = 0;
  virtual void implClean() = 0;
  virtual void onDevReady() = 0;
  virtual void sendOff() = 0;
  // The device pump brackets the packets of one wake-up with these, so a transport may gather
  // its output and send it at the end. devInput outside a bracket sends at once.
  // A frame from a device with offloads, whole: the virtio-net header, then the packet (a TCP
  // super-packet of up to 64 KiB, or a packet whose checksum is left to the receiver). The
  // transport may rewrite it in place. False leaves it to the pump, which splits it into plain
  // packets for devInput.
  virtual bool devInputFrame(uint8_t* /*frame*/, size_t /*length*/) { return false; }
  virtual void devBatchBegin() {}
  virtual void devBatchEnd() {}
  virtual ~Transport() = default;

  Client* client;
};
