// What the DAP handler and the protocol server ask of the account server.

#include <uuid/uuid.h>

#include <algorithm>
#include <chrono>

#include "dap/listing.h"
#include "dispatcher/server.h"
#include "lib/log/diag.h"
#include "lib/log/stop_point.h"
#include "lib/net/source.h"
#include "tarnpost/errors/errors.h"
#include "tarnpost/message/message.h"
#include "tarnpost/wire/frame.h"

namespace orvella::dispatcher {

namespace {

std::string TextOf(const AddressPtr& a) { return a ? a->String() : std::string(); }

// A stored body as the protocol server reads it.
class ObjectStream : public tarnpost::server::DataStream {
 public:
  explicit ObjectStream(std::unique_ptr<s3::ObjectReader> r) : r_(std::move(r)) {}
  Result<size_t> Read(std::span<char> buf) override { return r_->Read(buf); }
  void Close() override { r_->Close(); }

 private:
  std::unique_ptr<s3::ObjectReader> r_;
};

}  // namespace

void Server::Report(const std::string& location, const Error& error) {
  HandleError(tarnpost::server::ServerError{location, error});
}

Result<dap::ResponseMessageList> Server::ToResponses(const std::vector<Message>& rows,
                                                     const char* location) {
  dap::ResponseMessageList out;
  for (const Message& row : rows) {
    auto msg = row.ToDispatch();
    if (!msg) {
      Report(location, msg.error());
      continue;
    }
    dap::ResponseMessage r;
    r.Message = std::move(*msg);
    // The one recipient is the row's To read as an address; several
    // recipients joined by "," are not one address, and then none is named.
    std::vector<AddressPtr> to;
    if (auto a = tarnpost::identity::CreateAddressFromString(row.To)) to.push_back(std::move(a));
    r.Head = tarnpost::message::CreateHeader(Key->Address, std::move(to));
    out.push_back(std::move(r));
  }
  return out;
}

Result<dap::ResponseMessageList> Server::GetMessages(uint64_t since, const std::string& user,
                                                     bool /*context*/) {
  // Our clients of before the place was a field of its own sent it here.
  return ListAlerts(since, user, dap::DecodeListingCursor(since).has_value());
}

Result<dap::ResponseMessageList> Server::GetMessagesFrom(uint64_t listed_after,
                                                         const std::string& user,
                                                         bool /*context*/) {
  uint64_t at = listed_after;
  if (!dap::DecodeListingCursor(at) && at < dap::kPlainSinceWithPlace) {
    at = dap::EncodeListingCursor({at + 1, 0});
  }
  return ListAlerts(at, user, true);
}

Result<dap::ResponseMessageList> Server::ListAlerts(uint64_t since, const std::string& user,
                                                    bool marked) {
  // One page, oldest first: no more than one reply carries, in entries and
  // in bytes. Asked from a place, each entry names where the listing goes
  // on after it, and the last of a cut page says that more follow
  // (dap/listing.h); asked from plain seconds, the contexts stay empty.
  const uint64_t page_entries = marked ? dap::kListingPageEntries : dap::kPlainListingPageEntries;
  const uint64_t page_bytes = marked ? dap::kListingPageBytes : dap::kPlainListingPageBytes;
  auto rows = ORV_TRY(storage().GetIncomingMessagesSince(since, user, page_entries + 1));
  bool more = rows.size() > page_entries;
  if (more) rows.resize(page_entries);
  uint64_t bytes = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    bytes += rows[i].Data.size();
    if (i > 0 && bytes > page_bytes) {
      rows.resize(i);
      more = true;
      break;
    }
  }
  std::vector<uint64_t> after(rows.size());
  dap::ListingCursor at{0, 0};
  if (auto c = dap::DecodeListingCursor(since)) at = *c;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto second = static_cast<uint64_t>(std::max<int64_t>(rows[i].Received, 0));
    if (second == at.second) {
      ++at.skip;
    } else {
      at = {second, 1};
    }
    after[i] = dap::EncodeListingCursor(at);
  }
  // What the recipient is handed no longer holds its sources' shares.
  std::vector<int64_t> ids;
  for (const Message& row : rows) ids.push_back(row.Id);
  if (auto st = storage().alerts().MarkListed(user, ids); !st) {
    Report("Marking listed alerts.", st.error());
  }
  dap::ResponseMessageList out;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto listed = ToResponses({rows[i]}, "(GetMessages:DAP) Marshalling message");
    if (!listed || listed->empty()) continue;
    if (marked) {
      std::string text = std::to_string(after[i]);
      listed->front()->Context[std::string(dap::kListedAfterKey)] = Bytes(text.begin(), text.end());
    }
    out.push_back(std::move(listed->front()));
  }
  if (marked && more && !out.empty()) {
    out.back()->Context[std::string(dap::kMoreListedKey)] = Bytes("1");
  }
  return out;
}

Result<dap::ResponseMessageList> Server::GetSentMessages(uint64_t since, const std::string& user,
                                                         bool /*context*/) {
  auto rows = ORV_TRY(storage().GetOutgoingMessagesFor(since, user));
  return ToResponses(rows, "(GetSentMessages:DAP) Marshalling message");
}

Status Server::PublishMessage(const std::string& name, const std::vector<std::string>& to,
                              const std::string& author, EncryptedMessage message, bool alert) {
  return storage().SaveMessage(name, to, author, message, alert ? kPrivate : kPublic);
}

Status Server::Register(const std::string& user, const std::map<std::string, Bytes>& keys) {
  auto name = keys.find("name");
  return storage().Register(user, name == keys.end() ? std::string() : name->second);
}

Status Server::RegisterFrom(const std::string& remote, const std::string& user,
                            const std::map<std::string, Bytes>& keys) {
  // Registering again, as a linked device does, makes no new account.
  auto existing = storage().UserForIdentity(user);
  if (existing) return Ok();
  if (!existing.error().IsNotFound()) return Fail(existing.error());
  const std::string source = net::SourceKey(remote);
  if (new_accounts_ && !new_accounts_->Take(source)) {
    return Fail(Error::Protocol(6, "Too many new accounts from this address: at most " +
                                       std::to_string(new_accounts_->limit()) + " in " +
                                       std::to_string(NewAccountWindow.count()) + " seconds."));
  }
  Status st = Register(user, keys);
  if (!st && new_accounts_) new_accounts_->GiveBack(source);
  return st;
}

Status Server::UpdateMessage(const std::string& name, const std::string& author,
                             EncryptedMessage message) {
  return storage().UpdateMessage(name, author, message);
}

Status Server::SetData(const std::string& user, const std::string& key, const Bytes& data) {
  return storage().SetData(user, key, data);
}

Result<Bytes> Server::GetData(const std::string& user, const std::string& key) {
  return storage().GetData(user, key);
}

Status Server::Unregister(const std::string& /*user*/,
                          const std::map<std::string, Bytes>& /*keys*/) {
  return Ok();
}

std::optional<EncryptedMessage> Server::RetrieveMessageForUser(const std::string& name,
                                                               const AddressPtr& author,
                                                               const AddressPtr& requester) {
  auto row = storage().GetOutgoingMessageWithName(name, TextOf(author), TextOf(requester));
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
  auto rows = storage().GetOutgoingPublicMessagesFor(since, TextOf(author), TextOf(requester));
  if (!rows) {
    Report("Getting messages from DB.", rows.error());
    return std::nullopt;
  }
  std::vector<EncryptedMessage> out;
  for (const Message& row : *rows) {
    auto msg = row.ToDispatch();
    if (!msg) {
      Report("(RetrieveMessageList) Marshalling message", msg.error());
      continue;
    }
    out.push_back(std::move(*msg));
  }
  return out;
}

tarnpost::server::StoredData Server::RetrieveDataForUser(const std::string& name,
                                                         const AddressPtr& author,
                                                         const AddressPtr& requester) {
  // Without credentials there is no store to read from.
  auto store = UploadStore(ObjectStore);
  if (!store) return {};
  auto row = storage().GetDataMessageNamed(name, TextOf(author), TextOf(requester));
  if (!row) {
    Report("Getting Data Message", row.error());
    return {};
  }
  auto reader = store->Get(kUploadBucket, row->Path);
  if (!reader) {
    Report("Getting Data Reader", reader.error());
    return {};
  }
  auto msg = row->ToDispatch();
  if (!msg) {
    (*reader)->Close();
    Report("(RetrieveMessage) Marshalling message", msg.error());
    return {};
  }
  tarnpost::server::StoredData out;
  out.Message = std::move(*msg);
  out.Data = std::make_unique<ObjectStream>(std::move(*reader));
  return out;
}

AlertBounds Server::Bounds() const {
  return {MaxAlertsPerSource,        MaxAlertBytesPerSource, MaxAlertsPerRecipient,
          MaxAlertBytesPerRecipient, MaxKeptAlertBytesPerRecipient, AlertLifetime};
}

Result<int64_t> Server::RemoveExpiredAlerts() {
  const int64_t now = tarnpost::message::UnixNow();
  next_sweep_ = now + AlertSweepInterval.count();
  if (AlertLifetime.count() <= 0) return int64_t{0};  // every alert is kept
  return storage().alerts().RemoveListedBefore(now - AlertLifetime.count());
}

Status Server::SaveMessageDescription(EncryptedMessage message, const std::string& remote) {
  // Anyone can send a frame that is not for the server itself; only what
  // fits an alert, for someone with an account here, within its source's
  // share and the recipient's bounds, is kept. The frame is encoded once;
  // the checks that depend on what is kept, and the writes, are one
  // transaction (AlertInbox::Admit).
  auto frame = message.ToBytes();
  if (!frame) return Fail(Error::Protocol(6, "The alert cannot be encoded."));
  const size_t frame_size = frame->size() + tarnpost::wire::kFrameHeaderSize;
  if (frame_size > MaxAlertFrame) {
    return Fail(Error::Protocol(6, "An alert is at most " + std::to_string(MaxAlertFrame) +
                                       " bytes; this one has " + std::to_string(frame_size) + "."));
  }
  const Error later(Error::Protocol(tarnpost::errors::kTryLater, "The alert cannot be stored now."));
  std::vector<std::string> to, local;
  for (const auto& [key, _] : message.Header) {
    to.push_back(key);
    auto has = storage().HasAccount({key});
    if (!has) {
      Report("Saving new alert to db.", has.error());
      return Fail(later);
    }
    if (*has) local.push_back(key);
  }
  if (local.empty()) {
    return Fail(Error::Protocol(4, "Nobody here receives alerts for the alert's recipients."));
  }
  const int64_t now = tarnpost::message::UnixNow();
  // Whoever moves the next sweep on does this one.
  if (int64_t due = next_sweep_.load();
      now >= due && next_sweep_.compare_exchange_strong(due, now + AlertSweepInterval.count())) {
    if (AlertLifetime.count() > 0) {
      if (auto removed = storage().alerts().RemoveListedBefore(now - AlertLifetime.count());
          !removed) {
        Report("Removing expired alerts.", removed.error());
      }
    }
  }
  auto admitted = storage().alerts().Admit(*frame, to, local, Bytes(net::SourceKey(remote)),
                                           Bounds(), now);
  if (!admitted) {
    if (admitted.error().kind == ErrorKind::kProtocol) return Fail(admitted.error());
    Report("Saving new alert to db.", admitted.error());
    return Fail(later);
  }
  return Ok();
}

Result<s3::Store> UploadStore(const s3::Settings& settings) {
  if (!settings.credentials) return Fail(settings.credentials.error());
  return s3::Store(settings.endpoint, kUploadRegion, *settings.credentials);
}

std::string NewUploadKey() {
  uuid_t id;
  uuid_generate_random(id);
  return "/uploads/" + HexEncode(BytesView(reinterpret_cast<const char*>(id), sizeof id));
}

namespace {

// The upload's stream, failing once its deadline has passed, so that no
// upload outlasts the time after which its pending row counts as dead.
class DeadlineReader : public dap::ReadVerifier {
 public:
  DeadlineReader(dap::ReadVerifier& inner, std::chrono::steady_clock::time_point until)
      : inner_(inner), until_(until) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (std::chrono::steady_clock::now() > until_)
      return Fail(Error::Timeout("The upload took longer than the server allows."));
    return inner_.Read(buf);
  }
  bool Verify() override { return inner_.Verify(); }

 private:
  dap::ReadVerifier& inner_;
  std::chrono::steady_clock::time_point until_;
};

}  // namespace

Status Server::PublishDataMessage(const std::string& name, const std::vector<std::string>& to,
                                  const std::string& author, EncryptedMessage header,
                                  uint64_t length, dap::ReadVerifier& data) {
  s3::Store store = ORV_TRY(UploadStore(ObjectStore));
  // Only an account may fill the bucket.
  auto user = storage().UserForIdentity(author);
  if (!user) {
    log::Println("Got error getting user for identity.");
    return Fail(user.error());
  }
  // The row comes first, pending and counted with the announced length
  // against the account's and the server's bounds; the stream is read no
  // further than that length. No object is ever without its row: a crash
  // leaves a pending row, and its object goes with it once its deadline
  // has passed (SweepUploads).
  std::string key = NewUploadKey();
  const int64_t id = ORV_TRY(storage().BeginUpload(name, to, author, header, key, length));
  log::StopPoint("upload-begun");
  auto abandon = [&] {
    if (auto st = storage().AbandonUpload(id); !st) {
      Report("Removing the row of a failed upload.", st.error());
    }
  };
  DeadlineReader body(data, std::chrono::steady_clock::now() + UploadDeadline);
  // A failed put has stored nothing (see s3::Store::Put).
  if (auto put = store.Put(kUploadBucket, key, body, length, "application/octet-stream", "private");
      !put) {
    abandon();
    return put;
  }
  if (!data.Verify()) {
    // An object that could not be deleted keeps its pending row, for the
    // sweep to try again.
    ORV_CHECK(store.Delete(kUploadBucket, key));
    abandon();
    return Fail("Couldn't verify the hash of the uploaded data file.");
  }
  log::StopPoint("upload-stored");
  auto finished = storage().FinishUpload(id);
  if (!finished) {
    if (store.Delete(kUploadBucket, key)) abandon();
  }
  return finished;
}

Status Server::SweepUploads() {
  const int64_t before = tarnpost::message::UnixNow() - UploadDeadline.count();
  auto rows = ORV_TRY(storage().PendingUploadsBefore(before));
  if (rows.empty()) return Ok();
  s3::Store store = ORV_TRY(UploadStore(ObjectStore));
  for (const File& row : rows) {
    // The object first: a row is what names it.
    if (auto st = store.Delete(kUploadBucket, row.Path); !st && !st.error().IsNotFound()) {
      Report("Removing the object of an unfinished upload.", st.error());
      continue;
    }
    if (auto st = storage().AbandonUpload(row.Id); !st) {
      Report("Removing the row of an unfinished upload.", st.error());
    }
  }
  return Ok();
}

}  // namespace orvella::dispatcher
