/*
 * Speaks HTTP/1.1 on loopback with exact bytes. RawClient keeps one connection and a buffer; Fill
 * appends one read, and Read parses a head and body out of the buffer. Bytes beyond one answer
 * stay buffered for the next Read on the same connection. Exchange does one request on a fresh
 * connection.
 */
#include "testing/raw_http_client.h"

namespace orvella::app::testing {

bool Answer::Has(std::string_view name) const {
  // Names match case-insensitively. Get returns the first match, or empty when absent, so an empty
  // header and a missing one look the same.
  for (auto& h : headers)
    if (EqualFold(h.first, name)) return true;
  return false;
}

std::string Answer::Get(std::string_view name) const {
  for (auto& h : headers)
    if (EqualFold(h.first, name)) return h.second;
  return {};
}

std::unique_ptr<RawClient> RawClient::Connect(uint16_t port) {
  auto c = net::Dial("127.0.0.1:" + std::to_string(port));
  if (!c) return nullptr;
  (void)(*c)->SetTimeout(std::chrono::seconds(5));
  auto rc = std::make_unique<RawClient>();
  rc->conn_ = std::move(*c);
  return rc;
}

bool RawClient::Send(std::string_view bytes) { return static_cast<bool>(conn_->Write(bytes)); }

bool RawClient::Fill() {
  char tmp[16384];
  auto n = conn_->Read(tmp);
  // A read error and a zero-byte read (end of stream) both give false.
  if (!n || *n == 0) return false;
  buf_.append(tmp, *n);
  return true;
}

bool RawClient::Closed() {
  // Unread buffered bytes mean the connection is still open. Otherwise one read decides, and any
  // data it gets is kept in buf_.
  if (!buf_.empty()) return false;
  return !Fill();
}

bool RawClient::Read(Answer& out, bool head_request) {
  out = Answer{};
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!Fill()) return false;
  std::string head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  size_t pos = head.find("\r\n");
  out.status_line = head.substr(0, pos);
  // The code is taken from fixed columns 9 to 11, so "HTTP/1.1 404 Not Found" gives 404.
  out.code = std::stoi(out.status_line.substr(9, 3));
  while (pos != std::string::npos) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    // One leading space is dropped, so "Content-Length: 12" stores "12".
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    out.headers.emplace_back(line.substr(0, colon), value);
    pos = next;
  }
  // Answers to HEAD, and 204 and 304 answers, have no body even when they carry Content-Length.
  if (head_request || out.code == 204 || out.code == 304) return true;
  if (out.Has("Content-Length")) {
    size_t n = std::stoul(out.Get("Content-Length"));
    while (buf_.size() < n)
      if (!Fill()) return false;
    out.body = buf_.substr(0, n);
    buf_.erase(0, n);
    return true;
  }
  if (out.Get("Transfer-Encoding") == "chunked") {
    while (true) {
      size_t e;
      while ((e = buf_.find("\r\n")) == std::string::npos)
        if (!Fill()) return false;
      // Chunk sizes are hexadecimal, so "1a" is 26. The loop waits for the size line, the data and
      // its closing CRLF, and a size of 0 ends the body.
      size_t n = std::stoul(buf_.substr(0, e), nullptr, 16);
      while (buf_.size() < e + 2 + n + 2)
        if (!Fill()) return false;
      out.body += buf_.substr(e + 2, n);
      buf_.erase(0, e + 2 + n + 2);
      if (n == 0) return true;
    }
  }
  // With neither length nor chunks, the body is everything until the server closes.
  while (Fill()) {
  }
  out.body = std::move(buf_);
  buf_.clear();
  return true;
}

Answer Exchange(uint16_t port, const std::string& method, const std::string& target,
                const std::string& host, const std::string& extra_headers) {
  Answer a;
  auto c = RawClient::Connect(port);
  if (!c) return a;
  std::string req =
      method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra_headers + "\r\n";
  if (!c->Send(req)) return a;
  // The result is ignored. An Answer with code 0 means the connect, the send or the status line
  // never happened.
  c->Read(a, method == "HEAD");
  return a;
}

}  // namespace orvella::app::testing
