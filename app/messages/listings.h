// The fetcher's listing passes and what they work from: the credentials
// and their generation, the private since points, and the public since
// point of each subscribed address. A private pass lists the alerts on the
// user's account server and queues them for the downloads; a public pass
// asks each subscribed address's server for its new public messages. The
// credentials, the generation and the public points are under one lock;
// the private points under their own (ListingPoints).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "app/messages/alert_queue.h"
#include "app/messages/cache.h"
#include "app/messages/credentials.h"
#include "app/messages/downloads.h"
#include "lib/base/mutex.h"
#include "lib/base/thread_annotations.h"

namespace orvella::messages {

class Listings {
 public:
  Listings(ListingPoints::Pause pause, MessageStore& store, Downloads& downloads);
  Listings(const Listings&) = delete;
  Listings& operator=(const Listings&) = delete;

  void Load(Credentials credentials);
  // True when no client is loaded.
  bool NeedsCredentials() const;
  // Fetches still running belong to the credentials being dropped: their
  // late results are not kept. Where a listing goes on is the old account
  // server's word alone.
  void NewGeneration();
  void DropCredentials();
  // Fetches carry the generation of their credentials; a fetch of an older
  // one keeps none of its results.
  bool Stale(uint64_t generation) const;
  // A copy of the credentials with their generation; none without a client.
  std::optional<std::pair<Credentials, uint64_t>> Current() const;

  // See Fetcher::fetchPrivate: lists and queues, moving the private point.
  void ListPrivate(const Credentials& creds, uint64_t since, uint64_t generation);
  // See Fetcher::fetchPublic; each message found is handed to hand_over,
  // then cached.
  void PublicPass(const Credentials& creds, uint64_t since, uint64_t generation,
                  const std::function<void(const MessagePtr&)>& hand_over);

  uint64_t LastPublic() const;
  uint64_t LastPrivate() const;
  uint64_t PublicSince(const models::Address& address) const;

 private:
  // The senders whose alerts come before strangers': the user's contacts
  // and the addresses the user wrote to, by fingerprint and by alias.
  struct KnownSenders {
    std::set<std::string> fingerprints, aliases;
  };
  KnownSenders ReadKnownSenders(const Credentials& creds) const;
  // Queues the listed alerts not yet cached or queued; false when some were
  // left out for want of room.
  bool QueueAlerts(const std::shared_ptr<const Credentials>& creds,
                   const dap::ResponseMessageList& stored, uint64_t since, uint64_t generation,
                   const KnownSenders& known, std::map<std::string, bool>& checked_aliases);

  MessageStore& store_;
  Downloads& downloads_;
  ListingPoints points_;

  mutable Mutex mu_;
  std::optional<Credentials> creds_ GUARDED_BY(mu_);  // none: no client
  // The since point of each address the last public pass found subscribed.
  std::map<std::string, uint64_t> public_since_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;
};

}  // namespace orvella::messages
