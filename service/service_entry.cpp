// Process entry: start-up checks, the two command-line forms, the control channel's receive
// loop and the shutdown sequence.
#include "service/service_entry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <pthread.h>

#include "client/client.h"
#include "hostnet/dns/dns_config.h"
#include "hostnet/route/ipv6_block.h"
#include "hostnet/route/route_plan.h"
#include "service/control_channel.h"
#include "service/control_writer.h"
#include "service/device_identity.h"
#include "service/instance_lock.h"
#include "service/peer_check.h"
#include "service/self_install.h"
#include "service/service_environment.h"
#include "service/service_state.h"
#include "service/session_driver.h"
#include "service/session_transport.h"
#include "service/termination_watch.h"
#include "support/event_memory.h"
#include "support/logger.h"
#include "support/open_files.h"

namespace {

constexpr size_t kReceiveSize = 16384;

std::mutex controlSocketLock;  // close and shutdown of controlSocket

pthread_t driverThread;
bool driverStarted = false;  // driverThread holds a thread not yet joined
std::atomic<bool> driverRunning{false};

// Held from the first moment this process may own the host state until it ends.
InstanceLock instanceLock;
const char* const kNotOwnerReason = "session.instance";

// Whether this process owns the host state, taking it when no live instance holds it. The moment
// it is taken, what the dead owner left behind is undone, before anything changes the host again:
// the IPv6 block routes it recorded go, and its DNS backup goes back. An instance that finds a live owner
// touches nothing; it asks again at the next start.
bool ownHostState() {
  if (instanceLock.owned()) {
    return true;
  }
  if (instanceLock.acquire(instanceLockPath()) != InstanceLock::Outcome::Owner) {
    return false;
  }
  // Only the routes the dead owner recorded as its own go: the route mark alone can be set by any
  // program. From here on the block records its routes in this instance's record.
  hostIpv6Block().removeLeftovers(instanceLock.previousRoutes());
  hostIpv6Block().setRecorder([](const std::vector<std::string>& routes) { instanceLock.recordRoutes(routes); });
  instanceLock.recordRoutes({});
  hostDnsRecoverLeftover();
  return true;
}

void* driverEntry(void*) {
  runSessionDriver();
  driverRunning = false;
  return nullptr;
}

void joinDriver() {
  if (driverStarted) {
    pthread_join(driverThread, nullptr);
    driverStarted = false;
  }
}

void stopReceiving() {
  std::lock_guard<std::mutex> guard(controlSocketLock);
  int fd = controlSocket.load();
  if (fd >= 0) {
    shutdown(fd, SHUT_RDWR);
  }
}

class ServiceActions : public ControlActions {
 public:
  void startSession() override {
    if (driverRunning.load()) {
      // Two drivers must never run the client's event loop at once.
      logDirect(LOG_E, "start ignored: a session is still running");
      return;
    }
    if (!ownHostState()) {
      // A session would change the host under another instance's feet (its resolver backup, its
      // IPv6 block): it ends before it begins, with a reason the application does not retry.
      logDirect(LOG_E, "start refused: %s", instanceLock.reason().c_str());
      theClient().refuseSession(kNotOwnerReason, instanceLock.reason().c_str());
      writeStatusLine();
      return;
    }
    joinDriver();  // the previous driver has ended
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
      return;
    }
    driverRunning = true;
    if (pthread_create(&driverThread, &attributes, driverEntry, nullptr) == 0) {
      driverStarted = true;
    } else {
      driverRunning = false;
      logDirect(LOG_E, "can not start the session driver: %d", errno);
    }
    pthread_attr_destroy(&attributes);
  }
  void writeStatus() override { writeStatusLine(); }
  void unknownImpl(const std::string&) override { fatalImpl = true; }

  bool fatalImpl = false;
};

int connectControlSocket(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) {
    return -1;
  }
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  struct sockaddr_un address;
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  size_t length = strlen(path);
  if (length >= sizeof(address.sun_path)) {
    close(fd);
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(address.sun_path, path, length);
  socklen_t addressLength = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + length);
  int result;
  do {
    result = connect(fd, reinterpret_cast<struct sockaddr*>(&address), addressLength);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Ends the session, puts the host's DNS back and waits for the driver.
void finishSession() {
  requestDriverShutdown();
  theClient().switchStateStopped("", nullptr);
  if (dnsReplaced.load()) {
    hostDnsRecover(getPrimaryServiceId());
  }
}

// After the driver has ended: a driver that was configuring the host while the channel closed may
// have replaced DNS after the first restoration (restoring again is harmless when there is no
// backup left), and the IPv6 block, which outlives the tun device and which a session under the
// network lock keeps, goes.
void undoHostConfiguration() {
  if (dnsReplaced.load()) {
    hostDnsRecover(getPrimaryServiceId());
  }
  hostIpv6Block().remove();
}

void closeControlSocket() {
  // The last lines get a short, bounded chance to reach an application that is still reading.
  int open = controlSocket.load();
  if (open >= 0) {
    controlWriter().flushFor(open, 1000);
  }
  std::lock_guard<std::mutex> guard(controlSocketLock);
  int fd = controlSocket.exchange(-1);
  if (fd >= 0) {
    close(fd);
  }
}

int runServiceMode(const char* path, uid_t invokingRealUid) {
  enterServiceEnvironment();
  int fd = connectControlSocket(path);
  if (fd < 0) {
    int error = errno;
    controlSocket = -1;
    logDirect(LOG_E, "can not connect ctl sock: %s, euid=%d, err=%d\n", path, static_cast<int>(geteuid()), error);
    return 1;
  }
  uid_t peerUid = 0;
  if (!controlPeerUid(fd, &peerUid) || !controlPeerAllowed(peerUid, invokingRealUid)) {
    logDirect(LOG_E, "ctl sock peer refused: listener uid %d is not the invoking user %d", static_cast<int>(peerUid),
              static_cast<int>(invokingRealUid));
    close(fd);
    return 1;
  }
  controlSocket = fd;
  if (terminationRequested.load()) {
    stopReceiving();  // the signal came while connecting: shut down at once
  }
  setLogSink(rootLogger, serviceLogSink);

  DeviceIdentity identity = gatherDeviceIdentity();
  {
    Client& client = theClient();
    std::lock_guard<std::mutex> guard(client.settingsLock);
    client.platformName = identity.platformName;
    client.deviceModel = identity.deviceModel;
    client.osVersion = identity.osVersion;
  }
  ownHostState();

  ServiceActions actions;
  ControlChannel channel(theClient(), theRoutePlan(), actions, &routeListLock());
  const char* endMessage = "ctl sock closed";
  char buffer[kReceiveSize];
  for (;;) {
    waitControlInput(fd);
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n == 0) {
      break;
    }
    if (n < 0) {
      endMessage = "ctl sock error";
      break;
    }
    channel.feed(buffer, static_cast<size_t>(n));
    if (actions.fatalImpl) {
      break;
    }
  }

  if (actions.fatalImpl) {
    // An unknown implementation ends the process with status 1, after the same clean-up.
    finishSession();
    joinDriver();
    undoHostConfiguration();
    closeControlSocket();
    return 1;
  }
  logDirect(LOG_E, "%s", endMessage);
  finishSession();
  writeStatusLine();
  joinDriver();
  undoHostConfiguration();
  closeControlSocket();
  return 0;
}

}  // namespace

int serviceMain(int argc, char** argv) {
  int eventMemoryError = installEventMemory() ? 0 : errno;  // before anything uses libevent
  // The process-wide objects exist before anything else runs.
  theClient().transportFactory = makeSessionTransport;
  theRoutePlan();
  openlog("Norvane", LOG_PID | LOG_NDELAY, LOG_USER);
  setenv("PATH", kServicePath, 1);
  if (geteuid() != 0) {
    logDirect(LOG_E, "root required\n");
    closelog();
    return 1;
  }
  logDirect(LOG_I, "starting ...\n");
  if (eventMemoryError != 0) {
    logDirect(LOG_W, "no region for the event records: errno=%d\n", eventMemoryError);
  }
  uid_t invokingRealUid = getuid();
  if (setuid(0) != 0) {
    logDirect(LOG_E, "can not set the real user id: %d", errno);
  }
  raiseOpenFilesLimit();
  startTerminationWatch([]() {
    // Only the main thread ends the process, through its shutdown path with status 0: with a
    // channel open its receive loop ends here; an installation polls terminationRequested and
    // removes its partial copy; anything else is already on its way out.
    requestDriverShutdown();
    stopReceiving();
  });
  signal(SIGPIPE, SIG_IGN);

  int status;
  if (argc == 2) {
    status = runServiceMode(argv[1], invokingRealUid);
  } else if (argc == 3 && strcmp(argv[1], "install") == 0) {
    status = runSelfInstall(argv[2], invokingRealUid, terminationRequested);
  } else {
    logDirect(LOG_E, "usage: %s /tmp/xxx.sock\n", argc > 0 ? argv[0] : "norvane-svc");
    status = 1;
  }
  closelog();
  return status;
}
