/*
 * Holds alerts waiting to be fetched, capped in count and bytes overall and, for alerts not marked
 * known, by a stranger share and a share per group (the alert's server, or its location or what
 * that resolved to). Add admits an alert; Take hands out one within per-server and total in-flight
 * limits; Occupy moves it to the server it resolved to; Done or Failed ends the try and returns
 * its place. Gone keys remember finished alerts so they are not added again. ListingPoints tracks
 * where listings start, holding back a catch-up while the queue has no room. All state is guarded
 * by mu_.
 */
#include "app/messages/alert_queue.h"

#include <algorithm>

#include "dap/listing.h"

namespace orvella::messages {

namespace {

// What keeping one waiting alert costs beside its texts: the record, its
// place in the queue and in the index of held keys.
constexpr size_t kAlertOverhead = 512;
// Alerts remembered as gone, so that the listings that cover them again do
// not ask for them again: the oldest are forgotten first.
constexpr size_t kMaxGoneAlerts = 10000;
// 4 << 20 is 4 MiB of remembered gone keys.
constexpr size_t kMaxGoneBytes = 4 << 20;
// Locations remembered with what they resolved to.
constexpr size_t kMaxResolved = 4096;

// The alert time is part of the key, so the same key alerted again at a new time is not blocked:
// "k" at 42 gives "k@42".
std::string GoneKey(const std::string& key, int64_t alerted_at) {
  return key + "@" + std::to_string(alerted_at);
}

}  // namespace

size_t AlertQueue::Cost(const Alert& a) const {
  // Sender 5 bytes, name 3, location 10 and no context give 512 + 2 * 9 + 10 = 540; each context
  // pair adds its two sizes plus 64.
  size_t bytes = kAlertOverhead + 2 * (a.sender.size() + 1 + a.name.size()) + a.location.size();
  for (const auto& [k, v] : a.context) bytes += k.size() + v.size() + 64;
  return bytes;
}

std::string AlertQueue::GroupOf(const Alert& a) const {
  // A server set by Take or Occupy wins; otherwise the location's resolved server, or the location
  // itself, so unresolved alerts to one location share a group.
  if (!a.server.empty()) return a.server;
  auto it = resolved_.find(a.location);
  return it == resolved_.end() ? a.location : it->second;
}

AlertQueue::Added AlertQueue::Add(Alert a) {
  const std::string key = a.Key();
  const size_t bytes = Cost(a);
  MutexLock lock(mu_);
  // Duplicates are checked before room, so a held or gone alert answers kKnown even when the queue
  // is full.
  if (held_.contains(key) || gone_.contains(GoneKey(key, a.alerted_at))) return Added::kKnown;
  if (held_.size() >= limits_.max_alerts || bytes_ + bytes > limits_.max_bytes) {
    return Added::kNoRoom;
  }
  std::string group;
  if (!a.known) {
    group = GroupOf(a);
    const auto strangers_alerts = static_cast<size_t>(limits_.max_alerts * limits_.stranger_share);
    const auto strangers_bytes = static_cast<size_t>(limits_.max_bytes * limits_.stranger_share);
    const auto server_alerts =
        std::max<size_t>(1, static_cast<size_t>(strangers_alerts * limits_.server_share));
    const auto server_bytes = static_cast<size_t>(strangers_bytes * limits_.server_share);
    const Group& g = groups_[group];
    if (stranger_alerts_ >= strangers_alerts || stranger_bytes_ + bytes > strangers_bytes ||
        g.alerts >= server_alerts || g.bytes + bytes > server_bytes) {
      // groups_[group] above created the entry; erasing it on refusal leaves no empty groups
      // behind.
      if (g.alerts == 0) groups_.erase(group);
      return Added::kNoRoom;
    }
    ++groups_[group].alerts;
    groups_[group].bytes += bytes;
    ++stranger_alerts_;
    stranger_bytes_ += bytes;
  }
  bytes_ += bytes;
  // The generation lets ForgetLocked ignore an alert added before a Clear.
  held_.emplace(key, Held{bytes, a.generation, a.known, group});
  pending_.push_back(std::move(a));
  return Added::kQueued;
}

void AlertQueue::ForgetLocked(const std::string& key, uint64_t generation) {
  auto it = held_.find(key);
  // One of an older generation was dropped by Clear already.
  if (it == held_.end() || it->second.generation != generation) return;
  const Held& h = it->second;
  // Each subtraction is clamped so the unsigned counters cannot wrap below zero.
  bytes_ -= std::min(bytes_, h.bytes);
  if (!h.known) {
    stranger_alerts_ -= std::min<size_t>(stranger_alerts_, 1);
    stranger_bytes_ -= std::min(stranger_bytes_, h.bytes);
    auto g = groups_.find(h.group);
    if (g != groups_.end()) {
      g->second.alerts -= std::min<size_t>(g->second.alerts, 1);
      g->second.bytes -= std::min(g->second.bytes, h.bytes);
      if (g->second.alerts == 0) groups_.erase(g);
    }
  }
  held_.erase(it);
}

uint64_t AlertQueue::NewPass() {
  MutexLock lock(mu_);
  return ++passes_;
}

size_t AlertQueue::Due(Time now) const {
  MutexLock lock(mu_);
  size_t due = 0;
  for (const Alert& a : pending_) due += a.not_before <= now;
  return due;
}

std::optional<AlertQueue::Alert> AlertQueue::Take(uint64_t pass, Time now,
                                                  const std::function<bool(const Alert&)>& stale) {
  MutexLock lock(mu_);
  // The scan drops stale alerts and skips those failed in this pass, not yet due, or whose group
  // is at max_per_server. The first eligible known alert wins at once; otherwise the stranger
  // whose group was served longest ago wins (0 for never), ties going to the earliest in the
  // queue.
  if (in_flight_ >= limits_.max_downloads) return std::nullopt;
  auto best = pending_.end();
  uint64_t best_served = 0;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (stale && stale(*it)) {
      ForgetLocked(it->Key(), it->generation);
      it = pending_.erase(it);
      continue;
    }
    const std::string group = GroupOf(*it);
    auto busy = busy_.find(group);
    if (it->failed_in == pass || it->not_before > now ||
        (busy != busy_.end() && busy->second >= limits_.max_per_server)) {
      ++it;
      continue;
    }
    if (it->known) {  // the user's correspondents first, in their order
      best = it;
      break;
    }
    auto served = served_.find(group);
    const uint64_t when = served == served_.end() ? 0 : served->second;
    if (best == pending_.end() || when < best_served) {
      best = it;
      best_served = when;
    }
    ++it;
  }
  if (best == pending_.end()) return std::nullopt;
  Alert a = std::move(*best);
  pending_.erase(best);
  const std::string group = GroupOf(a);
  // serves_ only grows, so served_ records the order groups were served in.
  served_[group] = ++serves_;
  if (served_.size() > kMaxResolved) served_.erase(served_.begin());
  // The group is stored in server so FreePlaceLocked later releases the same busy_ entry.
  a.server = group;
  ++busy_[group];
  ++in_flight_;
  return a;
}

// Each place taken by Take or Occupy is returned once here, through Done, Failed or a refusing
// Occupy.
void AlertQueue::FreePlaceLocked(const Alert& a) {
  auto it = busy_.find(a.server);
  if (it != busy_.end() && --it->second <= 0) busy_.erase(it);
  --in_flight_;
}

// Counts against busy_ only, leaving in_flight_ alone.
bool AlertQueue::TakeServerPlace(const std::string& server) {
  MutexLock lock(mu_);
  int& busy = busy_[server];
  if (busy >= limits_.max_per_server) return false;
  ++busy;
  return true;
}

void AlertQueue::FreeServerPlace(const std::string& server) {
  MutexLock lock(mu_);
  auto it = busy_.find(server);
  if (it != busy_.end() && --it->second <= 0) busy_.erase(it);
}

int AlertQueue::Busy(const std::string& server) const {
  MutexLock lock(mu_);
  auto it = busy_.find(server);
  return it == busy_.end() ? 0 : it->second;
}

bool AlertQueue::Occupy(Alert& a, const std::string& server, uint64_t pass, Time now) {
  MutexLock lock(mu_);
  // Same server: the place is already held. Otherwise the old place is freed, the resolution
  // remembered and the group counts moved; if the new server or the total is full, the alert goes
  // back pending, skipped by this pass and not due before busy_wait, and false is returned.
  if (server == a.server) return true;
  FreePlaceLocked(a);
  if (resolved_.size() >= kMaxResolved && !resolved_.contains(a.location)) {
    resolved_.erase(resolved_.begin());
  }
  resolved_[a.location] = server;
  // The alert now counts with its server's alerts.
  auto h = held_.find(a.Key());
  if (h != held_.end() && !h->second.known && h->second.group != server) {
    auto g = groups_.find(h->second.group);
    if (g != groups_.end()) {
      g->second.alerts -= std::min<size_t>(g->second.alerts, 1);
      g->second.bytes -= std::min(g->second.bytes, h->second.bytes);
      if (g->second.alerts == 0) groups_.erase(g);
    }
    ++groups_[server].alerts;
    groups_[server].bytes += h->second.bytes;
    h->second.group = server;
  }
  a.server = server;
  if (busy_[server] >= limits_.max_per_server || in_flight_ >= limits_.max_downloads) {
    a.failed_in = pass;
    a.not_before = now + limits_.busy_wait;
    pending_.push_back(std::move(a));
    return false;
  }
  ++busy_[server];
  ++in_flight_;
  return true;
}

void AlertQueue::Done(const Alert& a, bool gone) {
  MutexLock lock(mu_);
  FreePlaceLocked(a);
  ForgetLocked(a.Key(), a.generation);
  // Gone is remembered only when asked, so an alert ended otherwise can be added again.
  if (gone) RememberGoneLocked(GoneKey(a.Key(), a.alerted_at));
}

bool AlertQueue::RememberGoneLocked(std::string g) {
  if (!gone_.insert(g).second) return false;
  gone_bytes_ += g.size() + kAlertOverhead;
  gone_order_.push_back(std::move(g));
  // The oldest keys are evicted until both caps hold; false means the key was already remembered.
  while (gone_order_.size() > kMaxGoneAlerts || gone_bytes_ > kMaxGoneBytes) {
    gone_bytes_ -= std::min(gone_bytes_, gone_order_.front().size() + kAlertOverhead);
    gone_.erase(gone_order_.front());
    gone_order_.pop_front();
  }
  return true;
}

bool AlertQueue::DropForGood(const std::string& key, int64_t alerted_at) {
  MutexLock lock(mu_);
  return RememberGoneLocked(GoneKey(key, alerted_at));
}

bool AlertQueue::Failed(Alert a, uint64_t pass, Time now) {
  MutexLock lock(mu_);
  FreePlaceLocked(a);
  if (a.first_failure == Time{}) a.first_failure = now;
  // The clock starts at the first failure; past retry_for the alert is forgotten and false
  // returned.
  if (now - a.first_failure >= limits_.retry_for) {
    ForgetLocked(a.Key(), a.generation);
    return false;
  }
  // The pause starts at retry_first and doubles up to retry_most: with 10s and 40s it runs 10, 20,
  // 40, 40.
  a.pause = a.pause.count() == 0 ? limits_.retry_first : std::min(2 * a.pause, limits_.retry_most);
  a.not_before = now + a.pause;
  a.failed_in = pass;
  pending_.push_back(std::move(a));
  return true;
}

size_t AlertQueue::Size() const {
  MutexLock lock(mu_);
  return held_.size();
}

size_t AlertQueue::Bytes() const {
  MutexLock lock(mu_);
  return bytes_;
}

int AlertQueue::InFlight() const {
  MutexLock lock(mu_);
  return in_flight_;
}

void AlertQueue::Clear() {
  MutexLock lock(mu_);
  // busy_, in_flight_, served_ and resolved_ stay, so alerts already taken still return their
  // places; their ForgetLocked finds nothing to undo.
  pending_.clear();
  held_.clear();
  groups_.clear();
  bytes_ = stranger_alerts_ = stranger_bytes_ = 0;
  gone_.clear();
  gone_order_.clear();
  gone_bytes_ = 0;
}

// ---- Since points ----

ListingPoints::Start ListingPoints::Begin(uint64_t asked, Time now) const {
  MutexLock lock(mu_);
  const uint64_t from = dap::EarlierSince(asked, point_);
  // While alerts after the point wait for room, only what is new is read,
  // unless asked from earlier or the catch-up is due.
  if (held_ && frontier_ && from == point_ && now < catch_up_) return {*frontier_, false};
  // from_point marks a listing from the point, whose result may move point_.
  return {from, true};
}

void ListingPoints::End(const Start& start, std::optional<uint64_t> reached,
                        std::optional<uint64_t> left_out, Time now) {
  MutexLock lock(mu_);
  // Picks the later value by dap::ListingOrder, keeping a on ties.
  auto later = [](uint64_t a, uint64_t b) {
    return dap::ListingOrder(a) >= dap::ListingOrder(b) ? a : b;
  };
  // frontier_ only moves forward.
  if (reached) frontier_ = frontier_ ? later(*frontier_, *reached) : *reached;
  if (left_out) {
    if (!held_ || start.from_point) {
      // What was left out is listed again by a catch-up, after a pause
      // that grows while the queue stays full.
      last_pause_ =
          last_pause_.count() == 0 ? pause_.first : std::min(2 * last_pause_, pause_.most);
      catch_up_ = now + last_pause_;
    }
    // The point moves to what was left out, so the catch-up starts there.
    if (start.from_point || !held_) point_ = later(point_, *left_out);
    held_ = true;
    return;
  }
  // A listing from the frontier must not move point_ past alerts left out earlier.
  if (!start.from_point) return;  // what was left out before is still after the point
  if (reached) point_ = later(point_, *reached);
  held_ = false;
  // A listing from the point with nothing left out clears held and resets the pause.
  last_pause_ = std::chrono::nanoseconds(0);
}

uint64_t ListingPoints::Point() const {
  MutexLock lock(mu_);
  return point_;
}

void ListingPoints::MakePlain() {
  MutexLock lock(mu_);
  // frontier, held and pause are reset with it.
  point_ = dap::PlainSince(point_);
  frontier_.reset();
  held_ = false;
  last_pause_ = std::chrono::nanoseconds(0);
}

}  // namespace orvella::messages
