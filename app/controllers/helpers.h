// What the API controllers share on top of the current identity's account:
// the account, its client and its contacts' profile retriever, each as a
// value or the view a controller answers with in its place.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/controllers/account.h"
#include "app/controllers/answer.h"
#include "app/framework/view.h"
#include "app/messages/manager.h"
#include "app/models/rows.h"
#include "db/table.h"
#include "tarnpost/identity/identity.h"

namespace orvella::controllers {

// The tracker the routers of the current identity ask (host:port) unless
// $ORVTRACKER names another.
inline constexpr const char* kDefaultTracker = "localhost:2048";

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

// The current account, whose Row is the identity row named by
// "current_identity": 422 when none is set, the shared 500 when a read
// fails. A fingerprint that no row has gives a row whose fields are all
// empty.
ViewOr<Account> CurrentIdentityOrError(Accounts& accounts, db::Table* identities);

// The current identity's account-server client; the shared 500 after
// "Error getting DAPClientFromID" when it cannot be built.
ViewOr<std::shared_ptr<const dap::Client>> CurrentDAPClient(Accounts& accounts,
                                                            db::Table* identities);

// What loading contacts' profiles needs.
struct contactsProfileRetriever {
  models::Identity modelId;                                // the current identity's row
  std::shared_ptr<const tarnpost::identity::Identity> id;  // its protocol identity
  messages::RouterPtr router;                              // signed by id
};

// The current identity's retriever; the view of CurrentIdentityOrError, or
// the shared 500 when the row does not convert.
ViewOr<contactsProfileRetriever> createContactsProfileRetriever(Accounts& accounts,
                                                                const db::TableMap& tables);

}  // namespace orvella::controllers
