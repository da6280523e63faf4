// The current identity's account, built once per identity.
#include "app/controllers/account.h"

#include <chrono>
#include <utility>

#include "db/refs.h"
#include "lib/log/diag.h"
#include "tarnpost/message/exchange.h"

namespace orvella::controllers {

// What an identity row builds. Rebuilt when any column that goes into it
// differs (or when Changed says its alias may have).
struct Account::Built {
  models::Identity row;  // the columns it was built from
  // The client deadline is part of the key as well, so a changed ClientDeadline rebuilds even for
  // the same row.
  std::chrono::milliseconds deadline{0};
  Result<std::shared_ptr<const tarnpost::identity::Identity>> key = Fail("not built");
  Result<std::shared_ptr<const dap::Client>> client = Fail("not built");
  std::shared_ptr<router::Router> router;

  // True only if the deadline and every listed column match; a change to any column not listed
  // here reuses the old build.
  bool From(const models::Identity& r, std::chrono::milliseconds d) const {
    return d == deadline && r.Id == row.Id && r.Fingerprint == row.Fingerprint &&
           r.Data == row.Data && r.Protected == row.Protected && r.Server == row.Server &&
           r.ServerKey == row.ServerKey && r.ServerFingerprint == row.ServerFingerprint &&
           r.ServerAlias == row.ServerAlias;
  }
};

std::shared_ptr<router::Router> NewRouter(
    std::shared_ptr<const tarnpost::identity::Identity> origin, std::vector<std::string> trackers) {
  auto r = std::make_shared<router::Router>();
  r->Origin = std::move(origin);
  r->TrackerList = std::move(trackers);
  r->Redirects = 0;
  return r;
}

db::Table* TableNamed(const db::TableMap& tables, const std::string& name) {
  auto it = tables.find(name);
  return it == tables.end() ? nullptr : it->second.get();
}

namespace {

// The client of a row whose protocol identity is key.
Result<dap::Client> ClientFor(std::shared_ptr<const tarnpost::identity::Identity> key,
                              const models::Identity& identity,
                              std::chrono::milliseconds deadline) {
  auto server = ORV_TRY(identity.CreateServerFromIdentity());
  // A client without a server location cannot be built.
  if (!server || server->Location.empty()) return Fail("identity has no account server");
  return dap::CreateClient(std::move(key), std::move(server), deadline);
}

}  // namespace

Result<dap::Client> DAPClientFromID(models::Identity& identity, models::Store& store) {
  auto key = ORV_TRY(identity.ToDispatch(store, ""));
  return ClientFor(std::move(key), identity, tarnpost::message::ClientDeadline());
}

// Each call shares the cached result; when the row's keys failed, Client holds that same error.
Result<std::shared_ptr<const tarnpost::identity::Identity>> Account::Key() const {
  return built_->key;
}

Result<std::shared_ptr<const dap::Client>> Account::Client() const { return built_->client; }

Result<std::shared_ptr<router::Router>> Account::Router() const {
  // When the key failed, router was never built, so the key's error is returned instead of a null
  // pointer.
  if (!built_->key) return Fail(built_->key.error());
  return built_->router;
}

Result<messages::MessageManager> Account::Manager(
    const db::TableMap& tables, std::shared_ptr<const packaging::Packager> packager) const {
  messages::MessageManager m;
  // ORV_TRY returns the client's error before any field of m is used.
  m.Client = ORV_TRY(Client());
  m.Tables = tables;
  m.Store = store_;
  m.Router = built_->router;
  m.Identity = Row;
  m.Packager = std::move(packager);
  return m;
}

Accounts::Accounts(std::shared_ptr<models::Store> store, std::string tracker)
    : store_(std::move(store)), tracker_(std::move(tracker)) {}

Result<Account> Accounts::Current(db::Table* identities) {
  if (!store_) return Fail("no settings store");
  // The setting is read on every call, so a write by another process is seen by the next request.
  auto current = store_->GetDefault("current_identity", "");
  if (!current) {
    log::Println("Error getting current identity.", current.error());
    return Fail(current.error());
  }
  // An empty setting means no identity was ever chosen: a NotFound error, and nothing is logged.
  if (current->empty()) return Fail(Error::NotFound(kNoIdentity));
  if (identities == nullptr) {
    log::Println("Error getting identity:", "no identity table");
    return Fail("no identity table");
  }
  Account account;
  account.store_ = store_;
  Status st =
      identities->Get().Where("fingerprint", *current).One(*store_, db::RowRef(&account.Row));
  if (!st) {
    log::Println("Error getting identity:", st.error());
    return Fail(st.error());
  }

  const auto deadline = tarnpost::message::ClientDeadline();
  // Comparing, building and storing all happen under mu_, so two requests for a new identity build
  // in turn rather than at once.
  MutexLock lock(mu_);
  if (built_ && built_->From(account.Row, deadline)) {
    account.built_ = built_;
    return account;
  }
  auto built = std::make_shared<Account::Built>();
  built->row = account.Row;
  built->deadline = deadline;
  built->key = built->row.ToDispatch(*store_, "");
  // Only a successful key is cached, even when the client then failed; that client error is
  // returned until the row, the deadline or Changed forces a rebuild.
  if (built->key) {
    built->router = NewRouter(*built->key, {tracker_});
    auto client = ClientFor(*built->key, built->row, deadline);
    if (client) {
      built->client = std::make_shared<const dap::Client>(std::move(*client));
    } else {
      built->client = Fail(client.error());
    }
    built_ = built;
  } else {
    // The key reads the store, whose failure may pass: this request gets
    // it, and the next one builds again.
    built->client = Fail(built->key.error());
  }
  // Even an uncached failed build is handed to this account, so Key and Client report its error.
  account.built_ = std::move(built);
  return account;
}

// Dropping the cache makes the next Current rebuild even when the row and deadline are unchanged.
void Accounts::Changed() {
  MutexLock lock(mu_);
  built_.reset();
}

Result<messages::MessageManager> constructManager(
    Accounts& accounts, const db::TableMap& tables,
    std::shared_ptr<const packaging::Packager> packager) {
  // Any failure of Current collapses to kNoManager, while Manager's own failure (the client's
  // error) passes through unchanged.
  auto account = accounts.Current(TableNamed(tables, "identity"));
  if (!account) return Fail(kNoManager);
  return account->Manager(tables, std::move(packager));
}

}  // namespace orvella::controllers
