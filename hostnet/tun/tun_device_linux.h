// Linux tun specifics that tests reach: a stand-in descriptor (a local socket pair) can be
// framed as an offloading device, with a virtio-net header behind the packet information.
#pragma once

// Frames the descriptor as an offloading device (packet information, then the virtio-net header)
// while the guard lives; its destruction puts the plain framing back.
class TunVnetFraming {
 public:
  explicit TunVnetFraming(int fd);
  ~TunVnetFraming();
  TunVnetFraming(const TunVnetFraming&) = delete;
  TunVnetFraming& operator=(const TunVnetFraming&) = delete;

 private:
  int fd_;
};
