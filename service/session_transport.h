// The transport of each implementation, as the service hands it to the client.
#pragma once

#include <memory>

#include "client/transport.h"

// implType 0 ("vpn"): the packet tunnel; any other: the proxy transport.
std::shared_ptr<Transport> makeSessionTransport(TransportHost& host, int implType);
