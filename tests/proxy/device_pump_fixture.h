// A proxy transport attached to a stand-in device (one end of a packet pair) through the real
// device read callback; a test writes device frames at the other end and reads what the NAT
// wrote back there.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "common/packet_pair.h"
#include "hostnet/tun/tun_device.h"
#include "proxy_fixture.h"
#include "support/clock.h"

class DevicePumpFixture : public ProxyFixture {
 protected:
  explicit DevicePumpFixture(int socketBuffer) : socketBuffer_(socketBuffer) {}

  void SetUp() override {
    ProxyFixture::SetUp();
    clock.pin(2000000);
    ASSERT_EQ(packetPair(pair_), 0);
    for (int fd : pair_) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &socketBuffer_, sizeof(socketBuffer_));
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &socketBuffer_, sizeof(socketBuffer_));
    }
    fcntl(pair_[1], F_SETFL, O_NONBLOCK);
    prepareDevice(pair_[0]);
    client->transport = transport;
    client->serverIp4 = inet_addr("192.0.2.10");
    ASSERT_TRUE(client->attachDev(std::make_shared<TunDev>(pair_[0])));
    data->fakeAddress = inet_addr("10.8.0.1");
    data->tunAddress = inet_addr("10.8.0.2");
    data->listenPort = 1080;
  }
  void TearDown() override {
    releaseDevice(pair_[0]);
    client->clean();  // the read event, the device and the transport's data block
    ProxyFixture::TearDown();
    close(pair_[1]);
  }
  // Called with the device end before it is attached, and before the transport is cleaned up.
  virtual void prepareDevice(int) {}
  virtual void releaseDevice(int) {}

  TestClock clock;  // pinned in SetUp, released after the tear-down
  int pair_[2] = {-1, -1};

 private:
  int socketBuffer_;
};
