// The account server's storage: the tables of schema.h and alerts.h,
// registered with the db library's mapping layer under fixed names, opened
// and migrated here (storage.cpp), and handed out by job: accounts.h
// (registration, usage, named values), published.h, uploads.h and the
// alerts (alerts.h, and the two alert queries below). A test can open it
// alone, without the rest of the server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/registry.h"
#include "dispatcher/accounts.h"
#include "dispatcher/alerts.h"
#include "dispatcher/published.h"
#include "dispatcher/schema.h"
#include "dispatcher/uploads.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "tarnpost/message/layers.h"

namespace orvella::dispatcher {

// The database, its mapping and the jobs over them. Safe for use from many
// threads at once: the registry is only read after Open, the database is a
// pool, and each job says what it shares.
//
// Unique indexes keep one account per address (orvella_user receiving,
// orvella_identity signing), one value per account and key
// (orvella_storage owner and key) and one alert per frame
// (orvella_alert_digest digest). A database written before them that
// already holds such duplicates keeps every row and gets no index there;
// the lookups then take the row with the lowest Id, and SetData writes
// every row of its key alike.
class AccountStore {
 public:
  using EncryptedMessage = tarnpost::message::EncryptedMessage;

  // Opens the database with DBType as the driver name and DBConn as the data
  // source, and creates the tables and indexes that are missing.
  static Result<std::unique_ptr<AccountStore>> Open(const std::string& db_type,
                                                    const std::string& db_conn);

  sql::Database& Db() const { return dbmap_.Db(); }

  Accounts& accounts() { return accounts_; }
  const Accounts& accounts() const { return accounts_; }
  const Published& published() const { return published_; }
  Uploads& uploads() { return uploads_; }
  const Uploads& uploads() const { return uploads_; }
  // The alerts kept for local users.
  const AlertInbox& alerts() const { return alerts_; }

  // An alert, with the source it came from, for every recipient of its
  // header, admitted without bounds (AlertInbox::Admit). A frame kept
  // already is not kept again: false.
  Result<bool> SaveIncomingMessage(const EncryptedMessage& message, const std::string& source);
  // The recipient's alerts after since (Unix seconds, or a listing cursor
  // of dap/listing.h), oldest first, at most limit of them.
  Result<std::vector<Message>> GetIncomingMessagesSince(uint64_t since,
                                                        const std::string& recipient,
                                                        uint64_t limit = UINT64_MAX) const;

 private:
  explicit AccountStore(std::shared_ptr<sql::Database> database);
  // Registers the row types and the unique indexes.
  void CreateTables();
  // Columns added since the tables were first made, for a database that has
  // the table without them.
  Status AddMissingColumns();
  db::Registry dbmap_;
  Accounts accounts_{dbmap_};
  AlertInbox alerts_{dbmap_, accounts_};
  Published published_{dbmap_, accounts_};
  Uploads uploads_{dbmap_, accounts_};
};

}  // namespace orvella::dispatcher
