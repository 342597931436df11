// Arbitrary bytes through the control channel's line splitter and dispatcher, cut into receives
// of varying sizes. "start" and a fatal "impl" only reach a recorder here.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/client.h"
#include "hostnet/route/route_plan.h"
#include "service/control_channel.h"

namespace {

class Recorder : public ControlActions {
 public:
  void startSession() override { ++starts; }
  void writeStatus() override { ++statuses; }
  void unknownImpl(const std::string&) override { ++fatal; }
  int starts = 0;
  int statuses = 0;
  int fatal = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Client client;
  RoutePlan route;
  Recorder recorder;
  ControlChannel channel(client, route, recorder);
  size_t offset = 0;
  while (offset < size) {
    // The first byte of each piece picks the size of the receive that follows it.
    size_t piece = 1 + data[offset] % 64;
    ++offset;
    if (piece > size - offset) {
      piece = size - offset;
    }
    channel.feed(reinterpret_cast<const char*>(data + offset), piece);
    offset += piece;
  }
  if (channel.pendingSize() > ControlChannel::kMaxLineBytes + 64) {
    abort();  // pending input must stay bounded
  }
  if (recorder.fatal > 1) {
    abort();  // nothing is handled after a fatal "impl"
  }
  if (route.mode == 1 || route.mode == 2) {
    route.generateRoutes(512);
  }
  return 0;
}
