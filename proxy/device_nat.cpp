// The tun implementation's TCP NAT: applications' segments are turned into connections to
// the local listener (from the fake address), and the listener's answers are turned back
// into segments from the destination the application asked for.
#include <cstring>

#include "client/transport.h"
#include "hostnet/tun/tun_batch.h"
#include "hostnet/tun/tun_device.h"
#include "hostnet/tun/tun_offload.h"
#include "proxy/proxy_transport.h"
#include "proxy/proxy_state.h"
#include "support/clock.h"
#include "support/packet_view.h"

namespace {

// Offset of the checksum field in the TCP header.
constexpr size_t kTcpChecksumField = 16;

}  // namespace

void ProxyTransport::devInput(const uint8_t* packet, size_t length) {
  // The device pump hands over its own read buffer, which is rewritten in place.
  natPacket(const_cast<uint8_t*>(packet), length, nullptr);
}

bool ProxyTransport::devInputFrame(uint8_t* frame, size_t length) {
  VnetHeader vnet;
  if (!proxyData || !parseVnetHeader(frame, length, vnet)) {
    return false;
  }
  uint8_t* packet = frame + kVnetHeaderSize;
  size_t packetLength = length - kVnetHeaderSize;
  uint8_t gso = vnet.gsoType & static_cast<uint8_t>(~kVnetGsoEcn);
  bool partial = (vnet.flags & kVnetFlagNeedsCsum) != 0;
  if (gso == kVnetGsoNone && !partial) {
    natPacket(packet, packetLength, nullptr);
    return true;
  }
  // What is taken whole: a TCP/IPv4 segment or super-packet whose checksum the device left
  // for the receiver to finish, with header, lengths and checksum span that agree. Anything
  // else goes the plain way: checked, completed or split, then one packet at a time.
  if (!partial || (gso != kVnetGsoNone && (gso != kVnetGsoTcpV4 || vnet.gsoSize == 0))) {
    return false;
  }
  PacketView view = parsePacket(packet, packetLength, 0);
  if (view.ip == nullptr || view.tcp == nullptr || readBe16(view.ip + 2) != packetLength ||
      vnet.csumStart != static_cast<size_t>(view.tcp - view.ip) || vnet.csumOffset != kTcpChecksumField) {
    return false;
  }
  natPacket(packet, packetLength, &vnet);
  return true;
}

void ProxyTransport::natPacket(uint8_t* bytes, size_t length, const VnetHeader* partialFrame) {
  if (!proxyData) {
    return;
  }
  ProxyState* data = proxyData.get();
  PacketView view = parsePacket(bytes, length, 0);
  if (view.ip == nullptr) {
    return;
  }
  // A fragment (more-fragments flag or a fragment offset) carries no complete transport
  // header: the bytes after the IPv4 header of a later fragment are payload, and rewriting or
  // framing them as ports and lengths would relay garbage. The device MTU keeps applications'
  // TCP segments whole; oversized UDP datagrams are not relayed.
  if ((readBe16(view.ip + 6) & 0x3fff) != 0) {
    return;
  }
  uint32_t src;
  uint32_t dst;
  std::memcpy(&src, view.ip + 12, 4);
  std::memcpy(&dst, view.ip + 16, 4);
  if (dst == host.serverIp4) {
    return;
  }
  time_t now = clockNow();
  if (view.tcp == nullptr) {
    if (view.udp != nullptr && src == data->tunAddress) {
      natUdpDatagram(this, view, now);
    }
    return;
  }
  // Only the addresses and ports change: the TCP checksum follows them incrementally instead
  // of being summed again over the whole segment. The header checksum is recomputed in full
  // (twenty bytes).
  uint8_t before[12];
  std::memcpy(before, view.ip + 12, 8);
  std::memcpy(before + 8, view.tcp, 4);
  if (dst == data->fakeAddress) {
    NatEntry* item = data->tcpNat.find(readBe16(view.tcp + 2));
    if (item == nullptr || item->dstAddress == 0) {
      return;
    }
    std::memcpy(view.ip + 12, &item->dstAddress, 4);
    std::memcpy(view.tcp, &item->dstPort, 2);
    std::memcpy(view.ip + 16, &data->tunAddress, 4);
  } else {
    uint16_t k = readBe16(view.tcp);
    if (view.tcp[13] & 0x02) {
      NatEntry& item = data->tcpNat.getOrCreate(k);
      item.activeTime = now;
      item.dstAddress = dst;
      std::memcpy(&item.dstPort, view.tcp + 2, 2);
    }
    std::memcpy(view.ip + 12, &data->fakeAddress, 4);
    std::memcpy(view.ip + 16, &data->tunAddress, 4);
    writeBe16(view.tcp + 2, data->listenPort);
  }
  uint8_t after[12];
  std::memcpy(after, view.ip + 12, 8);
  std::memcpy(after + 8, view.tcp, 4);
  uint16_t tcpSum;
  std::memcpy(&tcpSum, view.tcp + kTcpChecksumField, 2);
  if (partialFrame == nullptr) {
    tcpSum = checksumAdjust(tcpSum, before, after, sizeof(after));
  } else {
    // The field holds the pseudo-header sum, not complemented, which the receiver finishes
    // over the segment (or each segment the kernel cuts from a super-packet). Of the changed
    // fields only the addresses are in the pseudo-header; the ports are summed with the rest.
    tcpSum = static_cast<uint16_t>(~checksumAdjust(static_cast<uint16_t>(~tcpSum), before, after, 8));
  }
  std::memcpy(view.tcp + kTcpChecksumField, &tcpSum, 2);
  uint16_t ipSum = ipHeaderChecksum(view);
  std::memcpy(view.ip + 10, &ipSum, 2);
  if (!host.tunDev) {
    return;
  }
  // A failed write is ignored: TCP's own retransmission repeats the segment.
  if (partialFrame == nullptr) {
    writeTunPacket(host.tunDev->fd, bytes, readBe16(view.ip + 2));
  } else {
    // The virtio-net header goes back unchanged: the kernel cuts the super-packet into the
    // same segments and finishes their checksums as its own receive path would.
    writeTunFrame(host.tunDev->fd, *partialFrame, bytes, readBe16(view.ip + 2));
  }
}
