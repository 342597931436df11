// The local side's handshake: NAT flows take their destination from the table; local proxy
// clients announce it as SOCKS4/4a, SOCKS5 or an HTTP-proxy request.
#include <arpa/inet.h>
#include <event2/buffer.h>

#include "proxy/ev_context.h"
#include "proxy/local_request.h"
#include "proxy/tq_client_proxy_data.h"

void EvConnLocal::handshake() {
  if (handshakeState == HandshakeNone) {
    handshakeState = HandshakeInProgress;
  }
  if (handshakeState != HandshakeInProgress) {
    return;
  }
  EvConnRemote* remoteSide = context->remote;
  if (mode == ModeNat || mode == ModeUdp) {
    TqNatItem* item = context->data->tcpNat.find(ntohs(port));
    if (item != nullptr) {
      requestRemote(remoteSide, item->dstAddress, nullptr, item->dstPort);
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
    if (evbuffer_copyout(input, head, length) != static_cast<ev_ssize_t>(length)) {
      return;
    }
    LocalRequest request = parseLocalRequest(head, length, total);
    if (request.mode != 0) {
      mode = request.mode;
    }
    switch (request.kind) {
      case LocalRequestKind::Wait:
        return;
      case LocalRequestKind::Socks5: {
        evbuffer_drain(input, request.consumed);
        requestRemote(remoteSide, 0, nullptr, 0);
        static const uint8_t answer[2] = {0x05, 0x00};
        evbuffer_add(output, answer, sizeof(answer));
        writeSoon(this);
        handshakeState = HandshakeDone;
        break;
      }
      case LocalRequestKind::Socks4:
        evbuffer_drain(input, request.consumed);
        requestRemote(remoteSide, request.address, request.hasDomain ? &request.domain : nullptr, request.port);
        handshakeState = HandshakeDone;
        break;
      case LocalRequestKind::Http:
        requestRemote(remoteSide, 0, nullptr, 0);
        handshakeState = HandshakeDone;
        break;
      case LocalRequestKind::Fail:
        handshakeState = HandshakeFailed;
        break;
    }
  }
  if (handshakeState == HandshakeDone) {
    transferBuffer(remoteSide);
  }
}
