// Who owns the other end of a connection: the back end serves its own
// user's processes alone, and an Origin header stops web pages, not local
// programs. For loopback TCP the kernel tells the owner of the peer's socket
// (sock_diag); for a Unix socket, the peer's credentials.
#pragma once

#include <sys/types.h>

#include "lib/base/result.h"

namespace orvella::net {

// The user owning the socket at the other end of the connection fd, one
// kernel query. Only a connected socket whose two ends are exactly the
// connection's (addresses and ports) answers; fails when it cannot be told:
// the peer is not on this machine, it has closed its socket already, the
// kernel names another socket (a listener on the peer's port), or the query
// fails.
Result<uid_t> PeerOwner(int fd);

// Whether uid may be served by a process running as this one: the same
// effective user, or root.
bool ServesUser(uid_t uid);

// Ok when the connection's peer may be served (ServesUser of its owner);
// otherwise an error saying why.
Status CheckPeerOwner(int fd);

}  // namespace orvella::net
