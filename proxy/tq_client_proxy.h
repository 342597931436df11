// The proxy transport: local SOCKS/HTTP listener or tun NAT, each flow relayed over TCP.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "client/tq_client_wrapper.h"

struct evconnlistener;
struct TqClientProxyData;
struct PacketView;

class TqClientProxy : public TqClientCommon, public TqClientWrapper {
 public:
  explicit TqClientProxy(TqClient* owner);
  ~TqClientProxy() override;
  void devInput(const uint8_t* packet, size_t length) override;
  void onTimer() override;
  bool startTransport() override;
  void implClean() override;
  void onDevReady() override;
  void sendOff() override;
  void setListenAddress(const std::string& address);
  std::string listenEndpoint() const;

  // A non-blocking TCP socket connecting towards the server, or -1.
  int socketConnectServer();
  // The listener's accept callback; arg is the transport.
  static void acceptConnection(evconnlistener* listener, int fd, sockaddr* address, int length, void* arg);

  std::shared_ptr<TqClientProxyData> proxyData;
};

// UDP datagrams from the device (Part of the device path).
void tqclientproxy_udp_process(TqClientProxy* transport, const PacketView& view, time_t now);
