// The client's nine tables: identities with their aliases and profiles, the
// address book (contacts, their addresses, lists and list memberships) and
// the messages the user sent with their components.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/models/json_records.h"
#include "db/db.h"
#include "tarnpost/identity/identity.h"

namespace orvella::models {

using db::ManyRef;
using db::OneRef;
using db::PrimaryKey;

struct Identity {
  PrimaryKey Id = 0;
  std::string Nickname;
  std::string Fingerprint;        // the identity's address, 48 hexadecimal characters
  std::string Server;             // location of its account server
  std::string ServerKey;          // the server's RSA key blob, hexadecimal
  std::string ServerFingerprint;  // hexadecimal
  std::string ServerAlias;
  Bytes Data;  // the private-key record, unencrypted
  bool Protected = false;
  ManyRef Aliases = nullptr;
  OneRef Profile = nullptr;
  bool Current = false;  // not stored; set on the current identity when listing

  // The protocol identity with its location and first alias. Only an empty
  // password is supported.
  Result<std::shared_ptr<tarnpost::identity::Identity>> ToDispatch(sql::Executor& ex,
                                                                   std::string_view password);
  // The account server's address (no signing key).
  Result<tarnpost::identity::AddressPtr> CreateServerFromIdentity() const;

  static const db::RowType& Describe();
};

struct Alias {
  PrimaryKey Id = 0;
  OneRef Identity = nullptr;
  std::string Location;
  std::string Username;

  // "/user" for the location "_namecoin", else "user@location".
  std::string String() const;
  static const db::RowType& Describe();
};

struct Profile {
  PrimaryKey Id = 0;
  std::string Name;
  std::string Image;
  std::string Description;
  static const db::RowType& Describe();
};

struct Address {
  PrimaryKey Id = 0;
  OneRef Contact = nullptr;
  std::string Alias;
  std::string Fingerprint;  // empty when not known
  Bytes EncryptionKey;
  std::string Location;
  bool Subscribed = false;
  static const db::RowType& Describe();
};

struct List {
  PrimaryKey Id = 0;
  std::string Name;
  OneRef Parent = nullptr;
  ManyRef Children = nullptr;
  ManyRef Contacts = nullptr;
  static const db::RowType& Describe();
};

struct Contact {
  PrimaryKey Id = 0;
  std::string Name;
  std::string Image;
  bool Notify = false;
  ManyRef Addresses = nullptr;
  ManyRef List = nullptr;
  std::optional<std::vector<models::Address>> Identities = std::nullopt;  // not stored
  std::shared_ptr<JSONProfile> Profile = nullptr;                         // not stored
  std::optional<std::vector<models::List>> Lists = std::nullopt;          // not stored

  // Fills Identities with the contact's address rows.
  Status LoadIdentities(sql::Executor& store, const db::TableMap& tables);
  static const db::RowType& Describe();
};

struct ContactMembership {
  PrimaryKey Id = 0;
  OneRef Contact = nullptr;
  OneRef List = nullptr;
  static const db::RowType& Describe();
};

struct Message {
  PrimaryKey Id = 0;
  std::string Name;
  std::string To;    // the recipients' aliases joined by ","
  std::string From;  // the sender's fingerprint, hexadecimal
  bool Alert = false;
  bool Incoming = false;
  int64_t Date = 0;  // Unix seconds
  ManyRef Components = nullptr;
  static const db::RowType& Describe();
};

struct Component {
  PrimaryKey Id = 0;
  OneRef Message = nullptr;
  std::string Name;
  Bytes Data;
  static const db::RowType& Describe();
};

// An alert the user's back end sent that its recipient's server did not
// take for a reason that may pass (no answer, a refused connection, a
// server over its bound): it is sent again after a pause that grows, until
// its time is up. Times are Unix milliseconds.
struct OutgoingAlert {
  PrimaryKey Id = 0;
  std::string Name;       // the alerted message
  std::string Sender;     // the sending identity's fingerprint, hexadecimal
  std::string Recipient;  // the recipient's alias
  std::string Location;   // where the message is fetched: the sender's account server's alias
  int64_t FirstFailure = 0;
  int64_t NextTry = 0;
  int64_t Pause = 0;  // the last pause, milliseconds
  // The alert as sent, encoded; sent again byte for byte, so that a server
  // that kept it although its answer was lost keeps it once. Empty when
  // none was made (then a new one is); a table made before the column gets
  // it, empty.
  Bytes Frame;
  static const db::RowType& Describe();
};

// Makes sure the nine tables exist and returns them by name. A table that
// cannot be created is reported on standard output with its label; the map
// is complete either way, and the first failure (identity, alias, contact,
// address, message, component, profile, list, contact_membership) comes back.
// The table of alerts to send again, "outgoing_alert", is made beside them
// and is in the map too; its failure is reported and comes back last.
// Each table gets, also if it existed already, an index on every column its
// rows are looked up by.
std::pair<db::TableMap, Status> CreateTables(sql::Database& database);

// The first failure of the list, if any.
Status mapErrors(const std::vector<Status>& errors);

// An identity row for a protocol identity: its fingerprint and its
// private-key record. The password only sets Protected.
Result<Identity> CreateIdentityFromDispatch(const tarnpost::identity::Identity& identity,
                                            std::string_view password);

}  // namespace orvella::models
