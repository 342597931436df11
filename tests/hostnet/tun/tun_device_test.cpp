// Tun framing on a socketpair, and the utun unit search through a fake system-call table.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostnet/tun/tun_device.h"
#include "hostnet/tun/tun_framing.h"
#include "hostnet/tun/tun_utun_search.h"

#include "common/packet_pair.h"

namespace {

struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(0, packetPair(fds)); }
  ~SocketPair() {
    for (int fd : fds) {
      // An entry set to -1 is skipped. A test whose descriptor was closed elsewhere must set it,
      // since closing the number again could hit a descriptor opened in between.
      if (fd >= 0) close(fd);
    }
  }
};

TEST(TunFraming, WriteAddsTheFamilyHeaderWhateverThePacketHolds) {
  for (uint8_t firstByte : {uint8_t{0x45}, uint8_t{0x60}}) {  // IPv4, then IPv6: the header is the same
    SocketPair pair;
    std::vector<uint8_t> packet(60);
    // Neighbouring bytes differ, so a packet shifted by even one byte fails the comparison.
    for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i + 1);
    packet[0] = firstByte;
    // The result counts the packet only: 64 bytes reach the other end, but 60 are returned.
    ASSERT_EQ(60, tunWriteFramed(pair.fds[0], kUtunHeaderIpv4, packet.data(), packet.size(), ::writev));
    uint8_t received[100];
    ASSERT_EQ(64, read(pair.fds[1], received, sizeof(received)));
    // memcmp with an explicit length, because the header starts with zero bytes and a string
    // comparison would stop there.
    EXPECT_EQ(0, memcmp(received, "\x00\x00\x00\x02", 4));
    EXPECT_EQ(0, memcmp(received + 4, packet.data(), packet.size()));
  }
}

TEST(TunFraming, LinuxHeaderCarriesTheIpv4Protocol) {
  SocketPair pair;
  uint8_t packet[20] = {0x45};
  ASSERT_EQ(20, tunWriteFramed(pair.fds[0], kLinuxTunHeaderIpv4, packet, sizeof(packet), ::writev));
  uint8_t received[32];
  ASSERT_EQ(24, read(pair.fds[1], received, sizeof(received)));
  // Two bytes of flags, then the protocol 0x0800 for IPv4, both in network order.
  EXPECT_EQ(0, memcmp(received, "\x00\x00\x08\x00", 4));
}

TEST(TunFraming, ReadStripsTheHeaderAndReportsShortReads) {
  struct Case {
    std::vector<uint8_t> wire;
    ssize_t expected;
  };
  const Case cases[] = {
      {{0, 0, 0, 2, 0x45, 1, 2, 3, 4}, 5},  // header and a 5-byte packet
      {{0, 0, 0, 2}, 0},                    // header alone: empty packet
      {{0, 0, 0}, 0},                       // 3 bytes: not even a header
  };
  for (const Case& c : cases) {
    SocketPair pair;
    ASSERT_EQ(static_cast<ssize_t>(c.wire.size()), write(pair.fds[1], c.wire.data(), c.wire.size()));
    uint8_t buffer[64];
    // The filler makes sure that a match below comes from bytes this read delivered.
    memset(buffer, 0xEE, sizeof(buffer));
    EXPECT_EQ(c.expected, tunReadFramed(pair.fds[0], buffer, sizeof(buffer), ::readv));
    if (c.expected > 0) {
      EXPECT_EQ(0, memcmp(buffer, c.wire.data() + 4, static_cast<size_t>(c.expected)));
    }
  }
}

TEST(TunFraming, EndAndErrorsComeBackUnchanged) {
  // A pipe whose writer is gone reads as the end on every system (a datagram pair need not).
  int ends[2];
  ASSERT_EQ(0, pipe(ends));
  close(ends[1]);
  uint8_t buffer[16];
  EXPECT_EQ(0, tunReadFramed(ends[0], buffer, sizeof(buffer), ::readv));  // end of device
  close(ends[0]);
  EXPECT_EQ(-1, tunReadFramed(-1, buffer, sizeof(buffer), ::readv));
  // errno is checked right after the call, which shows that the wrapper leaves the system's error
  // in place.
  EXPECT_EQ(EBADF, errno);
  EXPECT_EQ(-1, tunWriteFramed(-1, kUtunHeaderIpv4, buffer, sizeof(buffer), ::writev));
  EXPECT_EQ(EBADF, errno);
}

// Linux's tun answers a read with the whole length of a packet that did not fit the buffer:
// the first call reports one 100 bytes longer than offered, the second a packet that fits.
int oversizeCalls = 0;
// iov[0] is the room for the header and iov[1] the caller's buffer, so the first result exceeds
// the room offered by exactly 100 bytes.
ssize_t readOversizeThenFitting(int, const struct iovec* iov, int) {
  if (++oversizeCalls == 1) {
    memset(iov[1].iov_base, 0xAA, iov[1].iov_len);
    return static_cast<ssize_t>(iov[0].iov_len + iov[1].iov_len + 100);
  }
  memset(iov[1].iov_base, 0x45, 20);
  return static_cast<ssize_t>(iov[0].iov_len + 20);
}

TEST(TunFraming, PacketLongerThanTheBufferIsDroppedAndTheNextOneRead) {
  uint8_t buffer[64];
  // The counter is global and selects the fake's answer, so it has to start at 0 for the oversize
  // packet to come first.
  oversizeCalls = 0;
  EXPECT_EQ(20, tunReadFramed(0, buffer, sizeof(buffer), readOversizeThenFitting));
  EXPECT_EQ(2, oversizeCalls);
  // 0xAA here would mean that the dropped packet's bytes were handed out.
  EXPECT_EQ(0x45, buffer[0]);
}

ssize_t writeOnlyThreeBytes(int, const struct iovec*, int) { return 3; }

TEST(TunFraming, WriteOfPartOfTheHeaderReturnsZero) {
  uint8_t packet[20] = {0x45};
  // Subtracting the 4-byte header from 3 would give -1, which a caller would take for an error
  // with a meaningless errno.
  EXPECT_EQ(0, tunWriteFramed(0, kUtunHeaderIpv4, packet, sizeof(packet), writeOnlyThreeBytes));
}

TEST(TunDevHandle, LastReleaseClosesTheDescriptor) {
  SocketPair pair;
  int fd = pair.fds[0];
  {
    TunDevPtr first = std::make_shared<TunDev>(fd);
    TunDevPtr second = first;
    first.reset();
    // fcntl with F_GETFD succeeds only on an open descriptor, so it tells whether the remaining
    // owner still keeps it open.
    EXPECT_NE(-1, fcntl(fd, F_GETFD));
  }
  EXPECT_EQ(-1, fcntl(fd, F_GETFD));
  // The TunDev has closed this one already, so the pair's destructor must leave it alone.
  pair.fds[0] = -1;
}

// A fake kernel: units in `takenUnits` refuse the connection; socket and ioctl may fail.
struct FakeUtun {
  // These are control units, which are one higher than the number in the interface name: unit 1 is
  // utun0.
  std::set<uint32_t> takenUnits;
  bool socketFails = false;
  bool cloexecFails = false;
  bool ioctlFails = false;
  bool setSockOptFails = false;
  int connectAttempts = 0;
  // fd -> pending-packet limit asked for on it
  std::map<int, int> pendingLimits;
  int reports = 0;
  // Opened and not yet closed: fakeSocket adds and fakeClose removes, so what is left at the end
  // of a search is either the result or a leak.
  std::set<int> openFds;
  std::set<int> closeOnExecFds;
  std::vector<UtunSockaddrCtl> addresses;
  UtunCtlInfo lastInfo{};
  // These numbers are handed out by the fake only. The table replaces the calls that use them, so
  // they need not be real descriptors.
  int nextFd = 100;
};
// The table holds plain function pointers without a context argument, so the fakes find their
// state here. It is null outside a UtunSearch test.
FakeUtun* fake = nullptr;

int fakeSocket(int domain, int type, int protocol) {
  EXPECT_EQ(32, domain);
  EXPECT_EQ(SOCK_DGRAM, type);
  EXPECT_EQ(2, protocol);
  if (fake->socketFails) {
    errno = EACCES;
    return -1;
  }
  int fd = fake->nextFd++;
  fake->openFds.insert(fd);
  return fd;
}
int fakeSetCloseOnExec(int fd) {
  EXPECT_EQ(1u, fake->openFds.count(fd));
  if (fake->cloexecFails) {
    errno = EBADF;
    return -1;
  }
  fake->closeOnExecFds.insert(fd);
  return 0;
}
int fakeIoctl(int fd, unsigned long request, UtunCtlInfo* info) {
  EXPECT_EQ(0xC0644E03UL, request);
  // Saved before the id is filled in and before a failure returns, so it shows what the caller
  // asked for.
  fake->lastInfo = *info;
  if (fake->ioctlFails) {
    errno = ENOENT;
    return -1;
  }
  info->ctlId = 0x1234;
  return 0;
}
int fakeConnect(int fd, const struct sockaddr* address, socklen_t length) {
  EXPECT_EQ(32u, length);
  EXPECT_EQ(1u, fake->closeOnExecFds.count(fd)) << "a unit is connected before its socket is close-on-exec";
  ++fake->connectAttempts;
  UtunSockaddrCtl control;
  memcpy(&control, address, sizeof(control));
  // Refused units are recorded too, so the list shows the order of the search and its last entry
  // is the unit tried last.
  fake->addresses.push_back(control);
  if (fake->takenUnits.count(control.scUnit) != 0) {
    errno = EBUSY;
    return -1;
  }
  return 0;
}
int fakeGetSockOpt(int fd, int level, int option, void* value, socklen_t* length) {
  EXPECT_EQ(2, level);
  EXPECT_EQ(2, option);
  EXPECT_EQ(16u, *length);
  // The descriptor is ignored: the name belongs to the latest connect, which holds as long as the
  // search asks for it right after connecting.
  uint32_t unit = fake->addresses.back().scUnit;
  std::string name = "utun" + std::to_string(unit - 1);
  memcpy(value, name.c_str(), name.size() + 1);
  *length = static_cast<socklen_t>(name.size() + 1);
  return 0;
}
int fakeSetSockOpt(int fd, int level, int option, const void* value, socklen_t length) {
  EXPECT_EQ(2, level);
  EXPECT_EQ(16, option);
  EXPECT_EQ(sizeof(int), length);
  if (fake->setSockOptFails) {
    errno = EINVAL;
    return -1;
  }
  int limit = 0;
  memcpy(&limit, value, sizeof(limit));
  fake->pendingLimits[fd] = limit;
  return 0;
}
int fakeClose(int fd) {
  // erase returns how many entries it removed, so a second close or an unknown descriptor fails
  // the test.
  EXPECT_EQ(1u, fake->openFds.erase(fd));
  return 0;
}
void fakeReport(const char*, int) { ++fake->reports; }

// Filled by position, so the order must follow the members of UtunSystem.
const UtunSystem kFakeSystem = {fakeSocket,     fakeSetCloseOnExec, fakeIoctl, fakeConnect,
                                fakeGetSockOpt, fakeSetSockOpt,     fakeClose, fakeReport};

class UtunSearch : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so `state` starts with its defaults every time.
  void SetUp() override { fake = &state; }
  void TearDown() override { fake = nullptr; }
  FakeUtun state;
};

TEST_F(UtunSearch, SkipsTakenUnitsAndNamesTheInterface) {
  state.takenUnits = {1, 2};
  char name[kTunNameSize];
  memset(name, 'x', sizeof(name));
  int fd = utunOpenWith(kFakeSystem, name);
  ASSERT_GE(fd, 0);
  EXPECT_STREQ("utun2", name);
  EXPECT_EQ(3, state.connectAttempts);
  EXPECT_EQ(std::set<int>{fd}, state.openFds);  // the failed units' sockets are closed
  EXPECT_EQ(1u, state.closeOnExecFds.count(fd));
  EXPECT_STREQ("com.apple.net.utun_control", state.lastInfo.ctlName);
  const UtunSockaddrCtl& last = state.addresses.back();
  EXPECT_EQ(32, last.scLen);
  EXPECT_EQ(32, last.scFamily);
  EXPECT_EQ(2, last.ssSysaddr);
  // The id that fakeIoctl gave out, so the lookup's answer really reaches the connect.
  EXPECT_EQ(0x1234u, last.scId);
  EXPECT_EQ(3u, last.scUnit);
  for (uint32_t reserved : last.scReserved) EXPECT_EQ(0u, reserved);
  EXPECT_EQ(0, state.reports);  // a taken unit is skipped silently
  // The driver may queue a pump's worth of packets for the reader, not its default of one.
  EXPECT_EQ((std::map<int, int>{{fd, 64}}), state.pendingLimits);
}

TEST_F(UtunSearch, RefusedPendingPacketLimitIsReportedAndTheDeviceKept) {
  state.setSockOptFails = true;
  char name[kTunNameSize];
  int fd = utunOpenWith(kFakeSystem, name);
  ASSERT_GE(fd, 0);
  EXPECT_STREQ("utun0", name);
  EXPECT_EQ(1, state.reports);
  EXPECT_EQ(std::set<int>{fd}, state.openFds);
}

TEST_F(UtunSearch, AllUnitsTakenGivesMinusOneAfter255Attempts) {
  // Units past 255 are taken as well, so a search that ran too far would show up in the number of
  // attempts.
  for (uint32_t unit = 0; unit <= 300; ++unit) state.takenUnits.insert(unit);
  char name[kTunNameSize];
  memset(name, 'x', sizeof(name));
  EXPECT_EQ(-1, utunOpenWith(kFakeSystem, name));
  EXPECT_EQ(255, state.connectAttempts);
  EXPECT_EQ(1u, state.addresses.front().scUnit);
  EXPECT_EQ(255u, state.addresses.back().scUnit);
  EXPECT_TRUE(state.openFds.empty());
  // The whole buffer is cleared on failure, with none of the 'x' filler left for a caller to read
  // as a name.
  EXPECT_EQ(std::string(kTunNameSize, '\0'), std::string(name, kTunNameSize));
}

TEST_F(UtunSearch, SocketCloseOnExecAndLookupFailuresAreReportedForEveryUnit) {
  state.socketFails = true;
  EXPECT_EQ(-1, utunOpenWith(kFakeSystem, nullptr));
  EXPECT_EQ(255, state.reports);
  state.socketFails = false;
  for (bool* failing : {&state.cloexecFails, &state.ioctlFails}) {
    *failing = true;
    // Reports add up over searches, so the count restarts for each kind of failure.
    state.reports = 0;
    EXPECT_EQ(-1, utunOpenWith(kFakeSystem, nullptr));
    EXPECT_EQ(255, state.reports);
    EXPECT_EQ(0, state.connectAttempts);
    // Both failures come after the socket was opened, so each of the 255 sockets must have been
    // closed again.
    EXPECT_TRUE(state.openFds.empty());
    *failing = false;
  }
}

}  // namespace
