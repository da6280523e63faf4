// The address-resolution interface shared by the message layers and their
// callers; the tracker client and the caching client router implement it.
#pragma once

#include <map>
#include <string>

#include "lib/base/result.h"
#include "tarnpost/identity/identity.h"

namespace tarnpost::routing {

// The kind of lookup: "TX" (account server), "MAIL", "ALE" (alerts), "_"
// (default) and "*" (the catch-all redirect key).
using LookupType = std::string;

// A tracker redirect: for this lookup type, use the address with this
// fingerprint (text form) and alias instead.
struct Redirect {
  LookupType Type;
  std::string Fingerprint;
  std::string Alias;
};

class Router {
 public:
  virtual ~Router() = default;
  // The address with its location and keys, by text form.
  virtual orvella::Result<identity::AddressPtr> Lookup(const std::string& address,
                                                       const LookupType& type) = 0;
  virtual orvella::Result<identity::AddressPtr> LookupAlias(const std::string& alias,
                                                            const LookupType& type) = 0;
  // Registers the identity under alias, with redirects keyed by lookup type.
  virtual orvella::Status Register(const identity::Identity& id, const std::string& alias,
                                   const std::map<std::string, Redirect>& redirects) = 0;
};

}  // namespace tarnpost::routing
