// What the API controllers share: the current identity, its account-server
// client and message manager, and the routers they build, which ask the one
// tracker of the ORVTRACKER setting.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/framework/view.h"
#include "app/messages/manager.h"
#include "app/models/rows.h"
#include "app/models/store.h"
#include "app/packaging/packager.h"
#include "dap/client.h"
#include "db/table.h"
#include "lib/base/result.h"
#include "router/router.h"
#include "tarnpost/identity/identity.h"

namespace orvella::controllers {

// A plain-text answer with its status code.
framework::ViewPtr Text(int code, const char* text);
// The JSON object {"error": false}.
framework::ViewPtr NoError();

inline constexpr const char* kNoIdentity =
    "Cannot fufill current identity request before creating an identity.";
inline constexpr const char* kNoManager = "Couldn't get current Identity.";

// The tracker the API's routers ask (host:port) unless the program sets one.
inline constexpr const char* kDefaultTracker = "localhost:2048";
// Sets the tracker the API's routers ask; the program calls it once with
// $ORVTRACKER, before anything is served.
void UseTracker(std::string location);
// The tracker the API's routers ask.
std::string ConfiguredTracker();
// The tracker list of the API's routers: that one tracker.
std::vector<std::string> ConfiguredTrackerList();

// A client router signed by origin, asking the configured tracker.
std::shared_ptr<router::Router> NewRouter(
    std::shared_ptr<const tarnpost::identity::Identity> origin);
// A client router signed by origin, asking only the given trackers.
std::shared_ptr<router::Router> NewRouter(
    std::shared_ptr<const tarnpost::identity::Identity> origin, std::vector<std::string> trackers);

// A value, or the view a controller answers with in its place.
template <typename T>
class ViewOr {
 public:
  ViewOr(T value) : value_(std::move(value)) {}                // NOLINT(runtime/explicit)
  ViewOr(framework::ViewPtr view) : view_(std::move(view)) {}  // NOLINT(runtime/explicit)

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  T& operator*() { return *value_; }
  // The error view; null when ok().
  const framework::ViewPtr& view() const { return view_; }

 private:
  std::optional<T> value_;
  framework::ViewPtr view_;
};

// The identity row named by "current_identity": 422 when none is set, the
// shared 500 when a read fails. A fingerprint that no row has gives a row
// whose fields are all empty.
ViewOr<models::Identity> CurrentIdentityOrError(models::Store& store, db::Table* identities);

// The account-server client of the identity row: its protocol identity
// (with its first alias) and its account server.
Result<dap::Client> DAPClientFromID(models::Identity& identity, models::Store& store);

// DAPClientFromID of the current identity; the shared 500 when the client
// cannot be built.
ViewOr<dap::Client> CurrentDAPClient(models::Store& store, db::Table* identities);

// The message manager of the current identity; fails with kNoManager when
// there is none.
Result<messages::MessageManager> constructManager(
    const std::shared_ptr<models::Store>& store, const db::TableMap& tables,
    std::shared_ptr<const packaging::Packager> packager);

// What loading contacts' profiles needs.
struct contactsProfileRetriever {
  models::Identity modelId;                          // the current identity's row
  std::shared_ptr<tarnpost::identity::Identity> id;  // its protocol identity
  messages::RouterPtr router;                        // signed by id
};

// The current identity's retriever; the view of CurrentIdentityOrError, or
// the shared 500 when the row does not convert.
ViewOr<contactsProfileRetriever> createContactsProfileRetriever(models::Store& store,
                                                                const db::TableMap& tables);

// The table of that name, or null.
db::Table* TableNamed(const db::TableMap& tables, const std::string& name);

}  // namespace orvella::controllers
