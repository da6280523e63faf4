#include "lib/net/peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace orvella::net {
namespace {

// A socket that closes itself.
struct Sock {
  int fd = -1;
  Sock() = default;
  explicit Sock(int f) : fd(f) {}
  Sock(Sock&& o) noexcept : fd(o.fd) { o.fd = -1; }
  ~Sock() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_storage Address(const std::string& ip, uint16_t port) {
  sockaddr_storage ss{};
  if (ip.find(':') == std::string::npos) {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &a.sin_addr), 1) << ip;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr), 1) << ip;
  }
  return ss;
}

socklen_t Length(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// A listener on ip (both families on "::"), port chosen by the system.
Sock Listen(const std::string& ip, uint16_t& port) {
  auto ss = Address(ip, 0);
  Sock s(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (ss.ss_family == AF_INET6) {
    int off = 0;
    ::setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&ss), Length(ss)), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(s.fd, 8), 0);
  socklen_t len = sizeof ss;
  ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                       : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  return s;
}

Sock Connect(const std::string& ip, uint16_t port) {
  auto ss = Address(ip, port);
  Sock s(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&ss), Length(ss)) != 0) {
    ADD_FAILURE() << ip << ": " << std::strerror(errno);
    return Sock();
  }
  return s;
}

bool HasIPv6Loopback() {
  Sock s(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto ss = Address("::1", 0);
  return s.fd >= 0 && ::bind(s.fd, reinterpret_cast<sockaddr*>(&ss), Length(ss)) == 0;
}

TEST(PeerOwner, OwnSocketsInEveryFamily) {
  struct Case {
    const char* listen;
    const char* connect;
    bool v6;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", false},
      {"::1", "::1", true},
      {"::", "127.0.0.1", true},         // an IPv4 client seen as ::ffff:127.0.0.1
      {"::", "::ffff:127.0.0.1", true},  // an IPv6 client of a mapped address
  };
  const bool v6 = HasIPv6Loopback();
  for (const auto& c : cases) {
    if (c.v6 && !v6) continue;
    SCOPED_TRACE(std::string(c.listen) + " <- " + c.connect);
    uint16_t port = 0;
    Sock listener = Listen(c.listen, port);
    Sock client = Connect(c.connect, port);
    ASSERT_GE(client.fd, 0);
    Sock served(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(served.fd, 0);
    auto owner = PeerOwner(served.fd);
    ASSERT_TRUE(owner) << owner.error().text;
    EXPECT_EQ(*owner, ::geteuid());
    EXPECT_TRUE(CheckPeerOwner(served.fd));
    // The client's side asks about the server's socket, ours too.
    auto other = PeerOwner(client.fd);
    ASSERT_TRUE(other) << other.error().text;
    EXPECT_EQ(*other, ::geteuid());
  }
}

TEST(PeerOwner, UnixSocketPeer) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Sock a(fds[0]), b(fds[1]);
  auto owner = PeerOwner(a.fd);
  ASSERT_TRUE(owner) << owner.error().text;
  EXPECT_EQ(*owner, ::geteuid());
}

// Once its process has closed the socket, the kernel keeps a stand-in for
// the closing connection that names uid 0: that must not pass for root.
TEST(PeerOwner, ClosedPeerCannotBeTold) {
  uint16_t port = 0;
  Sock listener = Listen("127.0.0.1", port);
  {
    Sock client = Connect("127.0.0.1", port);
    ASSERT_GE(client.fd, 0);
    ASSERT_EQ(::send(client.fd, "x", 1, MSG_NOSIGNAL), 1);
  }
  Sock served(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(served.fd, 0);
  auto owner = PeerOwner(served.fd);
  EXPECT_FALSE(owner) << "owner " << *owner;
  EXPECT_FALSE(CheckPeerOwner(served.fd));
}

TEST(PeerOwner, NotASocket) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Sock a(fds[0]), b(fds[1]);
  EXPECT_FALSE(PeerOwner(a.fd));
}

// A client of another user, made by a child that gives up root.
TEST(PeerOwner, SocketOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket as another user";
  constexpr uid_t kNobody = 65534;
  uint16_t port = 0;
  Sock listener = Listen("127.0.0.1", port);
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(hold[1]);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    auto ss = Address("127.0.0.1", port);
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&ss), Length(ss)) != 0) ::_exit(3);
    char c;
    (void)!::read(hold[0], &c, 1);  // keeps the socket open until the parent has asked
    ::_exit(0);
  }
  ::close(hold[0]);
  Sock served(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(served.fd, 0);
  auto owner = PeerOwner(served.fd);
  auto check = CheckPeerOwner(served.fd);
  ::close(hold[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(owner) << owner.error().text;
  EXPECT_EQ(*owner, kNobody);
  ASSERT_FALSE(check);
  EXPECT_NE(check.error().text.find("65534"), std::string::npos) << check.error().text;
}

// Runs a shell command; false when it fails.
bool Sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// A host on another network (a namespace of its own, joined to ours by a
// veth pair) connects from the port of a socket of ours that listens on
// every address: the kernel's lookup for its socket finds that listener
// here, which must not pass for the peer. Runs in a fresh process (the
// query socket belongs to the namespace it was made in) that makes its own
// namespace, and a child of it the other host's.
std::string RemotePeerFromAListenersPort() {
  if (::unshare(CLONE_NEWNET) != 0) return "unshare: " + std::string(std::strerror(errno));
  int ready[2], go[2], done[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0 || ::pipe(done) != 0) return "pipe";
  pid_t other = ::fork();
  if (other < 0) return "fork";
  if (other == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    ::close(done[1]);
    // The other host: its own namespace, then the pair's far end.
    char c = ::unshare(CLONE_NEWNET) == 0 ? 'r' : 'x';
    (void)!::write(ready[1], &c, 1);
    if (::read(go[0], &c, 1) != 1 || c != 'g') ::_exit(2);
    if (!Sh("ip addr add 10.231.7.2/24 dev orvb && ip link set orvb up")) ::_exit(3);
    (void)!::write(ready[1], "r", 1);
    // Connects to each port asked for, from the port given with it.
    uint16_t ports[2];
    while (::read(go[0], ports, sizeof ports) == sizeof ports) {
      Sock s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      int one = 1;
      ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      auto from = Address("10.231.7.2", ports[1]);
      auto to = Address("10.231.7.1", ports[0]);
      c = ::bind(s.fd, reinterpret_cast<sockaddr*>(&from), Length(from)) == 0 &&
                  ::connect(s.fd, reinterpret_cast<sockaddr*>(&to), Length(to)) == 0
              ? 'c'
              : 'x';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(done[0], &c, 1);  // open until asked about
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  ::close(done[0]);
  auto finish = [&](std::string why) {
    ::close(go[1]);
    ::close(done[1]);
    int status = 0;
    ::waitpid(other, &status, 0);
    return why;
  };
  char c;
  if (::read(ready[0], &c, 1) != 1 || c != 'r') return finish("the other namespace");
  if (!Sh("ip link add orva type veth peer name orvb netns " + std::to_string(other) +
          " && ip addr add 10.231.7.1/24 dev orva && ip link set orva up && ip link set lo up"))
    return finish("ip link");
  (void)!::write(go[1], "g", 1);
  if (::read(ready[0], &c, 1) != 1 || c != 'r') return finish("the far end");

  uint16_t served_port = 0, other_port = 0;
  Sock served = Listen("0.0.0.0", served_port);
  Sock other_listener = Listen("0.0.0.0", other_port);  // as sshd's, or a dispatcher's
  const uint16_t sources[] = {other_port, served_port, 0};
  for (uint16_t source : sources) {
    uint16_t ports[2] = {served_port, source};
    (void)!::write(go[1], ports, sizeof ports);
    if (::read(ready[0], &c, 1) != 1 || c != 'c')
      return finish("connect from port " + std::to_string(source));
    Sock conn(::accept4(served.fd, nullptr, nullptr, SOCK_CLOEXEC));
    auto owner = PeerOwner(conn.fd);
    const bool refused = !CheckPeerOwner(conn.fd);
    (void)!::write(done[1], "d", 1);
    if (owner) return finish("from port " + std::to_string(source) + ": told uid " +
                             std::to_string(*owner));
    if (!refused) return finish("from port " + std::to_string(source) + ": served");
  }
  // Our own connection in the same namespace is still told.
  uint16_t port = 0;
  Sock listener = Listen("10.231.7.1", port);
  Sock client = Connect("10.231.7.1", port);
  Sock conn(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  auto owner = PeerOwner(conn.fd);
  if (!owner) return finish("own connection: " + owner.error().text);
  if (*owner != ::geteuid()) return finish("own connection: uid " + std::to_string(*owner));
  return finish("");
}

TEST(PeerOwner, RemotePeerFromAListenersPortIsNotTold) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string why = RemotePeerFromAListenersPort();
        if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());
        std::fflush(stderr);
        ::_exit(why.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(PeerOwner, ServesUser) {
  EXPECT_TRUE(ServesUser(::geteuid()));
  EXPECT_TRUE(ServesUser(0));
  EXPECT_FALSE(ServesUser(::geteuid() + 1));
}

}  // namespace
}  // namespace orvella::net
