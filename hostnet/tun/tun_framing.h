// Single-packet framing on a tun descriptor: every read and write is one IP packet behind a
// 4-byte header. The system calls come in through a seam so that tests can feed short reads
// and failing writes.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

constexpr size_t kTunHeaderSize = 4;

// The header written in front of every packet. utun: the protocol family AF_INET (2) in network
// byte order. Linux tun with packet information: flags 0, protocol ETH_P_IP (0x0800).
constexpr uint8_t kUtunHeaderIpv4[kTunHeaderSize] = {0x00, 0x00, 0x00, 0x02};
constexpr uint8_t kLinuxTunHeaderIpv4[kTunHeaderSize] = {0x00, 0x00, 0x08, 0x00};

using TunReadvFn = ssize_t (*)(int fd, const struct iovec* iov, int count);
using TunWritevFn = ssize_t (*)(int fd, const struct iovec* iov, int count);

// One gathered read: the header into scratch storage (discarded), the packet into buffer.
// Packet length; 0 when fewer than 4 bytes came; the call's own result when it returned 0 or less.
// A packet longer than the buffer is dropped, and the next one read in its place.
ssize_t tunReadFramed(int fd, uint8_t* buffer, size_t size, TunReadvFn readvFn);

// One gathered write of header and packet. Packet bytes written; 0 when fewer than 4 bytes went
// out; the call's own result when it returned 0 or less.
ssize_t tunWriteFramed(int fd, const uint8_t header[kTunHeaderSize], const uint8_t* packet, size_t length,
                       TunWritevFn writevFn);
