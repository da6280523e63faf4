// For tests of bounds per source: a connection to a loopback server from a
// chosen loopback address. 127.0.0.0/8 is all loopback, so each address in
// it is a source of its own to the server, with nothing outside the host
// involved.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "lib/base/result.h"
#include "lib/net/tcp.h"

namespace orvella::testing {

// Connects to 127.0.0.1:port from source (an IPv4 loopback address such as
// "127.0.0.7"), any port; each read and write waits at most timeout.
inline Result<std::unique_ptr<net::Conn>> DialFrom(const std::string& source, uint16_t port,
                                                   std::chrono::milliseconds timeout) {
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
      (ntohl(from.sin_addr.s_addr) >> 24) != 127) {
    return Fail("Not a loopback address: " + source);
  }
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(std::string("socket: ") + std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail("connect from " + source + ": " + std::strerror(err));
  }
  auto conn = std::make_unique<net::Conn>(fd);
  ORV_CHECK(conn->SetTimeout(timeout));
  return conn;
}

}  // namespace orvella::testing
