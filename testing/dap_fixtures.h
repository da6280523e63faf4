// Shared pieces of the DAP tests: identities made once, an in-memory account
// server store, the real protocol server with the DAP handler on loopback,
// and a stand-in server whose replies a test writes by hand. Every socket has
// a deadline, so a fault fails a test instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dap/client.h"
#include "dap/handler.h"
#include "dap/link.h"
#include "lib/base/mutex.h"
#include "lib/net/tcp.h"
#include "tarnpost/message/exchange.h"
#include "tarnpost/server/server.h"
#include "testing/message_fixtures.h"

namespace orvella::dap::testing {

using namespace std::chrono_literals;

// A message with any body bytes and type, for requests no client would build.
using RawBody = tarnpost::message::testing::RawMessage;

inline constexpr std::chrono::milliseconds kDeadline = 10s;

// Identities generated once per test program (RSA key generation is slow).
// 0 is the account server, 1 Alice (alias "alice"), 2 Bob, 3 Carol.
inline std::shared_ptr<const Identity> TestIdentity(int i) {
  static std::mutex mu;
  static std::shared_ptr<const Identity> ids[4];
  std::lock_guard lock(mu);
  if (!ids[i]) {
    auto made = tarnpost::identity::CreateIdentity();
    if (!made) throw std::runtime_error(made.error().text);
    if (i == 1) {
      auto address = std::make_shared<tarnpost::identity::Address>(*(*made)->Address);
      address->Alias = "alice";
      (*made)->Address = address;
    }
    ids[i] = *made;
  }
  return ids[i];
}
inline std::shared_ptr<const Identity> ServerKey() { return TestIdentity(0); }
inline std::shared_ptr<const Identity> Alice() { return TestIdentity(1); }
inline std::shared_ptr<const Identity> Bob() { return TestIdentity(2); }
inline std::shared_ptr<const Identity> Carol() { return TestIdentity(3); }

using tarnpost::message::testing::WithLocation;

// The account server's store in memory, which also collects the protocol
// server's error sink. fail makes every storage operation fail (after
// reading an upload's stream, as a real store does); fail_unread makes an
// upload fail before a byte of its stream is read, as a store without
// credentials does.
class MemoryStore : public Delegate, public tarnpost::server::BasicServer {
 public:
  struct Upload {
    std::string name, author;
    std::vector<std::string> to;
    EncryptedMessage header;
    uint64_t length = 0;
    Bytes stream;
    bool verified = false;
  };
  struct Published {
    std::string name, author;
    std::vector<std::string> to;
    EncryptedMessage message;
    bool alert = false;
  };
  struct Download {
    uint64_t since = 0;
    std::string user;
    bool context = false;
    bool sent = false;
  };

  std::atomic<bool> fail{false};
  std::atomic<bool> fail_unread{false};

  // ---- Delegate ----
  Result<Bytes> GetData(const std::string& user, const std::string& key) override {
    MutexLock lock(mu_);
    if (fail) return Fail("store is down");
    return values_[user + "/" + key];
  }
  Result<ResponseMessageList> GetMessages(uint64_t since, const std::string& user,
                                          bool context) override {
    return List(since, user, context, false);
  }
  Result<ResponseMessageList> GetSentMessages(uint64_t since, const std::string& user,
                                              bool context) override {
    return List(since, user, context, true);
  }
  Status PublishDataMessage(const std::string& name, const std::vector<std::string>& to,
                            const std::string& author, EncryptedMessage header, uint64_t length,
                            ReadVerifier& data) override {
    if (fail_unread) return Fail("store is down");
    Upload up{name, author, to, std::move(header), length, {}, false};
    char buffer[64 * 1024];
    while (true) {
      auto n = data.Read(buffer);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      up.stream.append(buffer, *n);
    }
    up.verified = data.Verify();
    MutexLock lock(mu_);
    uploads_.push_back(std::move(up));
    if (fail) return Fail("store is down");
    if (!uploads_.back().verified) return Fail("The upload does not match its digest.");
    return Ok();
  }
  Status PublishMessage(const std::string& name, const std::vector<std::string>& to,
                        const std::string& author, EncryptedMessage message, bool alert) override {
    MutexLock lock(mu_);
    if (fail) return Fail("store is down");
    published_.push_back({name, author, to, std::move(message), alert});
    return Ok();
  }
  Status Register(const std::string& user, const std::map<std::string, Bytes>& keys) override {
    MutexLock lock(mu_);
    if (fail) return Fail("store is down");
    registered_[user] = keys;
    return Ok();
  }
  Status SetData(const std::string& user, const std::string& key, const Bytes& data) override {
    MutexLock lock(mu_);
    if (fail) return Fail("store is down");
    values_[user + "/" + key] = data;
    return Ok();
  }
  Status Unregister(const std::string& user, const std::map<std::string, Bytes>& keys) override {
    MutexLock lock(mu_);
    if (fail) return Fail("store is down");
    unregistered_[user] = keys;
    return Ok();
  }
  Status UpdateMessage(const std::string& name, const std::string& author,
                       EncryptedMessage message) override {
    MutexLock lock(mu_);
    if (fail) return Fail("store is down");
    updated_.push_back({name, author, {}, std::move(message), false});
    return Ok();
  }

  // ---- Protocol server sinks ----
  void HandleError(const tarnpost::server::ServerError& error) override {
    MutexLock lock(mu_);
    errors_.push_back(error);
  }
  void LogMessage(const std::vector<std::string>&) override {}

  // ---- For the tests ----
  // What GetMessages (sent false) or GetSentMessages (sent true) answer.
  void SetList(bool sent, ResponseMessageList list) {
    MutexLock lock(mu_);
    (sent ? sent_list_ : list_) = std::move(list);
  }
  std::vector<tarnpost::server::ServerError> Errors() {
    MutexLock lock(mu_);
    return errors_;
  }
  // The texts the error sink got under "Sub-handler".
  std::vector<std::string> HandlerErrors() {
    std::vector<std::string> out;
    for (const auto& e : Errors()) {
      if (e.Location == "Sub-handler") out.push_back(e.Error.text);
    }
    return out;
  }
  std::vector<Upload> Uploads() {
    MutexLock lock(mu_);
    return uploads_;
  }
  std::vector<Published> PublishedMessages() {
    MutexLock lock(mu_);
    return published_;
  }
  std::vector<Published> Updated() {
    MutexLock lock(mu_);
    return updated_;
  }
  std::vector<Download> Downloads() {
    MutexLock lock(mu_);
    return downloads_;
  }
  std::map<std::string, std::map<std::string, Bytes>> Registered() {
    MutexLock lock(mu_);
    return registered_;
  }
  std::map<std::string, std::map<std::string, Bytes>> Unregistered() {
    MutexLock lock(mu_);
    return unregistered_;
  }

 private:
  Result<ResponseMessageList> List(uint64_t since, const std::string& user, bool context,
                                   bool sent) {
    MutexLock lock(mu_);
    downloads_.push_back({since, user, context, sent});
    if (fail) return Fail("store is down");
    return sent ? sent_list_ : list_;
  }

  Mutex mu_;
  std::vector<tarnpost::server::ServerError> errors_ GUARDED_BY(mu_);
  std::map<std::string, Bytes> values_ GUARDED_BY(mu_);
  std::map<std::string, std::map<std::string, Bytes>> registered_ GUARDED_BY(mu_),
      unregistered_ GUARDED_BY(mu_);
  std::vector<Published> published_ GUARDED_BY(mu_), updated_ GUARDED_BY(mu_);
  std::vector<Upload> uploads_ GUARDED_BY(mu_);
  std::vector<Download> downloads_ GUARDED_BY(mu_);
  ResponseMessageList list_ GUARDED_BY(mu_), sent_list_ GUARDED_BY(mu_);
};

// The protocol server with the DAP handler and a MemoryStore on a free
// loopback port; stopped through Quit when it goes.
class DapServer {
 public:
  explicit DapServer(LinkManager* links = nullptr)
      : store(std::make_shared<MemoryStore>()),
        server_(std::make_shared<tarnpost::server::Server>()) {
    server_->Key = ServerKey();
    server_->Delegate = store;
    server_->Handlers = {std::make_shared<Handler>(ServerKey(), store, links)};
    server_->Start = channel::Channel<bool>::Make(0);
    server_->Quit = channel::Channel<bool>::Make(0);
    auto done = std::make_shared<std::promise<Status>>();
    result_ = done->get_future();
    thread_ = std::thread([server = server_, done] { done->set_value(server->StartServer("0")); });
    started_ = server_->Start.RecvFor(kDeadline).value_or(false);
  }
  ~DapServer() {
    bool stopped = server_->Quit.SendFor(true, kDeadline) == channel::Outcome::kDone &&
                   result_.wait_for(kDeadline) == std::future_status::ready;
    EXPECT_TRUE(stopped) << "the server did not stop";
    if (stopped) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  bool started() const { return started_; }
  std::string location() const { return "127.0.0.1:" + std::to_string(server_->Port()); }
  AddressPtr address() const { return WithLocation(ServerKey()->Address, location()); }
  Client ClientFor(std::shared_ptr<const Identity> id) const {
    return CreateClient(std::move(id), address(), kDeadline);
  }
  std::unique_ptr<net::Conn> Connect() const {
    auto conn = net::Dial(location());
    if (!conn) throw std::runtime_error(conn.error().text);
    if (!(*conn)->SetTimeout(kDeadline)) throw std::runtime_error("no deadline");
    return std::move(*conn);
  }

  std::shared_ptr<MemoryStore> store;

 private:
  std::shared_ptr<tarnpost::server::Server> server_;
  std::thread thread_;
  std::future<Status> result_;
  bool started_ = false;
};

// A server that opens each request as the account server would and lets
// the test answer it. Connections are served one after another; after the
// answer the server half-closes and reads what the client still sends.
class StandIn {
 public:
  using Answer = std::function<void(net::Conn&, const Reconstructed& request)>;

  explicit StandIn(Answer answer) : answer_(std::move(answer)) {
    auto l = net::Listener::Listen("127.0.0.1", 0);
    if (!l) throw std::runtime_error(l.error().text);
    listener_ = std::move(*l);
    thread_ = std::thread([this] { Loop(); });
  }
  ~StandIn() {
    listener_->Close();
    thread_.join();
  }
  AddressPtr address() const {
    return WithLocation(ServerKey()->Address, "127.0.0.1:" + std::to_string(listener_->Port()));
  }
  Client ClientFor(std::shared_ptr<const Identity> id) const {
    return CreateClient(std::move(id), address(), kDeadline);
  }
  int served() const { return served_; }

  // Signs reply as the account server and writes it encrypted for to. A
  // client that gave up early may have closed already; what it saw is what
  // the tests check.
  static Status Send(net::Conn& conn, const tarnpost::message::Message& reply,
                     const AddressPtr& to) {
    return tarnpost::message::SignAndSendToConnection(reply, *ServerKey(), to, conn);
  }

 private:
  void Loop() {
    while (true) {
      auto conn = listener_->Accept();
      if (!conn) return;
      (void)(*conn)->SetTimeout(kDeadline);
      ++served_;
      auto frame = tarnpost::message::ReadMessageFromConnection(**conn);
      if (frame) {
        auto request = frame->Reconstruct(*ServerKey(), TimeWindow::kCheck);
        if (request) answer_(**conn, *request);
      }
      (*conn)->CloseWrite();
      char sink[4096];
      while (true) {
        auto n = (*conn)->Read(sink);
        if (!n || *n == 0) break;
      }
      (*conn)->Close();
    }
  }

  Answer answer_;
  std::unique_ptr<net::Listener> listener_;
  std::thread thread_;
  std::atomic<int> served_{0};
};

// Opens a DAP reply frame as its requester would.
inline Result<Reconstructed> ReadReply(net::Conn& conn, const Identity& requester) {
  auto frame = tarnpost::message::ReadMessageFromConnection(conn);
  if (!frame) return Fail(frame.error());
  return frame->Reconstruct(requester, TimeWindow::kCheck);
}

}  // namespace orvella::dap::testing
