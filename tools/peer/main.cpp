// norvane-peer: a VPN server speaking the service's wire protocol, for tests and the demo.
//   norvane-peer --udp-port P [--listen ADDR] --key FILE [UDP options]
//   norvane-peer --tcp-port P [--listen ADDR] --key FILE [TCP options]
// Options are --name value, --name=value, or --name alone (value "1").
#include <event2/event.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#ifdef __linux__
#include <malloc.h>
#endif

#include "tools/peer/peer.h"
#include "tools/peer/tcp_peer.h"
#include "tools/peer/udp_peer.h"

namespace {

void usage(const char* program) {
  fprintf(stderr,
          "usage: %s [--listen ADDR] --key FILE (--udp-port P | --tcp-port P) [options]\n"
          "UDP side: --cip A --sip A --dns A,B --ka S --kat S --kapf N --mtu N\n"
          "          --fail-ft TYPE --fail-fm TEXT --off-after S --off-ft TYPE --off-fm TEXT\n"
          "          --silent-after S --silent --tun [NAME] --netpkt --verbose\n"
          "TCP side: --cip A --sip A --dns A,B --ka S --kat S --kapf N --mtu N\n"
          "          --fail-ft TYPE --fail-fm TEXT --relay-refuse --relay-ft TYPE --relay-fm TEXT\n"
          "          --bad-socks-reply --silent-pings --auth-code CODE --verbose\n",
          program);
}

// False for an argument that is not an option.
bool parseOptions(int argc, char** argv, PeerOptions& options, std::string& bad) {
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument.size() < 3 || argument.compare(0, 2, "--") != 0) {
      bad = argument;
      return false;
    }
    std::string name = argument.substr(2);
    size_t equals = name.find('=');
    if (equals != std::string::npos) {
      options.values[name.substr(0, equals)] = name.substr(equals + 1);
    } else if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
      options.values[name] = argv[++i];
    } else {
      options.values[name] = "1";
    }
  }
  return true;
}

void onSignal(evutil_socket_t signalNumber, short, void* base) {
  fprintf(stderr, "norvane-peer: signal %d, exiting\n", static_cast<int>(signalNumber));
  event_base_loopbreak(static_cast<event_base*>(base));
}

}  // namespace

int main(int argc, char** argv) {
  PeerOptions options;
  std::string bad;
  if (!parseOptions(argc, argv, options, bad)) {
    fprintf(stderr, "norvane-peer: unexpected argument: %s\n", bad.c_str());
    usage(argv[0]);
    return 1;
  }
  if (options.has("help") || (!options.has("udp-port") && !options.has("tcp-port"))) {
    usage(argv[0]);
    return options.has("help") ? 0 : 1;
  }
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stderr, nullptr, _IOLBF, 0);
#ifdef __linux__
  // Relay buffers of 64 KiB come and go with every chunk; keep freed memory for the next one
  // instead of handing it back to the system each time.
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  event_base* base = event_base_new();
  if (base == nullptr) {
    fprintf(stderr, "norvane-peer: can not create the event base\n");
    return 1;
  }
  event* terminate = evsignal_new(base, SIGTERM, onSignal, base);
  event* interrupt = evsignal_new(base, SIGINT, onSignal, base);
  evsignal_add(terminate, nullptr);
  evsignal_add(interrupt, nullptr);

  int status = 0;
  if (options.has("udp-port") && !startUdpSide(base, options)) {
    status = 1;
  }
  if (status == 0 && options.has("tcp-port") && !startTcpSide(base, options)) {
    status = 1;
  }
  if (status == 0) {
    event_base_dispatch(base);
  }
  stopUdpSide();
  stopTcpSide();
  event_free(terminate);
  event_free(interrupt);
  event_base_free(base);
  return status;
}
