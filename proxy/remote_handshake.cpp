// The remote side's handshake: the upgrade request (with a destination record when the
// destination is known), then the server's response and, for NAT and SOCKS4 flows, its
// 10-byte SOCKS5 reply.
#include <arpa/inet.h>
#include <event2/buffer.h>

#include <cstring>

#include "client/transport.h"
#include "proxy/relay.h"
#include "proxy/proxy_transport.h"
#include "proxy/proxy_state.h"
#include "support/logger.h"

// The literal's length is given because it holds a zero byte that would otherwise end the string.
// Address and port come in network order, so their bytes are copied as they lie: domain a.io with
// port 443 gives 05 01 00 03 04 61 2e 69 6f 01 bb.
std::string buildDestinationRecord(uint32_t address, const std::string* domain, uint16_t port) {
  std::string record("\x05\x01\x00", 3);
  const uint8_t* portBytes = reinterpret_cast<const uint8_t*>(&port);
  if (domain != nullptr && !domain->empty()) {
    // The length is one byte; a longer name cannot be named and is cut to 255 bytes.
    size_t length = domain->size() > 255 ? 255 : domain->size();
    record.push_back('\x03');
    record.push_back(static_cast<char>(length));
    record.append(*domain, 0, length);
  } else {
    record.push_back('\x01');
    record.append(reinterpret_cast<const char*>(&address), 4);
  }
  record.append(reinterpret_cast<const char*>(portBytes), 2);
  return record;
}

void requestRemote(RemoteSide* remote, uint32_t address, const std::string* domain, uint16_t port) {
  Relay* context = remote->context;
  TransportHost& host = context->proxy->host;
  context->requestHeader.write(host.protocolVersion, remote->output, host.sessionId, std::string(),
                               context->nonceHex, -1);
  // A non-null but empty domain still queues a record, which then names the address, even 0.0.0.0.
  if (address != 0 || domain != nullptr) {
    std::string host;
    if (domain != nullptr && !domain->empty()) {
      host = *domain;
    } else {
      in_addr a;
      a.s_addr = address;
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &a, text, sizeof(text));
      host = text;
    }
    remote->label = "Remote(" + host + ":" + std::to_string(ntohs(port)) + "<" +
                    std::to_string(evbuffer_get_length(remote->input)) + ":" +
                    std::to_string(evbuffer_get_length(remote->output)) + ">)";
    std::string record = buildDestinationRecord(address, domain, port);
    // toRemote is a running cipher stream, so the record must be transformed and queued ahead of
    // any client bytes; the header above does not pass through it.
    context->toRemote.apply(reinterpret_cast<uint8_t*>(&record[0]), record.size());
    evbuffer_add(remote->output, record.data(), record.size());
  } else {
    remote->label = "Remote(Relay)";
  }
  // A server connection that is made already takes the request now: no write event to arm and
  // disarm, and the client's next bytes are not held back behind it.
  writeSoon(remote);
}

// Resumable: a call goes on from handshakeState and responseState, and leaves the handshake in
// progress while input holds too little. Once it is done or failed, further calls change nothing.
void RemoteSide::handshake() {
  if (handshakeState == HandshakeNone) {
    writeAsyncWait(this);
    handshakeState = HandshakeInProgress;
  }
  if (handshakeState != HandshakeInProgress) {
    return;
  }
  ProxyTransport* proxy = context->proxy;
  TransportHost& host = proxy->host;
  // The outcome stays in responseState, so a call that only waits for the SOCKS5 reply does not
  // parse the header again.
  if (responseState == FetchIncomplete) {
    MessageMap response;
    responseState = context->requestHeader.fetch(host.protocolVersion, input, &response);
    if (responseState == FetchBad) {
      handshakeState = HandshakeFailed;
      host.stop("net", "connection aborted");
      return;
    }
    if (responseState == FetchRefused) {
      handshakeState = HandshakeFailed;
      std::string reason = response["ft"];
      std::string detail = response["fm"];
      if (reason.empty()) {
        reason = "auth.off";
      }
      if (detail.empty()) {
        detail = "connection disconnected";
      }
      host.stop(reason.c_str(), detail.c_str());
      return;
    }
  }
  if (responseState == FetchAccepted) {
    int mode = context->local->mode;
    if (mode == ModeNat || mode == ModeSocks4) {
      // Taken only when whole, because toLocal must run over each byte once and in order: with 7
      // bytes waiting nothing is removed, and bytes after the tenth stay in input, still
      // encrypted.
      if (evbuffer_get_length(input) >= 10) {
        uint8_t reply[10];
        evbuffer_remove(input, reply, sizeof(reply));
        context->toLocal.apply(reply, sizeof(reply));
        if (reply[0] != 5 || reply[1] != 0) {
          logDebug(loggerProxySocks, "%s handshake: socks error: %d %d", name().c_str(), reply[0], reply[1]);
          handshakeState = HandshakeFailed;
        } else {
          // This count is shared with the keep-alive exchanges, so a granted connection makes
          // their run of failures start again from zero.
          context->data->clientRequestFailureCount = 0;
          if (mode == ModeSocks4) {
            static const uint8_t granted[8] = {0x00, 0x5a, 0, 0, 0, 0, 0, 0};
            evbuffer_add(context->local->output, granted, sizeof(granted));
            writeSoon(context->local);
          }
          handshakeState = HandshakeDone;
        }
      }
    } else if (mode == ModeSocks5 || mode == ModeHttp || mode == ModeUdp) {
      // No reply is consumed for these modes: whatever follows the response header stays in input
      // as relay data.
      handshakeState = HandshakeDone;
    } else {
      logDebug(loggerProxySocks, "%s handshake: unknown local mode: %d", name().c_str(), mode);
      handshakeState = HandshakeFailed;
    }
    if (handshakeState == HandshakeDone) {
      noteRelaySetUp(context);
      transferBuffer(context->local);
      return;
    }
  }
  // Bounds what may pile up before the handshake is done: 8192 waiting bytes still pass, 8193 fail
  // it.
  if (handshakeState != HandshakeDone && evbuffer_get_length(input) > MAX_RESPONSE_HEADER) {
    logError(loggerProxySocks, "%s handshake: response too large, invalid", name().c_str());
    handshakeState = HandshakeFailed;
  }
}
