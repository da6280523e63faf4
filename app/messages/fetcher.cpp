// The background fetcher: its loop, the private and public fetches and the
// hand-over to watchers.
#include "app/messages/fetcher.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/log/diag.h"
#include "lib/net/tcp.h"
#include "router/router.h"
#include "tarnpost/server/records.h"

namespace orvella::messages {

namespace {

using Steady = std::chrono::steady_clock;

// Alerts waiting to be fetched, new or to be tried again (for as long as a
// day): as many as one listing from the account server holds, in entries
// and in bytes, since their names, locations and contexts come from outside.
constexpr size_t kMaxPendingAlerts = dap::ListLimits{}.max_entries;
constexpr size_t kMaxPendingBytes = dap::ListLimits{}.max_bytes;
// Alerts one pass fetches; the rest wait for the next pass, so that a flood
// of alerts costs each pass a bounded share. A user starting with a thousand
// waiting alerts still gets them all in the first pass.
constexpr size_t kMaxAlertsPerPass = 1000;
// Pages of a listing one pass reads; the next pass goes on from there.
constexpr size_t kMaxPagesPerPass = 64;
// Downloads at once, across passes, and from one server (by the address its
// location resolves to): a slow or hostile server holds at most two and the
// others go on.
constexpr int kMaxDownloads = 4;
constexpr int kMaxDownloadsPerServer = 2;

AlertQueue::Limits QueueLimits(const Fetcher::Options& o) {
  AlertQueue::Limits l;
  l.max_alerts = kMaxPendingAlerts;
  l.max_bytes = kMaxPendingBytes;
  l.max_downloads = kMaxDownloads;
  l.max_per_server = kMaxDownloadsPerServer;
  l.retry_first = o.retry_first;
  l.retry_most = o.retry_most;
  l.retry_for = o.retry_for;
  return l;
}

// A place at a server in the queue's count, held while it lives.
struct ServerPlace {
  std::shared_ptr<AlertQueue> queue;
  std::string server;
  ServerPlace(std::shared_ptr<AlertQueue> q, std::string s)
      : queue(std::move(q)), server(std::move(s)) {}
  ~ServerPlace() { queue->FreeServerPlace(server); }
  ServerPlace(const ServerPlace&) = delete;
  ServerPlace& operator=(const ServerPlace&) = delete;
};

// Downloads other than an alert's own take their server's places from the
// queue; own_server is the one whose place the calling fetch holds.
ProfileDownloads PlacesOf(const std::shared_ptr<AlertQueue>& queue, const DownloadLimits& limits,
                          std::string own_server = "") {
  ProfileDownloads d;
  d.gate = [queue](const std::string& server) -> std::shared_ptr<void> {
    if (!queue->TakeServerPlace(server)) return nullptr;
    return std::make_shared<ServerPlace>(queue, server);
  };
  d.own_server = std::move(own_server);
  d.limits = limits;
  return d;
}

// The one download path of a private message: from the server found for
// it, whose place the caller holds, translated with its context; it takes
// the requested name.
Result<MessagePtr> DownloadAndTranslate(const Credentials& creds, MessageStore& store,
                                        const std::string& name, const std::string& fingerprint,
                                        const AddressPtr& server, const MessageContext& context,
                                        const ProfileDownloads& downloads) {
  auto start = Steady::now();
  auto author = tarnpost::identity::CreateAddressFromString(fingerprint);
  if (!author) return Fail("Invalid fingerprint " + fingerprint + ".");
  Mail mail = ORV_TRY(
      downloadMessageFromServer(name, *creds.Client->Key, author, server, downloads.limits));
  auto downloaded = Steady::now();
  std::vector<MessagePtr> translated = translateMessageWithContext(
      creds.Router, creds.Client->Key, false, context, mail, store, downloads);
  if (translated.size() != 1) return Fail("Translated to many messages");
  log::Println("Fetching Message Timing", downloaded - start, Steady::now() - downloaded);
  translated[0]->Name = name;
  return translated[0];
}

// Finds the message's server by its location, takes a place there, then
// downloads it; a free function so that the refresh functions kept in the
// store own everything they use.
Result<MessagePtr> FetchSpecificMessage(const Credentials& creds, MessageStore& store,
                                        const std::string& name, const std::string& fingerprint,
                                        const std::string& location, const MessageContext& context,
                                        const ProfileDownloads& downloads) {
  AddressPtr server = ORV_TRY(creds.Router->LookupAlias(location, "TX"));
  if (!server) return Fail("The router found no address.");
  ProfileDownloads here = downloads;
  here.own_server = net::ServerKey(server->Location);
  std::shared_ptr<void> place;
  if (downloads.gate) {
    place = downloads.gate(here.own_server);
    if (!place) return Fail(ServerBusy(here.own_server));
  }
  return DownloadAndTranslate(creds, store, name, fingerprint, server, context, here);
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
      queue_(std::make_shared<AlertQueue>(QueueLimits(options_))),
      points_(ListingPoints::Pause{options_.retry_first, options_.retry_most}),
      public_ticker_(options_.public_period),
      private_ticker_(options_.private_period),
      outbox_(OutboxLoop::Options{options_.alert_retry, options_.alert_clock}),
      failure_lines_(options_.failure_lines) {
  MutexLock lock(loop_mu_);
  StartLoopLocked();
}

Fetcher::~Fetcher() {
  outbox_.Stop();
  Stop();
  public_ticker_.Stop();
  private_ticker_.Stop();
  // Release fetches waiting on a watcher that nobody reads any more.
  watchers_.CloseAll();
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
      since = which == 0 ? std::numeric_limits<uint64_t>::max() : points_.Point();
      generation = generation_;
    }
    if (which == 0) {
      log::Println("Fetching Public Messages", *tick);
      Spawn([this, c = std::move(*creds), since, generation] {
        fetchPublicWith(c, since, generation);
      });
    } else {
      // One private listing at a time: a pass still reading a long listing
      // is not joined by others that would list and decrypt the same
      // entries. Its downloads are another matter: a server that holds
      // them to their deadline must not keep the next passes from listing
      // what came meanwhile, so the next pass may start once this one has
      // listed (the queue bounds the downloads of all passes together).
      if (private_running_.exchange(true)) continue;
      log::Println("Fetching Private Messages", *tick);
      if (!Spawn([this, c = std::move(*creds), since, generation] {
            struct Listing {
              std::atomic<bool>& running;
              bool done = false;
              void Done() {
                if (!done) running = false;
                done = true;
              }
              ~Listing() { Done(); }
            } listing{private_running_};
            fetchPrivateWith(c, since, generation, [&listing] { listing.Done(); });
          })) {
        private_running_ = false;
      }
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

static OutboxCredentials OutboxOf(const Credentials& c) {
  auto t = c.Tables.find("outgoing_alert");
  return {c.Router, t == c.Tables.end() ? nullptr : t->second, c.Store,
          c.Client ? c.Client->Key : nullptr};
}

void Fetcher::LoadCredentials(Credentials credentials) {
  outbox_.Start(OutboxOf(credentials));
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

size_t Fetcher::AlertsWaiting() const { return queue_->Size(); }

uint64_t Fetcher::LastPrivate() const { return points_.Point(); }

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
  // Where a listing goes on is the old account server's word alone.
  points_.MakePlain();
  queue_->Clear();
  store_.Invalidate();
  // Not waited for: a pass on a stalled server must not hold up the
  // request that switches the identity.
  outbox_.Drop();
  Stop();
  MutexLock lock(mu_);
  creds_.reset();
}

bool Fetcher::Stale(uint64_t generation) const {
  MutexLock lock(mu_);
  return generation != generation_;
}

void Fetcher::addWatcher(MessageQueue queue, std::function<void()> on_offer) {
  watchers_.Add(std::move(queue), std::move(on_offer));
}

size_t Fetcher::WatcherCount() const { return watchers_.Count(); }

void Fetcher::sendToWatchers(const MessagePtr& m) { watchers_.Offer(m); }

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
                              PlacesOf(queue_, options_.limits));
}

Result<std::vector<MessagePtr>> Fetcher::fetchSpecificPublic(const Credentials& creds,
                                                             uint64_t since,
                                                             const models::Address& address,
                                                             dap::ListingCut* cut) {
  // The list takes a place at its server as every other download does.
  std::shared_ptr<ServerPlace> place;
  if (auto where = GetAddresses(*creds.Router, address); where && where->Server) {
    const std::string key = net::ServerKey(where->Server->Location);
    if (!queue_->TakeServerPlace(key)) return Fail(ServerBusy(key));
    place = std::make_shared<ServerPlace>(queue_, key);
  }
  auto mails =
      downloadPublicMail(*creds.Router, since, *creds.Client->Key, address, options_.limits, cut);
  place.reset();  // its senders' profiles take their own
  if (!mails) {
    if (IsNoSuchMessage(mails.error())) return std::vector<MessagePtr>{};
    return Fail(mails.error());
  }
  return translateMessage(creds.Router, creds.Client->Key, true, *mails, store_,
                          PlacesOf(queue_, options_.limits));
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

void Fetcher::fetchPrivateWith(const Credentials& creds_in, uint64_t since, uint64_t generation,
                               const std::function<void()>& listed) {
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
  if (listed) listed();
  // Alerts that failed before are tried again even when the listing failed.
  FetchQueuedAlerts();
  failure_lines_.Flush();
}

Fetcher::KnownSenders Fetcher::ReadKnownSenders(const Credentials& creds) const {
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

bool Fetcher::QueueAlerts(const std::shared_ptr<const Credentials>& creds,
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
      if (queue_->DropForGood(sender + "/" + description->Name, alert->Header.Timestamp)) {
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
    PendingAlert a;
    a.name = description->Name;
    a.sender = std::move(sender);
    a.location = description->Location;
    a.context = entry->Context;
    a.known = is_known;
    a.alerted_at = alert->Header.Timestamp;
    a.creds = creds;
    a.generation = generation;
    a.notify = creds->Packager && dap::ListingOrder(since) > dap::ListingOrder(0);
    if (queue_->Add(std::move(a)) == AlertQueue::Added::kNoRoom) ++left;
  }
  if (left > 0) {
    log::Println("Too many alerts waiting to be fetched:", left,
                 "alerts are left for a later pass");
  }
  return left == 0;
}

void Fetcher::FetchQueuedAlerts() {
  const uint64_t pass = queue_->NewPass();
  size_t helpers_wanted =
      std::min<size_t>(queue_->Due(Steady::now()),
                       static_cast<size_t>(std::max(kMaxDownloads - queue_->InFlight(), 0)));
  if (helpers_wanted > 0) --helpers_wanted;  // this task is one of them
  const auto stop_taking = Steady::now() + options_.limits.deadline;
  std::atomic<size_t> taken{0};
  auto stale = [this](const PendingAlert& a) { return Stale(a.generation); };
  auto work = [&] {
    try {
      while (Steady::now() < stop_taking && taken < kMaxAlertsPerPass) {
        auto alert = queue_->Take(pass, Steady::now(), stale);
        if (!alert) break;
        ++taken;
        FetchAlert(std::move(*alert), pass);
      }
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

void Fetcher::FetchAlert(PendingAlert a, uint64_t pass) {
  MessageStore& store = store_;
  const Credentials& creds = *a.creds;
  // The server first, so that its places are counted by what it is and not
  // by the name the sender gave it.
  Result<MessagePtr> fetched = Fail("not fetched");
  // Whom failure lines are counted against: the server, once it is known.
  std::string failing = FailingServer(a.location);
  try {
    auto server = creds.Router->LookupAlias(a.location, "TX");
    if (server && *server) {
      failing = net::ServerKey((*server)->Location);
      if (!queue_->Occupy(a, failing, pass, Steady::now())) return;
      fetched = DownloadAndTranslate(creds, store, a.name, a.sender, *server, a.context,
                                     PlacesOf(queue_, options_.limits, failing));
    } else {
      fetched = Fail(server ? Error::Text("The router found no address.") : server.error());
    }
  } catch (const std::exception& e) {
    fetched = Fail(e.what());
  }
  if (!fetched) {
    const Error& error = fetched.error();
    // A failing alert writes one line at its first failure and one at its
    // end, not one per try; and many alerts naming one failing server
    // write a few lines a minute between them.
    if (a.first_failure == Steady::time_point{}) {
      failure_lines_.Write(failing,
                           {log::JoinItems(a.name, a.sender, a.location, ContextText(a.context)),
                            log::JoinItems("=== Error occurred getting message", error)});
    }
    // Only the author's server saying that the message does not exist
    // ends it; anything else (a server down, a stall, a lookup that
    // failed) may pass, and the message is asked for again later.
    if (IsNoSuchMessage(error)) {
      log::Println("Dropping the alerted message", a.name, "from", a.sender,
                   "that its server says does not exist");
      queue_->Done(a, !Stale(a.generation));
      return;
    }
    if (Stale(a.generation)) {
      queue_->Done(a);
      return;
    }
    const auto first = a.first_failure == Steady::time_point{} ? Steady::now() : a.first_failure;
    const std::string name = a.name, sender = a.sender;
    if (!queue_->Failed(std::move(a), pass, Steady::now())) {
      failure_lines_.Write(failing,
                           log::JoinItems("Dropping the alerted message", name, "from", sender,
                                          "after trying it for", Steady::now() - first));
    }
    return;
  }
  if (!Stale(a.generation)) {
    UpdateFunc refresh = [creds = a.creds, &store, name = a.name, sender = a.sender,
                          location = a.location, context = a.context,
                          places =
                              PlacesOf(queue_, options_.limits)]() -> Result<models::JSONMessage> {
      auto m = FetchSpecificMessage(*creds, store, name, sender, location, context, places);
      if (!m) {
        log::Println(name, sender, location, ContextText(context));
        return Fail(m.error());
      }
      return **m;
    };
    MessagePtr message = *fetched;
    store.AddMessage(message, refresh);
    if (a.notify) Notify(creds, *message);
    sendToWatchers(message);
  }
  queue_->Done(a);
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
      UpdateFunc refresh =
          [creds, &store, name, sender, location,
           places = PlacesOf(queue_, options_.limits)]() -> Result<models::JSONMessage> {
        if (name.starts_with("__")) return Fail("Unable to update a message without name support.");
        log::Println("Fetching (Public) Message...", name, sender);
        MessagePtr again =
            ORV_TRY(FetchSpecificMessage(creds, store, name, sender, location, {}, places));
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
