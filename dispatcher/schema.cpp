// The dispatcher's row types and how they map to their tables.

#include "dispatcher/schema.h"

#include "dispatcher/sql_text.h"
#include "tarnpost/crypto/crypto.h"

namespace orvella::dispatcher {

// Exact, case-sensitive match, so "Postgres" or an empty name fails. AccountStore::Open calls this
// before sql::Open, so an unknown DBType stops start-up before any connection is made.
Result<Dialect> DialectFromName(std::string_view name) {
  if (name == "mssql") return Dialect::kMssql;
  if (name == "mysql") return Dialect::kMysql;
  if (name == "postgres") return Dialect::kPostgres;
  if (name == "sqlite") return Dialect::kSqlite;
  return Fail("Unable to determine DB dialect.");
}

const db::RowType& User::Describe() {
  // Built once, on first call, as a function-local static. The fields' order here is the column
  // order, and kLower gives the lower-case column names that the indexes in storage.cpp use, such
  // as "receiving".
  static const db::RowType type = db::RowType::Make<User>(
      "User",
      {db::Key("Id", &User::Id), db::Text("Name", &User::Name),
       db::Text("Receiving", &User::Receiving), db::Int64("RegisteredOn", &User::RegisteredOn)},
      kLower);
  return type;
}

const db::RowType& Identity::Describe() {
  static const db::RowType type = db::RowType::Make<Identity>(
      "Identity",
      {db::Key("Id", &Identity::Id), db::Int("Owner", &Identity::Owner),
       db::Text("Signing", &Identity::Signing), db::Blob("Encrypting", &Identity::Encrypting)},
      kLower);
  return type;
}

const db::RowType& Message::Describe() {
  // The "Source" column is added, with an empty blob default, by AddMissingColumns to tables made
  // before it existed.
  static const db::RowType type = db::RowType::Make<Message>(
      "Message",
      {db::Key("Id", &Message::Id), db::Text("To", &Message::To),
       db::Text("Sender", &Message::Sender), db::Int("Owner", &Message::Owner),
       db::Text("Name", &Message::Name), db::Blob("Data", &Message::Data),
       db::Int("Type", &Message::Type), db::Int64("Received", &Message::Received),
       db::Blob("Source", &Message::Source)},
      kLower);
  return type;
}

const db::RowType& File::Describe() {
  // Open's probe adds the "pending" column, defaulting to 0, to tables made before it existed.
  static const db::RowType type = db::RowType::Make<File>(
      "File",
      {db::Key("Id", &File::Id), db::Int("Owner", &File::Owner), db::Text("To", &File::To),
       db::Text("Sender", &File::Sender), db::Text("Name", &File::Name),
       db::Text("Path", &File::Path), db::Int64("Length", &File::Length),
       db::Blob("Message", &File::Message), db::Int64("Received", &File::Received),
       db::Int64("Pending", &File::Pending)},
      kLower);
  return type;
}

const db::RowType& Storage::Describe() {
  static const db::RowType type = db::RowType::Make<Storage>(
      "Storage",
      {db::Key("Id", &Storage::Id), db::Text("Key", &Storage::Key),
       db::Blob("Value", &Storage::Value), db::Int("Owner", &Storage::Owner)},
      kLower);
  return type;
}

const db::RowType& AlertDigest::Describe() {
  // The unique index on "digest" is what keeps a resent frame once.
  static const db::RowType type = db::RowType::Make<AlertDigest>(
      "AlertDigest",
      {db::Key("Id", &AlertDigest::Id), db::Text("Digest", &AlertDigest::Digest),
       db::Int64("Received", &AlertDigest::Received)},
      kLower);
  return type;
}

std::string AlertFrameDigest(BytesView frame) {
  // Hex text, two characters per hash byte, so the digest can sit in a text column and be compared
  // by the unique index.
  return HexEncode(tarnpost::crypto::HashSHA(frame));
}

const db::RowType& Usage::Describe() {
  // The unique index on "owner" keeps one usage row per account.
  static const db::RowType type =
      db::RowType::Make<Usage>("Usage",
                               {db::Key("Id", &Usage::Id), db::Int("Owner", &Usage::Owner),
                                db::Int64("Stored", &Usage::Stored)},
                               kLower);
  return type;
}

Result<tarnpost::message::EncryptedMessage> Message::ToDispatch() const {
  // Decodes the stored bytes; ToResponses reports a row that fails here and skips it.
  return tarnpost::message::CreateEncryptedMessageFromBytes(Data);
}

Result<tarnpost::message::EncryptedMessage> File::ToDispatch() const {
  // Decodes only the "DAT" header kept in the row, not the body at Path.
  return tarnpost::message::CreateEncryptedMessageFromBytes(Message);
}

int64_t AlertRowBytes(size_t data, const std::vector<std::string>& to) {
  // The name counts as empty and recipients are joined with commas: 1000 data bytes to {"ab","cd"}
  // gives 1000 + 5 = 1005, clamped to the int64 maximum.
  return RowBytes("", Join(to), data);
}

}  // namespace orvella::dispatcher
