// The system's own tracker: the tracker framework of the protocol library
// with its registrations kept in one PostgreSQL table, "record". A host
// fills in the settings and calls Run.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "db/db.h"
#include "lib/base/result.h"
#include "lib/net/source_rate.h"
#include "lib/sql/sql.h"
#include "tarnpost/identity/identity.h"
#include "tarnpost/message/layers.h"
#include "tarnpost/tracker/tracker.h"

namespace orvella::tracker {

// One address's latest registration.
struct Record {
  db::PrimaryKey Id = 0;
  std::string Address;  // 48 hex characters
  std::string Alias;
  Bytes Message;  // the signed registration in the stored encoding

  static const db::RowType& Describe();
};

// The stored encoding of a signed registration: one stream of the object
// encoding with its own type definitions (records SignedMessage and
// Signature, and the list of signatures).
Result<Bytes> EncodeSignedMessage(const tarnpost::message::SignedMessage& message);
Result<tarnpost::message::SignedMessage> DecodeSignedMessage(BytesView stored);

// Creates the table "record" when it is missing, and a unique index on its
// address (none while a table made before it holds an address twice; a
// registration then replaces every row of its address).
Result<std::shared_ptr<db::BasicTable>> CreateTables(sql::Database& database);

// A person registers an identity or two, and each client again when it
// starts; a script registers thousands a second.
inline constexpr int64_t kRegistrationsPerSource = 60;

class Tracker : public tarnpost::tracker::BasicTracker,
                public std::enable_shared_from_this<Tracker> {
 public:
  // Settings, filled in by the host.
  std::string KeyFile;   // empty: a new identity at every start, saved nowhere
  std::string DBString;  // the PostgreSQL connection text, or an SQLite file
  // "postgres", or "sqlite" for a tracker that needs no database server.
  std::string DBType = "postgres";
  // At most this many registrations within RegistrationWindow from one
  // source (an IPv4 address or IPv6 /64); 0: no bound. Read by MakeTracker.
  int64_t RegistrationsPerSource = kRegistrationsPerSource;
  std::chrono::seconds RegistrationWindow = std::chrono::minutes(1);
  // Set by Run.
  std::shared_ptr<db::BasicTable> table;
  std::shared_ptr<sql::Database> ex;

  // Start-up: keys, database, then the tracker framework on port. Returns
  // only when a step fails or the framework stops serving. The record must
  // be owned by a std::shared_ptr.
  Status Run(int port);

  // The steps of Run, for hosts and tests that take them one by one.
  // Loads the identity from KeyFile, or makes one (and saves it there) when
  // there is no such file. A file that holds no readable key is an error:
  // writing a new identity over it would lose the tracker's own.
  Result<std::shared_ptr<tarnpost::identity::Identity>> LoadIdentity() const;
  // Opens DBString with the driver DBType names and creates the table.
  Status OpenDatabase();
  // The framework with this record as its storage.
  std::unique_ptr<tarnpost::tracker::Tracker> MakeTracker(
      std::shared_ptr<const tarnpost::identity::Identity> key);

  std::optional<tarnpost::message::SignedMessage> GetRecordByAddress(
      const tarnpost::identity::Address& address) override;
  std::optional<tarnpost::message::SignedMessage> GetRecordByAlias(
      const std::string& alias) override;
  void SaveRecord(const tarnpost::identity::AddressPtr& address,
                  const tarnpost::message::SignedMessage& record,
                  const std::string& alias) override;
  Status AllowRegistration(const std::string& remote) override;

 private:
  // Set by MakeTracker, before anything is served.
  std::unique_ptr<net::SourceRate> registrations_;
  std::optional<tarnpost::message::SignedMessage> Lookup(const std::string& field,
                                                         const std::string& value);
};

}  // namespace orvella::tracker
