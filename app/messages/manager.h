// The message manager: what the API controllers and the WebSocket channel do
// with the user's messages. A controller builds one per request for the
// current identity:
//
//   MessageManager m{tables, store, client, router, identity_row, packager};
//   Status st = m.PublishMessage(json_message);   // "/messages/new"
//   m.GetAllMessages(queue);                      // WebSocket "startup"
//
// The first request that needs the background fetcher hands it the
// manager's credentials.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/messages/cache.h"
#include "app/messages/fetcher.h"
#include "app/messages/retrieval.h"
#include "app/models/json_records.h"
#include "app/models/rows.h"
#include "app/packaging/packager.h"
#include "dap/client.h"
#include "db/db.h"
#include "lib/sql/sql.h"

namespace orvella::messages {

class MessageManager {
 public:
  db::TableMap Tables;  // "message", "component" and "alias" are used here
  std::shared_ptr<sql::Executor> Store;
  std::shared_ptr<const dap::Client>
      Client;  // Key: the user's identity; Server: the account server
  RouterPtr Router;
  models::Identity Identity;                            // the current identity's row
  std::shared_ptr<const packaging::Packager> Packager;  // may be null
  // Null: majorFetcher() and majorStore().
  messages::Fetcher* Fetcher = nullptr;
  MessageStore* Cache = nullptr;

  // Stores the message and its components, publishes it on the account
  // server and, when private, alerts every recipient; then echoes it to the
  // watchers as a task of its own (in this task when none can start, so it
  // is never lost). An alert its server did not take for a reason that may
  // pass is kept and sent again later (see alert_outbox.h); one refused for
  // good is returned (the first), after every recipient has been tried,
  // and nothing is echoed.
  Status PublishMessage(models::JSONMessage m);
  // Hands every known message to q, oldest first: without credentials the
  // fetcher is given them and fetches in this task (what it fetches reaches
  // q as a watcher); then the cached and the sent messages. Returns once q
  // has taken every message, or at once when q is closed.
  void GetAllMessages(const MessageQueue& q);
  // The same for a consumer that takes each message in this task; it
  // returns false when it takes no more.
  void GetAllMessages(const std::function<bool(const MessagePtr&)>& take);
  // The user's own sent messages (the arguments are not used).
  Result<std::vector<MessagePtr>> GetSentMessages(uint64_t since,
                                                  const std::vector<std::string>& list);
  // The same messages, newest first and those of one date in the order they
  // were stored, each handed to fn as it is read with its sender's and its
  // recipients' profiles (the sender's the same for all): listing them holds
  // one in memory, however many there are. Stops at fn's first error.
  // count, when given, is told how many there are before the first comes.
  // Every lookup (the profiles, each list of recipients once) is made
  // before the rows are read, so that no server that is slow to answer
  // keeps the tables locked against writers.
  struct SentMessage {
    const models::SentMessageRow& Row;
    const std::shared_ptr<models::JSONProfile>& From;
    const std::vector<std::shared_ptr<models::JSONProfile>>& To;
  };
  Status ForEachSentMessage(const std::function<Status(const SentMessage&)>& fn,
                            const std::function<void(size_t)>& count = nullptr);
  std::vector<MessagePtr> GetPublicMessages(uint64_t since, const std::vector<std::string>& list);
  std::vector<MessagePtr> GetPrivateMessages(uint64_t since, const std::vector<std::string>& list);
  // One message fetched straight from the alias's server; not cached.
  Result<MessagePtr> GetMessage(const std::string& alias, const std::string& name);
  // An address's public messages since `since`, straight from its server;
  // not cached. No such message gives an empty list.
  Result<std::vector<MessagePtr>> GetPublic(uint64_t since, const models::Address& address);

  Result<std::pair<models::Profile, models::Alias>> currentProfile() const;
  void forceFetch();

 private:
  messages::Fetcher& fetcher() const { return Fetcher ? *Fetcher : majorFetcher(); }
  MessageStore& cache() const { return Cache ? *Cache : majorStore(); }
  db::Table* table(const std::string& name) const;
};

}  // namespace orvella::messages
