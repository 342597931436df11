// Linux tun specifics that tests reach: a stand-in descriptor (a local socket pair) can be
// framed as an offloading device, with a virtio-net header behind the packet information.
#pragma once

void tunSetVnetHeaderForTest(int fd, bool on);
