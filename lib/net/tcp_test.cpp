#include "lib/net/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace orvella::net {
namespace {

using namespace std::chrono_literals;

TEST(SplitHostPort, Forms) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {{"localhost:2048", true, "localhost", 2048},
               {"[::1]:80", true, "::1", 80},
               {":7", true, "", 7},
               {"host", false, "", 0},
               {"host:", false, "", 0},
               {"host:70000", false, "", 0},
               {"a:b:1", false, "", 0},
               {"host:12x", false, "", 0}};
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    ASSERT_EQ(bool(r), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
}

TEST(Tcp, ExchangeAndEndOfStream) {
  auto listener = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().text;
  std::thread server([&] {
    auto conn = (*listener)->Accept();
    ASSERT_TRUE(conn);
    auto got = ReadExactly(**conn, 5);
    ASSERT_TRUE(got);
    ASSERT_TRUE((*conn)->Write("reply:" + *got));
    (*conn)->Close();
  });
  // The trailing dot of a fully qualified name is accepted.
  auto conn = Dial("localhost.:" + std::to_string((*listener)->Port()));
  ASSERT_TRUE(conn) << conn.error().text;
  ASSERT_TRUE((*conn)->SetTimeout(10s));
  ASSERT_TRUE((*conn)->Write("hello"));
  EXPECT_EQ(ReadAll(**conn), "reply:hello");
  server.join();
}

TEST(Tcp, DialRefusedAndCloseWakesAccept) {
  auto listener = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  uint16_t port = (*listener)->Port();
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (*listener)->Close();
  });
  EXPECT_FALSE((*listener)->Accept());
  closer.join();
  listener->reset();
  EXPECT_FALSE(Dial("127.0.0.1:" + std::to_string(port)));
  EXPECT_FALSE(Dial("no-port"));
}

// A read that waits past its time-out fails with the time-out kind, on a
// blocking client socket and on a served, non-blocking one with deadlines.
TEST(Tcp, TimeOutsHaveTheirKind) {
  auto listener = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  auto client = Dial("127.0.0.1:" + std::to_string((*listener)->Port()));
  ASSERT_TRUE(client);
  auto served = (*listener)->Accept();
  ASSERT_TRUE(served);
  ASSERT_TRUE((*client)->SetTimeout(50ms));
  char byte;
  auto got = (*client)->Read(std::span<char>(&byte, 1));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().IsTimeout()) << got.error().text;
  EXPECT_TRUE(got.error().text.ends_with("i/o timeout")) << got.error().text;

  int fd = (*served)->fd();
  ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  (*served)->SetDeadlines(50ms, 50ms);
  got = (*served)->Read(std::span<char>(&byte, 1));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().IsTimeout()) << got.error().text;
  // A write the peer never reads runs into its deadline too.
  Status written = Ok();
  for (int i = 0; i < 1000 && written; ++i) written = (*served)->Write(Bytes(1 << 20, 'x'));
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().IsTimeout()) << written.error().text;
}

// A listener whose queue is full drops further handshakes, so a connect to
// it waits; with a connect time-out it fails with the time-out kind instead.
TEST(Tcp, DialGivesUpAfterItsConnectTimeOut) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string location = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  std::vector<std::unique_ptr<Conn>> queued;
  Result<std::unique_ptr<Conn>> last = Fail("none");
  for (int i = 0; i < 8; ++i) {
    last = Dial(location, 200ms);
    if (!last) break;
    queued.push_back(std::move(*last));
  }
  ASSERT_FALSE(last) << "every connect was taken";
  EXPECT_TRUE(last.error().IsTimeout()) << last.error().text;
  ::close(fd);
}

}  // namespace
}  // namespace orvella::net
