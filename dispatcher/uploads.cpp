// Uploads: the row first, pending and counted, then the object, then the row finished; what a crash
// leaves is swept; stored bodies are handed to their readers.

#include "dispatcher/uploads.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "dispatcher/server.h"
#include "dispatcher/sql_text.h"
#include "lib/log/diag.h"
#include "lib/log/stop_point.h"
#include "tarnpost/message/message.h"

namespace orvella::dispatcher {

namespace {

// A stored body as the protocol server reads it.
class ObjectStream : public tarnpost::server::DataStream {
 public:
  explicit ObjectStream(std::unique_ptr<s3::ObjectReader> r) : r_(std::move(r)) {}
  Result<size_t> Read(std::span<char> buf) override { return r_->Read(buf); }
  void Close() override { r_->Close(); }

 private:
  std::unique_ptr<s3::ObjectReader> r_;
};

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

uint64_t UploadBytes(const std::string& name, const std::vector<std::string>& to, size_t header,
                     uint64_t length) {
  uint64_t row = static_cast<uint64_t>(RowBytes(name, Join(to), header));
  return length > std::numeric_limits<uint64_t>::max() - row ? std::numeric_limits<uint64_t>::max()
                                                             : length + row;
}

Result<int64_t> Uploads::BeginUpload(const std::string& name, const std::vector<std::string>& to,
                                     const std::string& author, const EncryptedMessage& message,
                                     const std::string& key, uint64_t length) const {
  int64_t owner = ORV_TRY(accounts_.OwnerFor(author));
  if (owner < 0) return Fail("An upload needs its author's account.");
  Bytes data = ORV_TRY(message.ToBytes());
  const uint64_t bytes = UploadBytes(name, to, data.size(), length);
  // Past what the counters hold is past any bound as well.
  const auto delta = static_cast<int64_t>(
      std::min<uint64_t>(bytes, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  File row;
  row.Owner = owner;
  row.To = Join(to);
  row.Sender = author;
  row.Name = name;
  row.Path = key;
  row.Length = static_cast<int64_t>(
      std::min<uint64_t>(length, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  row.Message = std::move(data);
  row.Received = tarnpost::message::UnixNow();
  row.Pending = 1;
  // The total is counted in the transaction that charges the account, so
  // that concurrent uploads cannot pass the total bound together (see
  // uploads.h).
  ORV_CHECK(map_.Db().Transaction([&](sql::Executor& ex) -> Status {
    if (const uint64_t total_bound = max_total_bytes_; total_bound > 0) {
      const int64_t total = ORV_TRY(accounts_.TotalStoredBytes(ex));
      const uint64_t held = static_cast<uint64_t>(std::max<int64_t>(total, 0));
      if (held > total_bound || static_cast<uint64_t>(delta) > total_bound - held) {
        return Fail(Error::Protocol(6, "The server's storage is full: it holds " +
                                           std::to_string(total) + " of its " +
                                           std::to_string(total_bound) + " bytes, and " +
                                           std::to_string(delta) + " more do not fit."));
      }
    }
    ORV_CHECK(accounts_.Charge(ex, owner, delta));
    return map_.Insert(ex, &row);
  }));
  return row.Id;
}

Status Uploads::FinishUpload(int64_t id) const {
  ORV_TRY(map_.Db().NamedExec("update orvella_data_msg set \"pending\" = 0 where \"id\" = :id",
                              {{"id", id}}));
  return Ok();
}

Status Uploads::AbandonUpload(int64_t id) const {
  return map_.Db().Transaction([&](sql::Executor& ex) -> Status {
    auto rows = ORV_TRY(
        map_.Select<File>(ex, "select * from orvella_data_msg f where f.Id = :id", {{"id", id}}));
    if (rows.empty()) return Ok();
    const File& row = rows.front();
    ORV_TRY(ex.NamedExec("delete from orvella_data_msg where \"id\" = :id", {{"id", id}}));
    const int64_t bytes = static_cast<int64_t>(std::min<uint64_t>(
        static_cast<uint64_t>(std::max<int64_t>(row.Length, 0)) +
            static_cast<uint64_t>(RowBytes(row.Name, row.To, row.Message.size())),
        static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
    return accounts_.Charge(ex, row.Owner, -bytes);
  });
}

Result<std::vector<File>> Uploads::PendingUploadsBefore(int64_t time) const {
  return map_.Select<File>(
      map_.Db(), "select * from orvella_data_msg f where f.Pending = 1 and f.Received < :time",
      {{"time", time}});
}

Result<File> Uploads::GetDataMessageNamed(const std::string& name, const std::string& author,
                                          const std::string& reader) const {
  User user = ORV_TRY(accounts_.UserForIdentity(author));
  return map_.SelectOne<File>(map_.Db(),
                              "select * from orvella_data_msg o where o.Owner = :owner and "
                              "o.Name = :name and (o.To like :recv or o.To = '') and "
                              "o.Pending = 0",
                              {{"owner", user.Id}, {"name", name}, {"recv", Like(reader)}});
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

Status Server::PublishDataMessage(const std::string& name, const std::vector<std::string>& to,
                                  const std::string& author, EncryptedMessage header,
                                  uint64_t length, dap::ReadVerifier& data) {
  s3::Store store = ORV_TRY(UploadStore(ObjectStore));
  // Only an account may fill the bucket.
  auto user = storage().accounts().UserForIdentity(author);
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
  const int64_t id =
      ORV_TRY(storage().uploads().BeginUpload(name, to, author, header, key, length));
  log::StopPoint("upload-begun");
  auto abandon = [&] {
    if (auto st = storage().uploads().AbandonUpload(id); !st) {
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
  auto finished = storage().uploads().FinishUpload(id);
  if (!finished) {
    if (store.Delete(kUploadBucket, key)) abandon();
  }
  return finished;
}

Status Server::SweepUploads() {
  const int64_t before = tarnpost::message::UnixNow() - UploadDeadline.count();
  auto rows = ORV_TRY(storage().uploads().PendingUploadsBefore(before));
  if (rows.empty()) return Ok();
  s3::Store store = ORV_TRY(UploadStore(ObjectStore));
  for (const File& row : rows) {
    // The object first: a row is what names it.
    if (auto st = store.Delete(kUploadBucket, row.Path); !st && !st.error().IsNotFound()) {
      Report("Removing the object of an unfinished upload.", st.error());
      continue;
    }
    if (auto st = storage().uploads().AbandonUpload(row.Id); !st) {
      Report("Removing the row of an unfinished upload.", st.error());
    }
  }
  return Ok();
}

void Server::StartUploadSweeps() {
  const auto period = std::clamp<std::chrono::seconds>(UploadDeadline / 4, std::chrono::seconds(1),
                                                       std::chrono::minutes(10));
  std::weak_ptr<Server> weak = weak_from_this();
  std::thread([weak, period] {
    // A task boundary: nothing may escape it.
    try {
      for (;;) {
        std::this_thread::sleep_for(period);
        auto self = weak.lock();
        if (!self) return;
        if (auto st = self->SweepUploads(); !st) {
          self->Report("Removing unfinished uploads.", st.error());
        }
      }
    } catch (const std::exception& e) {
      log::Println("Removing unfinished uploads:", e.what());
    }
  }).detach();
}

tarnpost::server::StoredData Server::RetrieveDataForUser(const std::string& name,
                                                         const AddressPtr& author,
                                                         const AddressPtr& requester) {
  // Without credentials there is no store to read from.
  auto store = UploadStore(ObjectStore);
  if (!store) return {};
  auto row = storage().uploads().GetDataMessageNamed(name, TextOf(author), TextOf(requester));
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

}  // namespace orvella::dispatcher
