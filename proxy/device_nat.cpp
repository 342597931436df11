// The tun implementation's TCP NAT: applications' segments are turned into connections to
// the local listener (from the fake address), and the listener's answers are turned back
// into segments from the destination the application asked for.
#include <cstring>

#include "client/tq_client.h"
#include "hostnet/tun_dev.h"
#include "proxy/tq_client_proxy.h"
#include "proxy/tq_client_proxy_data.h"
#include "support/clock.h"
#include "support/packet_view.h"

void TqClientProxy::devInput(const uint8_t* packet, size_t length) {
  if (!proxyData) {
    return;
  }
  TqClientProxyData* data = proxyData.get();
  // The device pump hands over its own read buffer, which is rewritten in place.
  uint8_t* bytes = const_cast<uint8_t*>(packet);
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
  if (dst == client->serverIp4) {
    return;
  }
  time_t now = clockNow();
  if (view.tcp == nullptr) {
    if (view.udp != nullptr && src == data->tunAddress) {
      tqclientproxy_udp_process(this, view, now);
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
    TqNatItem* item = data->tcpNat.find(readBe16(view.tcp + 2));
    if (item == nullptr || item->dstAddress == 0) {
      return;
    }
    std::memcpy(view.ip + 12, &item->dstAddress, 4);
    std::memcpy(view.tcp, &item->dstPort, 2);
    std::memcpy(view.ip + 16, &data->tunAddress, 4);
  } else {
    uint16_t k = readBe16(view.tcp);
    if (view.tcp[13] & 0x02) {
      TqNatItem& item = data->tcpNat.getOrCreate(k);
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
  std::memcpy(&tcpSum, view.tcp + 16, 2);
  tcpSum = checksumAdjust(tcpSum, before, after, sizeof(after));
  std::memcpy(view.tcp + 16, &tcpSum, 2);
  uint16_t ipSum = ipHeaderChecksum(view);
  std::memcpy(view.ip + 10, &ipSum, 2);
  if (client->tunDev) {
    writeTunPacket(client->tunDev->fd, bytes, readBe16(view.ip + 2));  // a failed write is ignored
  }
}
