// The fetcher's download scheduling: the alerted messages waiting to be
// fetched with the download places per server (the alert queue), the tasks
// that fetch them a few at a time, and every other download the fetcher
// makes (a sender's profile, a refresh, a public list), which takes its
// server's places from the same count. Its state is the alert queue's and
// the failure lines', each under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/messages/alert_queue.h"
#include "app/messages/cache.h"
#include "app/messages/credentials.h"
#include "app/messages/failure_lines.h"
#include "app/messages/retrieval.h"
#include "dap/listing.h"

namespace orvella::messages {

class Downloads {
 public:
  using Alert = AlertQueue::Alert;
  struct Options {
    DownloadLimits limits{};
    std::chrono::nanoseconds retry_first = std::chrono::seconds(10);
    std::chrono::nanoseconds retry_most = std::chrono::minutes(30);
    std::chrono::nanoseconds retry_for = std::chrono::hours(24);
    FailureLines::Options failure_lines{};
  };
  // Whether the credentials of that generation were dropped meanwhile.
  using StaleFn = std::function<bool(uint64_t generation)>;
  // What a fetched alert becomes (cached with its refresh, notified, handed
  // over); called only when its credentials are not stale.
  using FetchedFn = std::function<void(const Alert&, const MessagePtr&, UpdateFunc)>;

  Downloads(Options options, MessageStore& store, StaleFn stale, FetchedFn fetched);
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  AlertQueue& queue() { return *queue_; }
  const AlertQueue& queue() const { return *queue_; }

  // Fetches queued alerts (new ones and those whose pause has passed) a
  // few at a time, no more than a server's places at once, until none is
  // left that this pass may take; returns when the ones it started are done.
  void FetchQueued();
  // Writes what the failure lines held back.
  void FlushLines();

  // One alerted message, from the server its location names, with a place
  // taken there; it takes the requested name.
  Result<MessagePtr> Message(const Credentials& creds, const std::string& name,
                             const std::string& author_fingerprint, const std::string& location,
                             const MessageContext& context) const;
  // The address's public messages since `since`, translated; a server that
  // says it has none gives an empty list.
  Result<std::vector<MessagePtr>> PublicList(const Credentials& creds, uint64_t since,
                                             const models::Address& address,
                                             dap::ListingCut* cut) const;
  // The refresh of a public message found for the subscribed alias.
  UpdateFunc PublicRefresh(const Credentials& creds, const std::string& name,
                           const std::string& sender, const std::string& alias) const;

 private:
  void FetchAlert(Alert alert, uint64_t pass);

  const Options options_;
  MessageStore& store_;
  // Shared with the refresh functions kept in the store, whose downloads
  // take their places from it too.
  const std::shared_ptr<AlertQueue> queue_;
  // Lines about the servers that alerts name, bounded per server.
  FailureLines failure_lines_;
  const StaleFn stale_;
  const FetchedFn fetched_;
};

}  // namespace orvella::messages
