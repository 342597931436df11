/*
 * Takes the peer's uid from SO_PEERCRED; on failure or an unexpected length, *uid stays unwritten.
 */
#include <sys/socket.h>

#include "service/peer_check.h"

bool controlPeerUid(int fd, uid_t* uid) {
  struct ucred credentials;
  socklen_t length = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials)) {
    return false;
  }
  *uid = credentials.uid;
  return true;
}
