// The connection server over real loopback sockets: what reaches a handler,
// the read deadline, idle connections that must not hold threads, and
// accepting when the process is out of descriptors.
#include "lib/net/conn_server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orvella::net {
namespace {

using namespace std::chrono_literals;

// A message is a one-byte length followed by that many bytes.
size_t OneByteLength(BytesView got) {
  return got.empty() ? 0 : 1 + static_cast<unsigned char>(got[0]);
}

// Answers "ok:" and the message it read.
void Echo(Stream& s) {
  char len = 0;
  if (!ReadFull(s, std::span<char>(&len, 1))) return;
  auto body = ReadExactly(s, static_cast<unsigned char>(len));
  if (body) (void)s.Write("ok:" + *body);
}

std::shared_ptr<ConnServer> Start(ServerOptions options, std::atomic<int>* failures = nullptr) {
  auto s =
      ConnServer::Listen("127.0.0.1", 0, options, OneByteLength, Echo, [failures](const Error&) {
        if (failures) ++*failures;
      });
  EXPECT_TRUE(s) << s.error().text;
  return s ? *s : nullptr;
}

std::unique_ptr<Conn> Connect(const ConnServer& s) {
  auto c = Dial("127.0.0.1:" + std::to_string(s.Port()));
  EXPECT_TRUE(c) << c.error().text;
  if (!c) return nullptr;
  EXPECT_TRUE((*c)->SetTimeout(10s));
  return std::move(*c);
}

Result<Bytes> Ask(const ConnServer& s, const std::string& body) {
  auto c = Connect(s);
  if (!c) return Fail("no connection");
  ORV_CHECK(c->Write(std::string(1, static_cast<char>(body.size())) + body));
  return ReadAll(*c);
}

TEST(ConnServer, MessageInPiecesAndTheBytesAfterIt) {
  auto server = Start({});
  auto c = Connect(*server);
  // The handler runs only once the message is complete; what follows it
  // reaches the handler through the same stream.
  ASSERT_TRUE(c->Write(std::string("\x05he")));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(c->Write(std::string("llo")));
  EXPECT_EQ(ReadAll(*c).value_or("-"), "ok:hello");
  EXPECT_EQ(Ask(*server, "again").value_or(""), "ok:again");
}

// Reads all of the message but its last byte, looks at that, takes it,
// then reads what follows; answers what it saw.
void EchoTakingTheLastByteLast(Stream& s) {
  char len = 0;
  if (!ReadFull(s, std::span<char>(&len, 1))) return;
  auto body = ReadExactly(s, static_cast<unsigned char>(len) - 1);
  char peeked = 0, taken = 0;
  auto n = s.Peek(std::span<char>(&peeked, 1));
  if (!body || !n || *n != 1 || !ReadFull(s, std::span<char>(&taken, 1))) return;
  auto after = ReadAll(s);
  (void)s.Write("ok:" + *body + peeked + (peeked == taken ? "" : "!") + "|" + after.value_or("-"));
}

// With KeepLastByte the handler starts once the message has come whole, and
// its last byte is still to be read, however the message was cut.
TEST(ConnServer, TheLastByteIsLeftForTheHandler) {
  ServerOptions options;
  options.KeepLastByte = true;
  auto s = ConnServer::Listen("127.0.0.1", 0, options, OneByteLength, EchoTakingTheLastByteLast,
                              nullptr);
  ASSERT_TRUE(s) << s.error().text;
  const std::vector<std::vector<std::string>> cases = {
      {"\x05hello"}, {"\x05hell", "o"},  {"\x05", "hello"},          {"\x01x"},
      {"\x01", "x"}, {"\x05helloafter"}, {"\x05hel", "loaf", "ter"},
  };
  for (const auto& pieces : cases) {
    SCOPED_TRACE(pieces.size() == 1 ? pieces[0] : pieces[0] + "|" + pieces[1]);
    auto c = Connect(**s);
    ASSERT_TRUE(c);
    std::string whole;
    for (const auto& piece : pieces) {
      ASSERT_TRUE(c->Write(piece));
      whole += piece;
      std::this_thread::sleep_for(10ms);  // each piece arrives on its own
    }
    c->CloseWrite();
    const auto len = static_cast<size_t>(static_cast<unsigned char>(whole[0]));
    EXPECT_EQ(ReadAll(*c).value_or("-"),
              "ok:" + whole.substr(1, len) + "|" + whole.substr(1 + len));
  }
}

TEST(ConnServer, HalfSentMessageIsClosedAfterTheReadDeadline) {
  ServerOptions options;
  options.ReadTimeout = 200ms;
  auto server = Start(options);
  auto c = Connect(*server);
  ASSERT_TRUE(c->Write(std::string("\x09partial")));
  const auto start = std::chrono::steady_clock::now();
  auto rest = ReadAll(*c);  // the end of the stream, with no answer
  ASSERT_TRUE(rest) << rest.error().text;
  EXPECT_EQ(*rest, "");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(server->Waiting(), 0);
}

// The kernel holds a connection back until its first bytes come; those
// that never send must still be seen: one that ends at once reaches the
// handler, a silent one is closed at its read deadline, and one that speaks
// only after a while is answered.
TEST(ConnServer, ConnectionsThatSendNothingAtFirstAreStillServed) {
  ServerOptions options;
  options.ReadTimeout = 2500ms;
  std::atomic<int> handled{0};
  auto s = ConnServer::Listen(
      "127.0.0.1", 0, options, OneByteLength,
      [&](Stream& stream) {
        ++handled;
        Echo(stream);
      },
      nullptr);
  ASSERT_TRUE(s) << s.error().text;
  auto& server = **s;

  auto ended = Connect(server);
  ended->CloseWrite();
  EXPECT_EQ(ReadAll(*ended).value_or("-"), "");
  EXPECT_EQ(handled, 1);

  auto silent = Connect(server);
  const auto start = std::chrono::steady_clock::now();
  auto late = Connect(server);
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(late->Write(std::string("\x04late")));
  EXPECT_EQ(ReadAll(*late).value_or("-"), "ok:late");
  EXPECT_EQ(ReadAll(*silent).value_or("-"), "");  // closed by the server
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 2s);
  EXPECT_LT(waited, 8s);
  EXPECT_EQ(handled, 2);
  EXPECT_EQ(server.Waiting(), 0);
}

TEST(ConnServer, IdleConnectionsHoldNoThreads) {
  ServerOptions options;
  options.MaxThreads = 4;
  auto server = Start(options);
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(Connect(*server));
    // Half of them start a message and stall.
    if (i % 2) {
      ASSERT_TRUE(idle.back()->Write(std::string("\x40stall")));
    }
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Ask(*server, "legit").value_or(""), "ok:legit");
  EXPECT_LE(server->Threads(), 4);
  // Many requests at once still get served by the bounded threads.
  std::vector<std::thread> clients;
  std::atomic<int> served{0};
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      auto got = Ask(*server, "x");
      if (got && *got == "ok:x") ++served;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(served, 16);
  EXPECT_LE(server->Threads(), 4);
}

TEST(ConnServer, StopClosesWaitingConnectionsAndEndsThreads) {
  auto server = Start({});
  auto c = Connect(*server);
  ASSERT_TRUE(c->Write(std::string("\x09x")));
  for (int i = 0; i < 100 && server->Waiting() == 0; ++i) std::this_thread::sleep_for(10ms);
  server->Stop();
  EXPECT_EQ(ReadAll(*c).value_or("-"), "");
  EXPECT_EQ(server->Threads(), 0);
}

// Out of descriptors, the server rests between accepts instead of spinning,
// reports the failure about once a second, and serves again once
// descriptors are free. Runs in a child process whose limit is lowered.
TEST(ConnServer, OutOfDescriptorsBacksOffAndRecovers) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' runtime needs descriptors of its own to check and report.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    std::atomic<int> failures{0};
    auto server = Start({}, &failures);
    // Room for a few connections only.
    int highest = dup(0);
    close(highest);
    rlimit limit{static_cast<rlim_t>(highest + 4), static_cast<rlim_t>(highest + 4)};
    setrlimit(RLIMIT_NOFILE, &limit);
    uint16_t port = server->Port();
    (void)!write(report[1], &port, sizeof port);
    // While the parent fills the descriptors, frees them and asks again.
    std::this_thread::sleep_for(3s);
    int counts[2] = {failures.load(), 0};
    (void)!write(report[1], counts, sizeof counts);
    _exit(0);
  }
  close(report[1]);
  uint16_t port = 0;
  ASSERT_EQ(read(report[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 40; ++i) {
    auto c = Dial("127.0.0.1:" + std::to_string(port));
    if (c) held.push_back(std::move(*c));
  }
  rusage before{};
  getrusage(RUSAGE_CHILDREN, &before);
  std::this_thread::sleep_for(2s);
  held.clear();  // the server sees them end and frees its descriptors
  std::this_thread::sleep_for(500ms);
  auto c = Dial("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->SetTimeout(5s));
  ASSERT_TRUE((*c)->Write(std::string("\x02hi")));
  EXPECT_EQ(ReadAll(**c).value_or("-"), "ok:hi");
  int counts[2] = {};
  ASSERT_EQ(read(report[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
  // About one report a second over about 2.5 s of failures.
  EXPECT_GE(counts[0], 1);
  EXPECT_LE(counts[0], 4);
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ParsePort, Forms) {
  for (const char* good : {"0", "80", "65535"}) EXPECT_TRUE(ParsePort(good)) << good;
  for (const char* bad : {"", "-1", "+1", "65536", "12x", " 1", "99999999999"}) {
    EXPECT_FALSE(ParsePort(bad)) << bad;
  }
  EXPECT_EQ(*ParsePort("7776"), 7776);
}

}  // namespace
}  // namespace orvella::net
