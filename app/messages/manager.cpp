// The message manager: publishing, the sent list, direct fetches and the
// replay of every known message to a WebSocket connection.
#include "app/messages/manager.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_map>

#include "lib/log/diag.h"

namespace orvella::messages {

// Yields null rather than inserting when the name is absent, so every caller checks the pointer
// and reports MissingTable itself.
db::Table* MessageManager::table(const std::string& name) const {
  auto it = Tables.find(name);
  return it == Tables.end() ? nullptr : it->second.get();
}

namespace {

// The one wording for an absent table, whether a caller returns this Status or only takes its
// error.
Status MissingTable(const std::string& name) { return Fail("No table " + name + "."); }

// The components of every message one sender has sent, in one select:
// "message" IN (SELECT "id" FROM message WHERE "from" = :sent_by).
struct SentBy : db::Clause {
  // The sender's address string, bound as the :sent_by argument rather than spliced into the SQL
  // text.
  std::string From;
  explicit SentBy(std::string from) : From(std::move(from)) {}
  // The subquery keeps the whole match in one statement: components whose "message" column points
  // at any message row from that sender.
  db::Compiled Compile() const override {
    db::Compiled out{sql::QuoteIdentifier("message") + " IN (SELECT " +
                         sql::QuoteIdentifier("id") + " FROM message WHERE " +
                         sql::QuoteIdentifier("from") + " = :sent_by)",
                     {}};
    out.args.emplace("sent_by", From);
    return out;
  }
  json::Json ToJSON() const override { return json::Json{{"SentBy", From}}; }
};

}  // namespace

// Builds the dispatch form and the model row first, so a message that cannot be packaged fails
// before anything is written; then stores the row and its components, publishes, sends alerts for
// a private message, and last queues the echo to watchers.
Status MessageManager::PublishMessage(models::JSONMessage m) {
  const auto& key = Client->Key;
  auto [mail, recipients] = ORV_TRY(m.ToDispatch(key));
  auto [row, components] = ORV_TRY(m.ToModel(*key));
  db::Table* messages = table("message");
  if (!messages) return MissingTable("message");
  ORV_CHECK(messages->Insert(db::RowRef(&row)).Exec(*Store));
  db::Table* component_table = table("component");
  // A component that cannot be saved is only logged: the message row stays and publishing goes on.
  for (models::Component& c : components) {
    c.Message = db::ForeignKey(db::RowRef(&row));
    Status saved = MissingTable("component");
    if (component_table) {
      auto inserted = component_table->Insert(db::RowRef(&c)).Exec(*Store);
      saved = inserted ? Ok() : Status(Fail(inserted.error()));
    }
    if (!saved) log::Println("Couldn't save component", c.Name, saved.error());
  }
  // The last argument is true for a private message.
  dap::Published published = Client->PublishMessage(mail, recipients, m.Name, !m.Public);
  ORV_CHECK(published.status);
  if (!m.Public) {
    log::Println("Sending alerts...");
    OutboxLoop& outbox = fetcher().outbox();
    // Only the first alert error is returned; every recipient is still tried, and later errors are
    // only logged.
    std::optional<Error> first;
    std::string location = Client->Server ? Client->Server->Alias : "";
    // A message with no To list sends no alerts.
    for (const auto& p : m.To.value_or(std::vector<std::shared_ptr<models::JSONProfile>>{})) {
      log::Println("Sending alert to", p->Alias);
      // An alert its server did not take for a reason that may pass is
      // kept and sent again: it is on its way, not a failed send.
      Status sent =
          SendOrKeepAlert(*Router, table("outgoing_alert"), *Store, *key, published.name, p->Alias,
                          location, outbox.retry(), outbox.clock(), outbox.lines());
      if (!sent) {
        log::Println("Got error sending alert", sent.error());
        if (!first) first = sent.error();
      }
    }
    // What was kept goes out soon after its server is back, whether or
    // not a browser ever asks for messages.
    auto kept = Tables.find("outgoing_alert");
    // Started even when some alert failed, before that error is returned, and only when an
    // outgoing_alert table exists.
    if (kept != Tables.end()) outbox.Start({Router, kept->second, Store, key});
    // By now the message is stored and published, so a caller that sees this failure still has the
    // message on the server.
    if (first) return Fail(*first);
  }
  // The echo: the browser sees what it sent, as sent by the user. It takes
  // a read of the settings and a hand-over that never waits, so when the
  // fetch tasks are all taken it runs here rather than being lost.
  fetcher().SpawnOrRun([self = *this, m = std::move(m)]() mutable {
    m.Self = true;
    auto own = self.currentProfile();
    // With no profile there is no echo at all; the publish itself has already succeeded.
    if (!own) {
      // Without the alias row there is no sender to show.
      log::Println("Unable to get my profile.", own.error());
      return;
    }
    const auto& [profile, alias] = *own;
    // The echo's sender is the user: profile name and image, the alias row's string, and the
    // address of the client's key.
    m.From = std::make_shared<models::JSONProfile>(models::JSONProfile{
        profile.Name, profile.Image, alias.String(), self.Client->Key->Address->String()});
    self.fetcher().sendToWatchers(std::make_shared<models::JSONMessage>(std::move(m)));
  });
  return Ok();
}

Result<std::pair<models::Profile, models::Alias>> MessageManager::currentProfile() const {
  models::Alias alias;
  db::Table* aliases = table("alias");
  if (!aliases) return Fail(MissingTable("alias").error());
  ORV_CHECK(aliases->Get().Where("identity", Identity.Id).One(*Store, db::RowRef(&alias)));
  models::Profile profile;
  Status read = Identity.Profile ? Identity.Profile->One(*Store, db::RowRef(&profile))
                                 : Fail("The identity has no profile reference.");
  if (!read || profile.Id == 0) {
    if (!read) {
      log::Println("Unable to get my profile.", read.error());
    } else {
      log::Println("Unable to get my profile.");
    }
    profile = models::Profile{};
    profile.Name = alias.String();
    profile.Image = defaultProfileImage(*Client->Key->Address);
  }
  // An image given with an '@' is turned into a data site URL; others are kept as they are.
  if (profile.Image.find('@') != std::string::npos) profile.Image = DataSiteURL(profile.Image);
  return std::make_pair(std::move(profile), std::move(alias));
}

// Both parameters are ignored: every message sent from the key's address is listed each time.
Result<std::vector<MessagePtr>> MessageManager::GetSentMessages(uint64_t,
                                                                const std::vector<std::string>&) {
  log::Println("[DEPRECEATED] Call to deprecated method GetSentMessages(?).");
  db::Table* messages = table("message");
  db::Table* components = table("component");
  if (!messages) return Fail(MissingTable("message").error());
  if (!components) return Fail(MissingTable("component").error());
  const std::string from = Client->Key->Address->String();
  std::vector<models::Message> rows;
  ORV_CHECK(messages->Get().Where("from", from).All(*Store, &rows));
  // Every message's components at once rather than a select per message.
  std::vector<models::Component> parts;
  // One select for all components; with 40 sent messages that is one query where a per-message
  // select would take 40.
  ORV_CHECK(components->Get().WhereClauseAnd(std::make_shared<SentBy>(from)).All(*Store, &parts));
  std::unordered_map<int64_t, std::vector<models::Component>> by_message;
  for (models::Component& c : parts) {
    // A component without a message reference belongs to no row and is dropped.
    if (c.Message) by_message[c.Message->Value].push_back(std::move(c));
  }
  // Its elements were moved into by_message; this frees the emptied shells before translation.
  parts = {};
  auto [profile, alias] = ORV_TRY(currentProfile());
  // Messages without components are translated with this empty list.
  const std::vector<models::Component> none;
  std::vector<MessagePtr> out;
  out.reserve(rows.size());
  for (const models::Message& row : rows) {
    auto found = by_message.find(row.Id);
    auto m = translateModelWithComponents(Router, found == by_message.end() ? none : found->second,
                                          row, *Client, profile, alias, cache());
    // A message that cannot be translated is logged and skipped; the rest are still returned.
    if (!m) {
      log::Println("Couldn't translate model", m.error());
      continue;
    }
    out.push_back(std::move(*m));
  }
  return out;
}

// Reads the summary and profile first and looks up each distinct recipient list before the cursor
// opens, so fn is never kept waiting on a router lookup; count gets the summary's total before the
// first fn call.
Status MessageManager::ForEachSentMessage(const std::function<Status(const SentMessage&)>& fn,
                                          const std::function<void(size_t)>& count) {
  if (!table("message")) return MissingTable("message");
  if (!table("component")) return MissingTable("component");
  const std::string from = Client->Key->Address->String();
  const models::SentSummary summary = ORV_TRY(models::SummarizeSentMessages(*Store, from));
  auto [profile, alias] = ORV_TRY(currentProfile());
  const auto sender = std::make_shared<models::JSONProfile>(
      models::JSONProfile{profile.Name, profile.Image, alias.String(), from});
  std::map<std::string, std::vector<std::shared_ptr<models::JSONProfile>>, std::less<>> recipients;
  // Once per distinct list: 50 messages to the same two people need one lookup.
  for (const std::string& to : summary.Recipients) {
    recipients[to] = translateRecipients(Router, to, *Client, cache());
  }
  if (count) count(summary.Count);
  const std::vector<std::shared_ptr<models::JSONProfile>> nobody;
  return models::ForEachSentMessage(*Store, from, [&](const models::SentMessageRow& row) {
    auto found = recipients.find(row.To);
    if (found == recipients.end()) {
      // A list stored since the summary was read is not looked up under
      // the open cursor; the next listing names it.
      log::Println("Recipients of", row.Name, "not looked up yet:", row.To);
      return fn(SentMessage{row, sender, nobody});
    }
    return fn(SentMessage{row, sender, found->second});
  });
}

// Reloads the credentials from this manager's fields each time before forcing a fetch from 0.
void MessageManager::forceFetch() {
  log::Println("Loading Credentials");
  fetcher().LoadCredentials(Client, Router, Tables, Store, Packager);
  log::Println("Forcing Fetch");
  fetcher().ForceFetch(0);
}

void MessageManager::GetAllMessages(const MessageQueue& q) {
  GetAllMessages([&q](const MessagePtr& m) { return q.Send(m); });
}

// With no credentials loaded this only starts loading and fetching, and skips the cache, so the
// replay then holds only sent messages; a failure to read sent messages is logged and the cached
// ones are still replayed.
void MessageManager::GetAllMessages(const std::function<bool(const MessagePtr&)>& take) {
  std::vector<MessagePtr> all;
  if (fetcher().NeedsCredentials()) {
    log::Println("Loading Credentials through Force Fetch");
    forceFetch();
  } else {
    log::Println("Credentials already loaded.");
    all = cache().RetrieveAllPublic();
    auto private_messages = cache().RetrieveAllPrivate();
    all.insert(all.end(), private_messages.begin(), private_messages.end());
  }
  log::Println("Getting sent Messages");
  auto sent = GetSentMessages(0, {});
  if (!sent) {
    log::Println("Error getting Sent Messages", sent.error());
  } else {
    all.insert(all.end(), sent->begin(), sent->end());
  }
  // Oldest first; the sort is stable, so messages with equal dates stay in their gathered order:
  // public, private, then sent.
  std::stable_sort(all.begin(), all.end(),
                   [](const MessagePtr& a, const MessagePtr& b) { return b->Date.After(a->Date); });
  for (const MessagePtr& m : all) {
    // take returns false once the consumer is gone, which ends the replay at once.
    if (!take(m)) return;  // the connection has gone
  }
}

std::vector<MessagePtr> MessageManager::GetPublicMessages(uint64_t,
                                                          const std::vector<std::string>&) {
  log::Println("[DEPRECEATED] Call to deprecated method GetPublicMessages.");
  // The fetch runs in the background on a copy of the manager, so the cache returned right away
  // may still be empty on a first call.
  if (fetcher().NeedsCredentials())
    fetcher().Spawn([self = *this]() mutable { self.forceFetch(); });
  return cache().RetrieveAllPublic();
}

std::vector<MessagePtr> MessageManager::GetPrivateMessages(uint64_t,
                                                           const std::vector<std::string>&) {
  log::Println("[DEPRECEATED] Call to deprecated method GetPrivateMessages.");
  if (fetcher().NeedsCredentials())
    fetcher().Spawn([self = *this]() mutable { self.forceFetch(); });
  return cache().RetrieveAllPrivate();
}

// Resolves the alias to its author and server, downloads the named message and translates it; any
// result other than exactly one message is a failure.
Result<MessagePtr> MessageManager::GetMessage(const std::string& alias, const std::string& name) {
  log::Println("[DEPRECEATED] Call to deprecated method GetMessage.");
  models::Address address;
  address.Alias = alias;
  Addresses where = ORV_TRY(GetAddresses(*Router, address));
  Mail mail = ORV_TRY(downloadMessageFromServer(name, *Client->Key, where.Author, where.Server));
  auto translated = translateMessage(Router, Client->Key, false, {mail}, cache());
  if (translated.size() != 1) return Fail("models.JSONMessage translated too many messages.");
  return translated[0];
}

// A no-such-message error from the server means there is nothing new, so it gives an empty list
// rather than a failure.
Result<std::vector<MessagePtr>> MessageManager::GetPublic(uint64_t since,
                                                          const models::Address& address) {
  log::Println("[DEPRECEATED] Call to deprecated method GetPublic.");
  auto mails = downloadPublicMail(*Router, since, *Client->Key, address);
  if (!mails) {
    if (IsNoSuchMessage(mails.error())) return std::vector<MessagePtr>{};
    return Fail(mails.error());
  }
  return translateMessage(Router, Client->Key, true, *mails, cache());
}

}  // namespace orvella::messages
