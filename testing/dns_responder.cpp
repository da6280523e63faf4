/*
 * Binds a UDP socket on loopback at a port the kernel picks, then runs one thread that reads each
 * question, records its name and answers it from the table filled by Set. Names with no entry get
 * rcode 3 and no records. The reply copies the query's ID and question and adds one SRV record per
 * entry. The destructor sets stop_, which the loop sees within one 50 ms poll, then joins the
 * thread and closes the socket.
 */
#include "testing/dns_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tarnpost::tracker::testing {

namespace {

// Writes a dotted name as length-prefixed labels and a closing zero byte: "a.bc" becomes 1 'a' 2
// 'b' 'c' 0.
void PutName(std::string& out, const std::string& name) {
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

// High byte first: 0x1234 appends 0x12, then 0x34.
void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

}  // namespace

DnsResponder::DnsResponder() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is zero here, so the kernel picks one; getsockname reads it back into addr.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("dns responder: cannot bind");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

DnsResponder::~DnsResponder() {
  stop_ = true;
  thread_.join();
  close(fd_);
}

void DnsResponder::Set(const std::string& qname, Answer a) {
  orvella::MutexLock g(mu_);
  answers_[qname] = std::move(a);
}

std::vector<std::string> DnsResponder::Asked() {
  orvella::MutexLock g(mu_);
  return asked_;
}

void DnsResponder::Loop() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms timeout lets the loop check stop_ even when nothing arrives.
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[512];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 12) continue;
    std::string q(buf, static_cast<size_t>(n));
    std::string qname;
    size_t pos = 12;
    // Labels start after the 12-byte header: 5"_tptp" 4"_tcp" 7"example" 0 gives
    // "_tptp._tcp.example".
    while (pos < q.size() && q[pos] != 0) {
      size_t len = static_cast<unsigned char>(q[pos]);
      if (!qname.empty()) qname += '.';
      qname += q.substr(pos + 1, len);
      pos += len + 1;
    }
    // pos is at the zero byte: 1 byte for it, 2 for the type and 2 for the class. A cut-off
    // question gets no reply.
    size_t qend = pos + 5;  // root label, type, class
    if (qend > q.size()) continue;
    Answer a{3, {}};
    {
      orvella::MutexLock g(mu_);
      // Every parsed name is recorded, including names with no answer.
      asked_.push_back(qname);
      if (auto it = answers_.find(qname); it != answers_.end()) a = it->second;
    }
    // The query's ID comes first, so the client can match the reply.
    std::string out = q.substr(0, 2);
    Put16(out, static_cast<uint16_t>(0x8180 | a.rcode));
    Put16(out, 1);
    Put16(out, static_cast<uint16_t>(a.records.size()));
    Put16(out, 0);
    Put16(out, 0);
    out += q.substr(12, qend - 12);
    for (const SrvRecord& r : a.records) {
      Put16(out, 0xC00C);  // the question's name
      Put16(out, 33);      // SRV
      Put16(out, 1);       // IN
      // The 32-bit TTL goes in as two halves, 0 then 60, so 60 seconds.
      Put16(out, 0);
      Put16(out, 60);  // TTL
      std::string rdata;
      Put16(rdata, r.priority);
      Put16(rdata, r.weight);
      Put16(rdata, r.port);
      PutName(rdata, r.target);
      // The rdata length comes before the rdata, so the rdata is built first.
      Put16(out, static_cast<uint16_t>(rdata.size()));
      out += rdata;
    }
    sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
}

}  // namespace tarnpost::tracker::testing
