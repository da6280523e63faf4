/*
 * Backs the protocol library's tracker with an SQL table, one row per address holding its alias
 * and its latest signed registration, stored in an object encoding that carries its own type
 * definitions. Run loads or makes the identity, builds the framework with this object as its
 * delegate, opens the database and then serves. The framework then calls back into
 * GetRecordByAddress, GetRecordByAlias, SaveRecord and AllowRegistration. Those share the database
 * handle and table set by OpenDatabase and the per-source limiter set by MakeTracker, so lookups
 * and saves need OpenDatabase to have succeeded first.
 */
#include "tracker/tracker.h"

#include "lib/log/diag.h"
#include "lib/net/source.h"
#include "lib/objenc/decoder.h"
#include "lib/objenc/encoder.h"
#include "tarnpost/crypto/crypto.h"

namespace orvella::tracker {

namespace objenc = orvella::objenc;
using tarnpost::message::SignedMessage;

// Maps each Record field to a column in this order; the tests read the columns back as id,
// address, alias and message, the lower-case names Lookup and SaveRecord filter on.
const db::RowType& Record::Describe() {
  static const db::RowType type =
      db::RowType::Make<Record>("Record", {
                                              db::Key("Id", &Record::Id),
                                              db::Text("Address", &Record::Address),
                                              db::Text("Alias", &Record::Alias),
                                              db::Blob("Message", &Record::Message),
                                          });
  return type;
}

namespace {

struct StoredTypes {
  objenc::TypePtr signature;
  objenc::TypePtr list;
  objenc::TypePtr signed_message;
};

// Built once on first use as a function-local static. The list type refers to the signature record
// and the message type to the list, so they must be made in this order.
const StoredTypes& Types() {
  static const StoredTypes t = [] {
    StoredTypes s;
    s.signature = objenc::RecordType("Signature", {{"R", objenc::BytesType()},
                                                   {"S", objenc::BytesType()},
                                                   {"SigningKey", objenc::BytesType()},
                                                   {"XXX_unrecognized", objenc::BytesType()}});
    s.list = objenc::ListType("[]Signature", s.signature);
    s.signed_message = objenc::RecordType("SignedMessage", {{"Data", objenc::BytesType()},
                                                            {"Signature", s.list},
                                                            {"SigningFunc", objenc::BytesType()}});
    return s;
  }();
  return t;
}

// An absent or non-bytes field gives empty bytes rather than an error, so a stored record lacking
// a field still decodes.
Bytes BytesField(const objenc::RecordValue& r, size_t i) {
  const std::string* b = r.at(i).AsBytes();
  return b ? *b : Bytes();
}

}  // namespace

Result<Bytes> EncodeSignedMessage(const SignedMessage& message) {
  std::vector<objenc::Value> sigs;
  // Each signature becomes a positional record of r, s and signing key; the Signature type's
  // fourth field is given no value.
  for (const auto& s : message.Signature) {
    sigs.push_back(objenc::Value::Record({objenc::Value::Bytes(s.r()), objenc::Value::Bytes(s.s()),
                                          objenc::Value::Bytes(s.signing_key())}));
  }
  objenc::Value v = objenc::Value::Record({objenc::Value::Bytes(message.Data),
                                           objenc::Value::List(std::move(sigs)),
                                           objenc::Value::Bytes(message.SigningFunc)});
  // Every call writes a fresh stream that includes the type definitions, so two encodings of the
  // same message are byte-identical.
  return objenc::EncodeToBytes(Types().signed_message, v);
}

Result<SignedMessage> DecodeSignedMessage(BytesView stored) {
  // Decoding is checked against the expected SignedMessage type, so empty, truncated or foreign
  // bytes fail here.
  objenc::Value v = ORV_TRY(objenc::DecodeFromBytes(stored, *Types().signed_message));
  const objenc::RecordValue* rec = v.AsRecord();
  if (!rec) return Fail("the stored registration is not a SignedMessage record");
  SignedMessage out;
  out.Data = BytesField(*rec, 0);
  // A missing signature list decodes as no signatures rather than as an error.
  if (const objenc::ListValue* list = rec->at(1).AsList()) {
    for (const objenc::Value& item : list->items) {
      const objenc::RecordValue* s = item.AsRecord();
      if (!s) return Fail("a stored signature is not a Signature record");
      tarnpost::wire::Signature sig;
      sig.set_r(BytesField(*s, 0));
      sig.set_s(BytesField(*s, 1));
      // The key is set only when non-empty, so a signature stored without one decodes with
      // has_signing_key false, as it was before encoding.
      if (Bytes key = BytesField(*s, 2); !key.empty()) sig.set_signing_key(key);
      out.Signature.push_back(std::move(sig));
    }
  }
  out.SigningFunc = BytesField(*rec, 2);
  return out;
}

Result<std::shared_ptr<db::BasicTable>> CreateTables(sql::Database& database) {
  Record row;
  // Reopening an existing table keeps its rows, as the tests check by saving, reopening and
  // counting.
  auto [table, status] = db::CreateTableFromStruct("record", database, false, db::RowRef(&row));
  if (!status) return Fail(status.error());
  // The unique index on address is what lets concurrent first registrations of one address leave a
  // single row; its failure is returned.
  ORV_CHECK(db::CreateUniqueIndex(database, "record", {"address"}));
  return table;
}

Result<std::shared_ptr<tarnpost::identity::Identity>> Tracker::LoadIdentity() const {
  return tarnpost::identity::LoadOrCreateKeyFile(KeyFile);
}

Status Tracker::OpenDatabase() {
  // Only these two exact names pass; any other, such as "sqlite3", fails before a connection is
  // attempted.
  if (DBType != "postgres" && DBType != "sqlite") return Fail("Unable to determine DB dialect.");
  // ex is assigned before CreateTables runs, so a table failure leaves ex set and table unchanged.
  ex = ORV_TRY(sql::Open(DBType, DBString));
  table = ORV_TRY(CreateTables(*ex));
  return Ok();
}

std::unique_ptr<tarnpost::tracker::Tracker> Tracker::MakeTracker(
    std::shared_ptr<const tarnpost::identity::Identity> key) {
  // The limiter copies RegistrationsPerSource and RegistrationWindow now, so changing them after
  // this call has no effect.
  registrations_ = std::make_unique<net::SourceRate>(RegistrationsPerSource, RegistrationWindow);
  auto t = std::make_unique<tarnpost::tracker::Tracker>();
  t->Key = std::move(key);
  // shared_from_this needs this object to be owned by a std::shared_ptr; otherwise it throws
  // std::bad_weak_ptr.
  t->Delegate = shared_from_this();
  return t;
}

Status Tracker::Run(int port) {
  // A key file that can't be read ends Run before any database connection is made.
  auto id = ORV_TRY(LoadIdentity());
  log::Println("Loaded Address", id->Address->String());
  log::Println("Loaded Encryption Key",
               HexEncode(tarnpost::crypto::RSAToBytes(id->EncryptionKey.Public())));
  auto framework = MakeTracker(id);
  // The database opens before StartServer, so the framework never calls a lookup with table unset;
  // a taken port still leaves table set.
  ORV_CHECK(OpenDatabase());
  return framework->StartServer(std::to_string(port));
}

Status Tracker::AllowRegistration(const std::string& remote) {
  // Without a limiter, because MakeTracker has not run, every registration is allowed. With
  // defaults the refusal reads "at most 60 in 60 seconds."
  if (!registrations_ || registrations_->Take(net::SourceKey(remote))) return Ok();
  return Fail("Too many registrations from this address: at most " +
              std::to_string(registrations_->limit()) + " in " +
              std::to_string(RegistrationWindow.count()) + " seconds.");
}

std::optional<SignedMessage> Tracker::Lookup(const std::string& field, const std::string& value) {
  log::Println("Getting", field, value);
  Record row;
  // With no matching row One succeeds and leaves row empty, so the empty Address check below is
  // what detects a missing registration.
  Status st = table->Get().Where(field, sql::Value(value)).One(*ex, db::RowRef(&row));
  if (!st) {
    log::Println("Cannot get address", st.error());
    return std::nullopt;
  }
  if (row.Address.empty()) {
    log::Println("Cannot get address");
    return std::nullopt;
  }
  // Each call decodes the stored bytes anew, so every caller gets its own copy to modify.
  auto msg = DecodeSignedMessage(row.Message);
  if (!msg) {
    log::Println("Cannot decode SignedMessage", msg.error());
    return std::nullopt;
  }
  return std::move(*msg);
}

std::optional<SignedMessage> Tracker::GetRecordByAddress(
    const tarnpost::identity::Address& address) {
  return Lookup("address", address.String());
}

std::optional<SignedMessage> Tracker::GetRecordByAlias(const std::string& alias) {
  return Lookup("alias", alias);
}

void Tracker::SaveRecord(const tarnpost::identity::AddressPtr& address, const SignedMessage& record,
                         const std::string& alias) {
  auto encoded = EncodeSignedMessage(record);
  if (!encoded) {
    log::Println("Error encoding", encoded.error());
    return;
  }
  // A null address is stored and looked up as empty text.
  std::string text = address ? address->String() : std::string();
  // The look-up and the write are one transaction, on a unique index of
  // address, so that two registrations of a new address leave one row.
  const char* failed = "Error inserting";
  Status st = ex->Transaction([&](sql::Executor& tx) -> Status {
    // Set at the start of the body so the logged label names the branch this run took; a failed
    // read leaves the insert label.
    failed = "Error inserting";
    Record row;
    ORV_CHECK(table->Get().Where("address", sql::Value(text)).One(tx, db::RowRef(&row)));
    // A non-empty Address means a row for this address already exists, so it is updated instead of
    // inserted.
    if (!row.Address.empty()) {
      failed = "Error updating";
      // Every row of the address, should a table made before the index
      // hold several: lookups then find the same registration in each.
      db::UpdateStatement update;
      update.Table = table->TableName;
      update.Where = std::make_shared<db::NamedEquality>("address", sql::Value(text));
      update.Columns = std::make_shared<db::SetClause>(std::vector<db::ClausePtr>{
          std::make_shared<db::NamedEquality>("alias", sql::Value(alias)),
          std::make_shared<db::NamedEquality>("message", sql::Value::Blob(*encoded))});
      ORV_TRY(update.Exec(tx));
      return Ok();
    }
    Record fresh;
    fresh.Address = text;
    fresh.Alias = alias;
    fresh.Message = *encoded;
    ORV_TRY(table->Insert(db::RowRef(&fresh)).Exec(tx));
    return Ok();
  });
  // Failures are only logged. The caller gets no error, and the earlier row remains as it was.
  if (!st) log::Println(failed, st.error());
}

}  // namespace orvella::tracker
