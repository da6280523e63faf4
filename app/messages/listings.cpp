#include "app/messages/listings.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "lib/log/diag.h"
#include "router/router.h"
#include "tarnpost/server/records.h"

namespace orvella::messages {

namespace {

using Steady = std::chrono::steady_clock;

// Pages of a listing one pass reads; the next pass goes on from there.
constexpr size_t kMaxPagesPerPass = 64;
// The servers list what they received after "since", in whole seconds: a
// message stored in the second a fetch started, after that fetch asked, would
// never be listed again. The next fetch asks from one second earlier, and
// what is already cached is not taken twice.
uint64_t OverlapStart() {
  int64_t now = UnixNow();
  return now > 0 ? static_cast<uint64_t>(now - 1) : 0;
}

// Which address a public since point belongs to: a row removed and added
// again starts from 0, as a new subscription should.
std::string AddressKey(const models::Address& a) {
  return std::to_string(a.Id) + " " + a.Alias + " " + a.Fingerprint;
}

}  // namespace

Listings::Listings(ListingPoints::Pause pause, MessageStore& store, Downloads& downloads)
    : store_(store), downloads_(downloads), points_(pause) {}

void Listings::Load(Credentials credentials) {
  MutexLock lock(mu_);
  creds_ = std::move(credentials);
}

bool Listings::NeedsCredentials() const {
  MutexLock lock(mu_);
  return !creds_ || !creds_->Client;
}

void Listings::NewGeneration() {
  {
    MutexLock lock(mu_);
    ++generation_;
  }
  points_.MakePlain();
}

void Listings::DropCredentials() {
  MutexLock lock(mu_);
  creds_.reset();
}

bool Listings::Stale(uint64_t generation) const {
  MutexLock lock(mu_);
  return generation != generation_;
}

std::optional<std::pair<Credentials, uint64_t>> Listings::Current() const {
  MutexLock lock(mu_);
  if (!creds_ || !creds_->Client) return std::nullopt;
  return std::pair{*creds_, generation_};
}

uint64_t Listings::LastPublic() const {
  MutexLock lock(mu_);
  if (public_since_.empty()) return 0;
  uint64_t oldest = std::numeric_limits<uint64_t>::max();
  for (const auto& [_, point] : public_since_) oldest = std::min(oldest, point);
  return oldest;
}

uint64_t Listings::PublicSince(const models::Address& address) const {
  MutexLock lock(mu_);
  auto it = public_since_.find(AddressKey(address));
  return it == public_since_.end() ? 0 : it->second;
}

uint64_t Listings::LastPrivate() const { return points_.Point(); }

void Listings::ListPrivate(const Credentials& creds_in, uint64_t since, uint64_t generation) {
  auto creds = std::make_shared<const Credentials>(creds_in);
  const auto start = points_.Begin(since, Steady::now());
  const uint64_t started = OverlapStart();
  const KnownSenders known = ReadKnownSenders(*creds);
  std::map<std::string, bool> checked_aliases;
  // Page after page, each from where the one before stopped, until the
  // listing was read whole; the point moves only over what was read and
  // queued, and stays before the first page whose alerts found no room.
  uint64_t from = start.since;
  std::optional<uint64_t> reached, left_out;
  for (size_t page = 0; page < kMaxPagesPerPass; ++page) {
    dap::ListingCut cut;
    auto stored = creds->Client->DownloadMessages(from, true, &cut);
    if (!stored) {
      log::Println("Got an error downloading messages", stored.error());
      break;
    }
    if (Stale(generation)) break;
    if (!QueueAlerts(creds, *stored, start.since, generation, known, checked_aliases) &&
        !left_out) {
      left_out = from;
    }
    if (!cut.next) {
      // Read whole; or cut by a server that does not say where it goes on,
      // which lists the same way when asked again, unless it stalled.
      if (!cut.expired) reached = started;
      break;
    }
    from = *cut.next;
    reached = from;
  }
  // Everything up to the start was listed by passes that succeeded, and
  // this one listed the rest up to where it reached: a pass still running
  // or failed asked from the point or later, so nothing it was to list is
  // passed over.
  if (!Stale(generation)) points_.End(start, reached, left_out, Steady::now());
}

Listings::KnownSenders Listings::ReadKnownSenders(const Credentials& creds) const {
  KnownSenders known;
  if (!creds.Store) return known;
  if (auto t = creds.Tables.find("address"); t != creds.Tables.end() && t->second) {
    std::vector<models::Address> rows;
    if (t->second->Get().All(*creds.Store, &rows)) {
      for (const auto& r : rows) {
        if (!r.Fingerprint.empty()) known.fingerprints.insert(r.Fingerprint);
        if (!r.Alias.empty()) known.aliases.insert(r.Alias);
      }
    }
  }
  if (auto t = creds.Tables.find("message"); t != creds.Tables.end() && t->second) {
    std::vector<models::Message> rows;
    if (t->second->Get().All(*creds.Store, &rows)) {
      for (const auto& r : rows) {
        size_t at = 0;
        while (at <= r.To.size()) {
          size_t comma = r.To.find(',', at);
          if (comma == std::string::npos) comma = r.To.size();
          if (comma > at) known.aliases.insert(r.To.substr(at, comma - at));
          at = comma + 1;
        }
      }
    }
  }
  return known;
}

bool Listings::QueueAlerts(const std::shared_ptr<const Credentials>& creds,
                           const dap::ResponseMessageList& stored, uint64_t since,
                           uint64_t generation, const KnownSenders& known,
                           std::map<std::string, bool>& checked_aliases) {
  size_t left = 0;
  for (const auto& entry : stored) {
    if (!entry) continue;
    auto alert =
        entry->Message.Reconstruct(*creds->Client->Key, tarnpost::message::TimeWindow::kIgnore);
    if (!alert || alert->Type != "MDE") continue;
    auto description =
        tarnpost::server::CreateMessageDescriptionFromBytes(alert->Data, alert->Header);
    if (!description) {
      log::Println("Can't create message description", description.error());
      continue;
    }
    std::string sender = alert->Header.From ? alert->Header.From->String() : "";
    if (description->Location.empty() || description->Location.size() > router::kMaxAliasBytes) {
      // No lookup can find such a server: nothing to try again, and one
      // line, also when a later listing covers it again.
      if (downloads_.queue().DropForGood(sender + "/" + description->Name,
                                         alert->Header.Timestamp)) {
        log::Println("Dropping an alert from", sender,
                     "whose location can never be looked up:", description->Location.size(),
                     "bytes");
      }
      continue;
    }
    if (dap::ListingOrder(since) > dap::ListingOrder(0) &&
        store_.RetrieveMessage(sender, description->Name)) {
      continue;
    }
    // A contact's fingerprint, or an alias the user knows that its
    // registration shows to be this sender's (the header's alias alone
    // proves nothing).
    bool is_known = known.fingerprints.contains(sender);
    const std::string& claimed = alert->Header.Alias;
    if (!is_known && !claimed.empty() && known.aliases.contains(claimed)) {
      auto checked = checked_aliases.find(claimed + " " + sender);
      if (checked == checked_aliases.end()) {
        auto found = creds->Router->LookupAlias(claimed, "MAIL");
        bool same = found && *found && (*found)->String() == sender;
        checked = checked_aliases.emplace(claimed + " " + sender, same).first;
      }
      is_known = checked->second;
    }
    AlertQueue::Alert a;
    a.name = description->Name;
    a.sender = std::move(sender);
    a.location = description->Location;
    a.context = entry->Context;
    a.known = is_known;
    a.alerted_at = alert->Header.Timestamp;
    a.creds = creds;
    a.generation = generation;
    a.notify = creds->Packager && dap::ListingOrder(since) > dap::ListingOrder(0);
    if (downloads_.queue().Add(std::move(a)) == AlertQueue::Added::kNoRoom) ++left;
  }
  if (left > 0) {
    log::Println("Too many alerts waiting to be fetched:", left,
                 "alerts are left for a later pass");
  }
  return left == 0;
}

void Listings::PublicPass(const Credentials& creds, uint64_t since, uint64_t generation,
                          const std::function<void(const MessagePtr&)>& hand_over) {
  std::vector<models::Address> subscribed;
  Status selected = Fail("No address table.");
  if (auto t = creds.Tables.find("address"); t != creds.Tables.end() && t->second) {
    selected = t->second->Get().Where("subscribed", true).All(*creds.Store, &subscribed);
  }
  if (!selected) {
    log::Println("Couldn't get addresses subscribed to", selected.error());
    return;
  }
  if (Stale(generation)) return;
  {
    // Points of addresses no longer subscribed go; new ones start at 0.
    std::map<std::string, uint64_t> points;
    MutexLock lock(mu_);
    for (const models::Address& address : subscribed) {
      std::string key = AddressKey(address);
      auto it = public_since_.find(key);
      points[key] = it == public_since_.end() ? 0 : it->second;
    }
    public_since_ = std::move(points);
  }
  MessageStore& store = store_;
  for (const models::Address& address : subscribed) {
    const std::string point_key = AddressKey(address);
    uint64_t from = since, started = 0;
    {
      MutexLock lock(mu_);
      if (auto it = public_since_.find(point_key); it != public_since_.end()) {
        from = std::min(from, it->second);
      } else {
        from = 0;  // a later select dropped it meanwhile
      }
      started = OverlapStart();
    }
    dap::ListingCut cut;
    auto messages = downloads_.PublicList(creds, from, address, &cut);
    if (!messages) {
      // Its point stays: the next pass asks for the same messages again.
      log::Println("Couldn't get specific public messages", messages.error());
      continue;
    }
    for (const MessagePtr& m : *messages) {
      if (Stale(generation)) return;
      if (from > 0 && m->From && store.RetrieveMessage(m->From->Fingerprint, m->Name)) continue;
      hand_over(m);
      // The subscribed address is kept with the message, so that its refresh
      // finds the author's account server through the address's alias.
      store.AddMessage(m, downloads_.PublicRefresh(
                              creds, m->Name, m->From ? m->From->Fingerprint : "", address.Alias));
    }
    if (cut.expired || Stale(generation)) continue;
    MutexLock lock(mu_);
    if (auto it = public_since_.find(point_key); it != public_since_.end()) {
      it->second = std::max(it->second, started);
    }
  }
}

}  // namespace orvella::messages
