// The background fetcher: its loop, the private and public fetches and the
// hand-over to watchers.
#include "app/messages/fetcher.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/log/diag.h"
#include "tarnpost/server/records.h"

namespace orvella::messages {

namespace {

using Steady = std::chrono::steady_clock;

// Alerts waiting to be fetched, new or to be tried again (for as long as a
// day): as many as one listing from the account server holds, in entries
// and in bytes, since their names, locations and contexts come from outside.
constexpr size_t kMaxPendingAlerts = dap::ListLimits{}.max_entries;
constexpr size_t kMaxPendingBytes = dap::ListLimits{}.max_bytes;
// What keeping one waiting alert costs beside its texts: the record, its
// place in the queue and in the index of queued keys.
constexpr size_t kPendingAlertOverhead = 512;
// Alerts remembered as gone, so that the listings that cover them again
// (the overlap second, a point held back by a failed pass) do not ask for
// them again: the oldest are forgotten first.
constexpr size_t kMaxGoneAlerts = dap::ListLimits{}.max_entries;
constexpr size_t kMaxGoneBytes = 4 << 20;
// Alerts one pass fetches; the rest wait for the next pass, so that a flood
// of alerts costs each pass a bounded share. A user starting with a thousand
// waiting alerts still gets them all in the first pass.
constexpr size_t kMaxAlertsPerPass = 1000;
// Downloads at once, across passes, and from the server that one alert
// location names: a slow or hostile server holds at most two and the
// others go on.
constexpr int kMaxDownloads = 4;
constexpr int kMaxDownloadsPerServer = 2;

// Downloads and translates one alerted message; a free function so that the
// refresh functions kept in the store own everything they use.
Result<MessagePtr> FetchSpecificMessage(const Credentials& creds, MessageStore& store,
                                        const std::string& name, const std::string& fingerprint,
                                        const std::string& location, const MessageContext& context,
                                        const DownloadLimits& limits) {
  auto start = Steady::now();
  Mail mail = ORV_TRY(
      downloadMessage(*creds.Router, name, *creds.Client->Key, fingerprint, location, limits));
  auto downloaded = Steady::now();
  std::vector<MessagePtr> translated =
      translateMessageWithContext(creds.Router, creds.Client->Key, false, context, mail, store);
  if (translated.size() != 1) return Fail("Translated to many messages");
  auto done = Steady::now();
  log::Println("Fetching Message Timing", downloaded - start, done - downloaded);
  translated[0]->Name = name;
  return translated[0];
}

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

std::string GoneKey(const std::string& key, int64_t alerted_at) {
  return key + "@" + std::to_string(alerted_at);
}

std::string ContextText(const MessageContext& context) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : context) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + std::string(v.begin(), v.end());
  }
  return out + "]";
}

}  // namespace

Fetcher::Fetcher(Options options)
    : options_(std::move(options)),
      store_(options_.store ? *options_.store : majorStore()),
      public_ticker_(options_.public_period),
      private_ticker_(options_.private_period) {
  MutexLock lock(loop_mu_);
  StartLoopLocked();
}

Fetcher::~Fetcher() {
  Stop();
  public_ticker_.Stop();
  private_ticker_.Stop();
  // Release fetches waiting on a watcher that nobody reads any more.
  {
    MutexLock lock(mu_);
    for (const auto& w : watchers_) w->queue.Close();
  }
  tasks_.Close();
  tasks_.Wait();
}

void Fetcher::StartLoopLocked() {
  if (running_) return;
  running_ = true;
  loop_ = std::thread([this] { Loop(); });
}

void Fetcher::Loop() {
  while (true) {
    std::optional<channel::Ticker::Tick> tick;
    std::optional<channel::Channel<bool>> reply;
    channel::Select select;
    select.Recv(public_ticker_.Ticks(), [&](std::optional<channel::Ticker::Tick> t) { tick = t; })
        .Recv(private_ticker_.Ticks(), [&](std::optional<channel::Ticker::Tick> t) { tick = t; })
        .Recv(quit_, [&](std::optional<channel::Channel<bool>> r) { reply = std::move(r); });
    int which = select.Wait();
    if (which == 2) {
      if (reply) reply->TrySend(true);
      return;
    }
    if (!tick) continue;  // a ticker that stopped
    std::optional<Credentials> creds;
    uint64_t since = 0, generation = 0;
    {
      MutexLock lock(mu_);
      if (!creds_) continue;
      creds = creds_;
      // A public pass asks each address from its own point.
      since = which == 0 ? std::numeric_limits<uint64_t>::max() : last_private_;
      generation = generation_;
    }
    if (which == 0) {
      log::Println("Fetching Public Messages", *tick);
      Spawn([this, c = std::move(*creds), since, generation] {
        fetchPublicWith(c, since, generation);
      });
    } else {
      log::Println("Fetching Private Messages", *tick);
      Spawn([this, c = std::move(*creds), since, generation] {
        fetchPrivateWith(c, since, generation);
      });
    }
  }
}

bool Fetcher::Spawn(std::function<void()> fn) {
  if (Status started = tasks_.Spawn(std::move(fn)); !started) {
    log::Println("Cannot start a fetch task:", started.error());
    return false;
  }
  return true;
}

void Fetcher::SpawnOrRun(std::function<void()> fn) {
  // Shared, so that the work is still here when the task cannot start.
  auto work = std::make_shared<std::function<void()>>(std::move(fn));
  if (tasks_.Spawn([work] { (*work)(); })) return;
  (*work)();
}

void Fetcher::LoadCredentials(Credentials credentials) {
  {
    MutexLock lock(mu_);
    creds_ = std::move(credentials);
  }
  MutexLock lock(loop_mu_);
  StartLoopLocked();
}

bool Fetcher::NeedsCredentials() const {
  MutexLock lock(mu_);
  return !creds_ || !creds_->Client;
}

bool Fetcher::LoopRunning() const {
  MutexLock lock(loop_mu_);
  return running_;
}

uint64_t Fetcher::LastPublic() const {
  MutexLock lock(mu_);
  if (public_since_.empty()) return 0;
  uint64_t oldest = std::numeric_limits<uint64_t>::max();
  for (const auto& [_, point] : public_since_) oldest = std::min(oldest, point);
  return oldest;
}

uint64_t Fetcher::PublicSince(const models::Address& address) const {
  MutexLock lock(mu_);
  auto it = public_since_.find(AddressKey(address));
  return it == public_since_.end() ? 0 : it->second;
}

size_t Fetcher::AlertsWaiting() const {
  MutexLock lock(alerts_mu_);
  return queued_.size();
}

uint64_t Fetcher::LastPrivate() const {
  MutexLock lock(mu_);
  return last_private_;
}

void Fetcher::Stop() {
  MutexLock lock(loop_mu_);
  if (!running_) return;
  channel::Channel<bool> reply(1);
  if (quit_.Send(reply)) reply.Recv();
  loop_.join();
  running_ = false;
}

void Fetcher::Invalidate() {
  log::Println("Invalidating Caches");
  {
    // Fetches still running belong to the credentials being dropped: their
    // late results are not kept.
    MutexLock lock(mu_);
    ++generation_;
  }
  {
    MutexLock lock(alerts_mu_);
    pending_.clear();
    queued_.clear();
    queued_bytes_ = 0;
    gone_.clear();
    gone_order_.clear();
    gone_bytes_ = 0;
  }
  store_.Invalidate();
  Stop();
  MutexLock lock(mu_);
  creds_.reset();
}

bool Fetcher::Stale(uint64_t generation) const {
  MutexLock lock(mu_);
  return generation != generation_;
}

void Fetcher::addWatcher(MessageQueue queue, std::function<void()> on_offer) {
  auto w = std::make_shared<const Watcher>(Watcher{std::move(queue), std::move(on_offer)});
  MutexLock lock(mu_);
  // Closed ones go here too: without messages to hand over, connections that
  // come and go would otherwise pile up.
  std::erase_if(watchers_, [](const std::shared_ptr<const Watcher>& old) {
    return old->queue.IsClosed();
  });
  watchers_.push_back(std::move(w));
}

size_t Fetcher::WatcherCount() const {
  MutexLock lock(mu_);
  return watchers_.size();
}

void Fetcher::sendToWatchers(const MessagePtr& m) {
  std::vector<std::shared_ptr<const Watcher>> watchers;
  {
    MutexLock lock(mu_);
    watchers = watchers_;
  }
  std::vector<std::shared_ptr<const Watcher>> gone;
  for (const auto& w : watchers) {
    if (w->queue.TrySend(m)) {
      if (w->on_offer) w->on_offer();
      continue;
    }
    // Closed by its consumer, or full: one that has fallen this far behind
    // is closed, so that it ends instead of missing messages unseen.
    if (w->queue.Close()) {
      log::Println("Closing a message watcher that has fallen behind:", w->queue.Size(),
                   "messages are waiting");
      // Its consumer learns of the close as it learns of a message.
      if (w->on_offer) w->on_offer();
    }
    gone.push_back(w);
  }
  if (gone.empty()) return;
  MutexLock lock(mu_);
  std::erase_if(watchers_, [&](const std::shared_ptr<const Watcher>& w) {
    return std::find(gone.begin(), gone.end(), w) != gone.end();
  });
}

std::optional<std::pair<Credentials, uint64_t>> Fetcher::CurrentCredentials() const {
  MutexLock lock(mu_);
  if (!creds_ || !creds_->Client) return std::nullopt;
  return std::pair{*creds_, generation_};
}

void Fetcher::ForceFetch(uint64_t since) {
  auto current = CurrentCredentials();
  if (!current) return;
  fetchPublicWith(current->first, since, current->second);
  fetchPrivateWith(current->first, since, current->second);
}

void Fetcher::fetchPrivate(uint64_t since) {
  if (auto current = CurrentCredentials()) fetchPrivateWith(current->first, since, current->second);
}

void Fetcher::fetchPublic(uint64_t since) {
  if (auto current = CurrentCredentials()) fetchPublicWith(current->first, since, current->second);
}

Result<MessagePtr> Fetcher::fetchSpecificMessage(const Credentials& creds, const std::string& name,
                                                 const std::string& author_fingerprint,
                                                 const std::string& location,
                                                 const MessageContext& context) {
  return FetchSpecificMessage(creds, store_, name, author_fingerprint, location, context,
                              options_.limits);
}

Result<std::vector<MessagePtr>> Fetcher::fetchSpecificPublic(const Credentials& creds,
                                                             uint64_t since,
                                                             const models::Address& address,
                                                             dap::ListingCut* cut) {
  auto mails =
      downloadPublicMail(*creds.Router, since, *creds.Client->Key, address, options_.limits, cut);
  if (!mails) {
    if (IsNoSuchMessage(mails.error())) return std::vector<MessagePtr>{};
    return Fail(mails.error());
  }
  return translateMessage(creds.Router, creds.Client->Key, true, *mails, store_);
}

void Fetcher::Notify(const Credentials& creds, const models::JSONMessage& m) {
  auto n = notifications::CheckMessageForNotification(*creds.Packager, m);
  if (!n) {
    log::Println("Notification Error:", n.error());
    return;
  }
  if (!n->has_value()) return;
  // Whether the desktop showed it changes nothing here.
  if (options_.show) {
    (void)options_.show(**n);
  } else {
    (void)(*n)->Display();
  }
}

void Fetcher::fetchPrivateWith(const Credentials& creds, uint64_t since, uint64_t generation) {
  uint64_t started = 0;
  {
    // Never from later than the point: what lies before it and after
    // `since` would be listed by nobody.
    MutexLock lock(mu_);
    since = std::min(since, last_private_);
    started = OverlapStart();
  }
  dap::ListingCut cut;
  auto stored = creds.Client->DownloadMessages(since, true, &cut);
  if (!stored) {
    log::Println("Got an error downloading messages", stored.error());
  } else if (QueueAlerts(creds, *stored, since, generation) && !cut.expired && !Stale(generation)) {
    // Everything up to `since` was listed by passes that succeeded, and
    // this one listed the rest up to its start: a pass still running or
    // failed asked from `since` or later, so nothing it was to list is
    // passed over.
    MutexLock lock(mu_);
    last_private_ = std::max(last_private_, started);
  }
  // Alerts that failed before are tried again even when the listing failed.
  FetchQueuedAlerts();
}

void Fetcher::ForgetAlertLocked(const std::string& key, uint64_t generation) {
  auto it = queued_.find(key);
  // One of an older generation was dropped by Invalidate already.
  if (it == queued_.end() || it->second.generation != generation) return;
  queued_bytes_ -= std::min(queued_bytes_, it->second.bytes);
  queued_.erase(it);
}

bool Fetcher::QueueAlerts(const Credentials& creds, const dap::ResponseMessageList& stored,
                          uint64_t since, uint64_t generation) {
  std::vector<PendingAlert> listed;
  for (const auto& entry : stored) {
    if (!entry) continue;
    auto alert =
        entry->Message.Reconstruct(*creds.Client->Key, tarnpost::message::TimeWindow::kIgnore);
    if (!alert || alert->Type != "MDE") continue;
    auto description =
        tarnpost::server::CreateMessageDescriptionFromBytes(alert->Data, alert->Header);
    if (!description) {
      log::Println("Can't create message description", description.error());
      continue;
    }
    std::string sender = alert->Header.From ? alert->Header.From->String() : "";
    if (since > 0 && store_.RetrieveMessage(sender, description->Name)) continue;
    listed.push_back({description->Name, std::move(sender), description->Location, entry->Context,
                      creds, generation, creds.Packager && since > 0, alert->Header.Timestamp});
  }
  size_t left = 0;
  MutexLock lock(alerts_mu_);
  for (PendingAlert& a : listed) {
    std::string key = a.sender + "/" + a.name;
    if (queued_.contains(key) || gone_.contains(GoneKey(key, a.alerted_at))) continue;
    size_t bytes = kPendingAlertOverhead + 2 * key.size() + a.location.size();
    for (const auto& [k, v] : a.context) bytes += k.size() + v.size() + 64;
    if (queued_.size() >= kMaxPendingAlerts || queued_bytes_ + bytes > kMaxPendingBytes) {
      ++left;
      continue;
    }
    queued_bytes_ += bytes;
    queued_.emplace(std::move(key), Queued{bytes, a.generation});
    pending_.push_back(std::move(a));
  }
  if (left > 0) {
    log::Println("Too many alerts waiting to be fetched:", left,
                 "alerts are left for a later pass");
  }
  return left == 0;
}

void Fetcher::FetchQueuedAlerts() {
  uint64_t pass = 0;
  size_t helpers_wanted = 0;
  {
    MutexLock lock(alerts_mu_);
    pass = ++passes_;
    size_t free_slots = static_cast<size_t>(std::max(kMaxDownloads - in_flight_, 0));
    // Only alerts whose pause has passed call for a task.
    const auto now = Steady::now();
    size_t due = 0;
    for (auto it = pending_.begin(); it != pending_.end() && due < free_slots; ++it) {
      due += it->not_before <= now;
    }
    helpers_wanted = due;
    if (helpers_wanted > 0) --helpers_wanted;  // this task is one of them
  }
  const auto stop_taking = Steady::now() + options_.limits.deadline;
  size_t taken = 0;  // alerts_mu_
  auto work = [&] {
    try {
      while (auto alert = TakeAlert(pass, stop_taking, taken)) FetchAlert(std::move(*alert), pass);
    } catch (const std::exception& e) {
      log::Println(e.what());
    }
  };
  std::vector<std::thread> helpers;
  for (size_t i = 0; i < helpers_wanted; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error& e) {
      log::Println("Fetching alerts with fewer tasks:", e.what());
      break;
    }
  }
  work();
  for (auto& t : helpers) t.join();
}

std::optional<Fetcher::PendingAlert> Fetcher::TakeAlert(uint64_t pass,
                                                        Steady::time_point stop_taking,
                                                        size_t& taken) {
  MutexLock lock(alerts_mu_);
  const auto now = Steady::now();
  if (now >= stop_taking || taken >= kMaxAlertsPerPass || in_flight_ >= kMaxDownloads) {
    return std::nullopt;
  }
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (Stale(it->generation)) {
      ForgetAlertLocked(it->sender + "/" + it->name, it->generation);
      it = pending_.erase(it);
      continue;
    }
    auto busy = busy_.find(it->location);
    if (it->failed_in == pass || it->not_before > now ||
        (busy != busy_.end() && busy->second >= kMaxDownloadsPerServer)) {
      ++it;
      continue;
    }
    PendingAlert a = std::move(*it);
    pending_.erase(it);
    ++busy_[a.location];
    ++in_flight_;
    ++taken;
    return a;
  }
  return std::nullopt;
}

void Fetcher::FetchAlert(PendingAlert a, uint64_t pass) {
  MessageStore& store = store_;
  UpdateFunc refresh = [creds = a.creds, &store, name = a.name, sender = a.sender,
                        location = a.location, context = a.context,
                        limits = options_.limits]() -> Result<models::JSONMessage> {
    auto m = FetchSpecificMessage(creds, store, name, sender, location, context, limits);
    if (!m) {
      log::Println(name, sender, location, ContextText(context));
      return Fail(m.error());
    }
    return **m;
  };
  Result<models::JSONMessage> m = Fail("not fetched");
  try {
    m = refresh();
  } catch (const std::exception& e) {
    m = Fail(e.what());
  }
  const std::string key = a.sender + "/" + a.name;
  {
    MutexLock lock(alerts_mu_);
    if (--busy_[a.location] == 0) busy_.erase(a.location);
    --in_flight_;
    if (!m) {
      log::Println("=== Error occurred getting message", m.error());
      // Only the author's server saying that the message does not exist
      // ends it; anything else (a server down, a stall, a lookup that
      // failed) may pass, and the message is asked for again later.
      if (IsNoSuchMessage(m.error())) {
        log::Println("Dropping the alerted message", a.name, "from", a.sender,
                     "that its server says does not exist");
        ForgetAlertLocked(key, a.generation);
        std::string gone = GoneKey(key, a.alerted_at);
        if (!Stale(a.generation) && gone_.insert(gone).second) {
          gone_bytes_ += gone.size() + kPendingAlertOverhead;
          gone_order_.push_back(std::move(gone));
          while (gone_order_.size() > kMaxGoneAlerts || gone_bytes_ > kMaxGoneBytes) {
            gone_bytes_ -=
                std::min(gone_bytes_, gone_order_.front().size() + kPendingAlertOverhead);
            gone_.erase(gone_order_.front());
            gone_order_.pop_front();
          }
        }
        return;
      }
      if (Stale(a.generation)) {
        ForgetAlertLocked(key, a.generation);
        return;
      }
      const auto now = Steady::now();
      if (a.first_failure == Steady::time_point{}) a.first_failure = now;
      if (now - a.first_failure >= options_.retry_for) {
        log::Println("Dropping the alerted message", a.name, "from", a.sender,
                     "after trying it for", now - a.first_failure);
        ForgetAlertLocked(key, a.generation);
        return;
      }
      a.pause =
          a.pause.count() == 0 ? options_.retry_first : std::min(2 * a.pause, options_.retry_most);
      a.not_before = now + a.pause;
      a.failed_in = pass;
      pending_.push_back(std::move(a));
      return;
    }
  }
  if (!Stale(a.generation)) {
    auto message = std::make_shared<models::JSONMessage>(std::move(*m));
    store.AddMessage(message, refresh);
    if (a.notify) Notify(a.creds, *message);
    sendToWatchers(message);
  }
  MutexLock lock(alerts_mu_);
  ForgetAlertLocked(key, a.generation);
}

void Fetcher::fetchPublicWith(const Credentials& creds, uint64_t since, uint64_t generation) {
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
    auto messages = fetchSpecificPublic(creds, from, address, &cut);
    if (!messages) {
      // Its point stays: the next pass asks for the same messages again.
      log::Println("Couldn't get specific public messages", messages.error());
      continue;
    }
    for (const MessagePtr& m : *messages) {
      if (Stale(generation)) return;
      if (from > 0 && m->From && store.RetrieveMessage(m->From->Fingerprint, m->Name)) continue;
      sendToWatchers(m);
      std::string name = m->Name;
      std::string sender = m->From ? m->From->Fingerprint : "";
      // The subscribed address is kept with the message, so that its refresh
      // finds the author's account server through the address's alias.
      std::string location = address.Alias;
      UpdateFunc refresh = [creds, &store, name, sender, location,
                            limits = options_.limits]() -> Result<models::JSONMessage> {
        if (name.starts_with("__")) return Fail("Unable to update a message without name support.");
        log::Println("Fetching (Public) Message...", name, sender);
        MessagePtr again =
            ORV_TRY(FetchSpecificMessage(creds, store, name, sender, location, {}, limits));
        models::JSONMessage out = *again;
        out.Public = true;
        return out;
      };
      store.AddMessage(m, std::move(refresh));
    }
    if (cut.expired || Stale(generation)) continue;
    MutexLock lock(mu_);
    if (auto it = public_since_.find(point_key); it != public_since_.end()) {
      it->second = std::max(it->second, started);
    }
  }
}

Fetcher& majorFetcher() {
  static Fetcher* fetcher = new Fetcher(Fetcher::Options{});
  return *fetcher;
}

void AddFetchWatcher(MessageQueue queue) { majorFetcher().addWatcher(std::move(queue)); }

void InvalidateCaches() { majorFetcher().Invalidate(); }

}  // namespace orvella::messages
