// The source of a connection for bounds on what one outside party may make a
// server keep or do: an IPv4 address, or the /64 an IPv6 host is given (one
// host can pick any address inside it). An IPv4 address mapped into IPv6 is
// its IPv4 address.
#pragma once

#include <string>

namespace orvella::net {

// remote is a peer's "host:port" or "[host]:port" as accept reports it (a
// bare host is taken too). The key is "4/a.b.c.d" or "6/" with the first
// four groups of the address; text that is no address is its own key, so
// each such peer still counts apart.
std::string SourceKey(const std::string& remote);

}  // namespace orvella::net
