/*
 * Gets the peer's effective uid from getpeereid, discarding the group.
 */
#include <sys/types.h>
#include <unistd.h>

#include "service/peer_check.h"

bool controlPeerUid(int fd, uid_t* uid) {
  gid_t gid;
  return getpeereid(fd, uid, &gid) == 0;
}
