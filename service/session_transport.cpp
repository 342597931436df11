/*
 * Creates the session's transport on the caller's TransportHost, with the proxy as fallback for
 * unknown implType values.
 */
#include "service/session_transport.h"

#include "proxy/proxy_transport.h"
#include "vpn/tunnel_transport.h"

std::shared_ptr<Transport> makeSessionTransport(TransportHost& host, int implType) {
  if (implType == 0) {
    return std::make_shared<TunnelTransport>(host);
  }
  return std::make_shared<ProxyTransport>(host);
}
