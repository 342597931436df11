// The tunnel transport's receive path: header walk, payload decryption, command dispatch and
// control handling. Odd first byte: the rest is a plaintext payload framed and encrypted under
// the session key first, so that the fuzzer reaches the command handlers; 2: the rest is a
// coalesced receive, a 2-byte segment size and the run, taken apart as the receive path does;
// other even values: the rest is a datagram as it came off the wire.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "client/client.h"
#include "hostnet/udp/udp_batch.h"
#include "protocol/datagram.h"
#include "vpn/tunnel_transport.h"

namespace {

struct Harness {
  Client client;
  std::shared_ptr<TunnelTransport> transport;
  Mt19937 generator{12345};

  Harness() {
    uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    client.sessionKey.assign(key, key + 16);
    client.encryptContext->setKeyEnc(key, 128);
    client.decryptContext->setKeyDec(key, 128);
    client.keyBlock.assign(132, 0);
    client.osDeviceIdMap = "{}";
    client.clientUniqueId = "fuzz";
    transport = std::make_shared<TunnelTransport>(client);
    client.transport = transport;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* harness = new Harness();
  if (size < 2) {
    return 0;
  }
  Client& client = harness->client;
  // Every state the transport can receive in: 101, 102 or 200.
  static const int kStates[] = {StateUpgrading, StateAuthenticating, StateConnected};
  client.switchState(StatePrepared);
  client.switchState(kStates[data[1] % 3]);
  client.networkLock = (data[1] & 0x80) != 0;
  std::vector<uint8_t> datagram;
  if (data[0] == 2 && size >= 4) {
    datagram.assign(data + 4, data + size);
    UdpMessage run;
    run.data = datagram.data();
    run.length = datagram.size();
    run.segmentSize = static_cast<uint16_t>(data[2] << 8 | data[3]);
    size_t offset = 0;
    for (size_t k = 0, count = udpSegmentCount(run); k < count; ++k) {
      size_t length = udpSegmentLength(run, k);
      if (length == 0 || offset + length > run.length) __builtin_trap();
      harness->transport->receiveDatagram(run.data + offset, length);
      offset += length;
    }
    if (offset != run.length) __builtin_trap();  // every byte in exactly one datagram
    return 0;
  }
  if ((data[0] & 1) != 0) {
    buildDatagram(data + 2, size - 2, harness->generator, "fuzz-session", *client.encryptContext, datagram);
  } else {
    datagram.assign(data + 2, data + size);
  }
  harness->transport->receiveDatagram(datagram.data(), datagram.size());
  return 0;
}
