// The local side's handshake: NAT flows take their destination from the table; local proxy
// clients announce it as SOCKS4/4a, SOCKS5 or an HTTP-proxy request.
#include <arpa/inet.h>
#include <event2/buffer.h>

#include "proxy/relay.h"
#include "proxy/local_request.h"
#include "proxy/proxy_state.h"

// Runs again as input arrives: a return that leaves HandshakeInProgress has drained nothing, so
// the next call parses from the first byte. Once done or failed, further calls do nothing.
void LocalSide::handshake() {
  if (handshakeState == HandshakeNone) {
    handshakeState = HandshakeInProgress;
  }
  if (handshakeState != HandshakeInProgress) {
    return;
  }
  RemoteSide* remoteSide = context->remote;
  if (mode == ModeNat || mode == ModeUdp) {
    // The table is keyed by host-order port, while dstAddress and dstPort stay in network order.
    NatEntry* item = context->data->tcpNat.find(ntohs(port));
    if (item != nullptr) {
      requestRemote(remoteSide, item->dstAddress, nullptr, item->dstPort);
      request.complete = true;
      handshakeState = HandshakeDone;
    } else {
      handshakeState = HandshakeFailed;
    }
  } else {
    size_t total = evbuffer_get_length(input);
    if (total < 2) {
      return;
    }
    uint8_t head[kSocks4ScanLimit];
    size_t length = total < sizeof(head) ? total : sizeof(head);
    // Copies without removing. The parser also gets the full length, so a SOCKS4 request still
    // unterminated at 258 bytes fails instead of waiting.
    if (evbuffer_copyout(input, head, length) != static_cast<ev_ssize_t>(length)) {
      return;
    }
    LocalRequest parsed = parseLocalRequest(head, length, total);
    if (parsed.mode != 0) {
      mode = parsed.mode;
    }
    switch (parsed.kind) {
      case LocalRequestKind::Wait:
        return;
      case LocalRequestKind::Socks5: {
        // A greeting of 05 01 00 gives consumed = 1 + 2 = 3; bytes behind it stay in the input for
        // the relay.
        evbuffer_drain(input, parsed.consumed);
        // No destination yet: it is in the request that follows, which the server reads.
        requestRemote(remoteSide, 0, nullptr, 0);
        static const uint8_t answer[2] = {0x05, 0x00};
        evbuffer_add(output, answer, sizeof(answer));
        writeSoon(this);
        request.mode = static_cast<uint8_t>(ModeSocks5);  // the request follows, relayed
        handshakeState = HandshakeDone;
        break;
      }
      case LocalRequestKind::Socks4:
        evbuffer_drain(input, parsed.consumed);
        requestRemote(remoteSide, parsed.address, parsed.hasDomain ? &parsed.domain : nullptr, parsed.port);
        // The destination was parsed whole, so no relayed request needs following.
        request.complete = true;
        handshakeState = HandshakeDone;
        break;
      case LocalRequestKind::Http:
        requestRemote(remoteSide, 0, nullptr, 0);
        request.mode = static_cast<uint8_t>(ModeHttp);  // the head is relayed, from its first byte
        handshakeState = HandshakeDone;
        break;
      case LocalRequestKind::Fail:
        handshakeState = HandshakeFailed;
        break;
    }
  }
  // Input left behind the handshake, such as the untouched HTTP head, is handed on now.
  if (handshakeState == HandshakeDone) {
    transferBuffer(remoteSide);
  }
}
