// The proxy transport: local SOCKS/HTTP listener or tun NAT, each flow relayed over TCP.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "client/transport.h"

struct evconnlistener;

// The local listener's libevent options. reuseSharesWildcardPort: the platform lets a socket with
// a reusable address bind one address on a port that another program listens on for every
// address (BSD sockets, macOS). The listener then does without, so that such a port fails to
// bind and the next port of the list is taken: the other program's loopback clients never reach
// this listener.
unsigned localListenerOptions(bool reuseSharesWildcardPort);
#ifdef __APPLE__
constexpr bool kReuseSharesWildcardPort = true;
#else
constexpr bool kReuseSharesWildcardPort = false;
#endif
struct ProxyState;
struct PacketView;
struct VnetHeader;

class ProxyTransport : public Transport {
 public:
  explicit ProxyTransport(TransportHost& owner);
  ~ProxyTransport() override;
  void devInput(const uint8_t* packet, size_t length) override;
  bool devInputFrame(uint8_t* frame, size_t length) override;
  void onTimer() override;
  bool startTransport() override;
  void implClean() override;
  void onDevReady() override;
  void sendOff() override;
  void setListenAddress(const std::string& address);
  std::string listenEndpoint() const;

  // A non-blocking TCP socket connecting towards the server, or -1; errno is EMFILE when its
  // descriptor would have been one of the session's reserve.
  int socketConnectServer();
  // The listener's accept callback; arg is the transport.
  static void acceptConnection(evconnlistener* listener, int fd, sockaddr* address, int length, void* arg);

  std::shared_ptr<ProxyState> proxyData;

 private:
  // One IPv4 packet through the NAT, rewritten in place and written back to the device.
  // partialFrame: the packet came whole behind this virtio-net header with its TCP checksum
  // left to the receiver, and goes back behind it.
  void natPacket(uint8_t* bytes, size_t length, const VnetHeader* partialFrame);
};

// UDP datagrams from the device (Part of the device path).
void natUdpDatagram(ProxyTransport* transport, const PacketView& view, time_t now);
