#include "lib/net/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib/base/mutex.h"
#include "lib/base/stream.h"
#include "lib/net/tcp.h"

namespace orvella::net {

namespace {

bool V4Mapped(const in6_addr& a) {
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.s6_addr, kPrefix, sizeof kPrefix) == 0;
}

// Fills one side of the 4-tuple; an IPv4 address, mapped or not, is asked
// for as IPv4: the kernel keeps both kinds of socket in one table.
void Fill(const sockaddr_storage& ss, __be16& port, __be32 (&addr)[4]) {
  std::memset(addr, 0, sizeof addr);
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    port = a.sin_port;
    std::memcpy(&addr[0], &a.sin_addr, 4);
    return;
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
  port = a.sin6_port;
  if (V4Mapped(a.sin6_addr)) {
    std::memcpy(&addr[0], &a.sin6_addr.s6_addr[12], 4);
  } else {
    std::memcpy(addr, &a.sin6_addr, 16);
  }
}

int QueryFamily(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return AF_INET;
  return V4Mapped(reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr) ? AF_INET : AF_INET6;
}

struct Query {
  nlmsghdr header;
  inet_diag_req_v2 req;
};

// One end of a connection as sock_diag writes it, an IPv4-mapped address
// as the IPv4 one, so that the answer and the query compare.
struct End {
  bool v4;
  __be32 addr[4];
  __be16 port;
  bool operator==(const End&) const = default;
};

End Normal(bool v4, const __be32 (&addr)[4], __be16 port) {
  End e{v4, {}, port};
  in6_addr a6;
  std::memcpy(&a6, addr, sizeof a6);
  if (!v4 && V4Mapped(a6)) {
    e.v4 = true;
    e.addr[0] = addr[3];
  } else if (v4) {
    e.addr[0] = addr[0];
  } else {
    std::memcpy(e.addr, addr, sizeof e.addr);
  }
  return e;
}

// Only a connected socket whose both ends are the queried ones answers the
// question: for an exact lookup that finds no connection the kernel falls
// back to a listening socket on the port asked about, which says nothing
// about who is at the other end.
bool AnswersExactly(const inet_diag_msg& got, const inet_diag_req_v2& asked) {
  if (got.idiag_state != TCP_ESTABLISHED) return false;
  const bool asked_v4 = asked.sdiag_family == AF_INET;
  const bool got_v4 = got.idiag_family == AF_INET;
  return Normal(got_v4, got.id.idiag_src, got.id.idiag_sport) ==
             Normal(asked_v4, asked.id.idiag_src, asked.id.idiag_sport) &&
         Normal(got_v4, got.id.idiag_dst, got.id.idiag_dport) ==
             Normal(asked_v4, asked.id.idiag_dst, asked.id.idiag_dport);
}

// The process's one sock_diag socket: making one for each query costs as
// much as the query itself. Queries take turns; the kernel answers an exact
// lookup at once.
class DiagSocket {
 public:
  static DiagSocket& Get() {
    static DiagSocket* s = new DiagSocket;  // lives as long as the process
    return *s;
  }

  Result<uid_t> Ask(Query& ask) {
    MutexLock lock(mu_);
    if (fd_ < 0) {
      fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
      if (fd_ < 0) return Fail(SystemError("sock_diag socket", errno));
      // Guards against a kernel that never answers.
      timeval wait{1, 0};
      (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ask.header.nlmsg_seq = ++seq_;
    auto answer = Exchange(ask);
    // A socket that failed may hold a late answer or none: start afresh.
    if (!answer && !answer.error().IsNotFound()) Reset();
    return answer;
  }

 private:
  void Reset() REQUIRES(mu_) {
    ::close(fd_);
    fd_ = -1;
  }

  Result<uid_t> Exchange(const Query& ask) REQUIRES(mu_) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent = ::sendto(fd_, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel),
                            sizeof kernel);
    if (sent != static_cast<ssize_t>(sizeof ask)) return Fail(SystemError("sock_diag send", errno));
    // Answers to earlier queries that gave up waiting are passed over.
    for (int datagrams = 0; datagrams < 8; ++datagrams) {
      alignas(nlmsghdr) char buf[8192];
      ssize_t n;
      do {
        n = ::recv(fd_, buf, sizeof buf, 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return Fail(SystemError("sock_diag receive", errno));
      auto* h = reinterpret_cast<nlmsghdr*>(buf);
      int left = static_cast<int>(n);
      for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != ask.header.nlmsg_seq) continue;
        if (h->nlmsg_type == NLMSG_ERROR) {
          if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Fail("sock_diag: short error");
          int err = -static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
          if (err == ENOENT) return Fail(Error::NotFound("no socket of this machine is the peer"));
          return Fail(SystemError("sock_diag", err));
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
          return Fail("sock_diag: short answer");
        const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // A socket its process has closed (and the kernel's stand-ins for
        // closing connections, which report uid 0) belongs to nobody now.
        if (msg->idiag_inode == 0) return Fail(Error::NotFound("the peer has closed its socket"));
        if (!AnswersExactly(*msg, ask.req))
          return Fail(Error::NotFound("no connected socket of this machine is the peer"));
        return static_cast<uid_t>(msg->idiag_uid);
      }
    }
    return Fail("sock_diag: no answer for the peer's socket");
  }

  Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  uint32_t seq_ GUARDED_BY(mu_) = 0;
};

// Asks sock_diag for the socket whose own side is peer and whose other side
// is local: the peer's socket, if it lives on this machine.
Result<uid_t> TcpPeerOwner(const sockaddr_storage& local, const sockaddr_storage& peer) {
  Query ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.req.sdiag_family = static_cast<uint8_t>(QueryFamily(peer));
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = 1u << TCP_ESTABLISHED;
  Fill(peer, ask.req.id.idiag_sport, ask.req.id.idiag_src);
  Fill(local, ask.req.id.idiag_dport, ask.req.id.idiag_dst);
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return DiagSocket::Get().Ask(ask);
}

}  // namespace

Result<uid_t> PeerOwner(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t local_len = sizeof local, peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0)
    return Fail(SystemError("getsockname", errno));
  if (local.ss_family == AF_UNIX) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
      return Fail(SystemError("SO_PEERCRED", errno));
    return cred.uid;
  }
  if (local.ss_family != AF_INET && local.ss_family != AF_INET6)
    return Fail("peer owner: not a TCP or Unix socket");
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
    return Fail(SystemError("getpeername", errno));
  return TcpPeerOwner(local, peer);
}

bool ServesUser(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

Status CheckPeerOwner(int fd) {
  auto owner = PeerOwner(fd);
  if (!owner) return Fail("its owner cannot be told: " + owner.error().text);
  if (!ServesUser(*owner)) return Fail("it belongs to uid " + std::to_string(*owner));
  return Ok();
}

}  // namespace orvella::net
