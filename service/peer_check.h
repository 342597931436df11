// Who is at the other end of the control channel.
#pragma once

#include <sys/types.h>

// The user id of the process that listens on the connected Unix socket (peer_check_<platform>.cpp).
bool controlPeerUid(int fd, uid_t* uid);

// The channel is accepted from the user who started the service, or from anyone when that user
// is root.
inline bool controlPeerAllowed(uid_t peerUid, uid_t invokingRealUid) {
  return invokingRealUid == 0 || peerUid == invokingRealUid;
}
