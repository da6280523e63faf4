#include "lib/net/peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST(PeerOwner, ServesUser) {
  EXPECT_TRUE(ServesUser(::geteuid()));
  EXPECT_TRUE(ServesUser(0));
  EXPECT_FALSE(ServesUser(::geteuid() + 1));
}

}  // namespace
}  // namespace orvella::net
