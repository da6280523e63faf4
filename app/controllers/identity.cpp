// The identity routes.
#include "app/controllers/identity.h"

#include <map>
#include <vector>

#include "app/controllers/helpers.h"
#include "app/controllers/json_body.h"
#include "app/messages/fetcher.h"
#include "app/models/rows.h"
#include "db/clause.h"
#include "db/refs.h"
#include "db/row_json.h"
#include "lib/log/diag.h"
#include "tarnpost/message/exchange.h"

namespace orvella::controllers {

using framework::HTTPError;
using framework::JSONView;
using framework::ViewPtr;

// Built once on first call. It maps the JSON keys first, last, about, password, server, tracker,
// alias and nickname onto the request's fields.
const db::RowType& identityRequest::Describe() {
  static const db::RowType type = db::RowType::Record<identityRequest>(
      "an identity request", {
                                 db::Text("FirstName", &identityRequest::FirstName, "json:first"),
                                 db::Text("LastName", &identityRequest::LastName, "json:last"),
                                 db::Text("About", &identityRequest::About, "json:about"),
                                 db::Text("Password", &identityRequest::Password, "json:password"),
                                 db::Text("Server", &identityRequest::Server, "json:server"),
                                 db::Text("Tracker", &identityRequest::Tracker, "json:tracker"),
                                 db::Text("Alias", &identityRequest::Alias, "json:alias"),
                                 db::Text("Nickname", &identityRequest::Nickname, "json:nickname"),
                             });
  return type;
}

// The steps must run in this order. Registration with the account server and then with the tracker
// comes before any row is written. A failure after a registration therefore answers a 500 with
// nothing stored, and the current identity is only switched once both rows are saved.
ViewPtr SaveIdentity::Handle(framework::Request& request) {
  identityRequest body;
  if (Status st = DecodeJSONBody(request, body); !st)
    return Fail500("Error occured while decoding body:", st.error());
  auto id = tarnpost::identity::CreateIdentity();
  if (!id) return Fail500("Error occured creating an identity:", id.error());
  std::shared_ptr<tarnpost::identity::Identity> identity = std::move(*id);

  auto server = Packager->ServerFromId(body.Server);
  if (!server) {
    return FailText(500, "Couldn't get server for id.",
                    "Error occured getting server:", server.error());
  }
  // The location is set before the client and the router are made from this identity.
  identity->SetLocation(server->URL);

  dap::Client client =
      dap::CreateClient(identity, std::make_shared<tarnpost::identity::Address>(server->Key),
                        tarnpost::message::ClientDeadline());
  // The two names are joined with one space, so "Ada" with an empty last name gives "Ada ".
  const std::string name = body.FirstName + " " + body.LastName;
  if (Status st = client.Register({{"name", Bytes(name.begin(), name.end())}}); !st) {
    return Fail500("Error occurred registering on Server", st.error());
  }

  auto tracker = Packager->TrackerFromId(body.Tracker);
  if (!tracker) {
    return FailText(500, "Couldn't get tracker for id.",
                    "Error occured getting tracker:", tracker.error());
  }
  auto router = NewRouter(identity, {tracker->URL});
  std::map<std::string, tarnpost::routing::Redirect> redirects{
      {"TX", tarnpost::routing::Redirect{"TX", server->Fingerprint, server->Alias}}};
  // The alias is registered on the tracker with a "TX" redirect naming the account server by its
  // fingerprint and alias.
  if (Status st = router->Register(*identity, body.Alias, redirects); !st)
    return Fail500("Error occurred registering on Tracker", st.error());

  auto row = models::CreateIdentityFromDispatch(*identity, "");
  if (!row) return Fail500("Error occurred encoding Id", row.error());
  row->Nickname = body.Nickname;
  row->Server = server->URL;
  row->ServerKey = server->EncryptionKey;
  row->ServerFingerprint = server->Fingerprint;
  row->ServerAlias = server->Alias;
  db::Table* identities = TableNamed(*Tables, "identity");
  db::Table* aliases = TableNamed(*Tables, "alias");
  if (identities == nullptr || aliases == nullptr)
    return Fail500("Error saving Identity", "no identity or alias table");
  // The identity row goes in first, so its assigned id exists for the alias's foreign key.
  if (auto st = identities->Insert(db::RowRef(&*row)).Exec(*Store); !st)
    return Fail500("Error saving Identity", st.error());

  models::Alias alias;
  alias.Identity = db::ForeignKey(db::RowRef(&*row));
  alias.Location = tracker->URL;
  alias.Username = body.Alias;
  if (auto st = aliases->Insert(db::RowRef(&alias)).Exec(*Store); !st)
    return Fail500("Error saving Alias", st.error());

  if (Status st = Store->Set("current_identity", identity->Address->String()); !st)
    return Fail500("Error storing current_identity.", st.error());
  // Accounts are told of the change and the message caches are dropped, so later requests see the
  // new identity.
  Accounts->Changed();
  messages::InvalidateCaches();
  return NoError();
}

ViewPtr CurrentIdentity::Handle(framework::Request& request) {
  if (request.method == "POST") {
    auto body = ReadJSONBody(request);
    if (!body) return Fail500("Cannot decode body", body.error());
    // A null body passes this check and ends up in the 400 below.
    if (!body->is_null() && !body->is_object())
      return Fail500("Cannot decode body",
                     std::string("json: cannot unmarshal ") + body->type_name() + " into a map");
    // The key is exact: this body is a map, not a record.
    const json::Json* fp = nullptr;
    if (body->is_object()) {
      auto it = body->find("fingerprint");
      if (it != body->end()) fp = &*it;
    }
    // A fingerprint that is not a text names no identity.
    if (fp == nullptr || !fp->is_string()) return Text(400, "Fingerprint is required.");
    // Any text is stored without checking that an identity row has it; helpers.h describes what
    // such a fingerprint then reads as.
    if (Status st = Store->Set("current_identity", fp->get<std::string>()); !st)
      return Fail500("Error storing current_identity.", st.error());
    Accounts->Changed();
    messages::InvalidateCaches();
    return NoError();
  }
  if (request.method == "GET") {
    auto account = CurrentIdentityOrError(*Accounts, TableNamed(*Tables, "identity"));
    if (!account) return account.view();
    // GET answers with the current identity's row as JSON, or with the 422 or 500 from
    // CurrentIdentityOrError.
    return std::make_shared<JSONView>(db::RowToJSON(db::RowRef(&account->Row)));
  }
  return Text(405, "Method not allowed.");
}

ViewPtr RemoveIdentity::Handle(framework::Request& request) {
  models::Identity body;
  auto j = ReadJSONBody(request);
  // A body that is not JSON becomes a failed status carrying the read error, so both kinds of
  // failure share one 500.
  Status decoded = j ? db::RowFromJSON(*j, db::RowRef(&body)) : Status(Fail(j.error()));
  if (!decoded) return Fail500("Cannot decode body", decoded.error());
  db::DeleteStatement del;
  del.Table = "identity";
  // Only the fingerprint is used, and every identity row with that fingerprint is deleted. Aliases
  // and current_identity are not touched.
  del.Where = std::make_shared<db::NamedEquality>("fingerprint", body.Fingerprint);
  if (auto st = del.Exec(*Store); !st) return Fail500("Cannot remove identity.", st.error());
  Accounts->Changed();
  log::Println("Removed the identity.", body.Fingerprint);
  return NoError();
}

ViewPtr ListIdentity::Handle(framework::Request&) {
  std::vector<models::Identity> rows;
  db::Table* identities = TableNamed(*Tables, "identity");
  Status st = identities ? identities->Get().All(*Store, &rows) : Status(Fail("no identity table"));
  if (!st) return Fail500("Error getting Identities:", st.error());
  auto current = Store->Get("current_identity");
  if (!current) return Fail500("Error getting current identity.", current.error());
  json::Json out = json::Json::array();
  for (auto& row : rows) {
    // Each row is marked Current when its fingerprint equals the stored current_identity; an empty
    // table answers [].
    row.Current = row.Fingerprint == *current;
    out.push_back(db::RowToJSON(db::RowRef(&row)));
  }
  return std::make_shared<JSONView>(std::move(out));
}

}  // namespace orvella::controllers
