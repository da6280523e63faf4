// The account server's tables and queries.

#include <uuid/uuid.h>

#include <algorithm>
#include <limits>

#include "dispatcher/server.h"
#include "lib/log/diag.h"
#include "tarnpost/message/message.h"

namespace orvella::dispatcher {

namespace {

const TableMap<User>& UserTable() {
  static const TableMap<User> t{
      "orvella_user",
      {TextColumn("Name", &User::Name), TextColumn("Receiving", &User::Receiving),
       Int64Column("RegisteredOn", &User::RegisteredOn)}};
  return t;
}

const TableMap<Identity>& IdentityTable() {
  static const TableMap<Identity> t{
      "orvella_identity",
      {IntColumn("Owner", &Identity::Owner), TextColumn("Signing", &Identity::Signing),
       BytesColumn("Encrypting", &Identity::Encrypting)}};
  return t;
}

const TableMap<Message>& MessageTable() {
  static const TableMap<Message> t{
      "orvella_message",
      {TextColumn("To", &Message::To), TextColumn("Sender", &Message::Sender),
       IntColumn("Owner", &Message::Owner), TextColumn("Name", &Message::Name),
       BytesColumn("Data", &Message::Data), IntColumn("Type", &Message::Type),
       Int64Column("Received", &Message::Received)}};
  return t;
}

const TableMap<File>& FileTable() {
  static const TableMap<File> t{
      "orvella_data_msg",
      {IntColumn("Owner", &File::Owner), TextColumn("To", &File::To),
       TextColumn("Sender", &File::Sender), TextColumn("Name", &File::Name),
       TextColumn("Path", &File::Path), Int64Column("Length", &File::Length),
       BytesColumn("Message", &File::Message), Int64Column("Received", &File::Received)}};
  return t;
}

const TableMap<Storage>& StorageTable() {
  static const TableMap<Storage> t{
      "orvella_storage",
      {TextColumn("Key", &Storage::Key), BytesColumn("Value", &Storage::Value),
       IntColumn("Owner", &Storage::Owner)}};
  return t;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ",";
    out += parts[i];
  }
  return out;
}

// A "since" beyond what the column holds means nothing is newer.
int64_t SinceValue(uint64_t since) {
  return static_cast<int64_t>(std::min<uint64_t>(since, std::numeric_limits<int64_t>::max()));
}

std::string Like(const std::string& address) { return "%" + address + "%"; }

}  // namespace

Result<EncryptedMessage> Message::ToDispatch() const {
  return tarnpost::message::CreateEncryptedMessageFromBytes(Data);
}

Result<EncryptedMessage> File::ToDispatch() const {
  return tarnpost::message::CreateEncryptedMessageFromBytes(Message);
}

void Server::CreateTables() {
  dbmap->AddTable(UserTable().name, ColumnsOf(UserTable()));
  dbmap->AddTable(IdentityTable().name, ColumnsOf(IdentityTable()));
  dbmap->AddTable(MessageTable().name, ColumnsOf(MessageTable()));
  dbmap->AddTable(FileTable().name, ColumnsOf(FileTable()));
  dbmap->AddTable(StorageTable().name, ColumnsOf(StorageTable()));
}

Result<User> Server::UserForIdentity(const std::string& address) {
  return dbmap->SelectOne(UserTable(),
                          "select u.Id, u.Name, u.Receiving, u.RegisteredOn from orvella_user u, "
                          "orvella_identity i where u.Id = i.Owner and i.Signing = :key",
                          {{"key", address}});
}

Status Server::SaveMessage(const std::string& name, const std::vector<std::string>& to,
                           const std::string& author, const EncryptedMessage& message,
                           int64_t type) {
  int64_t owner = -1;
  if (!author.empty()) {
    auto user = UserForIdentity(author);
    if (!user) {
      log::Println("Got error getting user for identity.");
      return Fail(user.error());
    }
    owner = user->Id;
  }
  Bytes data = ORV_TRY(message.ToBytes());
  Message row;
  row.To = Join(to);
  row.Sender = author;
  row.Owner = owner;
  row.Name = name;
  row.Data = std::move(data);
  row.Type = type;
  row.Received = tarnpost::message::UnixNow();
  ORV_TRY(dbmap->Insert(MessageTable(), row));
  return Ok();
}

Status Server::SaveIncomingMessage(const EncryptedMessage& message) {
  std::vector<std::string> to;
  for (const auto& [key, _] : message.Header) to.push_back(key);
  return SaveMessage("", to, "", message, kIncoming);
}

Status Server::SaveDataMessage(const std::string& name, const std::vector<std::string>& to,
                               const std::string& author, const EncryptedMessage& message,
                               const std::string& key, uint64_t length) {
  int64_t owner = -1;
  if (!author.empty()) {
    auto user = UserForIdentity(author);
    if (!user) {
      log::Println("Got error getting user for identity.");
      return Fail(user.error());
    }
    owner = user->Id;
  }
  Bytes data = ORV_TRY(message.ToBytes());
  File row;
  row.Owner = owner;
  row.To = Join(to);
  row.Sender = author;
  row.Name = name;
  row.Path = key;
  row.Length = static_cast<int64_t>(length);
  row.Message = std::move(data);
  row.Received = tarnpost::message::UnixNow();
  ORV_TRY(dbmap->Insert(FileTable(), row));
  return Ok();
}

Result<std::vector<Message>> Server::GetIncomingMessagesSince(uint64_t since,
                                                              const std::string& recipient) {
  return dbmap->Select(MessageTable(),
                       "select * from orvella_message o where o.To like :owner and o.Received > "
                       ":time and o.Type = 2",
                       {{"owner", Like(recipient)}, {"time", SinceValue(since)}});
}

Result<std::vector<Message>> Server::GetOutgoingMessagesFor(uint64_t since,
                                                            const std::string& author) {
  User user = ORV_TRY(UserForIdentity(author));
  return dbmap->Select(MessageTable(),
                       "select * from orvella_message o where o.Owner = :owner and (o.Type = 0 "
                       "or o.Type = 1) and o.Received > :time",
                       {{"owner", user.Id}, {"time", SinceValue(since)}});
}

Result<std::vector<Message>> Server::GetOutgoingPublicMessagesFor(uint64_t since,
                                                                  const std::string& author,
                                                                  const std::string& reader) {
  User user = ORV_TRY(UserForIdentity(author));
  return dbmap->Select(MessageTable(),
                       "select * from orvella_message o where o.Owner = :owner and (o.To like "
                       ":recv or o.To = '') and o.Received > :time and o.Type = 0",
                       {{"owner", user.Id}, {"recv", Like(reader)}, {"time", SinceValue(since)}});
}

Result<Message> Server::GetOutgoingMessageWithName(const std::string& name,
                                                   const std::string& author,
                                                   const std::string& reader) {
  User user = ORV_TRY(UserForIdentity(author));
  return dbmap->SelectOne(MessageTable(),
                          "select * from orvella_message o where o.Owner = :owner and o.Name = "
                          ":name and ((o.To like :recv and o.Type = 1) or (o.To = '' and o.Type "
                          "= 0))",
                          {{"owner", user.Id}, {"name", name}, {"recv", Like(reader)}});
}

Result<Message> Server::GetAnyMessageWithName(const std::string& name, const std::string& author) {
  User user = ORV_TRY(UserForIdentity(author));
  return dbmap->SelectOne(
      MessageTable(), "select * from orvella_message o where o.Owner = :owner and o.Name = :name",
      {{"owner", user.Id}, {"name", name}});
}

Result<File> Server::GetDataMessageNamed(const std::string& name, const std::string& author,
                                         const std::string& reader) {
  User user = ORV_TRY(UserForIdentity(author));
  return dbmap->SelectOne(FileTable(),
                          "select * from orvella_data_msg o where o.Owner = :owner and o.Name = "
                          ":name and (o.To like :recv or o.To = '')",
                          {{"owner", user.Id}, {"name", name}, {"recv", Like(reader)}});
}

Status Server::UpdateMessage(const std::string& name, const std::string& author,
                             EncryptedMessage message) {
  Message row = ORV_TRY(GetAnyMessageWithName(name, author));
  row.Data = ORV_TRY(message.ToBytes());
  return dbmap->Update(MessageTable(), row);
}

Status Server::SetData(const std::string& user, const std::string& key, const Bytes& data) {
  User account = ORV_TRY(UserForIdentity(user));
  auto existing = dbmap->Select(
      StorageTable(), "select * from orvella_storage s where s.Owner = :owner and s.Key = :key",
      {{"owner", account.Id}, {"key", key}});
  if (!existing) return Fail(existing.error());
  if (!existing->empty()) {
    Storage row = existing->front();
    row.Value = data;
    return dbmap->Update(StorageTable(), row);
  }
  Storage row;
  row.Key = key;
  row.Value = data;
  row.Owner = account.Id;
  ORV_TRY(dbmap->Insert(StorageTable(), row));
  return Ok();
}

Result<Bytes> Server::GetData(const std::string& user, const std::string& key) {
  Storage row = ORV_TRY(dbmap->SelectOne(
      StorageTable(),
      "select s.Key, s.Value from orvella_storage s, orvella_user u, orvella_identity i where "
      "s.Key = :key and u.Id = i.Owner and i.Signing = :signing and u.Id = s.Owner",
      {{"key", key}, {"signing", user}}));
  return row.Value;
}

Status Server::Register(const std::string& user, const std::map<std::string, Bytes>& keys) {
  // A second registration would add a second account for the address, and
  // every later lookup of it would find two.
  auto existing = UserForIdentity(user);
  if (existing) return Ok();
  if (!existing.error().Is(kNoRows)) return Fail(existing.error());
  User account;
  if (auto it = keys.find("name"); it != keys.end()) account.Name = it->second;
  account.Receiving = user;
  account.RegisteredOn = tarnpost::message::UnixNow();
  ORV_TRY(dbmap->Insert(UserTable(), account));
  Identity id;
  id.Owner = account.Id;
  id.Signing = user;
  ORV_TRY(dbmap->Insert(IdentityTable(), id));
  return Ok();
}

Result<s3::Store> UploadStore() {
  s3::Credentials creds = ORV_TRY(s3::CredentialsFromEnvironment());
  return s3::Store(s3::EndpointFromEnvironment(), kUploadRegion, std::move(creds));
}

std::string NewUploadKey() {
  uuid_t id;
  uuid_generate_random(id);
  return "/uploads/" + HexEncode(BytesView(reinterpret_cast<const char*>(id), sizeof id));
}

Status Server::PublishDataMessage(const std::string& name, const std::vector<std::string>& to,
                                  const std::string& author, EncryptedMessage header,
                                  uint64_t length, dap::ReadVerifier& data) {
  s3::Store store = ORV_TRY(UploadStore());
  std::string key = NewUploadKey();
  if (auto put = store.Put(kUploadBucket, key, data, length, "application/octet-stream", "private");
      !put) {
    // Some stores keep what arrived of an aborted upload; the key is ours alone.
    (void)store.Delete(kUploadBucket, key);
    return put;
  }
  if (!data.Verify()) {
    ORV_CHECK(store.Delete(kUploadBucket, key));
    return Fail("Couldn't verify the hash of the uploaded data file.");
  }
  return SaveDataMessage(name, to, author, header, key, length);
}

}  // namespace orvella::dispatcher
