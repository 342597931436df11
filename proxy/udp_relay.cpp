// UDP flows of the tun implementation: datagrams from the device are framed into a relay
// stream per source port; frames from the server become IPv4/UDP packets for the device.
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "client/transport.h"
#include "hostnet/tun/tun_device.h"
#include "proxy/relay.h"
#include "proxy/proxy_transport.h"
#include "proxy/proxy_state.h"
#include "proxy/udp_frame.h"
#include "support/logger.h"
#include "support/packet_view.h"

namespace {

// A UDP flow that has had nothing from the server for this long may make room for a new one
// when the flows are at their limit.
constexpr time_t kUdpFlowEvictIdle = 30;

size_t writeUdpToProxyPayload(LocalSide* local, const PacketView& view) {
  RemoteSide* remote = local->context->remote;
  size_t length = view.payloadLength;
  if (length > 0) {
    if (!appendTransformed(remote->output, local->context->toRemote, view.payload, length)) {
      logError(loggerProxySocks, "writeUdpToProxyPayload failed to evbuffer_reserve_space");
      return 0;
    }
  }
  writeAsyncWait(remote);
  return length;
}

void writeUdpToProxy(LocalSide* local, const PacketView& view, time_t) {
  Relay* context = local->context;
  size_t queued = evbuffer_get_length(context->remote->output);
  if (queued + kUdpFrameHeaderSize + view.payloadLength > kUdpQueueLimit) {
    // The server is not taking the flow's bytes as fast as the application sends: drop the
    // newest datagram, as a router would, before it touches the stream cipher.
    uint64_t dropped = ++context->data->udpDatagramsDropped;
    logDebug(loggerProxySocks, "%s udp queue full (%zu bytes): datagram dropped, %llu dropped so far",
             context->name().c_str(), queued, static_cast<unsigned long long>(dropped));
    return;
  }
  uint8_t header[kUdpFrameHeaderSize];
  uint32_t dstAddress;
  uint16_t dstPort;
  std::memcpy(&dstAddress, view.ip + 16, 4);
  std::memcpy(&dstPort, view.udp + 2, 2);
  buildUdpFrameHeader(header, dstAddress, dstPort, view.payloadLength);
  context->toRemote.apply(header, sizeof(header));
  evbuffer_add(context->remote->output, header, sizeof(header));
  size_t n = writeUdpToProxyPayload(local, view);
  context->proxy->host.addTxBytes(n + kUdpFrameHeaderSize);
}

// 0: wait or done; 1: the stream is broken and the flow must close.
int writeUdpToDev(LocalSide* local) {
  TransportHost& host = local->context->proxy->host;
  while (evbuffer_get_length(local->output) > 0) {
    uint8_t header[kUdpFrameHeaderSize];
    size_t available = evbuffer_get_length(local->output);
    ev_ssize_t copied = evbuffer_copyout(local->output, header, sizeof(header));
    if (copied < static_cast<ev_ssize_t>(sizeof(header))) {
      return 0;
    }
    size_t n = 0;
    switch (checkUdpFrame(header, available, &n)) {
      case UdpFrameCheck::Incomplete:
        return 0;
      case UdpFrameCheck::Invalid:
        logDebug(loggerProxySocks, "%s writeUdpToDev: invalid socks response", local->name().c_str());
        return 1;
      case UdpFrameCheck::Overflow:
        logDebug(loggerProxySocks, "%s writeUdpToDev: packet data overflowed", local->name().c_str());
        return 1;
      case UdpFrameCheck::Complete:
        break;
    }
    evbuffer_drain(local->output, sizeof(header));
    std::vector<uint8_t> payload(n);
    if (n > 0) {
      evbuffer_remove(local->output, payload.data(), n);
    }
    std::vector<uint8_t> packet = buildUdpDevicePacket(header, payload.data(), n, local->address, local->port);
    if (host.tunDev) {
      writeTunPacket(host.tunDev->fd, packet.data(), packet.size());  // a failed write is ignored
    }
  }
  return 0;
}

// Counts a datagram whose new flow was not opened; logs the first and then every 1024th.
void refuseUdpFlow(ProxyState* data, const char* why) {
  uint64_t refused = ++data->udpFlowsRefused;
  if (refused == 1 || refused % 1024 == 0) {
    logWarn(loggerProxySocks, "new UDP flow not opened (%s): datagram dropped, %llu so far", why,
            static_cast<unsigned long long>(refused));
  }
}

// Closes the least recently active UDP flow if the server has not sent it anything for
// kUdpFlowEvictIdle seconds; true when it made room.
bool evictIdleUdpFlow(ProxyState* data, time_t now) {
  if (data->udpNat.size() == 0) {
    return false;
  }
  NatTable::Key key = data->udpNat.order().front();
  NatEntry* item = data->udpNat.find(key);
  Relay* context = item == nullptr ? nullptr : item->context;
  if (context != nullptr && std::labs(static_cast<long>(now - context->lastActive)) < kUdpFlowEvictIdle) {
    return false;
  }
  if (context != nullptr) {
    logDebug(loggerProxySocks, "%s: idle UDP flow closed to make room", context->name().c_str());
    // Reset rather than closed: the local port is free again at once, where a close would hold
    // it for a minute or so (TIME_WAIT), and a flood of new flows would run the range dry.
    if (context->remote->fd != -1) {
      linger reset = {1, 0};
      setsockopt(context->remote->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    item->context = nullptr;
    destroyRelay(data, context);
  }
  data->udpNat.erase(key);
  return true;
}

// A new flow for the datagram's source port, or none when it may not or can not be opened.
Relay* openUdpFlow(ProxyTransport* transport, const PacketView& view, time_t now) {
  ProxyState* data = transport->proxyData.get();
  bool udpFull = data->udpNat.size() >= data->udpFlowLimit;
  if ((udpFull || data->relayCount >= data->relayLimit) && !evictIdleUdpFlow(data, now)) {
    refuseUdpFlow(data, udpFull ? "UDP flow limit reached" : "relay limit reached");
    return nullptr;
  }
  int fd = transport->socketConnectServer();
  if (fd < 0) {
    if (errno == EMFILE) {
      refuseUdpFlow(data, "descriptor reserve reached");
    } else {
      logError(loggerProxySocks, "tqclientproxy_udp_process failed to connect to server");
    }
    return nullptr;
  }
  auto* context = new UdpRelay();
  initRelay(context, transport);
  context->local = new LocalUdpSide();
  context->remote = new RemoteSide();
  context->local->setUp(context);
  context->remote->setUp(context);
  std::memcpy(&context->local->address, view.ip + 12, 4);
  std::memcpy(&context->local->port, view.udp, 2);
  context->local->mode = ModeUdp;
  if (!context->keyReady || !context->remote->attachFd(fd)) {
    if (context->remote->fd == -1) {
      close(fd);
    }
    logError(loggerProxySocks, "tqclientproxy_udp_process failed to connect to server");
    delete context;
    return nullptr;
  }
  context->remote->connState = ConnConnecting;
  connectAsync(context->remote);
  requestRemote(context->remote, 0, nullptr, 0);
  logDebug(loggerProxySocks, "udp create context: %s", context->name().c_str());
  return context;
}

}  // namespace

void LocalUdpSide::onDataQueued(size_t bytes) {
  noteReceived(bytes);
  if (writeUdpToDev(this) == 1) {
    scheduleClose(context);
  }
}

void natUdpDatagram(ProxyTransport* transport, const PacketView& view, time_t now) {
  uint16_t dstPort = readBe16(view.udp + 2);
  if (dstPort == 80 || dstPort == 443) {
    return;
  }
  ProxyState* data = transport->proxyData.get();
  uint16_t p = readBe16(view.udp);
  NatEntry* item = data->udpNat.find(p);
  if (item == nullptr || item->context == nullptr) {
    Relay* context = openUdpFlow(transport, view, now);
    if (context == nullptr) {
      return;
    }
    item = &data->udpNat.getOrCreate(p);
    item->context = context;
    item->activeTime = now;
  }
  writeUdpToProxy(item->context->local, view, now);
}
