// The least a request of this protocol costs in transport: one loopback TCP
// connection set up, one frame each way, closed; blocking raw sockets, no
// deadlines, no log, no threads made. Floors add it to their crypto.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

// A listening socket on 127.0.0.1 with a free port; -1 on failure.
inline int RawListen(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

inline int RawConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts one connection; the frames are small, so no delay is wanted.
inline int RawAccept(int listen_fd) {
  int fd;
  do {
    fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline bool RawWrite(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

inline bool RawRead(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A frame as the wire carries it: a 4-byte length, then the body.
inline bool RawWriteFrame(int fd, const std::string& body) {
  std::string f(4 + body.size(), '\0');
  const uint32_t n = htonl(static_cast<uint32_t>(body.size()));
  __builtin_memcpy(f.data(), &n, 4);
  __builtin_memcpy(f.data() + 4, body.data(), body.size());
  return RawWrite(fd, f.data(), f.size());
}

inline bool RawReadFrame(int fd, std::string& body) {
  uint32_t n = 0;
  if (!RawRead(fd, reinterpret_cast<char*>(&n), 4)) return false;
  n = ntohl(n);
  if (n > (1u << 24)) return false;
  body.resize(n);
  return RawRead(fd, body.data(), n);
}

}  // namespace bench
