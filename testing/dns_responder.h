// A tiny DNS responder on loopback UDP for tests: answers SRV questions from
// a table and everything else with the name error, and records what it was
// asked.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/mutex.h"
#include "tarnpost/tracker/location.h"

namespace tarnpost::tracker::testing {

class DnsResponder {
 public:
  struct Answer {
    int rcode = 0;
    std::vector<SrvRecord> records;
  };

  DnsResponder();
  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  // The answer to the SRV question for qname ("_tptp._tcp.example").
  void Set(const std::string& qname, Answer a);
  std::vector<std::string> Asked();
  // "127.0.0.1:port", for SetDnsServers.
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Loop();

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  orvella::Mutex mu_;
  std::map<std::string, Answer> answers_ GUARDED_BY(mu_);
  std::vector<std::string> asked_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace tarnpost::tracker::testing
