// A non-blocking UDP socket bound to a system-chosen port on 127.0.0.1, with its address.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>

// Binds first and then reads the address back for the caller, who must close the returned
// descriptor; a failed bind records a test failure but still returns.
inline int boundLoopbackUdp(struct sockaddr_storage& address, socklen_t& length) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  memset(&address, 0, sizeof(address));
  auto* in = reinterpret_cast<struct sockaddr_in*>(&address);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  length = sizeof(*in);
  EXPECT_EQ(0, bind(fd, reinterpret_cast<struct sockaddr*>(&address), length));
  // The memset left port 0, so bind picked a free one; this call writes that port into address.
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length);
  return fd;
}
