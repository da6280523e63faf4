// The client's address-lookup router: resolves aliases ("user@tracker") and
// fingerprints through trackers, registers identities with trackers, and
// keeps every successful lookup for an hour in one process-wide cache.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "tarnpost/identity/identity.h"
#include "tarnpost/routing/router.h"
#include "tarnpost/tracker/client.h"

namespace orvella::router {

using tarnpost::identity::AddressPtr;
using tarnpost::routing::LookupType;

// Successful lookups by "<alias>:<type>" and "<fingerprint>:<type>"; one
// hour, at most cache::kDefaultMaxEntries of them and cache::kDefaultMaxBytes
// of names and addresses (any page can make the data site look names up).
extern cache::Cache routeCache;

// The longest name looked up or registered: room for a 64-byte user name
// (as long as an e-mail address's), "@", and a tracker's name as long as a
// DNS name may be (253) with ":" and a port. A fingerprint's text is far
// shorter. A longer one names nobody and is refused before any lookup.
inline constexpr size_t kMaxAliasBytes = 64 + 1 + 253 + 6;

// Built directly by its users. Every lookup works on a copy with Redirects at
// 0, so one record may serve several tasks at once and is never changed by
// its lookups.
class Router : public tarnpost::routing::Router, public tarnpost::tracker::RedirectHandler {
 public:
  std::shared_ptr<const tarnpost::identity::Identity> Origin;  // signs every query
  // Trackers asked for lookups by fingerprint and used for registration.
  std::vector<std::string> TrackerList;
  // Redirects followed so far within one lookup.
  int Redirects = 0;

  // alias is "user@tracker", or "/" followed by a fingerprint; one longer
  // than kMaxAliasBytes fails at once.
  Result<AddressPtr> LookupAlias(const std::string& alias, const LookupType& type) override;
  // Asks the trackers of TrackerList in order until one answers.
  Result<AddressPtr> Lookup(const std::string& fingerprint, const LookupType& type) override;
  // Registers with every tracker of TrackerList; one acceptance is enough. A
  // tracker under which the alias would be longer than kMaxAliasBytes fails
  // without being asked.
  Status Register(const tarnpost::identity::Identity& id, const std::string& alias,
                  const std::map<std::string, tarnpost::routing::Redirect>& redirects) override;
  // Follows a redirect met within a lookup, counting it on this record (the
  // lookup's working copy); the eleventh fails.
  Result<AddressPtr> HandleRedirect(const LookupType& type,
                                    const tarnpost::routing::Redirect& redirect) override;

 private:
  Router WorkingCopy() const;
  Result<AddressPtr> lookupAlias(const std::string& alias, const LookupType& type);
  Result<AddressPtr> lookup(const std::string& fingerprint, const LookupType& type);
};

// A tracker name's host and port: its DNS SRV record, or the name itself.
std::string getTrackerURL(const std::string& name);

}  // namespace orvella::router
