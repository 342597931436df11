// The transport the service hands the client for each implementation.
#include <gtest/gtest.h>

#include "client/client.h"
#include "proxy/proxy_transport.h"
#include "service/session_transport.h"
#include "vpn/tunnel_transport.h"

namespace {

// The old types are named by number: 0 must give a tunnel transport, 1 and 2 a proxy transport.
TEST(SessionTransport, TheImplementationPicksTheTransport) {
  Client client;
  for (int implType : {0, 1, 2}) {
    std::shared_ptr<Transport> transport = makeSessionTransport(client, implType);
    ASSERT_TRUE(transport);
    // Addresses are compared, so the transport has to refer to this very client and not a copy.
    EXPECT_EQ(&transport->host, static_cast<TransportHost*>(&client));
    bool isVpn = dynamic_cast<TunnelTransport*>(transport.get()) != nullptr;
    bool isProxy = dynamic_cast<ProxyTransport*>(transport.get()) != nullptr;
    EXPECT_EQ(isVpn, implType == 0) << implType;
    EXPECT_EQ(isProxy, implType != 0) << implType;
  }
}

}  // namespace
