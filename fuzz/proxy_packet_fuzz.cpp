// Device packets into the packet view and the proxy transport's device path.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "client/tq_client.h"
#include "proxy/tq_client_proxy.h"
#include "proxy/tq_client_proxy_data.h"
#include "support/packet_view.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TqClient* client = [] {
    auto* c = new TqClient();
    c->serverIp4 = inet_addr("192.0.2.10");
    return c;
  }();
  static std::shared_ptr<TqClientProxy> transport = [] {
    auto t = std::make_shared<TqClientProxy>(client);
    t->proxyData = std::make_shared<TqClientProxyData>();
    // No server can be reached: UDP flows fail at creation and are dropped.
    t->proxyData->serverSockaddr.ss_family = 0;
    t->proxyData->fakeAddress = inet_addr("10.8.0.1");
    t->proxyData->tunAddress = inet_addr("10.8.0.2");
    t->proxyData->listenPort = 1080;
    return t;
  }();
  std::vector<uint8_t> buffer(data, data + size);
  PacketView view = parsePacket(buffer.data(), buffer.size(), 0);
  ipHeaderChecksum(view);
  transportChecksum(view);
  if (size > 4) parsePacket(buffer.data(), buffer.size(), 4);
  transport->devInput(buffer.data(), buffer.size());
  if (transport->proxyData->tcpNat.size() > 4096) {
    transport->proxyData = std::make_shared<TqClientProxyData>();
    transport->proxyData->serverSockaddr.ss_family = 0;
  }
  return 0;
}
