#include "router/router.h"

#include <chrono>

#include "lib/log/diag.h"
#include "tarnpost/tracker/location.h"

namespace orvella::router {

namespace tracker = tarnpost::tracker;

cache::Cache routeCache(std::chrono::hours(1));

namespace {

constexpr int kMaxRedirects = 10;

std::string Key(const std::string& name, const LookupType& type) { return name + ":" + type; }

// No alias or fingerprint is longer; such a name only costs a lookup.
Status CheckLength(const std::string& name) {
  if (name.size() <= kMaxAliasBytes) return Ok();
  return Fail("Can't look up a name longer than " + std::to_string(kMaxAliasBytes) + " bytes.");
}

// What an address holds, as the cache counts it. OpenSSL keeps about twice
// the RSA modulus, and about 1.5 KiB more for the structures of the two keys
// (measured: a 2048-bit public key takes some 650 bytes, a P-256 key 1 KiB).
size_t AddressBytes(const tarnpost::identity::Address& a) {
  constexpr size_t kKeyStructures = 1536;
  return sizeof a + a.Fingerprint.size() + a.Location.size() + a.Alias.size() +
         2 * a.EncryptionKey.N().size() + kKeyStructures;
}

// A fresh entry, or nothing.
AddressPtr Cached(const std::string& key) {
  cache::Lookup got = routeCache.Get(key);
  if (got.expired) return nullptr;
  const AddressPtr* address = std::any_cast<AddressPtr>(&got.value);
  return address ? *address : nullptr;
}

// Under the asked key and under the found address's own, so that a later
// lookup by fingerprint finds what a lookup by alias found.
void Remember(const std::string& key, const AddressPtr& found, const LookupType& type) {
  // Counted under each key, though both share it: the count errs high.
  const size_t bytes = AddressBytes(*found);
  routeCache.Store(key, found, bytes);
  routeCache.Store(Key(found->String(), type), found, bytes);
}

}  // namespace

std::string getTrackerURL(const std::string& name) {
  return tracker::GetTrackingServerLocationFromURL(name);
}

Router Router::WorkingCopy() const {
  Router copy;
  copy.Origin = Origin;
  copy.TrackerList = TrackerList;
  return copy;
}

Result<AddressPtr> Router::LookupAlias(const std::string& alias, const LookupType& type) {
  return WorkingCopy().lookupAlias(alias, type);
}

Result<AddressPtr> Router::Lookup(const std::string& fingerprint, const LookupType& type) {
  return WorkingCopy().lookup(fingerprint, type);
}

Result<AddressPtr> Router::lookupAlias(const std::string& alias, const LookupType& type) {
  ORV_CHECK(CheckLength(alias));
  const std::string key = Key(alias, type);
  if (AddressPtr hit = Cached(key)) return hit;
  if (alias.empty()) return Fail("Can't lookup nothing.");
  if (alias.front() == '/') return lookup(alias.substr(1), type);

  size_t at = alias.find('@');
  if (at == std::string::npos || alias.find('@', at + 1) != std::string::npos) {
    return Fail("Can't use lookup router without tracker address.");
  }
  tracker::Router one(getTrackerURL(alias.substr(at + 1)), Origin, this);
  AddressPtr found = ORV_TRY(one.LookupAlias(alias.substr(0, at), type));
  Remember(key, found, type);
  return found;
}

Result<AddressPtr> Router::lookup(const std::string& fingerprint, const LookupType& type) {
  ORV_CHECK(CheckLength(fingerprint));
  const std::string key = Key(fingerprint, type);
  if (AddressPtr hit = Cached(key)) return hit;
  bool later = false;
  for (const std::string& entry : TrackerList) {
    log::Println(entry);
    // Entries are used as written: no SRV discovery for lookups by fingerprint.
    tracker::Router one(entry, Origin, this);
    Result<AddressPtr> found = one.Lookup(fingerprint, type);
    if (!found) {
      later = later || found.error().MayPassLater();
      continue;
    }
    Remember(key, *found, type);
    return *found;
  }
  // A tracker that could not be asked may know the address once it can.
  Error none = Error::NotFound("Couldn't find address in Trackers.");
  none.later = later;
  return Fail(std::move(none));
}

Result<AddressPtr> Router::HandleRedirect(const LookupType& type,
                                          const tarnpost::routing::Redirect& redirect) {
  if (++Redirects > kMaxRedirects) return Fail("Too many redirects.");
  AddressPtr found = ORV_TRY(lookupAlias(redirect.Alias, type));
  if (!found || found->String() != redirect.Fingerprint) {
    return Fail("Redirected data doesn't have the same fingerprint.");
  }
  return found;
}

Status Router::Register(const tarnpost::identity::Identity& id, const std::string& alias,
                        const std::map<std::string, tarnpost::routing::Redirect>& redirects) {
  int accepted = 0;
  std::optional<Error> last_failure;
  for (const std::string& entry : TrackerList) {
    // Nobody could look it up under this tracker.
    if (Status st = CheckLength(alias + "@" + entry); !st) {
      last_failure = st.error();
      continue;
    }
    tracker::Router one(getTrackerURL(entry), Origin);
    if (Status ok = one.Register(id, alias, redirects); ok) {
      ++accepted;
    } else {
      last_failure = ok.error();
    }
  }
  if (accepted == 0 && last_failure) {
    return Fail("All registration failed. Last Error: " + last_failure->text);
  }
  return Ok();
}

}  // namespace orvella::router
