// Uploads: an attachment's row (orvella_data_msg) and its body, an object
// in the S3-compatible store. The row is written pending and counted
// (UploadBytes) against the account and the server's total before its
// object is; it is finished once the object is whole and verified, and
// abandoned (removed, its bytes given back) when the upload fails. So no
// object is without its row, and a row left pending by a crash names the
// object to delete. Readers see finished rows only.
//
// Both bounds are kept by the one transaction that counts and charges:
// SQLite's writers take turns on its file, and on PostgreSQL two
// serializable transactions that each count what the other charges cannot
// both commit (the later runs again and counts anew), also when they come
// from two servers on one database. So no lock is held here, and on
// PostgreSQL two accounts' uploads do not wait on each other.
//
// Safe for use from many threads: the total bound is an atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "db/registry.h"
#include "dispatcher/accounts.h"
#include "dispatcher/schema.h"
#include "lib/base/result.h"
#include "lib/s3/s3.h"
#include "tarnpost/message/layers.h"

namespace orvella::dispatcher {

inline constexpr const char* kUploadBucket = "dispatcher-uploads";
inline constexpr const char* kUploadRegion = "us-east-1";

// What an upload is counted for: its announced body and its row. A length
// beyond any bound counts as the largest number.
uint64_t UploadBytes(const std::string& name, const std::vector<std::string>& to, size_t header,
                     uint64_t length);

// The object store of the uploads; fails when the settings have no
// credentials.
Result<s3::Store> UploadStore(const s3::Settings& settings);
// A fresh object key: "/uploads/" and the 32 hex digits of a random UUID.
std::string NewUploadKey();

class Uploads {
 public:
  using EncryptedMessage = tarnpost::message::EncryptedMessage;

  // Over the store's mapping and its accounts.
  Uploads(const db::Registry& map, const Accounts& accounts) : map_(map), accounts_(accounts) {}

  // The most bytes all accounts store together (0: no bound); past it
  // uploads are refused, as past an account's bound.
  void SetMaxTotalBytes(uint64_t bytes) { max_total_bytes_ = bytes; }

  // Writes the pending row of the author's upload, counted, in one
  // transaction; refuses an upload past either bound (a protocol error,
  // code 6, that says which) or without the author's account. The row's Id.
  Result<int64_t> BeginUpload(const std::string& name, const std::vector<std::string>& to,
                              const std::string& author, const EncryptedMessage& message,
                              const std::string& key, uint64_t length) const;
  Status FinishUpload(int64_t id) const;
  Status AbandonUpload(int64_t id) const;
  // Rows still pending that were begun before the time (Unix seconds).
  Result<std::vector<File>> PendingUploadsBefore(int64_t time) const;
  // The author's finished upload of that name that the reader may read.
  Result<File> GetDataMessageNamed(const std::string& name, const std::string& author,
                                   const std::string& reader) const;

 private:
  const db::Registry& map_;
  const Accounts& accounts_;
  std::atomic<uint64_t> max_total_bytes_{0};
};

}  // namespace orvella::dispatcher
