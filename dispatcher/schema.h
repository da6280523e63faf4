// The account server's row types: the tables they map to, their fields in
// order, and what each value means. Registered by AccountStore (storage.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/registry.h"
#include "lib/base/bytes.h"
#include "lib/base/result.h"
#include "tarnpost/message/layers.h"

namespace orvella::dispatcher {

enum class Dialect { kMssql, kMysql, kPostgres, kSqlite };

// The dialect named by a DBType, by exact match: "mssql", "mysql",
// "postgres" or "sqlite".
Result<Dialect> DialectFromName(std::string_view name);

// One registered account.
struct User {
  db::PrimaryKey Id = 0;
  std::string Name;       // the "name" sent at registration
  std::string Receiving;  // the registering address, 48 hex characters
  int64_t RegisteredOn = 0;

  static const db::RowType& Describe();
};

// An address that speaks for an account.
struct Identity {
  db::PrimaryKey Id = 0;
  int64_t Owner = 0;  // User Id
  std::string Signing;
  Bytes Encrypting;  // never written

  static const db::RowType& Describe();
};

// Message types.
inline constexpr int64_t kPublic = 0;    // published without alert
inline constexpr int64_t kPrivate = 1;   // published with alert
inline constexpr int64_t kIncoming = 2;  // an alert for local users

// A published message or an incoming alert.
struct Message {
  db::PrimaryKey Id = 0;
  std::string To;  // recipients joined with ","
  std::string Sender;
  int64_t Owner = -1;  // publisher's User Id; -1 for alerts
  std::string Name;
  Bytes Data;  // the encoded encrypted message
  int64_t Type = 0;
  int64_t Received = 0;
  // Where an alert came from (net::SourceKey of its connection); empty for
  // published messages. A database made before the column gets it at start,
  // empty in its old rows. A byte string, so that a row written without it
  // (NULL) reads as empty.
  Bytes Source;

  Result<tarnpost::message::EncryptedMessage> ToDispatch() const;
  static const db::RowType& Describe();
};

// What an alert row is counted for.
int64_t AlertRowBytes(size_t data, const std::vector<std::string>& to);

// An alert frame kept: the SHA-256 of its encoded message, in hexadecimal.
// A sender that did not learn that its alert was kept sends the same frame
// again, and it is kept once. Removed with the alerts of its time.
struct AlertDigest {
  db::PrimaryKey Id = 0;
  std::string Digest;
  int64_t Received = 0;

  static const db::RowType& Describe();
};

// The digest of an alert's encoded message.
std::string AlertFrameDigest(BytesView frame);

// An uploaded attachment: its encrypted "DAT" header and where its body is.
struct File {
  db::PrimaryKey Id = 0;
  int64_t Owner = -1;
  std::string To;
  std::string Sender;
  std::string Name;
  std::string Path;  // object key: "/uploads/" and 32 hex digits
  int64_t Length = 0;
  Bytes Message;  // the encoded encrypted "DAT" message
  int64_t Received = 0;
  // 1 from before its object is written until it is whole and verified;
  // nobody reads it then. 0 in rows written before the column was.
  int64_t Pending = 0;

  Result<tarnpost::message::EncryptedMessage> ToDispatch() const;
  static const db::RowType& Describe();
};

// A value a user keeps under a key.
struct Storage {
  db::PrimaryKey Id = 0;
  std::string Key;
  Bytes Value;
  int64_t Owner = 0;

  static const db::RowType& Describe();
};

// What one account is counted as storing, in bytes: its published
// messages, its uploads (header and body) and its named values. Kept up to
// date with every write of them; a missing row is counted afresh from those
// rows.
struct Usage {
  db::PrimaryKey Id = 0;
  int64_t Owner = 0;  // User Id
  int64_t Stored = 0;

  static const db::RowType& Describe();
};

// The most bytes one account stores by default: a few years of ordinary
// mail and a good number of photos and documents, while one registered
// peer can no longer fill the server's disk and bucket.
inline constexpr uint64_t kMaxAccountBytes = 4ull << 30;

}  // namespace orvella::dispatcher
