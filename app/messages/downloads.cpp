#include "app/messages/downloads.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/log/diag.h"
#include "lib/net/tcp.h"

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
// Downloads at once, across passes, and from one server (by the address its
// location resolves to): a slow or hostile server holds at most two and the
// others go on.
constexpr int kMaxDownloads = 4;
constexpr int kMaxDownloadsPerServer = 2;

AlertQueue::Limits QueueLimits(const Downloads::Options& o) {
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
  std::shared_ptr<void> place = ORV_TRY(TakePlace(downloads, here.own_server));
  return DownloadAndTranslate(creds, store, name, fingerprint, server, context, here);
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

Downloads::Downloads(Options options, MessageStore& store, StaleFn stale, FetchedFn fetched)
    : options_(std::move(options)),
      store_(store),
      queue_(std::make_shared<AlertQueue>(QueueLimits(options_))),
      failure_lines_(options_.failure_lines),
      stale_(std::move(stale)),
      fetched_(std::move(fetched)) {}

void Downloads::FlushLines() { failure_lines_.Flush(); }

Result<MessagePtr> Downloads::Message(const Credentials& creds, const std::string& name,
                                      const std::string& author_fingerprint,
                                      const std::string& location,
                                      const MessageContext& context) const {
  return FetchSpecificMessage(creds, store_, name, author_fingerprint, location, context,
                              PlacesOf(queue_, options_.limits));
}

Result<std::vector<MessagePtr>> Downloads::PublicList(const Credentials& creds, uint64_t since,
                                                      const models::Address& address,
                                                      dap::ListingCut* cut) const {
  // The list takes a place at its server as every other download does.
  std::shared_ptr<void> place;
  if (auto where = GetAddresses(*creds.Router, address); where && where->Server) {
    place = ORV_TRY(TakePlace(PlacesOf(queue_, options_.limits),
                              net::ServerKey(where->Server->Location)));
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

UpdateFunc Downloads::PublicRefresh(const Credentials& creds, const std::string& name,
                                    const std::string& sender, const std::string& alias) const {
  MessageStore& store = store_;
  return [creds, &store, name, sender, alias,
          places = PlacesOf(queue_, options_.limits)]() -> Result<models::JSONMessage> {
    if (name.starts_with("__")) return Fail("Unable to update a message without name support.");
    log::Println("Fetching (Public) Message...", name, sender);
    MessagePtr again = ORV_TRY(FetchSpecificMessage(creds, store, name, sender, alias, {}, places));
    models::JSONMessage out = *again;
    out.Public = true;
    return out;
  };
}

void Downloads::FetchQueued() {
  const uint64_t pass = queue_->NewPass();
  size_t helpers_wanted =
      std::min<size_t>(queue_->Due(Steady::now()),
                       static_cast<size_t>(std::max(kMaxDownloads - queue_->InFlight(), 0)));
  if (helpers_wanted > 0) --helpers_wanted;  // this task is one of them
  const auto stop_taking = Steady::now() + options_.limits.deadline;
  std::atomic<size_t> taken{0};
  auto stale = [this](const Alert& a) { return stale_(a.generation); };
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

void Downloads::FetchAlert(Alert a, uint64_t pass) {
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
      queue_->Done(a, !stale_(a.generation));
      return;
    }
    if (stale_(a.generation)) {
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
  if (!stale_(a.generation)) {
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
    fetched_(a, *fetched, std::move(refresh));
  }
  queue_->Done(a);
}

}  // namespace orvella::messages
