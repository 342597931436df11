// rtnetlink requests that put an address and the link settings on an interface, built as bytes
// only (nothing is sent here).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// RTM_NEWADDR, acknowledged, created and refused when already there: the local address with the
// peer of a point-to-point link (IFA_LOCAL, IFA_ADDRESS), prefix 32 (128 for IPv6), universe scope.
// 0 with the bytes in out; EINVAL when an address is not a numeric one, EAFNOSUPPORT when the two
// are of different families.
int buildPeerAddressRequest(unsigned ifIndex, const std::string& local, const std::string& peer, uint32_t seq,
                            std::vector<uint8_t>& out);

// RTM_NEWLINK, acknowledged: IFLA_MTU and the IFF_UP flag, no other flag changed. 0 with the bytes
// in out; EINVAL for a negative MTU.
int buildLinkUpRequest(unsigned ifIndex, int mtu, uint32_t seq, std::vector<uint8_t>& out);
