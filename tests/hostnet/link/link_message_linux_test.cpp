// The rtnetlink requests that address the tunnel interface and set its MTU, byte for byte.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hostnet/link/link_message_linux.h"

namespace {

// Netlink speaks the host's byte order; the expected messages are written as fields.
struct Bytes {
  std::vector<uint8_t> data;
  Bytes& u8(uint8_t v) {
    data.push_back(v);
    return *this;
  }
  // The value's bytes are copied as they lie in memory, so multi-byte fields come out in host
  // order without any swapping.
  Bytes& u16(uint16_t v) { return raw(&v, sizeof(v)); }
  Bytes& u32(uint32_t v) { return raw(&v, sizeof(v)); }
  Bytes& raw(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    data.insert(data.end(), b, b + n);
    return *this;
  }
  // Addresses go in octet by octet because they stay in network order whatever the host's byte
  // order is.
  Bytes& octets(std::initializer_list<uint8_t> list) {
    data.insert(data.end(), list.begin(), list.end());
    return *this;
  }
};

}  // namespace

TEST(LinkMessage, PeerAddressRequestCarriesLocalAndPeerWithPrefix32) {
  std::vector<uint8_t> out;
  ASSERT_EQ(buildPeerAddressRequest(7, "10.8.0.2", "10.8.0.1", 1, out), 0);
  Bytes expected;
  // The total of 40 is the 16-byte netlink header, the 8-byte address header and two 8-byte
  // attributes, each 4 bytes of header plus 4 of address.
  expected.u32(40).u16(20 /* RTM_NEWADDR */).u16(0x0605 /* REQUEST|ACK|EXCL|CREATE */).u32(1).u32(0);
  expected.u8(2 /* AF_INET */).u8(32).u8(0).u8(0 /* universe */).u32(7);
  expected.u16(8).u16(2 /* IFA_LOCAL */).octets({10, 8, 0, 2});
  expected.u16(8).u16(1 /* IFA_ADDRESS */).octets({10, 8, 0, 1});
  EXPECT_EQ(out, expected.data);

  // The vector still holds the 40-byte IPv4 request, so the comparison below also requires the
  // builder to replace old contents, not append to them.
  ASSERT_EQ(buildPeerAddressRequest(3, "fd00::2", "fd00::1", 9, out), 0);
  Bytes v6;
  v6.u32(64).u16(20).u16(0x0605).u32(9).u32(0);
  v6.u8(10 /* AF_INET6 */).u8(128).u8(0).u8(0).u32(3);
  v6.u16(20).u16(2).octets({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
  v6.u16(20).u16(1).octets({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_EQ(out, v6.data);
}

TEST(LinkMessage, LinkRequestSetsMtuAndUpOnly) {
  std::vector<uint8_t> out;
  ASSERT_EQ(buildLinkUpRequest(7, 1400, 2, out), 0);
  Bytes expected;
  expected.u32(40).u16(16 /* RTM_NEWLINK */).u16(0x0005 /* REQUEST|ACK */).u32(2).u32(0);
  // The change mask limits the update to IFF_UP; the interface's other flags keep their state.
  expected.u8(0 /* AF_UNSPEC */).u8(0).u16(0).u32(7).u32(1 /* IFF_UP */).u32(1 /* change: IFF_UP */);
  expected.u16(8).u16(4 /* IFLA_MTU */).u32(1400);
  EXPECT_EQ(out, expected.data);
}

TEST(LinkMessage, AddressesThatCannotFormARequestAreRefused) {
  struct Case {
    const char* local;
    const char* peer;
    int error;
  };
  // In the last pair each address is valid alone, but the families differ, hence EAFNOSUPPORT and
  // not EINVAL.
  for (const Case& c : {Case{"10.8.0", "10.8.0.1", EINVAL}, Case{"10.8.0.2", "peer", EINVAL}, Case{"", "", EINVAL},
                        Case{"10.8.0.2 ", "10.8.0.1", EINVAL}, Case{"10.8.0.2", "fd00::1", EAFNOSUPPORT}}) {
    std::vector<uint8_t> out;
    EXPECT_EQ(buildPeerAddressRequest(1, c.local, c.peer, 1, out), c.error) << c.local << " " << c.peer;
    EXPECT_TRUE(out.empty());
  }
  std::vector<uint8_t> out;
  // As an unsigned 32-bit attribute, -1 would read as 4294967295, so a negative MTU has to be
  // refused before encoding.
  EXPECT_EQ(buildLinkUpRequest(1, -1, 1, out), EINVAL);
  EXPECT_TRUE(out.empty());
}
