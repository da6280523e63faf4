/*
 * Derives a per-source key from a peer's address text: HostOf drops brackets and port, then
 * SourceKey tries IPv4, then IPv6. A v4-mapped address folds to its IPv4 key, any other IPv6
 * address keeps only its first 64 bits, and text that parses as neither is returned whole.
 */
#include "lib/net/source.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace orvella::net {

namespace {

std::string HostOf(const std::string& remote) {
  if (!remote.empty() && remote.front() == '[') {
    auto close = remote.find(']');
    return close == std::string::npos ? remote : remote.substr(1, close - 1);
  }
  // One colon: host:port. More: a bare IPv6 address.
  auto colon = remote.find(':');
  if (colon != std::string::npos && remote.find(':', colon + 1) == std::string::npos) {
    return remote.substr(0, colon);
  }
  return remote;
}

}  // namespace

std::string SourceKey(const std::string& remote) {
  std::string host = HostOf(remote);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &v4, text, sizeof text);
    return std::string("4/") + text;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(&v4, v6.s6_addr + 12, 4);
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &v4, text, sizeof text);
      return std::string("4/") + text;
    }
    const unsigned char* b = v6.s6_addr;
    char text[32];
    // Groups print as unpadded hex, so [::1]:7776 gives 6/0:0:0:0; the longest key,
    // 6/ffff:ffff:ffff:ffff, needs 22 of the 32 bytes.
    std::snprintf(text, sizeof text, "6/%x:%x:%x:%x", (b[0] << 8) | b[1], (b[2] << 8) | b[3],
                  (b[4] << 8) | b[5], (b[6] << 8) | b[7]);
    return text;
  }
  return remote;
}

}  // namespace orvella::net
