// The message cache. A refresh pass copies out what has expired under the
// lock, downloads with no lock held (one slow server must not stop every
// fetch and retrieval), and applies each result under the lock again.
#include "app/messages/cache.h"

#include <cmath>
#include <utility>

#include "lib/log/diag.h"

namespace orvella::messages {
namespace {

// Keeps downloaded messages by sender fingerprint and name, each with an expiry that grows with
// the message's age, and keeps their estimated bytes under max_bytes by dropping the oldest
// records of whichever sender holds the most bytes. Every kept record carries a sequence number
// and sits in its sender's share; named_, public_ and the shares must be changed together under
// lock_ so the byte and record counts stay exact. Profiles live in a separate map under
// profile_lock_ with a fixed lifetime. Records with an updater are refreshed by the background
// pass, and a result is applied only if its record is still the current one.
const std::string& SenderFingerprint(const models::JSONMessage& m) {
  static const std::string kNone;
  return m.From ? m.From->Fingerprint : kNone;
}

// Messages without a sender all get an empty fingerprint, so they share the key prefix "/" and one
// sender share.
std::string KeyOf(const models::JSONMessage& m) { return SenderFingerprint(m) + "/" + m.Name; }

// What a message holds in memory, near enough for the byte bound: its texts
// and bytes, and a fixed share for the record, the profile and the maps.
uint64_t SizeOf(const models::JSONMessage& m) {
  // Fixed guesses for the record, profile and map nodes; only the text and byte lengths are
  // measured.
  constexpr uint64_t kRecordOverhead = 512, kEntryOverhead = 64;
  uint64_t n = kRecordOverhead + m.Name.size();
  if (m.Components) {
    for (const auto& [name, c] : *m.Components) {
      n += kEntryOverhead + name.size();
      if (c) n += c->String.size() + (c->Binary ? c->Binary->size() : 0);
    }
  }
  if (m.Context) {
    for (const auto& [k, v] : *m.Context) n += kEntryOverhead + k.size() + v.size();
  }
  return n;
}

// A profile without a fingerprint is stored under its alias, so RetrieveProfile must be asked with
// the same choice.
const std::string& ProfileKey(const models::JSONProfile& p) {
  return p.Fingerprint.empty() ? p.Alias : p.Fingerprint;
}

}  // namespace

// Age is floored at zero and mapped to a lifetime that grows with the log of the age in minutes.
// For example, an age of 59 minutes gives m+1 = 60, 4.46489 * ln(93.9) ≈ 20.28, so 20 minutes.
std::chrono::minutes MessageLifetime(const models::Time& date, TimePoint now) {
  using namespace std::chrono;
  auto since_epoch = duration_cast<nanoseconds>(now.time_since_epoch());
  int64_t now_s = duration_cast<seconds>(since_epoch).count();
  int64_t now_ns = (since_epoch - seconds(now_s)).count();
  // Age as whole seconds and a fraction of the same sign; minutes fall on
  // whole seconds, so the fraction never moves the truncated minute.
  int64_t age_s = now_s - date.seconds;
  int64_t age_ns = now_ns - date.nanos;
  // Makes the nanosecond part share the sign of the seconds, so that truncating to minutes matches
  // truncating the exact age.
  if (age_s > 0 && age_ns < 0) {
    age_s--;
    age_ns += 1000000000;
  } else if (age_s < 0 && age_ns > 0) {
    age_s++;
    age_ns -= 1000000000;
  }
  int64_t m = age_s / 60;  // truncated toward zero
  // A date more than a minute in the future gets no lifetime. This also keeps std::log away from
  // zero and negative arguments.
  if (m + 1 <= 0) return minutes(0);
  double n = 4.46489 * std::log(1.56508 * static_cast<double>(m + 1));
  return minutes(static_cast<int64_t>(std::trunc(n)));
}

TimePoint getExpiryFromMessage(const models::JSONMessage& m, TimePoint now) {
  return now + MessageLifetime(m.Date, now);
}

MessageStore::MessageStore(Options options) : options_(std::move(options)) {
  // With a zero or negative period, no ticker or thread is made, and expired records are only
  // replaced by callers.
  if (options_.refresh_period > std::chrono::nanoseconds::zero()) {
    ticker_ = std::make_unique<channel::Ticker>(options_.refresh_period);
    refresher_ = std::thread([this] { RefreshLoop(); });
  }
}

MessageStore::~MessageStore() {
  // Closing quit_ wakes the refresher's Select before the join. Stopping the ticker first could
  // leave the thread waiting.
  quit_.Close();
  if (refresher_.joinable()) refresher_.join();
  if (ticker_) ticker_->Stop();
}

void MessageStore::RefreshLoop() {
  std::optional<channel::Ticker::Tick> tick;
  channel::Select sel;
  sel.Recv(ticker_->Ticks(), [&tick](std::optional<channel::Ticker::Tick> t) { tick = t; })
      .Recv(quit_);
  for (;;) {
    // A nonzero index is the quit_ channel. An empty tick means the tick channel closed; either
    // ends the thread.
    if (sel.Wait() != 0 || !tick) return;
    // This task runs for the life of the process: a pass that aborts ends
    // only that pass.
    try {
      RefreshExpired(*tick);
    } catch (const TaskAbort& e) {
      log::Println(e.what());
    }
  }
}

void MessageStore::AddMessage(MessagePtr m, UpdateFunc updater) {
  if (!m) return;
  // Everything but the map updates is computed before taking the lock, so the clock and the size
  // walk never run under it.
  TimePoint now = options_.clock();
  auto record = std::make_shared<MessageStoreRecord>();
  record->Retrieved = now;
  record->Expires = getExpiryFromMessage(*m, now);
  record->Public = m->Public;
  record->Updater = std::move(updater);
  record->Key = KeyOf(*m);
  record->Size = SizeOf(*m);
  std::string sender = SenderFingerprint(*m);
  record->Message = std::move(m);

  WriterLock lock(lock_);
  if (record->Retrieved > latest_) latest_ = record->Retrieved;
  // A replaced private record is gone; a public one stays in its list.
  auto old = std::exchange(named_[record->Key], record);
  // ForgetLocked leaves named_ alone here because named_ now holds the new record. It only drops
  // the old record from its share and the totals.
  if (old && !old->Public) ForgetLocked(old);
  if (record->Public) public_[sender].push_back(record);
  // The new record is counted before eviction runs, so it may be evicted at once if its sender is
  // the largest and it is that sender's only record.
  KeepLocked(record);
  EvictLocked();
}

namespace {
std::string SenderOfKey(const std::string& key) { return key.substr(0, key.find('/')); }
}  // namespace

void MessageStore::KeepLocked(const std::shared_ptr<MessageStoreRecord>& record) {
  // Sequence numbers only grow, so each share's map begins with its oldest record.
  record->Seq = next_seq_++;
  SenderShare& share = shares_[SenderOfKey(record->Key)];
  share.records.emplace(record->Seq, record);
  share.bytes += record->Size;
  bytes_ += record->Size;
  ++records_;
}

void MessageStore::ForgetLocked(std::shared_ptr<MessageStoreRecord> record) {
  const std::string sender = SenderOfKey(record->Key);
  if (auto it = named_.find(record->Key); it != named_.end() && it->second == record) {
    named_.erase(it);
  }
  if (record->Public) {
    if (auto it = public_.find(sender); it != public_.end()) {
      std::erase(it->second, record);
      if (it->second.empty()) public_.erase(it);
    }
  }
  auto share = shares_.find(sender);
  // A record that was already forgotten is not found in its share, so its bytes are not subtracted
  // twice.
  if (share == shares_.end() || share->second.records.erase(record->Seq) == 0) return;
  share->second.bytes -= record->Size;
  if (share->second.records.empty()) shares_.erase(share);
  bytes_ -= record->Size;
  --records_;
}

void MessageStore::ResizeLocked(MessageStoreRecord& record, uint64_t size) {
  auto share = shares_.find(SenderOfKey(record.Key));
  // Subtracting the old size and adding the new one keeps the totals exact even if an intermediate
  // unsigned value wraps.
  if (share != shares_.end()) share->second.bytes = share->second.bytes - record.Size + size;
  bytes_ = bytes_ - record.Size + size;
  record.Size = size;
}

void MessageStore::EvictLocked() {
  size_t dropped = 0;
  // Keeps at least one record even if it alone exceeds max_bytes. Each round scans every share to
  // find the largest.
  while (bytes_ > options_.max_bytes && records_ > 1) {
    auto largest = shares_.begin();
    for (auto it = shares_.begin(); it != shares_.end(); ++it) {
      if (it->second.bytes > largest->second.bytes) largest = it;
    }
    // Drops that sender's oldest record, public or private. This is how one prolific sender loses
    // messages before others lose any.
    ForgetLocked(largest->second.records.begin()->second);
    ++dropped;
  }
  if (dropped > 0) {
    log::Println("The message cache holds more than", options_.max_bytes, "bytes: dropped", dropped,
                 "messages of its largest senders");
  }
}

void MessageStore::AddProfile(const models::JSONProfile& p, ProfileFunc updater) {
  auto record = std::make_shared<MessageStoreProfile>();
  record->Profile = p;
  record->Expires = options_.clock() + options_.profile_life;
  record->Updater = std::move(updater);
  WriterLock lock(profile_lock_);
  // A profile at the same key is replaced outright, along with its updater.
  profiles_[ProfileKey(p)] = std::move(record);
}

std::optional<models::JSONProfile> MessageStore::RetrieveProfile(const std::string& key) const {
  ReaderLock lock(profile_lock_);
  auto it = profiles_.find(key);
  if (it == profiles_.end()) return std::nullopt;
  return it->second->Profile;
}

std::vector<MessagePtr> MessageStore::RetrieveAll() const {
  ReaderLock lock(lock_);
  std::vector<MessagePtr> out;
  out.reserve(named_.size());
  for (const auto& [key, record] : named_) out.push_back(record->Message);
  return out;
}

MessagePtr MessageStore::RetrieveMessage(const std::string& fingerprint,
                                         const std::string& name) const {
  ReaderLock lock(lock_);
  auto it = named_.find(fingerprint + "/" + name);
  return it == named_.end() ? nullptr : it->second->Message;
}

std::vector<MessagePtr> MessageStore::RetrieveAllPrivate() const {
  ReaderLock lock(lock_);
  std::vector<MessagePtr> out;
  for (const auto& [key, record] : named_) {
    if (!record->Public) out.push_back(record->Message);
  }
  return out;
}

std::vector<MessagePtr> MessageStore::RetrieveAllPublic() const {
  ReaderLock lock(lock_);
  std::vector<MessagePtr> out;
  for (const auto& [sender, records] : public_) {
    for (const auto& record : records) out.push_back(record->Message);
  }
  return out;
}

std::vector<MessagePtr> MessageStore::RetrievePublic(const std::string& fingerprint) const {
  ReaderLock lock(lock_);
  std::vector<MessagePtr> out;
  auto it = public_.find(fingerprint);
  if (it == public_.end()) return out;
  for (const auto& record : it->second) out.push_back(record->Message);
  return out;
}

TimePoint MessageStore::LatestMessage() const {
  ReaderLock lock(lock_);
  return latest_;
}

void MessageStore::Invalidate() {
  {
    WriterLock lock(lock_);
    // next_seq_ and latest_ are kept. A refresh already downloading finds its key missing and
    // throws the result away.
    named_.clear();
    public_.clear();
    shares_.clear();
    bytes_ = 0;
    records_ = 0;
  }
  WriterLock lock(profile_lock_);
  profiles_.clear();
}

void MessageStore::RefreshExpired(TimePoint tick) {
  // pass_mu_ allows only one refresh pass at a time. The clock is read again for profiles, so they
  // are judged a little later than messages.
  MutexLock pass(pass_mu_);
  log::Println("Updater is Running", tick);
  RefreshMessages(options_.clock());
  RefreshProfiles(options_.clock());
}

void MessageStore::RefreshMessages(TimePoint now) {
  std::vector<std::pair<std::string, std::shared_ptr<MessageStoreRecord>>> due;
  {
    ReaderLock lock(lock_);
    for (const auto& [key, record] : named_) {
      // Holding the shared_ptr keeps the record alive even if it is replaced or evicted while its
      // download runs.
      if (record->Expires < now && record->Updater) due.emplace_back(key, record);
    }
  }
  for (const auto& [key, record] : due) {
    log::Println("[CHECKING]", "about to update a message", key);
    auto start = std::chrono::steady_clock::now();
    Result<models::JSONMessage> fresh = record->Updater();
    log::Println("[CHECKING]", std::chrono::steady_clock::now() - start, "to update a message");
    if (!fresh) {
      log::Println("Uh oh, got an error updating a message", fresh.error());
      continue;
    }
    auto message = std::make_shared<models::JSONMessage>(std::move(*fresh));
    TimePoint expires = getExpiryFromMessage(*message, options_.clock());
    WriterLock lock(lock_);
    auto it = named_.find(key);
    // Replaced or invalidated while the download ran: that result is stale.
    if (it == named_.end() || it->second != record) continue;
    // Resizing before the message is swapped keeps the share and the total counting the new size.
    // Eviction may then drop this very record.
    ResizeLocked(*record, SizeOf(*message));
    record->Message = std::move(message);
    record->Expires = expires;
    EvictLocked();
  }
}

void MessageStore::RefreshProfiles(TimePoint now) {
  std::vector<std::pair<std::string, std::shared_ptr<MessageStoreProfile>>> due;
  {
    ReaderLock lock(profile_lock_);
    for (const auto& [key, record] : profiles_) {
      if (record->Expires < now && record->Updater) due.emplace_back(key, record);
    }
  }
  for (const auto& [key, record] : due) {
    Result<models::JSONProfile> fresh = record->Updater();
    if (!fresh) {
      log::Println("Uh oh, got an error updating a message", fresh.error());
      continue;
    }
    TimePoint expires = options_.clock() + options_.profile_life;
    WriterLock lock(profile_lock_);
    auto it = profiles_.find(key);
    // The same staleness rule as for messages: a profile replaced or cleared during the download
    // keeps its newer state.
    if (it == profiles_.end() || it->second != record) continue;
    record->Profile = std::move(*fresh);
    record->Expires = expires;
  }
}

MessageStore& majorStore() {
  // Allocated and never deleted, so its destructor does not run at process exit.
  static MessageStore* store = new MessageStore();
  return *store;
}

}  // namespace orvella::messages
