#include "lib/net/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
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
  // Nobody there now says nothing of later; a location without a port
  // never connects.
  auto refused = Dial("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().MayPassLater()) << refused.error().text;
  auto bad = Dial("no-port");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().MayPassLater()) << bad.error().text;
}

// Names of one server give one key: the address Dial would try first.
TEST(Tcp, ServerKeyNamesTheAddressALocationResolvesTo) {
  EXPECT_EQ(ServerKey("127.0.0.1:7000"), "127.0.0.1:7000");
  EXPECT_EQ(ServerKey("localhost:7000"), ServerKey("localhost.:7000"));
  EXPECT_EQ(ServerKey(":7000"), "127.0.0.1:7000");
  EXPECT_EQ(ServerKey("no-port"), "no-port");
  EXPECT_NE(ServerKey("127.0.0.1:7000"), ServerKey("127.0.0.1:7001"));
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
  EXPECT_TRUE(got.error().MayPassLater());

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

// The connect's time-out is the socket's own while it connects; a dialled
// connection keeps none, so its writes wait as long as their caller says.
TEST(Tcp, ADialledConnectionKeepsNoConnectTimeOut) {
  auto listener = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  auto client = Dial("127.0.0.1:" + std::to_string((*listener)->Port()), 200ms);
  ASSERT_TRUE(client) << client.error().text;
  timeval tv{1, 1};
  socklen_t len = sizeof tv;
  ASSERT_EQ(::getsockopt((*client)->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_EQ(tv.tv_usec, 0);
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

// Both ends of a connection see the same peer address; an IPv6 one is
// written in brackets, so that its port can be told apart.
TEST(Tcp, AddressesOfBothFamilies) {
  struct Case {
    const char* host;
    const char* dial;
    const char* prefix;
  } cases[] = {{"127.0.0.1", "127.0.0.1", "127.0.0.1:"}, {"::1", "[::1]", "[::1]:"}};
  for (const auto& c : cases) {
    auto listener = Listener::Listen(c.host, 0);
    if (!listener) {
      EXPECT_STREQ(c.host, "::1") << listener.error().text;
      continue;  // no IPv6 loopback here
    }
    auto client = Dial(std::string(c.dial) + ":" + std::to_string((*listener)->Port()));
    ASSERT_TRUE(client) << client.error().text;
    auto served = (*listener)->Accept();
    ASSERT_TRUE(served);
    EXPECT_TRUE((*served)->RemoteAddress().starts_with(c.prefix)) << (*served)->RemoteAddress();
    EXPECT_EQ((*served)->RemoteAddress(), (*client)->LocalAddress());
    EXPECT_EQ((*client)->RemoteAddress(), (*served)->LocalAddress());
  }
}

// A served, non-blocking connection: pieces of a write and a file's bytes
// arrive whole and in order, however small the socket's buffer; a file
// sends only what it holds.
TEST(Tcp, PartsAndFilesArriveWhole) {
  auto listener = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  auto client = Dial("127.0.0.1:" + std::to_string((*listener)->Port()));
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->SetTimeout(10s));
  Backoff backoff;
  auto served = (*listener)->AcceptServing(backoff, nullptr, /*non_blocking=*/true);
  ASSERT_TRUE(served) << served.error().text;
  int small = 4096;
  ASSERT_EQ(setsockopt((*served)->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  (*served)->SetDeadlines(10s, 10s);

  std::string content(1 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
  ASSERT_EQ(std::fflush(file), 0);
  const int fd = fileno(file);

  // Ends by itself within the client's time-out, however the test ends.
  auto reader = std::async(std::launch::async, [&] { return ReadAll(**client).value_or("-"); });
  const BytesView parts[] = {"head:", "", std::string_view(content).substr(0, 100000), ":"};
  ASSERT_TRUE((*served)->WriteParts(parts, /*more=*/true));
  off_t offset = 1000;
  auto sent = (*served)->SendFile(fd, &offset, content.size());  // more than is left
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_EQ(*sent, content.size() - 1000);
  EXPECT_EQ(offset, static_cast<off_t>(content.size()));
  (*served)->CloseWrite();
  const Bytes received = reader.get();
  std::fclose(file);
  EXPECT_TRUE(received == "head:" + content.substr(0, 100000) + ":" + content.substr(1000))
      << received.size();
}

// A write or a file send to a peer that went away, or after our own side
// was shut down, fails that call and raises no signal: the process (here
// the test, which leaves SIGPIPE as it came) lives on.
TEST(Tcp, WritesToAGonePeerFailWithoutASignal) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const std::string content(256 * 1024, 'f');
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
  ASSERT_EQ(std::fflush(file), 0);
  enum class Gone { kPeerClosed, kPeerReset, kOurShutdown };
  enum class Send { kWrite, kFile };
  for (Gone gone : {Gone::kPeerClosed, Gone::kPeerReset, Gone::kOurShutdown}) {
    for (Send send : {Send::kWrite, Send::kFile}) {
      SCOPED_TRACE(testing::Message() << "gone " << static_cast<int>(gone) << " send "
                                      << static_cast<int>(send));
      auto listener = Listener::Listen("127.0.0.1", 0);
      ASSERT_TRUE(listener);
      auto client = Dial("127.0.0.1:" + std::to_string((*listener)->Port()));
      ASSERT_TRUE(client);
      Backoff backoff;
      auto served = (*listener)->AcceptServing(backoff, nullptr, /*non_blocking=*/true);
      ASSERT_TRUE(served);
      (*served)->SetDeadlines(10s, 10s);
      if (gone == Gone::kOurShutdown) {
        (*served)->CloseWrite();
      } else {
        if (gone == Gone::kPeerReset) {
          linger reset{1, 0};
          ASSERT_EQ(setsockopt((*client)->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
        }
        client->reset();
      }
      // The first send after the peer closed only draws its reset; later ones fail.
      bool failed = false;
      for (int i = 0; i < 50 && !failed; ++i) {
        if (send == Send::kWrite) {
          failed = !(*served)->Write(content);
        } else {
          off_t offset = 0;
          failed = !(*served)->SendFile(fileno(file), &offset, content.size());
        }
      }
      EXPECT_TRUE(failed);
    }
  }
  std::fclose(file);
}

// A read deadline bounds all reads until it, however the bytes trickle in.
TEST(Tcp, ReadDeadlineSpansReads) {
  auto listener = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  auto client = Dial("127.0.0.1:" + std::to_string((*listener)->Port()));
  ASSERT_TRUE(client);
  Backoff backoff;
  auto served = (*listener)->AcceptServing(backoff, nullptr, /*non_blocking=*/true);
  ASSERT_TRUE(served);
  std::atomic<bool> done{false};
  std::thread drip([&] {
    while (!done && (*client)->Write("x")) std::this_thread::sleep_for(20ms);
  });
  const auto start = std::chrono::steady_clock::now();
  (*served)->SetReadDeadline(start + 300ms);
  EXPECT_TRUE((*served)->WaitReadable(start + 5s));
  size_t got = 0;
  Result<size_t> n = 0;
  char buf[16];
  while ((n = (*served)->Read(buf)) && *n > 0) got += *n;
  const auto waited = std::chrono::steady_clock::now() - start;
  done = true;
  drip.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().IsTimeout()) << n.error().text;
  EXPECT_GE(waited, 300ms);
  EXPECT_GT(got, 1u);
}

// Out of descriptors, the accept loop rests (doubling, each rest told) and
// accepts once descriptors are free again; Close cuts a rest short. Runs in
// a child process whose limit is lowered.
TEST(Listener, AcceptServingRestsWhileOutOfDescriptors) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  auto listener = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  const std::string location = "127.0.0.1:" + std::to_string((*listener)->Port());
  auto waiting = Dial(location);  // queued before the child accepts it
  ASSERT_TRUE(waiting);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    int highest = dup(0);
    close(highest);
    rlimit low{static_cast<rlim_t>(highest), old.rlim_max};
    setrlimit(RLIMIT_NOFILE, &low);
    std::vector<std::chrono::milliseconds> rests;
    Backoff backoff(10ms, 40ms);
    auto conn = (*listener)->AcceptServing(
        backoff,
        [&](int err, std::chrono::milliseconds rest) {
          if (err == EMFILE) rests.push_back(rest);
          if (rests.size() == 4) setrlimit(RLIMIT_NOFILE, &old);
        },
        /*non_blocking=*/false);
    const std::vector<std::chrono::milliseconds> want = {10ms, 20ms, 40ms, 40ms};
    if (!conn || rests != want) _exit(1);
    // A long rest ends at Close.
    setrlimit(RLIMIT_NOFILE, &low);
    Backoff slow(std::chrono::seconds(60), std::chrono::seconds(60));
    std::thread closer([&] {
      std::this_thread::sleep_for(100ms);
      (*listener)->Close();
    });
    const auto start = std::chrono::steady_clock::now();
    auto closed = (*listener)->AcceptServing(slow, nullptr, false);
    const bool quick = std::chrono::steady_clock::now() - start < std::chrono::seconds(10);
    closer.join();
    _exit(!closed && closed.error().IsClosed() && quick ? 0 : 2);
  }
  auto second = Dial(location);  // for the child's second loop
  ASSERT_TRUE(second);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace orvella::net
