// Finding a tracker's host and port from its name through DNS SRV.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/result.h"

namespace tarnpost::tracker {

struct SrvRecord {
  std::string target;  // as the record gives it, with its final dot
  uint16_t port = 0;
  uint16_t priority = 0;
  uint16_t weight = 0;
};

// The SRV records of _service._proto.name, in the order RFC 2782 prescribes:
// by priority, and within one priority shuffled by weight.
orvella::Result<std::vector<SrvRecord>> LookupSRV(const std::string& service,
                                                  const std::string& proto,
                                                  const std::string& name);

// The first SRV record of "tptp"/"tcp" for name as "target:port". On a
// failed lookup the failure goes on a diagnostic line and name comes back
// unchanged, as it does when there are no records.
std::string GetTrackingServerLocationFromURL(const std::string& name);

// Name servers that SRV lookups ask instead of the system's, as
// "host:port,host:port"; empty restores the system's.
void SetDnsServers(std::string servers);

}  // namespace tarnpost::tracker
