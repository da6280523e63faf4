// The one-tracker client: queries and registrations against a single tracker.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "tarnpost/identity/identity.h"
#include "tarnpost/routing/router.h"

namespace tarnpost::tracker {

// Follows a redirect found in a tracker's answer.
class RedirectHandler {
 public:
  virtual ~RedirectHandler() = default;
  virtual orvella::Result<identity::AddressPtr> HandleRedirect(
      const routing::LookupType& type, const routing::Redirect& redirect) = 0;
};

// Talks to the tracker at URL. Holds no state between calls: every lookup or
// registration opens and closes its own connection, so one Router may serve
// several tasks at once.
class Router : public routing::Router {
 public:
  Router() = default;
  Router(std::string url, std::shared_ptr<const identity::Identity> origin,
         RedirectHandler* redirector = nullptr)
      : URL(std::move(url)), Origin(std::move(origin)), Redirector(redirector) {}

  std::string URL;                                   // "host:port"
  std::shared_ptr<const identity::Identity> Origin;  // signs queries
  // Follows redirects in answers; not owned, and must outlive the lookup.
  // Without one, an answer that redirects fails the lookup.
  RedirectHandler* Redirector = nullptr;

  orvella::Result<identity::AddressPtr> Lookup(const std::string& address,
                                               const routing::LookupType& type) override;
  orvella::Result<identity::AddressPtr> LookupAlias(const std::string& alias,
                                                    const routing::LookupType& type) override;
  // Signs with id, not with Origin. The tracker accepts by closing the
  // connection without a reply; only an "ERR" reply is a failure.
  orvella::Status Register(const identity::Identity& id, const std::string& alias,
                           const std::map<std::string, routing::Redirect>& redirects) override;

 private:
  orvella::Result<identity::AddressPtr> lookup(const std::string& address, const std::string& alias,
                                               const routing::LookupType& type);
};

}  // namespace tarnpost::tracker
