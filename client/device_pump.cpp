// The device pump: the tun device attached to the client's loop, and its read callback, which
// hands the packets of each wake-up to the transport as one batch.
#include <event2/event.h>
#include <fcntl.h>
#include <sys/uio.h>

#include <cerrno>

#include "client/client.h"
#include "hostnet/tun/tun_framing.h"
#include "support/logger.h"

namespace {

// Reads and packets per wake-up at most, so the socket side is not starved by a busy device.
constexpr int kDevReadsPerWake = 64;
constexpr size_t kDevPacketsPerWake = 256;

void onDevReadable(evutil_socket_t, short, void* argument) {
  Client* client = static_cast<Client*>(argument);
  if (!client->tunDev || !client->devBatch) {
    return;
  }
  TunReadBatch& batch = *client->devBatch;
  // The device is read until it would block, within a bound; the transport may gather what
  // it sends for these packets and send it in one go at the end.
  std::shared_ptr<Transport> transport = client->transport;
  if (transport) {
    transport->devBatchBegin();
  }
  size_t packets = 0;
  // On a device with offloads the transport may take frames whole (a super-packet stays one).
  bool frames = transport && tunHasOffloads(client->tunDev->fd);
  for (int i = 0; i < kDevReadsPerWake && packets < kDevPacketsPerWake && client->tunDev; ++i) {
    if (i > 0 && client->getState() == StateStopped) {
      break;  // the session ended while these packets went out
    }
    ssize_t length = frames ? tunReadFramed(client->tunDev->fd, batch.frame(), TunReadBatch::kFrameSize, ::readv)
                            : readTunPackets(client->tunDev->fd, batch);
    if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      break;
    }
    if (length <= 0) {
      client->switchStateStopped("dev", "read failed");
      break;
    }
    if (frames) {
      if (transport->devInputFrame(batch.frame(), static_cast<size_t>(length))) {
        ++packets;
        continue;
      }
      batch.takeOffloaded(static_cast<size_t>(length));
    }
    if (batch.count() == 0) {
      // A frame the offload path could not take apart: dropped, the session goes on.
      if (batch.dropped() == 1 || batch.dropped() % 1024 == 0) {
        logWarn(loggerClient, "device frame dropped (%s), %llu so far", offloadResultText(batch.lastDrop()),
                static_cast<unsigned long long>(batch.dropped()));
      }
      continue;
    }
    packets += batch.count();
    if (transport) {
      for (size_t k = 0; k < batch.count(); ++k) {
        transport->devInput(batch.packet(k), batch.length(k));
      }
    }
  }
  if (transport) {
    transport->devBatchEnd();
  }
}

}  // namespace

bool Client::attachDev(const TunDevPtr& handle) {
  if (tunDev || devEvent != nullptr) {
    logError(loggerClient, "another dev already existing");
    return false;
  }
  if (!handle || eventBase == nullptr) {
    logError(loggerClient, "attachDev without a device or an event base");
    return false;
  }
  tunDev = handle;
  if (!devBatch) {
    devBatch = std::make_unique<TunReadBatch>();
  }
  logDebug(loggerClient, "attachDev with fd: %d", handle->fd);
  devEvent = event_new(eventBase, handle->fd, EV_READ | EV_PERSIST, onDevReadable, this);
  if (devEvent == nullptr) {
    logError(loggerClient, "attachDev: can not create the read event");
    tunDev.reset();
    return false;
  }
  // Non-blocking, so the read callback can drain the device until it would block.
  int flags = fcntl(handle->fd, F_GETFL, 0);
  if (flags >= 0) {
    fcntl(handle->fd, F_SETFL, flags | O_NONBLOCK);
  }
  event_add(devEvent, nullptr);
  return true;
}
