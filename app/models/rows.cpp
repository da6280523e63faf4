/*
 * Describes each stored row type to the db layer, creates the tables and their lookup indexes, and
 * converts between identity rows and tarnpost identities and server addresses. Each Describe
 * builds its RowType once, on its first call, and returns it by reference. CreateTables creates
 * each table from a fresh row of its type, adds the frame column to outgoing_alert, then indexes
 * only the tables whose creation succeeded. It returns the table map together with the first
 * failure. An identity row keeps the encoded key in Data; CreateIdentityFromDispatch writes it and
 * ToDispatch decodes it.
 */
#include "app/models/rows.h"


#include "lib/base/stream.h"
#include "lib/log/diag.h"
#include "tarnpost/crypto/crypto.h"

namespace orvella::models {

namespace ident = tarnpost::identity;

const db::RowType& Identity::Describe() {
  // A function-local static, so the column list is built once and shared by every later call.
  // Aliases and Profile name the tables they reference, and Current is tagged db:-.
  static const db::RowType type = db::RowType::Make<Identity>(
      "Identity", {
                      db::Key("Id", &Identity::Id, "json:-"),
                      db::Text("Nickname", &Identity::Nickname),
                      db::Text("Fingerprint", &Identity::Fingerprint),
                      db::Text("Server", &Identity::Server),
                      db::Text("ServerKey", &Identity::ServerKey),
                      db::Text("ServerFingerprint", &Identity::ServerFingerprint),
                      db::Text("ServerAlias", &Identity::ServerAlias),
                      db::Blob("Data", &Identity::Data, "json:-"),
                      db::Bool("Protected", &Identity::Protected),
                      db::Many("Aliases", &Identity::Aliases, "table:alias on:identity"),
                      db::One("Profile", &Identity::Profile, "table:profile"),
                      db::Bool("Current", &Identity::Current, "db:-"),
                  });
  return type;
}

const db::RowType& Alias::Describe() {
  static const db::RowType type =
      db::RowType::Make<Alias>("Alias", {
                                            db::Key("Id", &Alias::Id),
                                            db::One("Identity", &Alias::Identity, "table:identity"),
                                            db::Text("Location", &Alias::Location),
                                            db::Text("Username", &Alias::Username),
                                        });
  return type;
}

const db::RowType& Profile::Describe() {
  static const db::RowType type = db::RowType::Make<Profile>(
      "Profile", {
                     db::Key("Id", &Profile::Id, "json:-"),
                     db::Text("Name", &Profile::Name, "json:name"),
                     db::Text("Image", &Profile::Image, "json:image"),
                     db::Text("Description", &Profile::Description, "json:description"),
                 });
  return type;
}

const db::RowType& Address::Describe() {
  static const db::RowType type = db::RowType::Make<Address>(
      "Address", {
                     db::Key("Id", &Address::Id, "json:id"),
                     db::One("Contact", &Address::Contact, "table:contact json:-"),
                     db::Text("Alias", &Address::Alias, "json:alias"),
                     db::Text("Fingerprint", &Address::Fingerprint, "json:fingerprint"),
                     db::Blob("EncryptionKey", &Address::EncryptionKey, "json:-"),
                     db::Text("Location", &Address::Location, "json:location"),
                     db::Bool("Subscribed", &Address::Subscribed, "json:subscribed"),
                 });
  return type;
}

const db::RowType& List::Describe() {
  static const db::RowType type = db::RowType::Make<List>(
      "List", {
                  db::Key("Id", &List::Id, "json:id"),
                  db::Text("Name", &List::Name, "json:name"),
                  db::One("Parent", &List::Parent, "table:list json:-"),
                  db::Many("Children", &List::Children, "table:list on:parent json:-"),
                  db::Many("Contacts", &List::Contacts, "table:contact_membership on:list json:-"),
              });
  return type;
}

const db::RowType& Contact::Describe() {
  static const db::RowType type = db::RowType::Make<Contact>(
      "Contact", {
                     db::Key("Id", &Contact::Id, "json:id"),
                     db::Text("Name", &Contact::Name, "json:name"),
                     db::Text("Image", &Contact::Image, "json:image"),
                     db::Bool("Notify", &Contact::Notify, "json:favorite"),
                     db::Many("Addresses", &Contact::Addresses, "table:address on:contact json:-"),
                     db::Many("List", &Contact::List, "table:contact_membership on:contact json:-"),
                     db::Other("Identities", &Contact::Identities, "db:- json:addresses"),
                     db::Other("Profile", &Contact::Profile, "db:- json:profile"),
                     db::Other("Lists", &Contact::Lists, "db:- json:lists"),
                 });
  return type;
}

const db::RowType& ContactMembership::Describe() {
  static const db::RowType type = db::RowType::Make<ContactMembership>(
      "ContactMembership",
      {
          db::Key("Id", &ContactMembership::Id, "json:id"),
          db::One("Contact", &ContactMembership::Contact, "table:contact json:-"),
          db::One("List", &ContactMembership::List, "table:list json:-"),
      });
  return type;
}

const db::RowType& Message::Describe() {
  static const db::RowType type = db::RowType::Make<Message>(
      "Message", {
                     db::Key("Id", &Message::Id),
                     db::Text("Name", &Message::Name),
                     db::Text("To", &Message::To),
                     db::Text("From", &Message::From),
                     db::Bool("Alert", &Message::Alert),
                     db::Bool("Incoming", &Message::Incoming),
                     db::Int64("Date", &Message::Date),
                     db::Many("Components", &Message::Components, "table:component on:message"),
                 });
  return type;
}

const db::RowType& Component::Describe() {
  static const db::RowType type = db::RowType::Make<Component>(
      "Component", {
                       db::Key("Id", &Component::Id),
                       db::One("Message", &Component::Message, "table:message"),
                       db::Text("Name", &Component::Name),
                       db::Blob("Data", &Component::Data),
                   });
  return type;
}

const db::RowType& OutgoingAlert::Describe() {
  static const db::RowType type = db::RowType::Make<OutgoingAlert>(
      "OutgoingAlert", {
                           db::Key("Id", &OutgoingAlert::Id),
                           db::Text("Name", &OutgoingAlert::Name),
                           db::Text("Sender", &OutgoingAlert::Sender),
                           db::Text("Recipient", &OutgoingAlert::Recipient),
                           db::Text("Location", &OutgoingAlert::Location),
                           db::Int64("FirstFailure", &OutgoingAlert::FirstFailure),
                           db::Int64("NextTry", &OutgoingAlert::NextTry),
                           db::Int64("Pause", &OutgoingAlert::Pause),
                           db::Blob("Frame", &OutgoingAlert::Frame),
                       });
  return type;
}

std::string Alias::String() const {
  // A _namecoin location writes as /username. Any other location gives username@location.
  if (Location == "_namecoin") return "/" + Username;
  return Username + "@" + Location;
}

Status Contact::LoadIdentities(sql::Executor& store, const db::TableMap& tables) {
  // Identities is reset to an empty list before loading, so an earlier load's rows are not kept.
  Identities.emplace();
  auto it = tables.find("address");
  // A missing entry and a null table both fail before any query runs.
  if (it == tables.end() || !it->second) return Fail("There is no table address.");
  return it->second->Get().Where("contact", Id).All(store, &*Identities);
}

Status mapErrors(const std::vector<Status>& errors) {
  // Returns the first failing status in the order given, or Ok when all succeeded.
  for (const auto& e : errors) {
    if (!e) return e;
  }
  return Ok();
}

namespace {

// The columns that reading the tables looks rows up by: the many-references'
// selects (each message's components above all, read for every message
// "/messages" lists) and the lookups by fingerprint, sender and name.
// Without them each such select scans its whole table, and listing n
// messages costs n times the component table.
struct LookupColumn {
  const char* table;
  const char* column;
};
constexpr LookupColumn kLookupColumns[] = {
    {"identity", "fingerprint"},
    {"alias", "identity"},
    {"address", "contact"},
    {"list", "parent"},
    {"contact_membership", "contact"},
    {"contact_membership", "list"},
    {"message", "name"},
    {"component", "message"},
    {"outgoing_alert", "sender"},
};

// A table of alerts to send again made before they kept their frame gets
// the column, empty in its rows.
Status AddFrameColumn(sql::Database& database) {
  auto columns = ORV_TRY(database.NamedQuery("pragma table_info(outgoing_alert)", {}));
  bool found = false;
  while (columns->Next()) {
    // cid, name, type, notnull, dflt_value, pk
    if (columns->Row().size() > 1 && columns->Row()[1].str() == "frame") found = true;
  }
  ORV_CHECK(columns->Err());
  columns->Close();
  if (found) return Ok();
  // The default x'' gives rows already in the table an empty frame, which lets the not-null column
  // be added to a table that has rows.
  ORV_TRY(database.NamedExec("alter table outgoing_alert add column frame blob not null default x''",
                             {}));
  return Ok();
}

}  // namespace

std::pair<db::TableMap, Status> CreateTables(sql::Database& database) {
  db::TableMap tables;
  std::map<std::string, Status> errors;
  auto create = [&](const std::string& name, const std::string& label, db::RowRef fresh) {
    auto [table, err] = db::CreateTableFromStruct(name, database, false, fresh);
    // The table is stored even when creation failed, so the map always has an entry for each name,
    // and a failure is logged under its label.
    tables[name] = table;
    if (!err) log::Println(label, err.error());
    errors[name] = err;
  };
  Identity identity;
  Alias alias;
  Profile profile;
  Contact contact;
  Address address;
  List list;
  ContactMembership membership;
  Message message;
  Component component;
  OutgoingAlert outgoing;
  create("identity", "err1", &identity);
  create("alias", "err2", &alias);
  create("profile", "err7", &profile);
  create("contact", "err3", &contact);
  create("address", "err4", &address);
  create("list", "errList", &list);
  create("contact_membership", "errMembership", &membership);
  create("message", "err5", &message);
  create("component", "err6", &component);
  create("outgoing_alert", "errOutgoing", &outgoing);
  // The column is added only when the table itself was created or opened.
  if (errors["outgoing_alert"]) {
    if (auto added = AddFrameColumn(database); !added) {
      log::Println("errOutgoing", added.error());
      errors["outgoing_alert"] = added;
    }
  }
  // Only speed: a missing index is reported and the tables are used without.
  for (const auto& [table, column] : kLookupColumns) {
    // Indexes are made only on tables that were created. The index name joins table and column,
    // for example component_message.
    if (!errors[table]) continue;
    db::CreateIndexStatement index{std::string(table) + "_" + column, table, {column}, false};
    if (auto made = index.Exec(database); !made) {
      log::Println("Couldn't index", index.Name, made.error());
    }
  }
  // The sent list reads one sender's messages newest first, and those of one
  // date in the order they were stored, straight from this index: nothing
  // is sorted, and the first row comes before the last is read. Their
  // recipients' lists are read from it alone, and the lookups by sender
  // search it too.
  if (errors["message"]) {
    constexpr char kSentOrder[] =
        "CREATE INDEX IF NOT EXISTS message_from_date ON message (\"from\", \"date\" DESC, "
        "\"id\", \"to\")";
    if (auto made = database.NamedExec(kSentOrder, {}); !made) {
      log::Println("Couldn't index", "message_from_date", made.error());
    }
  }
  std::fflush(stdout);
  // The first failure is taken in this order, which differs from the order of creation.
  Status first = mapErrors({errors["identity"], errors["alias"], errors["contact"],
                            errors["address"], errors["message"], errors["component"],
                            errors["profile"], errors["list"], errors["contact_membership"],
                            errors["outgoing_alert"]});
  // The tables are returned even when a failure is reported.
  return {std::move(tables), first};
}

Result<Identity> CreateIdentityFromDispatch(const ident::Identity& identity,
                                            std::string_view password) {
  StringWriter out;
  // A failure to encode the key ends the call with that failure.
  ORV_CHECK(identity.GobEncodeKey(out));
  Identity row;
  row.Fingerprint = identity.Address->String();
  row.Data = std::move(out.data());
  // Only whether a password was given is recorded; the password itself is not stored here.
  row.Protected = !password.empty();
  return row;
}

Result<std::shared_ptr<ident::Identity>> Identity::ToDispatch(sql::Executor& ex,
                                                              std::string_view password) {
  if (!password.empty()) return Fail("We don't support encryption yet.");
  MemoryReader in(Data);
  // Data must hold a key written by GobEncodeKey. A decode failure is passed on.
  auto id = ORV_TRY(ident::GobDecodeKey(in));
  id->SetLocation(Server);
  models::Alias first;
  if (!Aliases) return Fail("The identity's aliases are not loaded.");
  // Aliases must have been loaded, and One must find an alias; either failure ends the call.
  ORV_CHECK(Aliases->One(ex, &first));
  // The alias goes on a copy of the address, so whoever else holds the decoded address does not
  // see it change.
  auto address = std::make_shared<ident::Address>(*id->Address);
  address->Alias = first.String();
  id->Address = std::move(address);
  return id;
}

Result<ident::AddressPtr> Identity::CreateServerFromIdentity() const {
  // ServerKey is hex text of the RSA key bytes; text that isn't hex fails before BytesToRSA is
  // reached.
  auto blob = HexDecode(ServerKey);
  if (!blob) return Fail("encoding/hex: the server key is not hexadecimal");
  auto key = ORV_TRY(tarnpost::crypto::BytesToRSA(*blob));
  auto fingerprint = HexDecode(ServerFingerprint);
  if (!fingerprint) return Fail("encoding/hex: the server fingerprint is not hexadecimal");
  // The address is assembled from this row's server columns only; no lookup is made.
  auto address = std::make_shared<ident::Address>();
  address->Fingerprint = std::move(*fingerprint);
  address->Location = Server;
  address->EncryptionKey = std::move(key);
  address->Alias = ServerAlias;
  return ident::AddressPtr(std::move(address));
}

}  // namespace orvella::models
