/*
 * StandIn listens on a free loopback port. One thread accepts connections one at a time and reads
 * one request from each. Serve parses it, asks the handler for the answer, records the request in
 * seen_, then writes the reply with "Connection: close". Requests and WaitForRequests read seen_
 * under mu_, and cv_ is signalled after each record. The destructor closes the listener, which
 * makes Accept fail and the loop return, then joins the thread.
 */
#include "testing/http_stand_in.h"

#include <charconv>
#include <system_error>

namespace orvella::http::testing {

// Header names match without regard to case, and the first match wins. An absent header and an
// empty one both give "".
std::string SeenRequest::Get(std::string_view name) const {
  for (const auto& h : headers)
    if (EqualFold(h.name, name)) return h.value;
  return {};
}

Result<std::unique_ptr<StandIn>> StandIn::Start(Handler handler) {
  auto l = ORV_TRY(net::Listener::Listen("127.0.0.1", 0));
  std::unique_ptr<StandIn> s(new StandIn(std::move(l), std::move(handler)));
  s->thread_ = std::thread([p = s.get()] { p->Loop(); });
  return s;
}

StandIn::~StandIn() {
  listener_->Close();
  if (thread_.joinable()) thread_.join();
}

std::vector<SeenRequest> StandIn::Requests() const {
  MutexLock lock(mu_);
  return seen_;
}

bool StandIn::WaitForRequests(size_t n, std::chrono::milliseconds deadline) const {
  MutexLock lock(mu_);
  // Returns at once if n requests were already recorded.
  return cv_.WaitFor(mu_, deadline, [&]() REQUIRES(mu_) { return seen_.size() >= n; });
}

void StandIn::Loop() {
  while (true) {
    auto conn = listener_->Accept();
    // A failed Accept, as after Close in the destructor, ends the loop.
    if (!conn) return;
    // A connection whose timeout cannot be set is not served.
    if (!(*conn)->SetTimeout(std::chrono::seconds(5))) continue;
    Serve(**conn);
    (*conn)->Close();
  }
}

void StandIn::Serve(net::Conn& conn) {
  std::string data;
  char buf[4096];
  size_t end;
  // end becomes the offset of the blank line after the headers. The request is dropped on a read
  // error, on end of stream, or past 1 MiB with no blank line.
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    auto n = conn.Read(buf);
    if (!n || *n == 0 || data.size() > (1 << 20)) return;
    data.append(buf, *n);
  }
  SeenRequest req;
  std::string_view head(data.data(), end);
  size_t line_end = head.find("\r\n");
  std::string_view first = head.substr(0, line_end);
  // Splits at the first and last space: "GET /a?b HTTP/1.1" gives GET and "/a?b". A line with one
  // space is dropped.
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return;
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string_view::npos) e = head.size();
    std::string_view line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      req.headers.push_back({std::string(line.substr(0, colon)), std::string(v)});
    }
    pos = e + 2;
  }
  size_t want = 0;
  if (auto cl = req.Get("Content-Length"); !cl.empty()) {
    // A length that is no number drops the connection, as a server would.
    auto [end_of_number, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), want);
    if (ec != std::errc() || end_of_number != cl.data() + cl.size()) return;
  }
  // A body over 16 MiB drops the request. With no Content-Length, want stays 0 and the body is
  // only the bytes already read.
  if (want > (16u << 20)) return;
  // The body starts after the 4-byte separator, with any bytes read along with the headers.
  req.body = data.substr(end + 4);
  while (req.body.size() < want) {
    auto n = conn.Read(buf);
    if (!n || *n == 0) return;
    req.body.append(buf, *n);
  }
  // Without a handler the answer is the default: 200 and an empty body.
  Answer a = handler_ ? handler_(req) : Answer{};
  // Recorded before answering, so that a client that has its answer sees it.
  {
    MutexLock lock(mu_);
    seen_.push_back(req);
  }
  cv_.NotifyAll();
  // The handler's headers come first, then a Content-Length taken from the body.
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " Stand-in\r\n";
  for (const auto& h : a.headers) out += h.name + ": " + h.value + "\r\n";
  out += "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += a.body;
  (void)conn.Write(out);
}

}  // namespace orvella::http::testing
