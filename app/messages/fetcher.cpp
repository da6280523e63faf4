// The background fetcher: the loop that ties its units (the listings, the
// downloads, the watchers, the outbox loop) and the tasks it starts.
#include "app/messages/fetcher.h"

#include <atomic>
#include <limits>
#include <utility>

#include "lib/log/diag.h"

namespace orvella::messages {

namespace {

Downloads::Options DownloadOptions(const Fetcher::Options& o) {
  Downloads::Options d;
  d.limits = o.limits;
  d.retry_first = o.retry_first;
  d.retry_most = o.retry_most;
  d.retry_for = o.retry_for;
  d.failure_lines = o.failure_lines;
  return d;
}

}  // namespace

Fetcher::Fetcher(Options options)
    : options_(std::move(options)),
      store_(options_.store ? *options_.store : majorStore()),
      downloads_(
          DownloadOptions(options_), store_,
          [this](uint64_t generation) { return listings_.Stale(generation); },
          [this](const Downloads::Alert& a, const MessagePtr& message, UpdateFunc refresh) {
            store_.AddMessage(message, std::move(refresh));
            if (a.notify) Notify(*a.creds, *message);
            sendToWatchers(message);
          }),
      listings_(ListingPoints::Pause{options_.retry_first, options_.retry_most}, store_,
                downloads_),
      public_ticker_(options_.public_period),
      private_ticker_(options_.private_period),
      outbox_(OutboxLoop::Options{options_.alert_retry, options_.alert_clock}) {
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
    auto loaded = listings_.Current();
    if (!loaded) continue;
    std::optional<Credentials> creds = std::move(loaded->first);
    const uint64_t generation = loaded->second;
    // A public pass asks each address from its own point.
    const uint64_t since =
        which == 0 ? std::numeric_limits<uint64_t>::max() : listings_.LastPrivate();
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
  listings_.Load(std::move(credentials));
  MutexLock lock(loop_mu_);
  StartLoopLocked();
}

bool Fetcher::NeedsCredentials() const { return listings_.NeedsCredentials(); }

bool Fetcher::LoopRunning() const {
  MutexLock lock(loop_mu_);
  return running_;
}

uint64_t Fetcher::LastPublic() const { return listings_.LastPublic(); }
uint64_t Fetcher::LastPrivate() const { return listings_.LastPrivate(); }
uint64_t Fetcher::PublicSince(const models::Address& address) const {
  return listings_.PublicSince(address);
}
size_t Fetcher::AlertsWaiting() const { return downloads_.queue().Size(); }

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
  listings_.NewGeneration();
  downloads_.queue().Clear();
  store_.Invalidate();
  // Not waited for: a pass on a stalled server must not hold up the
  // request that switches the identity.
  outbox_.Drop();
  Stop();
  listings_.DropCredentials();
}

void Fetcher::addWatcher(MessageQueue queue, std::function<void()> on_offer) {
  watchers_.Add(std::move(queue), std::move(on_offer));
}

size_t Fetcher::WatcherCount() const { return watchers_.Count(); }

void Fetcher::sendToWatchers(const MessagePtr& m) { watchers_.Offer(m); }

void Fetcher::ForceFetch(uint64_t since) {
  auto current = listings_.Current();
  if (!current) return;
  fetchPublicWith(current->first, since, current->second);
  fetchPrivateWith(current->first, since, current->second);
}

void Fetcher::fetchPrivate(uint64_t since) {
  if (auto current = listings_.Current()) {
    fetchPrivateWith(current->first, since, current->second);
  }
}

void Fetcher::fetchPublic(uint64_t since) {
  if (auto current = listings_.Current()) fetchPublicWith(current->first, since, current->second);
}

Result<MessagePtr> Fetcher::fetchSpecificMessage(const Credentials& creds, const std::string& name,
                                                 const std::string& author_fingerprint,
                                                 const std::string& location,
                                                 const MessageContext& context) {
  return downloads_.Message(creds, name, author_fingerprint, location, context);
}

Result<std::vector<MessagePtr>> Fetcher::fetchSpecificPublic(const Credentials& creds,
                                                             uint64_t since,
                                                             const models::Address& address,
                                                             dap::ListingCut* cut) {
  return downloads_.PublicList(creds, since, address, cut);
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

void Fetcher::fetchPrivateWith(const Credentials& creds, uint64_t since, uint64_t generation,
                               const std::function<void()>& listed) {
  listings_.ListPrivate(creds, since, generation);
  if (listed) listed();
  // Alerts that failed before are tried again even when the listing failed.
  downloads_.FetchQueued();
  downloads_.FlushLines();
}

void Fetcher::fetchPublicWith(const Credentials& creds, uint64_t since, uint64_t generation) {
  listings_.PublicPass(creds, since, generation,
                       [this](const MessagePtr& m) { sendToWatchers(m); });
}

Fetcher& majorFetcher() {
  static Fetcher* fetcher = new Fetcher(Fetcher::Options{});
  return *fetcher;
}

void AddFetchWatcher(MessageQueue queue) { majorFetcher().addWatcher(std::move(queue)); }

void InvalidateCaches() { majorFetcher().Invalidate(); }

}  // namespace orvella::messages
