// Device packets into the packet view and the proxy transport's device path: one packet at a
// time through devInput, and the same packets as one queue drained by the client's device read
// callback. A TCP segment whose checksum was right before the NAT rewrote it is right after.
// On Linux the packets also go in as frames of a device with offloads (each one's first ten
// bytes read as its virtio-net header): taken whole, split, or dropped.
#include <arpa/inet.h>
#include <event2/event.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "client/client.h"
#include "hostnet/tun/tun_device.h"
#ifdef __linux__
#include "hostnet/tun/tun_device_linux.h"
#endif
#include "proxy/proxy_transport.h"
#include "proxy/proxy_state.h"
#include "support/packet_view.h"

namespace {

// The client, its event base and its device read buffers live across sessions, as in the
// service; each session has its own transport and device.
struct Harness {
  Client client;
  std::shared_ptr<ProxyTransport> transport;
  int device[2] = {-1, -1};  // [0] the service's end, [1] ours

  Harness() {
    client.serverIp4 = inet_addr("192.0.2.10");
    client.eventBase = event_base_new();
    startSession();
  }
  void startSession() {
    client.switchState(StatePrepared);
    client.switchState(StateConnected);
    transport = std::make_shared<ProxyTransport>(client);
    client.transport = transport;
    resetData();
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, device) != 0) abort();
    int size = 4 * 1024 * 1024;
    for (int fd : device) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    fcntl(device[1], F_SETFL, O_NONBLOCK);
    if (!client.attachDev(std::make_shared<TunDev>(device[0]))) abort();
  }
  // As the driver ends a session: the client cleans up (closing its end of the device).
  void endSession() {
    client.clean();
    transport.reset();
    close(device[1]);
  }
  void resetData() {
    transport->proxyData = std::make_shared<ProxyState>();
    // No server can be reached: UDP flows fail at creation and are dropped.
    transport->proxyData->serverSockaddr.ss_family = 0;
    transport->proxyData->fakeAddress = inet_addr("10.8.0.1");
    transport->proxyData->tunAddress = inet_addr("10.8.0.2");
    transport->proxyData->listenPort = 1080;
  }
  // Packets the service wrote to the device since the last call.
  std::vector<std::vector<uint8_t>> written() {
    std::vector<std::vector<uint8_t>> out;
    static uint8_t buf[70000];
    ssize_t n;
    while ((n = recv(device[1], buf, sizeof(buf), 0)) > 4) out.emplace_back(buf + 4, buf + n);
    return out;
  }
};

// Whether p is a TCP segment whose header and checksum field lie inside its IPv4 total length
// and whose checksum is right.
bool tcpChecksumVerifies(std::vector<uint8_t> p) {
  PacketView view = parsePacket(p.data(), p.size(), 0);
  if (view.tcp == nullptr || static_cast<size_t>(view.tcp - p.data()) + 20 > readBe16(p.data() + 2)) return false;
  uint16_t stored;
  std::memcpy(&stored, view.tcp + 16, 2);
  uint16_t full = transportChecksum(view);
  // 0x0000 and 0xFFFF are the two forms of one's-complement zero.
  return stored == full || (full == 0 && stored == 0xffff);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = new Harness();
  // The input is a queue of packets, each behind a 2-byte big-endian length.
  std::vector<std::vector<uint8_t>> packets;
  for (size_t at = 0; at + 2 <= size && packets.size() < 100;) {
    size_t n = static_cast<size_t>(data[at] << 8 | data[at + 1]);
    at += 2;
    n = n < size - at ? n : size - at;
    packets.emplace_back(data + at, data + at + n);
    at += n;
  }

  // One at a time: views, checksums, and the NAT's rewrite.
  for (auto& p : packets) {
    std::vector<uint8_t> buffer = p;
    PacketView view = parsePacket(buffer.data(), buffer.size(), 0);
    ipHeaderChecksum(view);
    transportChecksum(view);
    if (buffer.size() > 4) parsePacket(buffer.data(), buffer.size(), 4);
    bool verifiedBefore = tcpChecksumVerifies(buffer);
    // Only a segment with a right checksum has its rewrite checked; the device is drained around
    // it alone (a drain is a system call, and most fuzzed segments have a wrong checksum).
    if (verifiedBefore) h->written();
    h->transport->devInput(buffer.data(), buffer.size());
    if (!verifiedBefore) continue;
    for (auto& out : h->written()) {
      PacketView rewritten = parsePacket(out.data(), out.size(), 0);
      bool whole = rewritten.tcp != nullptr && static_cast<size_t>(rewritten.tcp - out.data()) + 20 <= out.size();
      if (whole && !tcpChecksumVerifies(out)) abort();
    }
  }
  h->written();

  // The same packets as one queue on the device, drained by the read callback.
  auto queueAndDrain = [&] {
    for (auto& p : packets) {
      std::vector<uint8_t> frame = {0, 0, 8, 0};
      frame.insert(frame.end(), p.begin(), p.end());
      send(h->device[1], frame.data(), frame.size(), MSG_DONTWAIT);
    }
    for (size_t i = 0; i < packets.size() / 16 + 2; ++i) {
      event_base_loop(h->client.eventBase, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    }
    h->written();
  };
  queueAndDrain();
#ifdef __linux__
  {
    TunVnetFraming framed(h->device[0]);
    for (auto& p : packets) {
      std::vector<uint8_t> frame = p;
      h->transport->devInputFrame(frame.data(), frame.size());
    }
    h->written();
    queueAndDrain();
  }
#endif
  if (h->client.getState() == StateStopped) {
    // An empty read stops the session, as on a real device; a new one starts.
    h->endSession();
    h->startSession();
  } else if (h->transport->proxyData->tcpNat.size() > 4096) {
    h->resetData();
  }
  return 0;
}
