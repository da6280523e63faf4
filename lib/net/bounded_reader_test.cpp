#include "lib/net/bounded_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orvella::net {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A peer that writes `chunk` every `every` until the reader goes away.
struct Peer {
  Peer(std::string chunk, std::chrono::milliseconds every) {
    auto l = Listener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(l);
    listener = std::move(*l);
    thread = std::thread([this, chunk, every] {
      auto c = listener->Accept();
      if (!c) return;
      while (!done && (*c)->Write(chunk)) std::this_thread::sleep_for(every);
    });
    auto c = Dial("127.0.0.1:" + std::to_string(listener->Port()));
    EXPECT_TRUE(c);
    conn = std::move(*c);
  }
  ~Peer() {
    done = true;
    conn->Close();
    thread.join();
  }
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Conn> conn;
  std::atomic<bool> done{false};
  std::thread thread;
};

// Reads until the reader fails; the bytes it let through.
uint64_t Drain(BoundedReader& r, Error* error) {
  char buf[4096];
  while (true) {
    auto n = r.Read(buf);
    if (!n) {
      *error = n.error();
      return r.Consumed();
    }
  }
}

// A peer that drips stops the reading at the deadline, though every byte
// comes well within the per-read limit; one that floods stops at the
// allowance, and a new allowance never reaches past the total.
TEST(BoundedReader, StopsAtTheDeadlineAndAtTheAllowance) {
  {
    Peer drip("x", 20ms);
    auto start = Steady::now();
    BoundedReader r(*drip.conn, start + 300ms, 1 << 20, 10s);
    Error e;
    Drain(r, &e);
    EXPECT_TRUE(e.IsTimeout()) << e.text;
    EXPECT_TRUE(r.Expired());
    EXPECT_FALSE(r.Exceeded());
    EXPECT_GE(Steady::now() - start, 300ms);
    EXPECT_LT(Steady::now() - start, 3s);
  }
  {
    Peer flood(std::string(1000, 'y'), 0ms);
    BoundedReader r(*flood.conn, Steady::now() + 10s, 5000);
    r.Allow(1500);
    Error e;
    EXPECT_EQ(Drain(r, &e), 1500u);
    EXPECT_TRUE(r.Exceeded());
    EXPECT_FALSE(r.Expired());
    r.Allow(1 << 20);
    EXPECT_EQ(Drain(r, &e), 5000u);
  }
}

}  // namespace
}  // namespace orvella::net
