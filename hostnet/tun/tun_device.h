// The tun device: allocation, the shared descriptor handle and single-packet I/O behind
// the 4-byte protocol-family header.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// Shared handle of an open tun descriptor; the last holder closes it.
struct TunDev {
  int fd;
  explicit TunDev(int descriptor) : fd(descriptor) {}
  ~TunDev();
  TunDev(const TunDev&) = delete;
  TunDev& operator=(const TunDev&) = delete;
};

using TunDevPtr = std::shared_ptr<TunDev>;

constexpr size_t kTunNameSize = 16;

// Allocates a tun interface; the descriptor or -1. name (kTunNameSize bytes) receives its name.
int openTun(char* name);
// Linux: a tun interface with the requested name (a pattern with "%d" lets the kernel number
// it); macOS: the next free utun unit, whatever was requested. Used by the test peer.
int openTunNamed(const char* requested, char* name);

// One packet without its family header. Packet length; 0 when fewer than 4 bytes came;
// the system call's own result when it returned 0 or less.
ssize_t readTunPacket(int fd, uint8_t* buffer, size_t size);
// One IPv4 packet behind the family header. Packet bytes written; 0 when fewer than 4 went out;
// the system call's own result when it returned 0 or less.
ssize_t writeTunPacket(int fd, const uint8_t* packet, size_t length);
