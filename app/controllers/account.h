// The account of the current identity: the identity row that the setting
// "current_identity" names, and what is built from it (its protocol
// identity, its account-server client and a router signed by it). The
// controllers, the WebSocket channel and the data site all take it from one
// Accounts object instead of building it themselves; its failures become
// HTTP answers only through the controllers' adapter (answer.h).
//
//   controllers::Accounts accounts(store, tracker);     // once, at start-up
//   auto account = accounts.Current(identity_table);   // per use: reads the setting and the row
//   if (!account) ...   // account.error().IsNotFound(): no identity chosen yet
//   auto client = account->Client();                   // built once per identity
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/messages/manager.h"
#include "app/models/rows.h"
#include "app/models/store.h"
#include "app/packaging/packager.h"
#include "dap/client.h"
#include "db/table.h"
#include "lib/base/mutex.h"
#include "lib/base/result.h"
#include "router/router.h"
#include "tarnpost/identity/identity.h"

namespace orvella::controllers {

// The error of Accounts::Current (kind NotFound) when no identity is chosen.
inline constexpr const char* kNoIdentity =
    "Cannot fufill current identity request before creating an identity.";
// The error of constructManager when the current identity cannot be had.
inline constexpr const char* kNoManager = "Couldn't get current Identity.";

// A client router signed by origin, asking only the given trackers.
std::shared_ptr<router::Router> NewRouter(
    std::shared_ptr<const tarnpost::identity::Identity> origin, std::vector<std::string> trackers);

// The account-server client of an identity row: its protocol identity (with
// its first alias) and its account server.
Result<dap::Client> DAPClientFromID(models::Identity& identity, models::Store& store);

// The current identity, as read for one request, with what was built from it.
class Account {
 public:
  // The identity row. A fingerprint that no row has gives a row whose fields
  // are all empty.
  models::Identity Row;

  // The protocol identity (with its first alias), or why the row's keys do
  // not convert.
  Result<std::shared_ptr<const tarnpost::identity::Identity>> Key() const;
  // The account-server client, or the error of DAPClientFromID.
  Result<std::shared_ptr<const dap::Client>> Client() const;
  // A router signed by the protocol identity, asking the configured
  // tracker; the error of Key when there is none.
  Result<std::shared_ptr<router::Router>> Router() const;
  // A message manager over the request's tables; the error of Client.
  Result<messages::MessageManager> Manager(
      const db::TableMap& tables, std::shared_ptr<const packaging::Packager> packager) const;

 private:
  friend class Accounts;
  struct Built;
  std::shared_ptr<const Built> built_;
  std::shared_ptr<models::Store> store_;
};

// Makes the current identity's account from the settings store, and builds
// its keys, client and router again only when the identity changes.
// Shared by every request and task; safe for concurrent use.
class Accounts {
 public:
  // tracker (host:port) is the one tracker the routers ask.
  Accounts(std::shared_ptr<models::Store> store, std::string tracker);

  // The account of "current_identity", read from the store now, so that a
  // change made by any writer counts. Fails with kNoIdentity (kind
  // NotFound) when none is chosen; a failed read writes the line "Error
  // getting current identity." or "Error getting identity:" with the error
  // and returns it.
  Result<Account> Current(db::Table* identities);

  // The identity rows or the choice changed (an identity created, chosen,
  // removed or imported): the next Current builds afresh.
  void Changed();

  const std::string& Tracker() const { return tracker_; }
  const std::shared_ptr<models::Store>& Store() const { return store_; }

 private:
  std::shared_ptr<models::Store> store_;
  const std::string tracker_;
  Mutex mu_;
  // What was built last, and the row (with the client deadline) it was built from.
  std::shared_ptr<const Account::Built> built_ GUARDED_BY(mu_);
};

// The message manager of the current identity (no line is written here);
// fails with kNoManager when there is no current identity or it cannot be
// read, and with the error of DAPClientFromID.
Result<messages::MessageManager> constructManager(
    Accounts& accounts, const db::TableMap& tables,
    std::shared_ptr<const packaging::Packager> packager);

// The table of that name, or null.
db::Table* TableNamed(const db::TableMap& tables, const std::string& name);

}  // namespace orvella::controllers
