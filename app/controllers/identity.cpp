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

using framework::Error500;
using framework::HTTPError;
using framework::JSONView;
using framework::ViewPtr;

namespace {}  // namespace

Status identityRequest::MergeJSON(const json::Json& j) {
  if (j.is_null()) return Ok();
  if (!j.is_object())
    return Fail(std::string("json: cannot unmarshal ") + j.type_name() +
                " into an identity request");
  ORV_CHECK(json::ReadString(j, "first", FirstName));
  ORV_CHECK(json::ReadString(j, "last", LastName));
  ORV_CHECK(json::ReadString(j, "about", About));
  ORV_CHECK(json::ReadString(j, "password", Password));
  ORV_CHECK(json::ReadString(j, "server", Server));
  ORV_CHECK(json::ReadString(j, "tracker", Tracker));
  ORV_CHECK(json::ReadString(j, "alias", Alias));
  ORV_CHECK(json::ReadString(j, "nickname", Nickname));
  return Ok();
}

ViewPtr SaveIdentity::Handle(framework::Request& request) {
  identityRequest body;
  if (Status st = DecodeJSONBody(request, body); !st) {
    log::Println("Error occured while decoding body:", st.error());
    return Error500();
  }
  auto id = tarnpost::identity::CreateIdentity();
  if (!id) {
    log::Println("Error occured creating an identity:", id.error());
    return Error500();
  }
  std::shared_ptr<tarnpost::identity::Identity> identity = std::move(*id);

  auto server = Packager->ServerFromId(body.Server);
  if (!server) {
    log::Println("Error occured getting server:", server.error());
    return Text(500, "Couldn't get server for id.");
  }
  identity->SetLocation(server->URL);

  dap::Client client =
      dap::CreateClient(identity, std::make_shared<tarnpost::identity::Address>(server->Key),
                        tarnpost::message::ClientDeadline());
  const std::string name = body.FirstName + " " + body.LastName;
  if (Status st = client.Register({{"name", Bytes(name.begin(), name.end())}}); !st) {
    log::Println("Error occurred registering on Server", st.error());
    return Error500();
  }

  auto tracker = Packager->TrackerFromId(body.Tracker);
  if (!tracker) {
    log::Println("Error occured getting tracker:", tracker.error());
    return Text(500, "Couldn't get tracker for id.");
  }
  auto router = NewRouter(identity, {tracker->URL});
  std::map<std::string, tarnpost::routing::Redirect> redirects{
      {"TX", tarnpost::routing::Redirect{"TX", server->Fingerprint, server->Alias}}};
  if (Status st = router->Register(*identity, body.Alias, redirects); !st) {
    log::Println("Error occurred registering on Tracker", st.error());
    return Error500();
  }

  auto row = models::CreateIdentityFromDispatch(*identity, "");
  if (!row) {
    log::Println("Error occurred encoding Id", row.error());
    return Error500();
  }
  row->Nickname = body.Nickname;
  row->Server = server->URL;
  row->ServerKey = server->EncryptionKey;
  row->ServerFingerprint = server->Fingerprint;
  row->ServerAlias = server->Alias;
  db::Table* identities = TableNamed(*Tables, "identity");
  db::Table* aliases = TableNamed(*Tables, "alias");
  if (identities == nullptr || aliases == nullptr) {
    log::Println("Error saving Identity", "no identity or alias table");
    return Error500();
  }
  if (auto st = identities->Insert(db::RowRef(&*row)).Exec(*Store); !st) {
    log::Println("Error saving Identity", st.error());
    return Error500();
  }

  models::Alias alias;
  alias.Identity = db::ForeignKey(db::RowRef(&*row));
  alias.Location = tracker->URL;
  alias.Username = body.Alias;
  if (auto st = aliases->Insert(db::RowRef(&alias)).Exec(*Store); !st) {
    log::Println("Error saving Alias", st.error());
    return Error500();
  }

  if (Status st = Store->Set("current_identity", identity->Address->String()); !st) {
    log::Println("Error storing current_identity.", st.error());
    return Error500();
  }
  messages::InvalidateCaches();
  return NoError();
}

ViewPtr CurrentIdentity::Handle(framework::Request& request) {
  if (request.method == "POST") {
    auto body = ReadJSONBody(request);
    if (!body) {
      log::Println("Cannot decode body", body.error());
      return Error500();
    }
    if (!body->is_null() && !body->is_object()) {
      log::Println("Cannot decode body",
                   std::string("json: cannot unmarshal ") + body->type_name() + " into a map");
      return Error500();
    }
    // The key is exact: this body is a map, not a record.
    const json::Json* fp = nullptr;
    if (body->is_object()) {
      auto it = body->find("fingerprint");
      if (it != body->end()) fp = &*it;
    }
    // A fingerprint that is not a text names no identity.
    if (fp == nullptr || !fp->is_string()) return Text(400, "Fingerprint is required.");
    if (Status st = Store->Set("current_identity", fp->get<std::string>()); !st) {
      log::Println("Error storing current_identity.", st.error());
      return Error500();
    }
    messages::InvalidateCaches();
    return NoError();
  }
  if (request.method == "GET") {
    auto row = CurrentIdentityOrError(*Store, TableNamed(*Tables, "identity"));
    if (!row) return row.view();
    return std::make_shared<JSONView>(db::RowToJSON(db::RowRef(&row.value())));
  }
  return Text(405, "Method not allowed.");
}

ViewPtr RemoveIdentity::Handle(framework::Request& request) {
  models::Identity body;
  auto j = ReadJSONBody(request);
  Status decoded = j ? db::RowFromJSON(*j, db::RowRef(&body)) : Status(Fail(j.error()));
  if (!decoded) {
    log::Println("Cannot decode body", decoded.error());
    return Error500();
  }
  db::DeleteStatement del;
  del.Table = "identity";
  del.Where = std::make_shared<db::NamedEquality>("fingerprint", body.Fingerprint);
  if (auto st = del.Exec(*Store); !st) {
    log::Println("Cannot remove identity.", st.error());
    return Error500();
  }
  log::Println("Removed the identity.", body.Fingerprint);
  return NoError();
}

ViewPtr ListIdentity::Handle(framework::Request&) {
  std::vector<models::Identity> rows;
  db::Table* identities = TableNamed(*Tables, "identity");
  Status st = identities ? identities->Get().All(*Store, &rows) : Status(Fail("no identity table"));
  if (!st) {
    log::Println("Error getting Identities:", st.error());
    return Error500();
  }
  auto current = Store->Get("current_identity");
  if (!current) {
    log::Println("Error getting current identity.", current.error());
    return Error500();
  }
  json::Json out = json::Json::array();
  for (auto& row : rows) {
    row.Current = row.Fingerprint == *current;
    out.push_back(db::RowToJSON(db::RowRef(&row)));
  }
  return std::make_shared<JSONView>(std::move(out));
}

}  // namespace orvella::controllers
