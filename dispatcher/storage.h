// The account server's storage: the tables of schema.h and alerts.h,
// registered with the db library's mapping layer under fixed names, and
// their queries. Opening and migrating is storage.cpp; the queries are
// defined by job: accounts.cpp (accounts, usage, named values),
// published.cpp, uploads.cpp and alerts.cpp. A test can open it alone,
// without the rest of the server.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/registry.h"
#include "dispatcher/alerts.h"
#include "dispatcher/schema.h"
#include "lib/base/bytes.h"
#include "lib/base/mutex.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "tarnpost/message/layers.h"

namespace orvella::dispatcher {

// The tables and their queries. Safe for use from many threads at once:
// the registry is only read after Open, and the database is a pool.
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

  // The bound on the bytes one account stores (kMaxAccountBytes unless
  // set). A write that would pass it is refused with a protocol error
  // (code 6) whose text says so, for the requester to read.
  void SetMaxAccountBytes(uint64_t bytes) { max_account_bytes_ = bytes; }
  uint64_t MaxAccountBytes() const { return max_account_bytes_; }
  // What the account is counted as storing.
  Result<int64_t> StoredBytes(int64_t owner) const;
  // Counts bytes against the account before they are stored (an upload's
  // announced length), or refuses them; Unreserve gives them back when
  // they were not stored after all. Each is one transaction.
  Status Reserve(int64_t owner, uint64_t bytes);
  Status Unreserve(int64_t owner, uint64_t bytes);

  // The account behind an address; not found (sql::NoRows) when none.
  Result<User> UserForIdentity(const std::string& address) const;
  // Whether one of the addresses has an account.
  Result<bool> HasAccount(const std::vector<std::string>& addresses) const;
  // A new account for the address, unless it has one; one transaction.
  Status Register(const std::string& address, const std::string& name);

  // A message of an author is counted against the author's account, in the
  // transaction that stores it.
  Status SaveMessage(const std::string& name, const std::vector<std::string>& to,
                     const std::string& author, const EncryptedMessage& message, int64_t type);
  // An alert, with the source it came from, for every recipient of its
  // header, admitted without bounds (AlertInbox::Admit). A frame kept
  // already is not kept again: false.
  Result<bool> SaveIncomingMessage(const EncryptedMessage& message, const std::string& source);
  // The alerts kept for local users.
  const AlertInbox& alerts() const { return alerts_; }
  // Uploads: the row is written, pending and counted (UploadBytes) against
  // the account and the server's total, before its object is; it is
  // finished once the object is whole and verified, and abandoned (removed,
  // its bytes given back) when the upload fails. So no object is without
  // its row, and a row left pending by a crash names the object to delete.
  // BeginUpload refuses an upload past either bound; the row's Id.
  Result<int64_t> BeginUpload(const std::string& name, const std::vector<std::string>& to,
                              const std::string& author, const EncryptedMessage& message,
                              const std::string& key, uint64_t length);
  Status FinishUpload(int64_t id);
  Status AbandonUpload(int64_t id);
  // Rows still pending that were begun before the time (Unix seconds).
  Result<std::vector<File>> PendingUploadsBefore(int64_t time) const;
  // The most bytes all accounts store together (0: no bound); past it
  // uploads are refused, as past an account's bound.
  void SetMaxTotalBytes(uint64_t bytes) { max_total_bytes_ = bytes; }
  // What all accounts are counted as storing.
  Result<int64_t> TotalStoredBytes() const;
  // The recipient's alerts after since (Unix seconds, or a listing cursor
  // of dap/listing.h), oldest first, at most limit of them.
  Result<std::vector<Message>> GetIncomingMessagesSince(uint64_t since,
                                                        const std::string& recipient,
                                                        uint64_t limit = UINT64_MAX) const;
  Result<std::vector<Message>> GetOutgoingMessagesFor(uint64_t since,
                                                      const std::string& author) const;
  Result<std::vector<Message>> GetOutgoingPublicMessagesFor(uint64_t since,
                                                            const std::string& author,
                                                            const std::string& reader) const;
  // The newest of the author's messages of that name (that the reader may
  // read); not found when there is none.
  Result<Message> GetOutgoingMessageWithName(const std::string& name, const std::string& author,
                                             const std::string& reader) const;
  Result<Message> GetAnyMessageWithName(const std::string& name, const std::string& author) const;
  Result<File> GetDataMessageNamed(const std::string& name, const std::string& author,
                                   const std::string& reader) const;
  // Replaces the Data of the author's newest message of that name; what it
  // grows or shrinks by is counted in the same transaction.
  Status UpdateMessage(const std::string& name, const std::string& author,
                       const EncryptedMessage& message);
  // Stores the value under the key for the user's account; one transaction,
  // which also counts it.
  Status SetData(const std::string& user, const std::string& key, const Bytes& value);
  Result<Bytes> GetData(const std::string& user, const std::string& key) const;

 private:
  explicit AccountStore(std::shared_ptr<sql::Database> database);
  // Registers the row types and the unique indexes.
  void CreateTables();
  // Columns added since the tables were first made, for a database that has
  // the table without them.
  Status AddMissingColumns();
  Result<User> UserForIdentity(sql::Executor& ex, const std::string& address) const;
  // The owner for a save: -1 without author, else the author's account.
  Result<int64_t> OwnerFor(const std::string& author) const;
  // The account's Usage row, made (counted from its rows) when missing.
  Result<Usage> UsageOf(sql::Executor& ex, int64_t owner) const;
  // Adds delta to what the account stores, within a transaction; refuses,
  // changing nothing, a growth past the bound.
  Status Charge(sql::Executor& ex, int64_t owner, int64_t delta) const;

  // Counts every account from its rows into orvella_usage.
  Status CountAllAccounts();

  db::Registry dbmap_;
  AlertInbox alerts_{dbmap_};
  std::atomic<uint64_t> max_account_bytes_{kMaxAccountBytes};
  std::atomic<uint64_t> max_total_bytes_{0};
  // Held from counting the total until a new upload's row is written, so
  // that concurrent uploads cannot pass the total bound together.
  Mutex uploads_mu_;
};

}  // namespace orvella::dispatcher
