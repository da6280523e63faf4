// Published messages: stored, updated, listed for their author and handed to the readers they name.

#include "dispatcher/published.h"

#include <algorithm>

#include "dispatcher/server.h"
#include "dispatcher/sql_text.h"
#include "tarnpost/message/message.h"

namespace orvella::dispatcher {

namespace {

// The newest of the rows one name selects: publishing a name again (a newly
// linked device publishes "profile" once more, not knowing the account has
// it) adds a row, and what it says is what holds from then on, for readers
// and for updates alike. The older rows are kept as they are.
Result<Message> Newest(Result<std::vector<Message>> rows) {
  // An error from the select passes through unchanged, and an empty result becomes the SQL no-rows
  // failure, so callers see a missing name the same way as a single-row lookup would report it.
  if (!rows) return Fail(std::move(rows.error()));
  if (rows->empty()) return Fail(sql::NoRows());
  // The row with the highest Id counts as the newest: for rows with Ids 4, 9 and 7 the one with Id
  // 9 is returned.
  auto newest = std::max_element(rows->begin(), rows->end(),
                                 [](const Message& a, const Message& b) { return a.Id < b.Id; });
  return std::move(*newest);
}

}  // namespace

Status Published::SaveMessage(const std::string& name, const std::vector<std::string>& to,
                              const std::string& author, const EncryptedMessage& message,
                              int64_t type) const {
  // The author is resolved to an account id first; a negative owner stands for an author without
  // an account.
  int64_t owner = ORV_TRY(accounts_.OwnerFor(author));
  Bytes data = ORV_TRY(message.ToBytes());
  Message row;
  row.To = Join(to);
  row.Sender = author;
  row.Owner = owner;
  row.Name = name;
  row.Data = std::move(data);
  row.Type = type;
  row.Received = tarnpost::message::UnixNow();
  // A row without an owner is inserted directly, outside any transaction, and charges no account.
  if (owner < 0) return map_.Insert(map_.Db(), &row);
  // The charge covers the row's name, its joined recipient list and the length of its data.
  const int64_t bytes = RowBytes(row.Name, row.To, row.Data.size());
  // Charge and insert run on the same executor inside one transaction, so a charge the account
  // cannot take stops the insert.
  return map_.Db().Transaction([&](sql::Executor& ex) -> Status {
    ORV_CHECK(accounts_.Charge(ex, owner, bytes));
    return map_.Insert(ex, &row);
  });
}

Result<std::vector<Message>> Published::GetOutgoingMessagesFor(uint64_t since,
                                                               const std::string& author) const {
  User user = ORV_TRY(accounts_.UserForIdentity(author));
  // Types 0 and 1 are both listed, so the author sees its public and private rows alike; "Received
  // > since" leaves out the since moment itself, and rows received in the same second are ordered
  // by Id.
  return map_.Select<Message>(map_.Db(),
                              "select * from orvella_message o where o.Owner = :owner and "
                              "(o.Type = 0 or o.Type = 1) and o.Received > :time "
                              "order by o.Received desc, o.Id desc",
                              {{"owner", user.Id}, {"time", SinceValue(since)}});
}

Result<std::vector<Message>> Published::GetOutgoingPublicMessagesFor(
    uint64_t since, const std::string& author, const std::string& reader) const {
  User user = ORV_TRY(accounts_.UserForIdentity(author));
  // Only rows of type 0 whose recipient list matches the reader's pattern or is empty are listed.
  return map_.Select<Message>(
      map_.Db(),
      "select * from orvella_message o where o.Owner = :owner and (o.To like :recv or o.To = '') "
      "and o.Received > :time and o.Type = 0 order by o.Received desc, o.Id desc",
      {{"owner", user.Id}, {"recv", Like(reader)}, {"time", SinceValue(since)}});
}

Result<Message> Published::GetOutgoingMessageWithName(const std::string& name,
                                                      const std::string& author,
                                                      const std::string& reader) const {
  User user = ORV_TRY(accounts_.UserForIdentity(author));
  // A type 1 row qualifies only when its recipients match the reader, and a type 0 row only when
  // it has no recipients; Newest then picks among what is left.
  return Newest(map_.Select<Message>(
      map_.Db(),
      "select * from orvella_message o where o.Owner = :owner and o.Name = :name and ((o.To like "
      ":recv and o.Type = 1) or (o.To = '' and o.Type = 0))",
      {{"owner", user.Id}, {"name", name}, {"recv", Like(reader)}}));
}

Result<Message> Published::GetAnyMessageWithName(const std::string& name,
                                                 const std::string& author) const {
  User user = ORV_TRY(accounts_.UserForIdentity(author));
  // No reader filter: any type and any recipient list of that name qualifies.
  return Newest(map_.Select<Message>(
      map_.Db(), "select * from orvella_message o where o.Owner = :owner and o.Name = :name",
      {{"owner", user.Id}, {"name", name}}));
}

Status Published::UpdateMessage(const std::string& name, const std::string& author,
                                const EncryptedMessage& message) const {
  // Serialising happens before the transaction opens, so a message that does not serialise never
  // starts one.
  Bytes data = ORV_TRY(message.ToBytes());
  return map_.Db().Transaction([&](sql::Executor& ex) -> Status {
    // The user lookup, the select and the charge all use ex, so they see the same transaction that
    // writes the update.
    User user = ORV_TRY(accounts_.UserForIdentity(ex, author));
    Message row = ORV_TRY(Newest(map_.Select<Message>(
        ex, "select * from orvella_message o where o.Owner = :owner and o.Name = :name",
        {{"owner", user.Id}, {"name", name}})));
    // Only the change in data size is charged: replacing 300 bytes with 500 charges 200, and
    // replacing them with 100 charges -200.
    ORV_CHECK(accounts_.Charge(
        ex, user.Id, static_cast<int64_t>(data.size()) - static_cast<int64_t>(row.Data.size())));
    // Only Data changes; Id, name, recipients, type and Received are kept, so the row keeps its
    // place in listings ordered by Received.
    row.Data = data;
    return map_.Update(ex, &row);
  });
}

Result<dap::ResponseMessageList> Server::GetSentMessages(uint64_t since, const std::string& user,
                                                         bool /*context*/) {
  auto rows = ORV_TRY(storage().published().GetOutgoingMessagesFor(since, user));
  return ToResponses(rows, "(GetSentMessages:DAP) Marshalling message");
}

Status Server::PublishMessage(const std::string& name, const std::vector<std::string>& to,
                              const std::string& author, EncryptedMessage message, bool alert) {
  // An alert is stored as kPrivate, anything else as kPublic.
  return storage().published().SaveMessage(name, to, author, message, alert ? kPrivate : kPublic);
}

Status Server::UpdateMessage(const std::string& name, const std::string& author,
                             EncryptedMessage message) {
  return storage().published().UpdateMessage(name, author, message);
}

std::optional<EncryptedMessage> Server::RetrieveMessageForUser(const std::string& name,
                                                               const AddressPtr& author,
                                                               const AddressPtr& requester) {
  auto row =
      storage().published().GetOutgoingMessageWithName(name, TextOf(author), TextOf(requester));
  // A database failure and a name with no row both end here as nullopt after the report, so
  // callers cannot tell them apart.
  if (!row) {
    Report("Getting message from DB.", row.error());
    return std::nullopt;
  }
  auto msg = row->ToDispatch();
  if (!msg) {
    Report("(RetrieveMessage) Marshalling message", msg.error());
    return std::nullopt;
  }
  return std::move(*msg);
}

std::optional<std::vector<EncryptedMessage>> Server::RetrieveMessageListForUser(
    uint64_t since, const AddressPtr& author, const AddressPtr& requester) {
  auto rows =
      storage().published().GetOutgoingPublicMessagesFor(since, TextOf(author), TextOf(requester));
  if (!rows) {
    Report("Getting messages from DB.", rows.error());
    return std::nullopt;
  }
  std::vector<EncryptedMessage> out;
  for (const Message& row : *rows) {
    auto msg = row.ToDispatch();
    // A row that does not convert is reported and skipped, so the reader still gets the other
    // rows.
    if (!msg) {
      Report("(RetrieveMessageList) Marshalling message", msg.error());
      continue;
    }
    out.push_back(std::move(*msg));
  }
  return out;
}

}  // namespace orvella::dispatcher
