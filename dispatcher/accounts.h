// Accounts: registration, with a bound on the new accounts one source (an
// IPv4 address, an IPv6 /64) makes in a window; the bytes each account is
// counted as storing (orvella_usage); and its named values.
//
// Every write of an account's bytes, here or by another job, is counted by
// Charge inside the transaction that writes them, and refused there past
// the account's bound; the database's transactions keep two writers of one
// account from passing it together. A start counts every account afresh
// from its rows (CountAll).
//
// Safe for use from many threads: the byte bound is an atomic, the source
// bound is set before any request is served and locks itself, and the rest
// is the database's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/registry.h"
#include "dispatcher/schema.h"
#include "lib/base/bytes.h"
#include "lib/base/result.h"
#include "lib/net/source_rate.h"
#include "lib/sql/sql.h"

namespace orvella::dispatcher {

class Accounts {
 public:
  // Over the store's mapping, whose tables include orvella_user,
  // orvella_identity, orvella_usage, orvella_storage and the tables whose
  // rows an account is counted for (orvella_message, orvella_data_msg).
  explicit Accounts(const db::Registry& map) : map_(map) {}

  // The bound on the bytes one account stores (kMaxAccountBytes unless
  // set). A write that would pass it is refused with a protocol error
  // (code 6) whose text says so, for the requester to read.
  void SetMaxAccountBytes(uint64_t bytes) { max_account_bytes_ = bytes; }
  uint64_t MaxAccountBytes() const { return max_account_bytes_; }
  // At most per_source new accounts within window from one source (0: no
  // bound; none is set until this is called). Call before serving.
  void BoundNewAccounts(int64_t per_source, std::chrono::seconds window);

  // The account behind an address; not found (sql::NoRows) when none.
  Result<User> UserForIdentity(const std::string& address) const;
  Result<User> UserForIdentity(sql::Executor& ex, const std::string& address) const;
  // Whether one of the addresses has an account.
  // Whether the address has an account here; a miss is an answer, not an
  // error.
  Result<bool> HasAccount(sql::Executor& ex, const std::string& address) const;
  // The owner of a row an author writes: -1 without author, else the
  // author's account (not found when it has none).
  Result<int64_t> OwnerFor(const std::string& author) const;
  // A new account for the address, unless it has one; one transaction.
  Status Register(const std::string& address, const std::string& name) const;
  // Register for a request from source (net::SourceKey): an address with an
  // account keeps it, as a linked device registering again does; a new one
  // is counted against the source's bound and refused past it with a
  // protocol error (code 6) that says so.
  Status RegisterFrom(const std::string& source, const std::string& address,
                      const std::string& name) const;

  // What the account is counted as storing.
  Result<int64_t> StoredBytes(int64_t owner) const;
  // What all accounts are counted as storing.
  Result<int64_t> TotalStoredBytes() const;
  Result<int64_t> TotalStoredBytes(sql::Executor& ex) const;
  // Adds delta to what the account stores (an owner below 0 is nobody's),
  // within the caller's transaction; refuses, changing nothing, a growth
  // past the bound.
  Status Charge(sql::Executor& ex, int64_t owner, int64_t delta) const;
  // Counts bytes against the account before they are stored (an upload's
  // announced length), or refuses them; Unreserve gives them back when
  // they were not stored after all. Each is one transaction.
  Status Reserve(int64_t owner, uint64_t bytes) const;
  Status Unreserve(int64_t owner, uint64_t bytes) const;
  // Counts every account from its rows into orvella_usage.
  Status CountAll() const;

  // Stores the value under the key for the user's account; one transaction,
  // which also counts it. A table written before its unique index may hold
  // the key more than once; each of its rows gets the value.
  Status SetData(const std::string& user, const std::string& key, const Bytes& value) const;
  Result<Bytes> GetData(const std::string& user, const std::string& key) const;

 private:
  // The account's Usage row, made (counted from its rows) when missing.
  Result<Usage> UsageOf(sql::Executor& ex, int64_t owner) const;

  const db::Registry& map_;
  std::atomic<uint64_t> max_account_bytes_{kMaxAccountBytes};
  // Set once by BoundNewAccounts, before any request is served; null: no
  // bound. Only read after.
  std::unique_ptr<net::SourceRate> new_accounts_;
};

}  // namespace orvella::dispatcher
