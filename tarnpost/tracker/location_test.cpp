#include "tarnpost/tracker/location.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace tarnpost::tracker {
namespace {

// A tiny DNS responder on loopback UDP: answers SRV questions from a table,
// everything else with the name error.
class DnsResponder {
 public:
  struct Answer {
    int rcode = 0;
    std::vector<SrvRecord> records;
  };

  DnsResponder() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~DnsResponder() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  void Set(const std::string& qname, Answer a) {
    std::lock_guard g(mu_);
    answers_[qname] = std::move(a);
  }
  std::vector<std::string> Asked() {
    std::lock_guard g(mu_);
    return asked_;
  }
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static void PutName(std::string& out, const std::string& name) {
    size_t start = 0;
    while (start < name.size()) {
      size_t dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      out += static_cast<char>(dot - start);
      out += name.substr(start, dot - start);
      start = dot + 1;
    }
    out += '\0';
  }
  static void Put16(std::string& out, uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xff);
  }

  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 12) continue;
      std::string q(buf, static_cast<size_t>(n));
      // Question name, from offset 12.
      std::string qname;
      size_t pos = 12;
      while (pos < q.size() && q[pos] != 0) {
        size_t len = static_cast<unsigned char>(q[pos]);
        if (!qname.empty()) qname += '.';
        qname += q.substr(pos + 1, len);
        pos += len + 1;
      }
      size_t qend = pos + 5;  // zero label, type, class
      if (qend > q.size()) continue;
      Answer a{3, {}};
      {
        std::lock_guard g(mu_);
        asked_.push_back(qname);
        if (auto it = answers_.find(qname); it != answers_.end()) a = it->second;
      }
      std::string out = q.substr(0, 2);
      Put16(out, static_cast<uint16_t>(0x8180 | a.rcode));
      Put16(out, 1);
      Put16(out, static_cast<uint16_t>(a.records.size()));
      Put16(out, 0);
      Put16(out, 0);
      out += q.substr(12, qend - 12);
      for (const SrvRecord& r : a.records) {
        Put16(out, 0xC00C);
        Put16(out, 33);
        Put16(out, 1);
        Put16(out, 0);
        Put16(out, 60);
        std::string rdata;
        Put16(rdata, r.priority);
        Put16(rdata, r.weight);
        Put16(rdata, r.port);
        PutName(rdata, r.target);
        Put16(out, static_cast<uint16_t>(rdata.size()));
        out += rdata;
      }
      sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> asked_;
  std::thread thread_;
};

class LocationTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDnsServers(dns_.Server()); }
  void TearDown() override { SetDnsServers(""); }
  DnsResponder dns_;
};

TEST_F(LocationTest, FirstRecordByPriority) {
  dns_.Set("_tptp._tcp.trackers.test",
           {0, {{"far.test", 9000, 20, 5}, {"near.test", 2048, 10, 5}}});
  EXPECT_EQ(GetTrackingServerLocationFromURL("trackers.test"), "near.test.:2048");
  EXPECT_EQ(dns_.Asked(), std::vector<std::string>{"_tptp._tcp.trackers.test"});
}

TEST_F(LocationTest, WeightDecidesWithinAPriority) {
  dns_.Set("_tptp._tcp.w.test", {0, {{"idle.test", 1, 1, 0}, {"busy.test", 2, 1, 100}}});
  for (int i = 0; i < 5; ++i) {
    auto recs = LookupSRV("tptp", "tcp", "w.test");
    ASSERT_TRUE(recs) << recs.error().text;
    ASSERT_EQ(recs->size(), 2u);
    EXPECT_EQ((*recs)[0].target, "busy.test.");
  }
}

TEST_F(LocationTest, NameComesBackUnchangedWithoutRecords) {
  dns_.Set("_tptp._tcp.empty.test", {0, {}});
  dns_.Set("_tptp._tcp.broken.test", {2, {}});
  struct Case {
    std::string name;
    bool asks_network;
  };
  const Case cases[] = {
      {"missing.test", true},     // name error
      {"empty.test", true},       // no answers
      {"broken.test", true},      // server failure
      {"localhost:2048", false},  // a port is no DNS name
  };
  for (const Case& tc : cases) {
    size_t asked_before = dns_.Asked().size();
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetTrackingServerLocationFromURL(tc.name), tc.name);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Got error looking up server location lookup _tptp._tcp." + tc.name, 0), 0u)
        << out;
    EXPECT_EQ(dns_.Asked().size() > asked_before, tc.asks_network) << tc.name;
  }
}

}  // namespace
}  // namespace tarnpost::tracker
