// Keys kept so that they are not made again for every message.
//
// Every signature carries its signer's 65-byte key form and every request
// header its sender's RSA blob. Reading them builds OpenSSL keys, and the
// signer's address takes four digests; a peer sends the same bytes with
// every message, so the parsed key is kept by its exact bytes. Anyone can
// send any number of distinct keys: the cache is bounded in entries and in
// bytes, the entry used longest ago leaves first, and a key that does not
// parse is never kept, so a flood of keys costs the other peers no more than
// a parse again.
//
// Our own identities' forms (the key form each signature carries, the blob
// each request header carries) are made once per key.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/base/bytes.h"
#include "lib/base/mutex.h"
#include "lib/base/result.h"
#include "tarnpost/crypto/crypto.h"

namespace tarnpost::identity {

using orvella::Bytes;
using orvella::BytesView;
using orvella::Mutex;
using orvella::MutexLock;
using orvella::Result;

// A signer's key as read from its form, with its address's text.
struct SignerKey {
  crypto::EcPublicKey Key;
  std::string Address;  // hexadecimal fingerprint of the form
};

// Values kept by the exact bytes they were read from. Safe for any number
// of threads at once.
template <typename Value>
class KeyCache {
 public:
  struct Limits {
    size_t max_entries;
    size_t max_bytes;  // of Cost() over the entries kept
  };

  explicit KeyCache(Limits limits) : limits_(limits) {}
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;

  std::optional<Value> Find(BytesView bytes) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = index_.find(bytes);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->value;
  }

  // Keeps value under bytes, making room by dropping the entries used
  // longest ago; one whose cost alone passes the byte bound is not kept.
  void Put(BytesView bytes, Value value) EXCLUDES(mu_) {
    const size_t cost = Cost(bytes.size());
    if (cost > limits_.max_bytes || limits_.max_entries == 0) return;
    MutexLock lock(mu_);
    if (auto it = index_.find(bytes); it != index_.end()) {
      it->second->value = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    while (!order_.empty() &&
           (order_.size() >= limits_.max_entries || bytes_ + cost > limits_.max_bytes)) {
      DropOldest();
    }
    order_.push_front(Entry{Bytes(bytes), std::move(value)});
    index_.emplace(std::string_view(order_.front().bytes), order_.begin());
    bytes_ += cost;
  }

  size_t Entries() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return order_.size();
  }
  size_t BytesKept() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return bytes_;
  }

  // What one entry counts against the byte bound: its bytes twice (the key
  // kept and the index's view of it aside, the parsed key holds its numbers
  // again) and what the OpenSSL key and the entry hold whatever its size.
  static constexpr size_t Cost(size_t key_bytes) { return 2 * key_bytes + kFixedCost; }
  static constexpr size_t kFixedCost = 2048;

 private:
  struct Entry {
    Bytes bytes;
    Value value;
  };
  using Order = std::list<Entry>;

  void DropOldest() REQUIRES(mu_) {
    const Entry& last = order_.back();
    bytes_ -= Cost(last.bytes.size());
    index_.erase(std::string_view(last.bytes));
    order_.pop_back();
  }

  const Limits limits_;
  mutable Mutex mu_;
  Order order_ GUARDED_BY(mu_);  // most recently used first
  // Views into the entries' own bytes, which stay put while listed.
  std::unordered_map<std::string_view, typename Order::iterator> index_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
};

// The bounds of the process's caches: far more peers than a client or an
// account server speaks with in a while, and a few hundred KiB at most
// whatever the keys' sizes.
inline constexpr KeyCache<SignerKey>::Limits kSignerKeyLimits{512, 1536 << 10};
inline constexpr KeyCache<crypto::RsaPublicKey>::Limits kEncryptionKeyLimits{256, 1 << 20};

// BytesToKey and the signer's address through the process's cache.
Result<SignerKey> ReadSignerKey(BytesView form);
// BytesToRSA through the process's cache.
Result<crypto::RsaPublicKey> ReadEncryptionKey(BytesView blob);

// KeyToBytes and RSAToBytes of our own keys, made once per key: an entry
// holds the key, so its address cannot be taken by another key while kept.
Bytes OwnSigningKeyForm(const crypto::EcPublicKey& key);
Bytes OwnEncryptionKeyBlob(const crypto::RsaPublicKey& key);

}  // namespace tarnpost::identity
