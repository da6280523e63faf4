// The controllers' shared lookups of the current identity and what is built
// from it.
#include "app/controllers/helpers.h"

#include "lib/log/diag.h"
#include "tarnpost/message/exchange.h"

namespace orvella::controllers {

framework::ViewPtr Text(int code, const char* text) {
  return std::make_shared<framework::HTTPError>(code, text);
}

framework::ViewPtr NoError() {
  return std::make_shared<framework::JSONView>(json::Json{{"error", false}});
}

// Written before anything is served, only read afterwards; never destroyed,
// as tasks may still read it at exit.
static std::string* const tracker = new std::string(kDefaultTracker);

void UseTracker(std::string location) { *tracker = std::move(location); }

std::string ConfiguredTracker() { return *tracker; }

std::vector<std::string> ConfiguredTrackerList() { return {ConfiguredTracker()}; }

std::shared_ptr<router::Router> NewRouter(
    std::shared_ptr<const tarnpost::identity::Identity> origin, std::vector<std::string> trackers) {
  auto r = std::make_shared<router::Router>();
  r->Origin = std::move(origin);
  r->TrackerList = std::move(trackers);
  r->Redirects = 0;
  return r;
}

std::shared_ptr<router::Router> NewRouter(
    std::shared_ptr<const tarnpost::identity::Identity> origin) {
  return NewRouter(std::move(origin), ConfiguredTrackerList());
}

db::Table* TableNamed(const db::TableMap& tables, const std::string& name) {
  auto it = tables.find(name);
  return it == tables.end() ? nullptr : it->second.get();
}

ViewOr<models::Identity> CurrentIdentityOrError(models::Store& store, db::Table* identities) {
  auto current = store.GetDefault("current_identity", "");
  if (!current) {
    log::Println("Error getting current identity.", current.error());
    return framework::Error500();
  }
  if (current->empty())
    return framework::ViewPtr(std::make_shared<framework::HTTPError>(422, kNoIdentity));
  if (identities == nullptr) {
    log::Println("Error getting identity:", "no identity table");
    return framework::Error500();
  }
  models::Identity row;
  Status st = identities->Get().Where("fingerprint", *current).One(store, db::RowRef(&row));
  if (!st) {
    log::Println("Error getting identity:", st.error());
    return framework::Error500();
  }
  return row;
}

Result<dap::Client> DAPClientFromID(models::Identity& identity, models::Store& store) {
  auto key = ORV_TRY(identity.ToDispatch(store, ""));
  auto server = ORV_TRY(identity.CreateServerFromIdentity());
  // A client without a server location cannot be built.
  if (!server || server->Location.empty()) return Fail("identity has no account server");
  return dap::CreateClient(std::move(key), std::move(server), tarnpost::message::ClientDeadline());
}

ViewOr<dap::Client> CurrentDAPClient(models::Store& store, db::Table* identities) {
  auto row = CurrentIdentityOrError(store, identities);
  if (!row) return row.view();
  auto client = DAPClientFromID(row.value(), store);
  if (!client) {
    log::Println("Error getting DAPClientFromID", client.error());
    return framework::Error500();
  }
  return std::move(*client);
}

Result<messages::MessageManager> constructManager(
    const std::shared_ptr<models::Store>& store, const db::TableMap& tables,
    std::shared_ptr<const packaging::Packager> packager) {
  auto row = CurrentIdentityOrError(*store, TableNamed(tables, "identity"));
  if (!row) return Fail(kNoManager);
  auto client = std::make_shared<const dap::Client>(ORV_TRY(DAPClientFromID(row.value(), *store)));
  messages::MessageManager m;
  m.Tables = tables;
  m.Store = store;
  m.Router = NewRouter(client->Key);
  m.Client = std::move(client);
  m.Identity = std::move(row.value());
  m.Packager = std::move(packager);
  return m;
}

ViewOr<contactsProfileRetriever> createContactsProfileRetriever(models::Store& store,
                                                                const db::TableMap& tables) {
  auto row = CurrentIdentityOrError(store, TableNamed(tables, "identity"));
  if (!row) return row.view();
  auto id = row->ToDispatch(store, "");
  if (!id) {
    log::Println("Error converting identity", id.error());
    return framework::Error500();
  }
  contactsProfileRetriever r;
  r.router = NewRouter(*id);
  r.id = std::move(*id);
  r.modelId = std::move(row.value());
  return r;
}

}  // namespace orvella::controllers
