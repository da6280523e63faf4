/*
 * Runs a throwaway message server for end-to-end tests, whose replies are chosen by a callback the
 * test supplies. Start registers a fresh identity with the tracker and spawns an accept thread.
 * Each connection gets its own thread running Serve, which decodes one request, counts it and
 * hands it to the callback. The callback answers through Reply, NoSuchMessage, Flood or Drip, and
 * the last two are bounded by KeepGoing. The destructor sets stopping_ and closes the listener and
 * connections, so every thread can be joined.
 */
#include "tests/hostile_server.h"

#include "tarnpost/errors/errors.h"
#include "tarnpost/message/exchange.h"
#include "tarnpost/message/layers.h"
#include "tarnpost/message/mail.h"
#include "tarnpost/server/records.h"
#include "tarnpost/tracker/client.h"
#include "tarnpost/wire/frame.h"

namespace orvella::e2e {

namespace msg = tarnpost::message;
using namespace std::chrono_literals;

Result<std::unique_ptr<HostileServer>> HostileServer::Start(const std::string& tracker_url,
                                                            const std::string& name,
                                                            Answer answer) {
  std::unique_ptr<HostileServer> s(new HostileServer());
  s->answer_ = std::move(answer);
  s->key_ = ORV_TRY(tarnpost::identity::CreateIdentity());
  // Port 0 lets the OS choose a free port, and that port is then published as the location the
  // tracker hands out.
  s->listener_ = ORV_TRY(net::Listener::Listen("127.0.0.1", 0));
  s->key_->SetLocation("127.0.0.1:" + std::to_string(s->listener_->Port()));
  tarnpost::tracker::Router tracker(tracker_url, s->key_);
  ORV_CHECK(tracker.Register(*s->key_, name, {}));
  s->alias_ = name + "@" + tracker_url;
  // The threads capture a raw pointer; the destructor joins all of them before members are
  // destroyed, so it stays valid.
  HostileServer* self = s.get();
  s->accept_ = std::thread([self] {
    while (auto c = self->listener_->Accept()) {
      std::shared_ptr<net::Conn> conn = std::move(*c);
      MutexLock lock(self->mu_);
      self->conns_.push_back(conn);
      self->tasks_.emplace_back([self, conn] { self->Serve(conn); });
    }
  });
  return s;
}

HostileServer::~HostileServer() {
  stopping_ = true;
  listener_->Close();
  // Closing the listener first makes Accept return empty and ends the accept loop, so no task is
  // added after the swap below.
  accept_.join();
  std::vector<std::thread> tasks;
  {
    MutexLock lock(mu_);
    for (auto& c : conns_) c->Close();
    // Tasks are joined outside the lock because Serve takes mu_ to update counts, and joining
    // while holding it could deadlock.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

void HostileServer::Serve(std::shared_ptr<net::Conn> conn) {
  ++answering_;
  // Only the test's client talks here: a request that does not come at
  // once ends the connection.
  if (conn->SetTimeout(10s)) {
    auto frame = msg::ReadMessageFromConnection(*conn);
    // A frame that fails to read or to reconstruct, including failing the time-window check, is
    // neither counted nor answered.
    auto request = frame ? frame->Reconstruct(*key_, msg::TimeWindow::kCheck)
                         : Result<msg::Reconstructed>(Fail(frame.error()));
    if (request) {
      Request r{request->Type, "", request->Header.From, *conn};
      if (r.Type == "XFM") {
        auto xfm = tarnpost::server::CreateTransferMessageFromBytes(request->Data, request->Header);
        if (xfm) r.Name = xfm->Name;
      }
      {
        MutexLock lock(mu_);
        ++counts_[r.Type];
        // Transfer requests are counted twice: an XFM named "a" adds one to counts_["XFM"] and one
        // to counts_["a"].
        if (!r.Name.empty()) ++counts_[r.Name];
      }
      answer_(*this, r);
    }
  }
  conn->Close();
  --answering_;
}

bool HostileServer::KeepGoing(std::chrono::steady_clock::time_point started) const {
  return !stopping_ && std::chrono::steady_clock::now() - started < kHostileAnswerLimit;
}

Status HostileServer::Reply(const Request& r, const msg::Message& m) {
  return msg::SignAndSendToConnection(m, *key_, r.From, r.Conn);
}

Status HostileServer::NoSuchMessage(const Request& r) {
  return tarnpost::errors::CreateError(5, "That message doesn't exist.", key_->Address)
      .Send(*key_, r.Conn);
}

void HostileServer::Flood(Request& r, BytesView frame) {
  const auto started = std::chrono::steady_clock::now();
  // Resends the same frame until a write fails, the server is stopping or kHostileAnswerLimit has
  // passed since started.
  while (KeepGoing(started) && r.Conn.Write(frame)) {
  }
}

void HostileServer::Drip(Request& r, uint32_t length, std::chrono::milliseconds every) {
  Bytes header(tarnpost::wire::Prefix);
  // Declares a body of length bytes after the wire prefix, then sends one byte per interval until
  // KeepGoing or a write fails.
  PutUint32(header, length);
  if (!r.Conn.Write(header)) return;
  const auto started = std::chrono::steady_clock::now();
  while (KeepGoing(started) && r.Conn.Write("x")) std::this_thread::sleep_for(every);
}

int HostileServer::Requests(const std::string& type_or_name) const {
  MutexLock lock(mu_);
  auto it = counts_.find(type_or_name);
  // A type or name never seen gives 0 and inserts no entry.
  return it == counts_.end() ? 0 : it->second;
}

Result<Bytes> HostileServer::MailFrame(const Identity& author, const AddressPtr& to,
                                       size_t body_bytes, const std::string& name) {
  msg::Mail mail = msg::CreateMail(author.Address, UnixNow(), name,
                                   to ? std::vector<AddressPtr>{to} : std::vector<AddressPtr>{});
  mail.Components.AddComponent({"body", Bytes(body_bytes, 'm')});
  msg::SignedMessage signed_mail = ORV_TRY(msg::SignMessage(mail, author));
  msg::EncryptedMessage out =
      to ? ORV_TRY(signed_mail.EncryptWithKey(to)) : ORV_TRY(signed_mail.UnencryptedMessage());
  return tarnpost::wire::PrefixBytes(ORV_TRY(out.ToBytes()));
}

}  // namespace orvella::e2e
