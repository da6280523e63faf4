// The client's in-memory cache of the messages it fetched from other users
// and of their senders' profiles, refreshed in the background when they
// expire. One process-wide store, majorStore(), lives for the whole process.
//
// The store does not download anything itself: whoever adds a message or a
// profile hands in the function that fetches it again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/models/json_records.h"
#include "lib/base/clock.h"
#include "lib/base/mutex.h"
#include "lib/base/result.h"
#include "lib/channel/channel.h"
#include "lib/channel/ticker.h"

namespace orvella::messages {

using TimePoint = std::chrono::system_clock::time_point;
using MessagePtr = std::shared_ptr<models::JSONMessage>;

// Downloads a cached message again.
using UpdateFunc = std::function<Result<models::JSONMessage>()>;
// Downloads a cached profile again.
using ProfileFunc = std::function<Result<models::JSONProfile>()>;

struct MessageStoreRecord {
  // Shared with whoever retrieved it; a refresh puts a new object here and
  // never changes the old one, so holders must not change it either.
  MessagePtr Message;
  TimePoint Retrieved;
  TimePoint Expires;
  bool Public = false;
  UpdateFunc Updater;
  // Kept by the store for its byte bound: the key, the bytes the message
  // holds and the order the records came in.
  std::string Key;
  uint64_t Size = 0;
  uint64_t Seq = 0;
};

struct MessageStoreProfile {
  models::JSONProfile Profile;
  TimePoint Expires;
  ProfileFunc Updater;
};

// How long a message dated `date` stays fresh when cached at `now`: with m
// its age in whole minutes (negative for a date ahead of now),
// trunc(4.46489 * ln(1.56508 * (m + 1))) minutes, and none for m + 1 <= 0.
std::chrono::minutes MessageLifetime(const models::Time& date, TimePoint now);
// now + the lifetime of `m`.
TimePoint getExpiryFromMessage(const models::JSONMessage& m, TimePoint now);

class MessageStore {
 public:
  struct Options {
    // Period of the refresh task; zero starts none (RefreshExpired can still
    // be called).
    std::chrono::nanoseconds refresh_period = std::chrono::seconds(120);
    // How long a cached profile stays fresh.
    std::chrono::nanoseconds profile_life = std::chrono::minutes(5);
    orvella::Clock clock = SystemClock();
    // The bytes the cached messages may hold; past it records go. Ordinary mails are a few KiB:
    // this holds tens of thousands, and no stranger's alerts can fill the memory.
    uint64_t max_bytes = 128ull << 20;
  };

  // Starts the refresh task.
  explicit MessageStore(Options options);
  MessageStore() : MessageStore(Options{}) {}
  // Stops the refresh task, waiting for a pass that is running.
  ~MessageStore();
  MessageStore(const MessageStore&) = delete;
  MessageStore& operator=(const MessageStore&) = delete;

  // Caches `m` under its sender's fingerprint, "/" and its name, replacing
  // the record of that key; a public message is also appended to its
  // sender's public list (twice when added twice). When the records hold
  // more than max_bytes, some go (see EvictLocked; one line says how many).
  void AddMessage(MessagePtr m, UpdateFunc updater);
  // Caches `p` under its fingerprint, or its alias when that is empty.
  void AddProfile(const models::JSONProfile& p, ProfileFunc updater);

  std::optional<models::JSONProfile> RetrieveProfile(const std::string& key) const;
  // Every cached message, in no particular order.
  std::vector<MessagePtr> RetrieveAll() const;
  // The message of that sender and name; null when there is none.
  MessagePtr RetrieveMessage(const std::string& fingerprint, const std::string& name) const;
  // The messages whose record is not public, in no particular order.
  std::vector<MessagePtr> RetrieveAllPrivate() const;
  // Every public list: senders in no particular order, each sender's
  // messages in the order they were added.
  std::vector<MessagePtr> RetrieveAllPublic() const;
  // One sender's public messages in the order they were added.
  std::vector<MessagePtr> RetrievePublic(const std::string& fingerprint) const;
  // When the last message was added; the epoch before the first.
  TimePoint LatestMessage() const;

  // Empties the messages, then the profiles. LatestMessage stays.
  void Invalidate();

  // One refresh pass, as the refresh task runs it on every tick: every
  // expired message, then every expired profile, is downloaded again. No
  // lock is held while a download runs, so the cache stays usable; a result
  // is kept only when its key still holds the record it was downloaded for.
  // A failed download leaves the record as it was, to be tried again.
  void RefreshExpired(TimePoint tick);

 private:
  void RefreshLoop();
  void RefreshMessages(TimePoint now) REQUIRES(pass_mu_);
  void RefreshProfiles(TimePoint now) REQUIRES(pass_mu_);
  // Drops records until the rest fit max_bytes, each time the oldest of the
  // sender whose records hold the most, so that one sender's flood pushes
  // out its own messages first (one record always stays). lock_ held for
  // writing.
  void EvictLocked() REQUIRES(lock_);
  // Counts record in, or takes it out of every map. lock_ held for writing.
  void KeepLocked(const std::shared_ptr<MessageStoreRecord>& record) REQUIRES(lock_);
  // By value: the caller's pointer may be one of the entries this erases.
  void ForgetLocked(std::shared_ptr<MessageStoreRecord> record) REQUIRES(lock_);
  // A record's size changed to size. lock_ held for writing.
  void ResizeLocked(MessageStoreRecord& record, uint64_t size) REQUIRES(lock_);

  const Options options_;

  // Lock is taken before ProfileLock when both are needed; the store itself
  // never holds both at once.
  mutable SharedMutex lock_;
  std::map<std::string, std::shared_ptr<MessageStoreRecord>> named_ GUARDED_BY(lock_);
  std::map<std::string, std::vector<std::shared_ptr<MessageStoreRecord>>> public_ GUARDED_BY(lock_);
  TimePoint latest_ GUARDED_BY(lock_){};
  // Every record still held by named_ or public_, by sender, oldest first.
  struct SenderShare {
    uint64_t bytes = 0;
    std::map<uint64_t, std::shared_ptr<MessageStoreRecord>> records;
  };
  std::map<std::string, SenderShare> shares_ GUARDED_BY(lock_);
  uint64_t bytes_ GUARDED_BY(lock_) = 0;
  size_t records_ GUARDED_BY(lock_) = 0;
  uint64_t next_seq_ GUARDED_BY(lock_) = 0;

  mutable SharedMutex profile_lock_;
  std::map<std::string, std::shared_ptr<MessageStoreProfile>> profiles_ GUARDED_BY(profile_lock_);

  Mutex pass_mu_;  // one refresh pass at a time

  std::unique_ptr<channel::Ticker> ticker_;
  channel::Channel<bool> quit_{0};
  std::thread refresher_;
};

// The process-wide store with the standard periods, created on the first
// call (start-up makes that call before anything is served) and never
// destroyed: its refresh task stops with the process.
MessageStore& majorStore();

}  // namespace orvella::messages
