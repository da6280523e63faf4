/*
 * Tests Server by running it on a loopback port in a background thread (RunningServer) and talking
 * to it over real TCP connections, either as a signing client or by writing raw bytes.
 * MemoryDelegate records every storage call, error and log line under one mutex, and tests read
 * these back after WaitFinished. Three process-wide identities play the server, the requesting
 * client and a third user whose frames the server only stores. Helpers sign and encrypt requests
 * to the server key and undo the reply layers as the client, so each test checks what comes back,
 * what the delegate got and which error location was reported. Some tests count threads and
 * descriptors through /proc/self, one forks a child process to kill a server mid-save, and a death
 * test runs a server that is never told to quit.
 */
#include "tarnpost/server/server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "lib/log/logger.h"
#include "tarnpost/errors/errors.h"
#include "tarnpost/message/exchange.h"
#include "tarnpost/server/records.h"
#include "tarnpost/wire/frame.h"
#include "testing/bad_frames.h"
#include "testing/eventually.h"
#include "testing/message_fixtures.h"

namespace tarnpost::server {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using identity::Identity;
using message::EncryptedMessage;
using message::testing::RawMessage;
using orvella::Bytes;
using orvella::net::Conn;

// Bounds every wait in these tests, socket timeouts included, so a server that stops answering
// fails a test instead of hanging it.
constexpr auto kDeadline = 10s;

// Never destroyed: a connection thread may still hold the server's key
// while the process exits.
const std::shared_ptr<const Identity>& MakeIdentity() {
  // The heap shared_ptr is never freed, so static destruction never drops the identity; each call
  // creates a new identity, and each accessor below calls this once through its own function-local
  // static.
  return *new std::shared_ptr<const Identity>(*identity::CreateIdentity());
}
const std::shared_ptr<const Identity>& ServerKeyPtr() {
  // Created on first use and then shared by every test in the process; ServerKey, Client and
  // Stranger are three distinct keys.
  static const auto& id = MakeIdentity();
  return id;
}
const Identity& ServerKey() { return *ServerKeyPtr(); }
const Identity& Client() {
  static const auto& id = MakeIdentity();
  return *id;
}
const Identity& Stranger() {
  static const auto& id = MakeIdentity();
  return *id;
}

// A request header from the client to the server; with_key adds the
// client's RSA key blob, the return information.
message::Header RequestHeader(bool with_key = true) {
  // Addressed from the client to the server alone; the server replies to this header's sender.
  message::Header h = message::CreateHeader(Client().Address, {ServerKey().Address});
  // Without this key the server must find the client's key through its Router or answer with an
  // error, as the "no return information" case and ReturnAddressIsLookedUpWithoutKey show.
  if (with_key) h.EncryptionKey = crypto::RSAToBytes(Client().Address->EncryptionKey);
  return h;
}

// Close only sets the shared flag, which outlives the stream, so a test can see that the server
// closed it after the stream is gone.
class MemoryStream : public DataStream {
 public:
  // reader_ is built over data_, which works because data_ is declared first and so is initialized
  // first; declaring reader_ above data_ would have it read a buffer not yet constructed.
  MemoryStream(Bytes data, std::shared_ptr<std::atomic<bool>> closed)
      : data_(std::move(data)), reader_(data_), closed_(std::move(closed)) {}
  // The MemoryReader keeps the position between calls, so the server can read the body in pieces.
  Result<size_t> Read(std::span<char> buf) override { return reader_.Read(buf); }
  void Close() override { *closed_ = true; }

 private:
  Bytes data_;
  orvella::MemoryReader reader_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

// Storage in memory; records every call, error and log line.
class MemoryDelegate : public BasicServer {
 public:
  // One storage query as the delegate saw it; name stays empty for list queries, and since stays 0
  // for name queries.
  struct Lookup {
    std::string name;
    AddressPtr author;
    AddressPtr requester;
    uint64_t since = 0;
  };

  // Errors are only recorded, without waking waiters; tests read them after WaitFinished, which
  // wakes on log lines.
  void HandleError(const ServerError& error) override {
    std::lock_guard lock(mu_);
    errors_.push_back(error);
  }
  void LogMessage(const std::vector<std::string>& texts) override {
    std::lock_guard lock(mu_);
    // The kernel id of each thread that logs "Serving" is kept, for
    // AThreadThatIsDoneServesTheNextConnection.
    if (!texts.empty() && texts[0] == "Serving") serving_threads_.push_back(gettid());
    logs_.push_back(texts);
    // Wakes WaitFinished, whose predicate counts the "Finished with" lines in logs_.
    cv_.notify_all();
  }
  StoredData RetrieveDataForUser(const std::string& name, const AddressPtr& author,
                                 const AddressPtr& requester) override {
    std::lock_guard lock(mu_);
    // Recorded before the search, so a request for a missing name still shows up in Lookups.
    lookups_.push_back({name, author, requester});
    StoredData out;
    // Message and data are found independently: a name with a message but no data gives a null
    // Data, and each call hands out a new stream over a copy of the bytes, starting at the first
    // byte.
    if (auto it = messages_.find(name); it != messages_.end()) out.Message = it->second;
    if (auto it = data_.find(name); it != data_.end()) {
      // Every stream shares data_closed_, so one Close by the server sets DataClosed for the rest
      // of the delegate's life.
      out.Data = std::make_unique<MemoryStream>(it->second, data_closed_);
    }
    return out;
  }
  std::optional<EncryptedMessage> RetrieveMessageForUser(const std::string& name,
                                                         const AddressPtr& author,
                                                         const AddressPtr& requester) override {
    std::lock_guard lock(mu_);
    lookups_.push_back({name, author, requester});
    if (auto it = messages_.find(name); it != messages_.end()) return it->second;
    return std::nullopt;
  }
  std::optional<std::vector<EncryptedMessage>> RetrieveMessageListForUser(
      uint64_t since, const AddressPtr& author, const AddressPtr& requester) override {
    std::lock_guard lock(mu_);
    // The list query has no name; it is recorded with an empty name and its since value.
    lookups_.push_back({"", author, requester, since});
    // list_ starts as nullopt, meaning nothing stored for that author (the server answers code 5);
    // SetList with an empty vector gives an empty list instead.
    return list_;
  }
  Status SaveMessageDescription(EncryptedMessage message, const std::string& remote) override {
    std::lock_guard lock(mu_);
    // The refusal is checked first, so a refused message is neither kept nor its remote recorded;
    // Saved and SavedFrom stay the same length, entry i of one matching entry i of the other.
    if (refusal_) return orvella::Fail(*refusal_);
    saved_.push_back(std::move(message));
    saved_from_.push_back(remote);
    return orvella::Ok();
  }
  // Makes every later save fail with text.
  void RefuseSaves(orvella::Error error) {
    std::lock_guard lock(mu_);
    // The error stays set for the delegate's life; no call clears it.
    refusal_ = std::move(error);
  }

  void Store(const std::string& name, EncryptedMessage m) {
    std::lock_guard lock(mu_);
    // A second Store under the same name replaces the first.
    messages_[name] = std::move(m);
  }
  void StoreData(const std::string& name, Bytes data) {
    std::lock_guard lock(mu_);
    data_[name] = std::move(data);
  }
  void SetList(std::optional<std::vector<EncryptedMessage>> list) {
    std::lock_guard lock(mu_);
    list_ = std::move(list);
  }
  // The flag only ever goes from false to true.
  bool DataClosed() const { return *data_closed_; }

  // Waits (bounded) until n connections have been finished with.
  bool WaitFinished(size_t n) {
    std::unique_lock lock(mu_);
    // Returns false when kDeadline passes first; the predicate runs with mu_ held, as
    // CountFinished needs.
    return cv_.wait_for(lock, kDeadline, [&] { return CountFinished() >= n; });
  }
  std::vector<std::vector<std::string>> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  std::vector<ServerError> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  // The thread that served each connection, in order. Kernel thread ids:
  // a new thread may get the std::thread::id of one that has ended.
  std::vector<pid_t> ServingThreads() {
    std::lock_guard lock(mu_);
    return serving_threads_;
  }
  std::vector<Lookup> Lookups() {
    std::lock_guard lock(mu_);
    return lookups_;
  }
  std::vector<EncryptedMessage> Saved() {
    std::lock_guard lock(mu_);
    return saved_;
  }
  // The remote address each saved frame came from.
  std::vector<std::string> SavedFrom() {
    std::lock_guard lock(mu_);
    return saved_from_;
  }

 private:
  // Caller must hold mu_. Counts each log whose first text is "Finished with", the line written
  // after each connection; logs of "Starting Server on :0", "Serving" and "Finished with" count 1.
  size_t CountFinished() const {
    size_t n = 0;
    for (const auto& l : logs_) n += !l.empty() && l[0] == "Finished with";
    return n;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<std::string>> logs_;
  std::vector<ServerError> errors_;
  std::vector<pid_t> serving_threads_;
  std::vector<Lookup> lookups_;
  std::vector<EncryptedMessage> saved_;
  std::vector<std::string> saved_from_;
  std::optional<orvella::Error> refusal_;
  std::map<std::string, EncryptedMessage> messages_;
  std::map<std::string, Bytes> data_;
  std::optional<std::vector<EncryptedMessage>> list_;
  // Shared with every MemoryStream handed out, which keeps the flag alive as long as any stream
  // exists.
  std::shared_ptr<std::atomic<bool>> data_closed_ = std::make_shared<std::atomic<bool>>(false);
};

// Takes the types "ECHO" (two replies), "EMPTY", "FAIL", "REFUSE" and "ABORT".
class TestHandler : public Handler {
 public:
  Result<Replies> HandleMessage(const std::string& type, BytesView payload,
                                const message::Header& header, orvella::net::Stream&) override {
    // A plain error: the requester is told only "Error from handler.", while the sink gets this
    // text under "Sub-handler".
    if (type == "FAIL") return orvella::Fail("the store is down");
    // A protocol error: its text reaches the requester unchanged.
    if (type == "REFUSE") return orvella::Fail(orvella::Error::Protocol(6, "the account is full"));
    // The throw ends only this connection (TaskAbortEndsOnlyThatConnection); its text reaches the
    // sink.
    if (type == "ABORT") throw orvella::TaskAbort("Can't marshal something.");
    // "EMPTY" falls through to an empty list, which the server answers with "No response from
    // handler.".
    Replies replies;
    if (type == "ECHO") {
      for (const char* n : {"first", "second"}) {
        // Each reply is addressed from the server to the request's sender; payload "ping" gives
        // "first:ping" then "second:ping", sent in that order.
        replies.push_back(
            std::make_unique<RawMessage>(message::CreateHeader(ServerKey().Address, {header.From}),
                                         std::string(n) + ":" + std::string(payload), "ECHO-RES"));
      }
    }
    return replies;
  }
  bool HandlesType(const std::string& type) override {
    // Only these five types are claimed; any other, such as "NOPE", finds no handler.
    return type == "ECHO" || type == "EMPTY" || type == "FAIL" || type == "REFUSE" ||
           type == "ABORT";
  }
};

// Knows the client by alias "client" and by its text form.
class TestRouter : public routing::Router {
 public:
  Result<identity::AddressPtr> Lookup(const std::string& address,
                                      const routing::LookupType&) override {
    // Answers only for the client, by its full text form, so a request with neither key nor alias
    // still gets a return address.
    if (address == Client().Address->String()) return Client().Address;
    return orvella::Fail("Couldn't find that address.");
  }
  Result<identity::AddressPtr> LookupAlias(const std::string& alias,
                                           const routing::LookupType&) override {
    // Any other alias fails, which reaches the requester as "Cannot lookup return address.".
    if (alias == "client") return Client().Address;
    return orvella::Fail("Couldn't find that alias.");
  }
  orvella::Status Register(const identity::Identity&, const std::string&,
                           const std::map<std::string, routing::Redirect>&) override {
    // Accepts any registration and keeps nothing.
    return orvella::Ok();
  }
};

// Counts the entries of a /proc directory: threads under /proc/self/task, open descriptors under
// /proc/self/fd.
size_t Entries(const char* dir) {
  // A sanitizer runtime starts a helper thread with the first thread created;
  // let that happen before anyone takes a count.
  static const bool primed = [] {
    // Starting and joining one thread, once, makes any helper thread appear before the first
    // count, so it is not later taken for a server thread that never ended.
    std::thread([] {}).join();
    return true;
  }();
  (void)primed;
  // A snapshot taken afresh each call; callers that expect threads or sockets to go away poll it
  // through Eventually.
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                           std::filesystem::directory_iterator()));
}

// Polls until done() holds, for at most the test deadline.
bool Eventually(const std::function<bool()>& done) {
  // Fixes the deadline to kDeadline; returns false if done() never held in that time.
  return orvella::e2e::Eventually(done, kDeadline);
}

// A server on a free loopback port, stopped through Quit at the end.
class RunningServer {
 public:
  // Members start in declaration order: delegate, server_, then threads_before_, counted before
  // the server's own thread exists so the destructor can wait for the count to come back to it.
  explicit RunningServer(std::shared_ptr<routing::Router> router = nullptr,
                         orvella::net::ServerOptions limits = {},
                         std::shared_ptr<MemoryDelegate> with = nullptr)
      : delegate(with ? std::move(with) : std::make_shared<MemoryDelegate>()),
        server_(std::make_shared<Server>()),
        threads_before_(Entries("/proc/self/task")) {
    // Every field is set before StartServer runs, as the header requires.
    server_->Key = ServerKeyPtr();
    server_->Delegate = delegate;
    server_->Handlers = {std::make_shared<TestHandler>()};
    server_->Router = std::move(router);
    server_->Limits = limits;
    // Start is read below and Quit is sent on by Stop.
    server_->Start = orvella::channel::Channel<bool>::Make(0);
    server_->Quit = orvella::channel::Channel<bool>::Make(0);
    // The thread keeps its own shared_ptr copies of server and promise, so a thread detached by a
    // failed Stop still points at live objects.
    auto done = std::make_shared<std::promise<Status>>();
    result_ = done->get_future();
    // Port "0" lets the system choose a free port; location() reads it back through Port().
    thread_ = std::thread([server = server_, done] { done->set_value(server->StartServer("0")); });
    // false when no value arrives within kDeadline or the value is false; tests assert started()
    // first.
    started_ = server_->Start.RecvFor(kDeadline).value_or(false);
  }
  ~RunningServer() {
    // A test that already called Stop (QuitStopsTheServer) is not stopped twice: Quit takes one
    // value.
    if (!stopped_) {
      EXPECT_TRUE(Stop()) << "the server did not stop";
    }
    // Connection threads outlive the stop; the process must not exit under
    // them.
    EXPECT_TRUE(Eventually([&] { return Entries("/proc/self/task") <= threads_before_; }));
  }

  bool started() const { return started_; }
  std::string location() const { return "127.0.0.1:" + std::to_string(server_->Port()); }
  Server& server() { return *server_; }

  std::unique_ptr<Conn> Connect() {
    // On failure the test is marked failed and nullptr returned, so callers ASSERT_TRUE on the
    // result.
    auto conn = orvella::net::Dial(location());
    EXPECT_TRUE(conn) << conn.error().text;
    if (!conn) return nullptr;
    // A deadline on every read and write turns a silent server into a failed read instead of a
    // hung test.
    EXPECT_TRUE((*conn)->SetTimeout(kDeadline));
    return std::move(*conn);
  }

  // Sends Quit and waits, bounded, for StartServer to return.
  bool Stop() {
    // Set first, so the destructor never sends a second Quit even when this attempt fails.
    stopped_ = true;
    // kDone only when the server took the value within kDeadline.
    if (server_->Quit.SendFor(true, kDeadline) != orvella::channel::Outcome::kDone) {
      // Destroying a joinable std::thread terminates the process, so a server that will not stop
      // is detached and left running instead of joined forever.
      thread_.detach();
      return false;
    }
    if (result_.wait_for(kDeadline) != std::future_status::ready) {
      thread_.detach();
      return false;
    }
    thread_.join();
    // What StartServer returned: success after a stop, or its listen failure.
    status_ = result_.get();
    return true;
  }
  const Status& status() const { return status_; }

  std::shared_ptr<MemoryDelegate> delegate;

 private:
  std::shared_ptr<Server> server_;
  std::thread thread_;
  std::future<Status> result_;
  Status status_;
  size_t threads_before_;
  bool started_ = false;
  bool stopped_ = false;
};

// Signs with signer (the client unless said otherwise), encrypts to the
// server and writes one frame.
void SendRequest(Conn& conn, const message::Message& request, const Identity& signer = Client()) {
  // Signs as signer and encrypts to the server key; ASSERT_TRUE in a void helper returns from the
  // helper only, so the caller goes on after a failed send.
  auto sent = message::SignAndSendToConnection(request, signer, ServerKey().Address, conn);
  ASSERT_TRUE(sent) << sent.error().text;
}

// Reads one frame and undoes the layers as the client.
Result<message::Reconstructed> ReadReply(Conn& conn) {
  // Reads one length-prefixed frame; the end, a reset or a timeout comes back as the error.
  auto received = message::ReadMessageFromConnection(conn);
  if (!received) return std::unexpected(received.error());
  // Decrypts with the client's key and checks the signature, with the time window checked
  // (kCheck).
  return received->Reconstruct(Client(), message::TimeWindow::kCheck);
}

void ExpectError(Conn& conn, errors::Code code, const std::string& text) {
  auto reply = ReadReply(conn);
  ASSERT_TRUE(reply) << reply.error().text;
  ASSERT_EQ(reply->Type, "ERR");
  // The error reply carries a code and a description; an unknown type gives code 6 and "Unable to
  // handle message type.".
  errors::Error error = errors::CreateErrorFromBytes(reply->Data, reply->Header);
  EXPECT_EQ(error.Code, code);
  EXPECT_EQ(error.Description, text);
  // Signed by the server, for everyone.
  EXPECT_EQ(reply->Header.From->String(), ServerKey().Address->String());
}

// A duration as the log line writes it: digits and a point, then a unit.
bool IsDuration(const std::string& text) {
  // The unit is matched at the end of text and the rest must be digits or points: "1.25ms" matches
  // "ms" leaving "1.25"; "ms" alone is no longer than its unit and is skipped; a mismatch only
  // moves on, so the order of units does not matter, and "µs" is three bytes in UTF-8, as size()
  // counts it.
  for (const char* unit : {"ns", "µs", "ms", "s"}) {
    const std::string u = unit;
    if (text.size() <= u.size() || text.compare(text.size() - u.size(), u.size(), u) != 0) continue;
    const std::string number = text.substr(0, text.size() - u.size());
    if (number.find_first_not_of("0123456789.") == std::string::npos) return true;
  }
  return false;
}

// Nothing more arrives: the server closed the connection.
void ExpectClosed(Conn& conn) {
  char byte;
  // A 0-byte read is an orderly end; a reset or timeout comes back as an error and fails the
  // assertion, so this also tells a close from a reset.
  auto n = conn.Read(std::span<char>(&byte, 1));
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(*n, 0u);
}

// A message as a user would store it on the server: from the client to the
// stranger, encrypted, kept as its bytes.
EncryptedMessage StoredMessage(const std::string& body) {
  // Addressed to the stranger, not the server, so the server can store it but never open it.
  message::Header h = message::CreateHeader(Client().Address, {Stranger().Address});
  auto signed_message = message::SignMessage(RawMessage(h, body, "MAI"), Client());
  auto encrypted = signed_message->EncryptWithKey(Stranger().Address);
  // Round-tripped through bytes, so comparisons use the form that parsing produces.
  return *message::CreateEncryptedMessageFromBytes(*encrypted->ToBytes());
}

// The length-prefixed form in which the server writes a stored frame back, used to predict the raw
// answer bytes.
Bytes Frame(const EncryptedMessage& m) { return wire::PrefixBytes(*m.ToBytes()); }

TEST(ServerTest, FrameNotForTheServerIsSavedWithoutReply) {
  RunningServer s;
  ASSERT_TRUE(s.started());
  // Both cases are frames the server cannot take as a request to itself: one encrypted to the
  // stranger, one not encrypted at all; each is stored and its connection closed without a reply.
  message::Header h = message::CreateHeader(Client().Address, {Stranger().Address});
  auto signed_message = message::SignMessage(RawMessage(h, "x", "MDE"), Client());
  ASSERT_TRUE(signed_message);
  const std::vector<std::pair<std::string, EncryptedMessage>> cases = {
      {"for another address", *signed_message->EncryptWithKey(Stranger().Address)},
      {"not encrypted", *signed_message->UnencryptedMessage()},
  };
  std::vector<std::string> senders;
  for (const auto& [name, m] : cases) {
    SCOPED_TRACE(name);
    auto conn = s.Connect();
    ASSERT_TRUE(conn);
    // The client's local address is what the server sees as the remote end; SavedFrom must list
    // these in sending order.
    senders.push_back(conn->LocalAddress());
    ASSERT_TRUE(m.SendMessageToConnection(*conn));
    // No reply comes before the close: the sender learns nothing but the end.
    ExpectClosed(*conn);
  }
  // Each connection was closed before the next was opened, so the saves arrive in case order.
  ASSERT_TRUE(s.delegate->WaitFinished(cases.size()));
  auto saved = s.delegate->Saved();
  ASSERT_EQ(saved.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(*saved[i].ToBytes(), *cases[i].second.ToBytes());
  }
  // Each with the address of the connection it came on.
  EXPECT_EQ(s.delegate->SavedFrom(), senders);
}

// A frame the delegate refuses to keep is answered with its reason, and the
// refusal is reported once.
TEST(ServerTest, RefusedFrameNotForTheServerIsAnsweredWithTheReason) {
  // A protocol error keeps its code; any other refusal is code 6.
  struct Case {
    orvella::Error refusal;
    errors::Code code;
  } cases[] = {
      {orvella::Error::Text("No room for it."), 6},
      {orvella::Error::Protocol(4, "Nobody here."), 4},
  };
  // A new server per case, so the sink holds exactly one error: the refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal.text);
    RunningServer s;
    ASSERT_TRUE(s.started());
    // Every save from here on fails with this case's error.
    s.delegate->RefuseSaves(c.refusal);
    message::Header h = message::CreateHeader(Client().Address, {Stranger().Address});
    auto m = message::SignMessage(RawMessage(h, "x", "MDE"), Client())->EncryptWithKey(
        Stranger().Address);
    ASSERT_TRUE(m);
    auto conn = s.Connect();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(m->SendMessageToConnection(*conn));
    // The refusal text comes back as an ERR; a plain-text refusal becomes code 6, the protocol one
    // keeps its 4.
    ExpectError(*conn, c.code, c.refusal.text);
    ASSERT_TRUE(s.delegate->WaitFinished(1));
    EXPECT_TRUE(s.delegate->Saved().empty());
    auto errors = s.delegate->Errors();
    ASSERT_EQ(errors.size(), 1u);
    // The refusal also reaches the sink, under "Save Message Description".
    EXPECT_EQ(errors[0].Location, "Save Message Description");
    EXPECT_EQ(errors[0].Error.text, c.refusal.text);
  }
}

// Saves that wait for a gate, then store, fail or refuse as told.
class GatedDelegate : public MemoryDelegate {
 public:
  // kThrow throws TaskAbort, kRefuseForNow returns a kTryLater protocol error with text "Not
  // now.", and kStore stores as MemoryDelegate does.
  enum class Outcome { kStore, kThrow, kRefuseForNow };

  // Each save blocks here until Open sets an outcome; the outcome stays set, so every later save
  // applies it at once, which the stored cases rely on when their second send is stored too.
  Status SaveMessageDescription(EncryptedMessage message, const std::string& remote) override {
    std::unique_lock lock(gate_mu_);
    // Counts saves that reached the gate, for WaitSaving.
    ++waiting_;
    gate_cv_.notify_all();
    gate_cv_.wait(lock, [&] { return outcome_.has_value(); });
    const Outcome outcome = *outcome_;
    // The gate lock is released before the outcome is applied, so no save holds gate_mu_ while it
    // takes MemoryDelegate's mu_ or throws.
    lock.unlock();
    if (outcome == Outcome::kThrow) throw orvella::TaskAbort("The store went away.");
    if (outcome == Outcome::kRefuseForNow) {
      return orvella::Fail(orvella::Error::Protocol(errors::kTryLater, "Not now."));
    }
    return MemoryDelegate::SaveMessageDescription(std::move(message), remote);
  }
  // false if no save reached the gate within kDeadline.
  bool WaitSaving() {
    std::unique_lock lock(gate_mu_);
    return gate_cv_.wait_for(lock, kDeadline, [&] { return waiting_ > 0; });
  }
  void Open(Outcome outcome) {
    std::lock_guard lock(gate_mu_);
    outcome_ = outcome;
    gate_cv_.notify_all();
  }

 private:
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  int waiting_ = 0;
  std::optional<Outcome> outcome_;
};

// An alert for the stranger, whose alerts go to location; padded, it
// arrives in more pieces than the server reads at once.
EncryptedMessage AlertTo(const std::string& location, size_t padding = 0) {
  // A copy of the stranger's address, so the shared identity keeps its own Location.
  auto to = std::make_shared<identity::Address>(*Stranger().Address);
  to->Location = location;
  message::Header h = message::CreateHeader(Client().Address, {to});
  // A padding of 300 << 10 adds 307200 bytes to the body.
  return *message::SignMessage(RawMessage(h, "alert" + std::string(padding, 'p'), "MDE"), Client())
              ->EncryptWithKey(to);
}

// Whether the peer has sent anything, its end included, without waiting.
bool PeerSentSomething(Conn& conn) {
  char byte;
  // MSG_PEEK leaves any byte in the socket and MSG_DONTWAIT makes an empty socket fail with EAGAIN
  // at once; data (above 0), the end (0) or any other error, such as a reset, count as sent.
  return ::recv(conn.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0 || errno != EAGAIN;
}

// While a frame for a user is being stored its sender hears nothing, not
// even the end of the connection; then a close once it is stored, the
// refusal once it is refused, and a reset when the save fails: only a
// stored frame reads as taken to our sender.
TEST(ServerTest, TheSenderHearsTakenOnlyOnceTheFrameIsStored) {
  using Outcome = GatedDelegate::Outcome;
  struct Case {
    const char* what;
    Outcome outcome;
    bool reset;           // the connection ends with a reset
    errors::Code answer;  // 0: no answer
    size_t padding = 0;
  } cases[] = {
      {"stored", Outcome::kStore, false, 0},
      {"large, stored", Outcome::kStore, false, 0, 300 << 10},
      {"refused for now", Outcome::kRefuseForNow, false, errors::kTryLater},
      {"failed", Outcome::kThrow, true, 0},
      {"large, failed", Outcome::kThrow, true, 0, 300 << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new delegate and server per case, so the gate starts closed and the first save of each
    // case blocks.
    auto delegate = std::make_shared<GatedDelegate>();
    RunningServer s(nullptr, {}, delegate);
    ASSERT_TRUE(s.started());
    const EncryptedMessage alert = AlertTo(s.location(), c.padding);
    // As a plain sender sees it: it writes one frame and reads whatever
    // comes back.
    auto conn = s.Connect();
    ASSERT_TRUE(conn);
    // The whole frame is written; WaitSaving then shows the server is inside the save.
    ASSERT_TRUE(alert.SendMessageToConnection(*conn));
    ASSERT_TRUE(delegate->WaitSaving());
    // Nothing at all while the save is held, not even the end of the connection.
    EXPECT_FALSE(PeerSentSomething(*conn));
    delegate->Open(c.outcome);
    // Only the refusal case expects an answer before the end; its text comes from GatedDelegate.
    if (c.answer != 0) ExpectError(*conn, c.answer, "Not now.");
    char byte;
    // Then the end: a 0-byte read, and WasReset tells whether it came as a reset, as only a thrown
    // save should.
    auto n = conn->Read(std::span<char>(&byte, 1));
    ASSERT_TRUE(n) << n.error().text;
    EXPECT_EQ(*n, 0u);
    EXPECT_EQ(conn->WasReset(), c.reset);
    // As our sender sees it.
    Status sent = alert.Send();
    if (c.outcome == Outcome::kStore) {
      EXPECT_TRUE(sent) << sent.error().text;
      // One save from the frame written by hand and one from Send.
      EXPECT_EQ(s.delegate->Saved().size(), 2u);
    } else {
      ASSERT_FALSE(sent);
      // Only the refusal is a protocol error, with kTryLater as its code; a failed save reaches
      // the sender as a reset without a code.
      EXPECT_EQ(sent.error().kind == orvella::ErrorKind::kProtocol, c.answer != 0)
          << sent.error().text;
      if (c.answer != 0) {
        EXPECT_EQ(sent.error().code, static_cast<int>(c.answer));
      }
      if (c.reset) {
        EXPECT_NE(sent.error().text.find("reset"), std::string::npos);
      }
      EXPECT_TRUE(s.delegate->Saved().empty());
    }
  }
}

// A server killed while it stores a frame for a user: our sender reads the
// end of the connection as not taken.
TEST(ServerTest, AServerKilledWhileStoringResetsTheSender) {
  (void)ServerKey(), (void)Client(), (void)Stranger();  // the keys, made before the fork
  // saving carries one byte when the child's save begins; port_pipe carries the port the child's
  // server chose.
  int saving[2], port_pipe[2];
  ASSERT_EQ(pipe(saving), 0);
  ASSERT_EQ(pipe(port_pipe), 0);
  // The keys were made above, so the child inherits the same identities and its server decrypts
  // what the parent encrypts.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Saves never end here; each says that it began.
    class Stuck : public MemoryDelegate {
     public:
      explicit Stuck(int fd) : fd_(fd) {}
      // Never returns: the save stays open until the process is killed.
      Status SaveMessageDescription(EncryptedMessage, const std::string&) override {
        (void)!write(fd_, "s", 1);
        while (true) pause();
      }

     private:
      int fd_;
    };
    auto server = std::make_shared<Server>();
    server->Key = ServerKeyPtr();
    server->Delegate = std::make_shared<Stuck>(saving[1]);
    server->Start = orvella::channel::Channel<bool>::Make(0);
    // Detached: the child never stops its server, and ends only by SIGKILL or _Exit.
    std::thread([server] { (void)server->StartServer("0"); }).detach();
    // _Exit ends the child without destructors; the parent's port read then meets the end of the
    // pipe and fails.
    if (!server->Start.RecvFor(kDeadline).value_or(false)) std::_Exit(1);
    const uint16_t port = server->Port();
    (void)!write(port_pipe[1], &port, sizeof port);
    while (true) pause();
  }
  // With the parent's write ends closed, a child that dies before writing gives the reads an end
  // instead of a hang.
  close(saving[1]);
  close(port_pipe[1]);
  uint16_t port = 0;
  ASSERT_EQ(read(port_pipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  const EncryptedMessage alert = AlertTo("127.0.0.1:" + std::to_string(port));
  // Send runs on its own thread because it blocks until the server answers or goes away.
  auto sent = std::async(std::launch::async, [&] { return alert.Send(); });
  char began = 0;
  // The child's save has begun, so the frame fully arrived.
  EXPECT_EQ(read(saving[0], &began, 1), 1);
  EXPECT_NE(sent.wait_for(0s), std::future_status::ready);  // nothing heard yet
  // SIGKILL cannot be caught: the kernel closes the child's sockets with the save unfinished.
  kill(child, SIGKILL);
  int status = 0;
  // Reaps the child so it does not linger as a zombie.
  waitpid(child, &status, 0);
  ASSERT_EQ(sent.wait_for(kDeadline), std::future_status::ready);
  Status result = sent.get();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text.find("reset"), std::string::npos) << result.error().text;
  close(saving[0]);
  close(port_pipe[0]);
}

// A frame whose payload stops coming is closed once the read deadline has
// passed, without an answer; the server serves on.
TEST(ServerTest, HalfSentFrameIsClosedAfterTheReadDeadline) {
  orvella::net::ServerOptions limits;
  // Far under the client's kDeadline, so a close that comes within kDeadline came from the server.
  limits.ReadTimeout = 200ms;
  RunningServer s(nullptr, limits);
  ASSERT_TRUE(s.started());
  auto conn = s.Connect();
  ASSERT_TRUE(conn);
  // A frame header followed by only part of its payload; nothing more is ever sent on this
  // connection.
  ASSERT_TRUE(conn->Write(std::string("TP\x00\x00\x01\x00half", 10)));
  const auto start = std::chrono::steady_clock::now();
  ExpectClosed(*conn);
  // Otherwise the client's own timeout, not the server, ended the read.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kDeadline);
  message::Header h = message::CreateHeader(Client().Address, {Stranger().Address});
  // Not encrypted, so stored rather than answered; it shows a connection is still served after the
  // timed-out one.
  auto m = message::SignMessage(RawMessage(h, "x", "MDE"), Client())->UnencryptedMessage();
  auto next = s.Connect();
  ASSERT_TRUE(m->SendMessageToConnection(*next));
  ExpectClosed(*next);
  EXPECT_TRUE(s.delegate->WaitFinished(1));
}

// Connections that send nothing, or stall inside their frame, take no
// thread: the threads stay within their bound and a request is served.
TEST(ServerTest, IdleConnectionsHoldNoThreads) {
  orvella::net::ServerOptions limits;
  // At most four threads serve connections at once.
  limits.MaxThreads = 4;
  // Counted before RunningServer exists, so its StartServer thread is the "+ 1" below.
  const size_t before = Entries("/proc/self/task");
  RunningServer s(nullptr, limits);
  ASSERT_TRUE(s.started());
  std::vector<std::unique_ptr<Conn>> idle;
  // 200 connections held open: those with i % 4 of 0 or 2 send nothing, 1 sends a partial header
  // and 3 a frame short of its last byte; if any held a thread, four of them would starve the good
  // request.
  for (int i = 0; i < 200; ++i) {
    idle.push_back(s.Connect());
    ASSERT_TRUE(idle.back());
    if (i % 4 == 1) {
      ASSERT_TRUE(idle.back()->Write(std::string("TP\x00\x00", 4)));
    }
    // The whole frame but its last byte, which the server waits for
    // before it takes a thread.
    if (i % 4 == 3) {
      ASSERT_TRUE(idle.back()->Write(std::string("TP\x00\x00\x00\x05four", 10)));
    }
  }
  // The good request comes last, on connection 201.
  message::Header h = message::CreateHeader(Client().Address, {Stranger().Address});
  auto m = message::SignMessage(RawMessage(h, "x", "MDE"), Client())->UnencryptedMessage();
  auto conn = s.Connect();
  ASSERT_TRUE(m->SendMessageToConnection(*conn));
  ExpectClosed(*conn);
  EXPECT_TRUE(s.delegate->WaitFinished(1));
  // The serving thread that runs StartServer, and at most four of the server's.
  EXPECT_LE(Entries("/proc/self/task"), before + 1 + 4);
}

// The handling runs on any byte stream, without a socket.
TEST(ServerTest, ServesARequestOnAMemoryStream) {
  // No port and no Quit: ServeStream is called directly on a memory stream.
  Server server;
  server.Key = ServerKeyPtr();
  auto delegate = std::make_shared<MemoryDelegate>();
  server.Delegate = delegate;
  // A valid frame around bytes that are no message; "peer:1" is the stream's remote name.
  orvella::net::MemoryStream stream(wire::PrefixBytes("not a message"), "peer:1");
  server.ServeStream(stream);
  // ServeStream closes the stream when it is done.
  EXPECT_TRUE(stream.Closed());
  // The reply is parsed back from everything the server wrote, as a client would read it.
  orvella::MemoryReader reply(stream.Written());
  auto received = message::ReadMessageFromConnection(reply);
  ASSERT_TRUE(received) << received.error().text;
  auto opened = received->Reconstruct(Client(), message::TimeWindow::kCheck);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(opened->Type, "ERR");
  EXPECT_EQ(errors::CreateErrorFromBytes(opened->Data, opened->Header).Description,
            "Unable to read message properly.");
}

TEST(ServerTest, RequestsThatFailGetTheirErrorReply) {
  RunningServer s;
  ASSERT_TRUE(s.started());
  // An XFL body asking for the client's own messages since 0, reused by the "XFL with nothing
  // stored" case.
  const Bytes xfl_body =
      *CreateTransferMessageList(0, Client().Address, ServerKey().Address, Client().Address)
           .ToBytes();
  // Stamped when sent: time only moves an old request further out of the
  // window, while one from the future moves into it, so that one is far ahead.
  auto shifted = [](int64_t seconds) {
    // Shifted from the time the header is made: shifted(-601) is stamped 601 s in the past,
    // shifted(3600) an hour ahead.
    message::Header h = RequestHeader();
    h.Timestamp += seconds;
    return h;
  };

  // An empty location means the failure is answered without any sink entry.
  struct Case {
    std::string name;
    std::function<void(Conn&)> send;
    errors::Code code;
    std::string text;
    std::string location;  // the error sink's, when there is one
  };
  const std::vector<Case> cases = {
      {"signed by another key",
       [](Conn& c) { SendRequest(c, RawMessage(RequestHeader(), "x", "ECHO"), Stranger()); }, 6,
       "Unable to unpack transfer message.", "Verifying Message Structure"},
      {"601 s old", [&](Conn& c) { SendRequest(c, RawMessage(shifted(-601), "x", "ECHO")); }, 6,
       "Unable to unpack transfer message.", "Verifying Message Structure"},
      {"an hour ahead", [&](Conn& c) { SendRequest(c, RawMessage(shifted(3600), "x", "ECHO")); }, 6,
       "Unable to unpack transfer message.", "Verifying Message Structure"},
      {"bad signature",
       [](Conn& c) {
         auto sm = *message::SignMessage(RawMessage(RequestHeader(), "x", "ECHO"), Client());
         // One signature value replaced, so the message still parses but fails verification: code
         // 1, not 6.
         sm.Signature[0].set_r(Bytes(32, '\x01'));
         ASSERT_TRUE(sm.EncryptWithKey(ServerKey().Address)->SendMessageToConnection(c));
       },
       1, "Message contains invalid signature.", "Verify Signature"},
      {"undecryptable",
       [](Conn& c) {
         auto sm = *message::SignMessage(RawMessage(RequestHeader(), "x", "ECHO"), Client());
         auto bytes = *sm.EncryptWithKey(ServerKey().Address)->ToBytes();
         wire::EncryptedMessage record;
         ASSERT_TRUE(wire::Unmarshal(bytes, record));
         // The first header's key is replaced with bytes the server cannot decrypt, then the
         // record is re-marshalled and framed by hand.
         record.mutable_header(0)->set_key(Bytes(256, '\x07'));
         ASSERT_TRUE(c.Write(wire::PrefixBytes(*wire::Marshal(record))));
       },
       6, "Unable to decrypt message.", "Decrypt Message"},
      {"garbage", [](Conn& c) { ASSERT_TRUE(c.Write("hello, server")); }, 6,
       "Unable to read message properly.", "Read Message From Connection"},
      {"unknown type", [](Conn& c) { SendRequest(c, RawMessage(RequestHeader(), "x", "NOPE")); }, 6,
       "Unable to handle message type.", ""},
      {"no return information and no router",
       [](Conn& c) { SendRequest(c, RawMessage(RequestHeader(false), "x", "ECHO")); }, 6,
       "No router to lookup your address. Must provide return information.", ""},
      {"handler error", [](Conn& c) { SendRequest(c, RawMessage(RequestHeader(), "", "FAIL")); }, 6,
       "Error from handler.", "Sub-handler"},
      {"handler refusal",
       [](Conn& c) { SendRequest(c, RawMessage(RequestHeader(), "", "REFUSE")); }, 6,
       "the account is full", "Sub-handler"},
      {"no replies", [](Conn& c) { SendRequest(c, RawMessage(RequestHeader(), "", "EMPTY")); }, 6,
       "No response from handler.", ""},
      {"XFM body unreadable",
       [](Conn& c) { SendRequest(c, RawMessage(RequestHeader(), "\xff\xff", "XFM")); }, 6,
       "Unable to unpack transfer message.", ""},
      {"XFM for a missing message",
       [](Conn& c) {
         SendRequest(c, CreateTransferMessage("gone", Client().Address, ServerKey().Address,
                                              Client().Address));
       },
       5, "That message doesn't exist.", "Loading message from Server"},
      {"XFL body unreadable",
       [](Conn& c) { SendRequest(c, RawMessage(RequestHeader(), "\xff\xff", "XFL")); }, 6,
       "Unable to unpack transfer message list.", ""},
      {"XFL with nothing stored",
       [&](Conn& c) { SendRequest(c, RawMessage(RequestHeader(), xfl_body, "XFL")); }, 5,
       "Couldn't find any messages for that user.", "Loading message from Server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted per case, since the sink accumulates across the loop.
    const size_t errors_before = s.delegate->Errors().size();
    auto conn = s.Connect();
    ASSERT_TRUE(conn);
    c.send(*conn);
    // The half-close marks the request complete; a frame cut short then ends in the read error
    // instead of waiting out the read deadline.
    conn->CloseWrite();
    // Each failure is one ERR followed by the close.
    ExpectError(*conn, c.code, c.text);
    ExpectClosed(*conn);
    auto errors = s.delegate->Errors();
    if (c.location.empty()) {
      EXPECT_EQ(errors.size(), errors_before);
    } else {
      ASSERT_EQ(errors.size(), errors_before + 1);
      EXPECT_EQ(errors.back().Location, c.location);
    }
  }
  // The sink gets the cause the requester is not told.
  bool saw_handler_error = false, saw_missing_name = false;
  // The requester saw only "Error from handler." and "That message doesn't exist."; the causes are
  // only in the sink.
  for (const auto& e : s.delegate->Errors()) {
    saw_handler_error |= e.Location == "Sub-handler" && e.Error.text == "the store is down";
    saw_missing_name |= e.Error.text == "Couldn't find message namedgone";
  }
  EXPECT_TRUE(saw_handler_error);
  EXPECT_TRUE(saw_missing_name);
}

TEST(ServerTest, XflWithoutReturnKeyCannotBeAnswered) {
  RunningServer s;
  ASSERT_TRUE(s.started());
  // An empty list exists, so the lookup succeeds and the failure lies in answering it.
  s.delegate->SetList(std::vector<EncryptedMessage>{});
  auto conn = s.Connect();
  ASSERT_TRUE(conn);
  // No key in the header and no router: the list cannot be encrypted back to the requester.
  TransferMessageList request(RequestHeader(/*with_key=*/false));
  request.Author = Client().Address;
  SendRequest(*conn, request);
  // Code 7, unlike the 6 of the failures above, and still signed by the server.
  ExpectError(*conn, 7, "Unable to pack return message.");
  ExpectClosed(*conn);
  ASSERT_TRUE(s.delegate->WaitFinished(1));
  auto errors = s.delegate->Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Location, "Sending message list to connection.");
}

TEST(ServerTest, HandlerRepliesAreSignedEncryptedAndInOrder) {
  RunningServer s;
  ASSERT_TRUE(s.started());
  auto conn = s.Connect();
  ASSERT_TRUE(conn);
  SendRequest(*conn, RawMessage(RequestHeader(), "ping", "ECHO"));
  // Replies arrive in the handler's order, each its own frame on the same connection.
  for (const char* expected : {"first:ping", "second:ping"}) {
    auto received = message::ReadMessageFromConnection(*conn);
    ASSERT_TRUE(received) << received.error().text;
    // Encrypted to the client: nobody else can read it.
    EXPECT_FALSE(received->Decrypt(Stranger()));
    auto reply = received->Reconstruct(Client(), message::TimeWindow::kCheck);
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->Type, "ECHO-RES");
    EXPECT_EQ(reply->Data, expected);
    EXPECT_EQ(reply->Header.From->String(), ServerKey().Address->String());
  }
  ExpectClosed(*conn);
}

TEST(ServerTest, ReturnAddressIsLookedUpWithoutKey) {
  struct Case {
    std::string name;
    std::string alias;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"by alias", "client", true},
      {"by fingerprint", "", true},
      {"unknown alias", "someone", false},
  };
  // The router is the only source of the client's key, since every case sends without one.
  RunningServer s(std::make_shared<TestRouter>());
  ASSERT_TRUE(s.started());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = s.Connect();
    ASSERT_TRUE(conn);
    message::Header h = RequestHeader(false);
    // An empty alias leaves the server to find the client by its address's text form.
    h.Alias = c.alias;
    SendRequest(*conn, RawMessage(h, "ping", "ECHO"));
    if (c.answered) {
      auto reply = ReadReply(*conn);
      ASSERT_TRUE(reply) << reply.error().text;
      EXPECT_EQ(reply->Data, "first:ping");
    } else {
      ExpectError(*conn, 6, "Cannot lookup return address.");
      ExpectClosed(*conn);
    }
  }
}

TEST(ServerTest, XfmAnswersTheStoredFrameByteForByte) {
  RunningServer s;
  ASSERT_TRUE(s.started());
  const EncryptedMessage stored = StoredMessage(std::string(1024, 'm'));
  const Bytes data = "IV and ciphertext of an attachment";
  s.delegate->Store("note", stored);
  s.delegate->StoreData("note", data);

  for (bool with_data : {false, true}) {
    SCOPED_TRACE(with_data ? "with data" : "message only");
    auto conn = s.Connect();
    ASSERT_TRUE(conn);
    TransferMessage request =
        CreateTransferMessage("note", Client().Address, ServerKey().Address, Client().Address);
    // Selects whether the data body follows the stored frame.
    request.Data = with_data;
    SendRequest(*conn, request);
    // ReadAll reads until the server closes: the answer is the stored frame unchanged, not a reply
    // the server signed, plus the data body if asked for.
    auto answer = orvella::ReadAll(*conn);
    ASSERT_TRUE(answer) << answer.error().text;
    // Without data the bytes equal Frame(stored); with data they are Frame(stored) followed by the
    // 34 bytes of data.
    EXPECT_EQ(*answer, Frame(stored) + (with_data ? data : ""));
  }
  // The server closed the data stream after reading it.
  EXPECT_TRUE(s.delegate->DataClosed());
  auto lookups = s.delegate->Lookups();
  // One lookup per request, carrying the XFM's name, author and requester.
  ASSERT_EQ(lookups.size(), 2u);
  for (const auto& l : lookups) {
    EXPECT_EQ(l.name, "note");
    EXPECT_EQ(l.author->String(), Client().Address->String());
    EXPECT_EQ(l.requester->String(), Client().Address->String());
  }
}

TEST(ServerTest, XflAnswersTheCountThenTheStoredFrames) {
  const std::vector<EncryptedMessage> two = {StoredMessage("one"), StoredMessage("two")};
  // Once with an empty list and once with two messages, each on a new server.
  for (const auto& list : {std::vector<EncryptedMessage>{}, two}) {
    SCOPED_TRACE(list.size());
    RunningServer s;
    ASSERT_TRUE(s.started());
    s.delegate->SetList(list);
    auto conn = s.Connect();
    ASSERT_TRUE(conn);
    SendRequest(*conn, CreateTransferMessageList(1234, Client().Address, ServerKey().Address,
                                                 Stranger().Address));
    // First a signed "MLI" reply that carries only the count.
    auto reply = ReadReply(*conn);
    ASSERT_TRUE(reply) << reply.error().text;
    ASSERT_EQ(reply->Type, "MLI");
    auto count = CreateMessageListFromBytes(reply->Data, reply->Header);
    ASSERT_TRUE(count);
    EXPECT_EQ(count->Length, list.size());

    Bytes expected;
    for (const auto& m : list) expected += Frame(m);
    // Then the stored frames unchanged, one after another, until the server closes; nothing for
    // the empty list.
    auto rest = orvella::ReadAll(*conn);
    ASSERT_TRUE(rest) << rest.error().text;
    EXPECT_EQ(*rest, expected);

    auto lookups = s.delegate->Lookups();
    ASSERT_EQ(lookups.size(), 1u);
    // The request's fields reach the delegate: since 1234, the stranger as author and the client
    // as requester.
    EXPECT_EQ(lookups[0].since, 1234u);
    EXPECT_EQ(lookups[0].author->String(), Stranger().Address->String());
    EXPECT_EQ(lookups[0].requester->String(), Client().Address->String());
  }
}

TEST(ServerTest, LogsEachConnectionWithItsDuration) {
  RunningServer s;
  ASSERT_TRUE(s.started());
  auto conn = s.Connect();
  ASSERT_TRUE(conn);
  const std::string local = conn->LocalAddress();
  SendRequest(*conn, RawMessage(RequestHeader(), "ping", "ECHO"));
  // The connection is drained to its end before waiting for the log line.
  conn->CloseWrite();
  ASSERT_TRUE(orvella::ReadAll(*conn));
  ASSERT_TRUE(s.delegate->WaitFinished(1));

  auto logs = s.delegate->Logs();
  // One start line and one "Serving"/"Finished with" pair per connection; the start line shows the
  // port as given, ":0", not as chosen.
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0], (std::vector<std::string>{"Starting Server on :0"}));
  EXPECT_EQ(logs[1], (std::vector<std::string>{"Serving", local}));
  ASSERT_EQ(logs[2].size(), 4u);
  EXPECT_EQ(logs[2][0], "Finished with");
  EXPECT_EQ(logs[2][1], local);
  EXPECT_EQ(logs[2][2], "in");
  // The duration is its own text, such as "1.2ms".
  EXPECT_TRUE(IsDuration(logs[2][3])) << logs[2][3];
}

TEST(ServerTest, EachKindOfBadFrameGetsTheReadError) {
  RunningServer s;
  ASSERT_TRUE(s.started());
  for (const auto& [name, bytes] : wire::testing::BadFrames()) {
    SCOPED_TRACE(name);
    auto conn = s.Connect();
    ASSERT_TRUE(conn);
    // An empty entry sends nothing at all, only the half-close.
    if (!bytes.empty()) {
      ASSERT_TRUE(conn->Write(bytes));
    }
    conn->CloseWrite();
    ExpectError(*conn, 6, "Unable to read message properly.");
    ExpectClosed(*conn);
  }
}

// Bytes that are no frame, of the given kind, varied by rng: nothing,
// garbage, a wrong magic, length 0, a negative length, a frame cut short in
// its payload or in its header.
constexpr int kBadKinds = 7;
// The layout of each kind is fixed; rng varies only lengths, magic choice and content.
Bytes BadBytes(int kind, std::mt19937& rng) {
  auto random_bytes = [&](size_t n) {
    Bytes out(n, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
  };
  auto frame_header = [](BytesView magic, uint32_t length) {
    Bytes out(magic);
    orvella::PutUint32(out, length);
    return out;
  };
  switch (kind) {
    case 0:
      return "";
    case 1: {
      Bytes out = random_bytes(1 + rng() % 100);
      if (out[0] == 'T') out[0] = 'G';  // never the start of a frame
      return out;
    }
    case 2:
      // A magic other than "TP", any length from 1 to 200, and up to 49 payload bytes.
      return frame_header(rng() % 2 ? "XY" : "PT", 1 + rng() % 200) + random_bytes(rng() % 50);
    case 3:
      return frame_header("TP", 0) + random_bytes(rng() % 20);
    case 4:
      // The high bit is set, so the length read as signed is negative.
      return frame_header("TP", 0x80000000u | static_cast<uint32_t>(rng())) +
             random_bytes(rng() % 20);
    case 5: {
      const uint32_t length = 1 + rng() % 2000;
      // rng() % length is below length, so the payload is always short: length 10 gets 0 to 9
      // bytes.
      return frame_header("TP", length) + random_bytes(rng() % length);
    }
    default:
      // The header is the two-byte magic and a uint32 length, six bytes; keeping 1 to 5 cuts it
      // inside.
      return frame_header("TP", 1 + rng() % 2000).substr(0, 1 + rng() % 5);
  }
}

// How a bad client leaves: waiting for its answer after a half-close,
// closing at once, or resetting the connection at once.
enum class Leave { kWaits, kCloses, kResets };

// Counts per worker, summed by the test; waited plus left covers every bad connection.
struct StormTally {
  int waited = 0;  // each answered with the read error
  int left = 0;
  int vanished = 0;  // of those, reset before they sent a byte
  int good = 0;      // well-formed requests answered in between
  std::vector<std::string> faults;
};

// Returns an empty string on success and a description of the first failing step otherwise, so
// callers can collect faults.
std::string ExpectEcho(Conn& conn, const std::string& text) {
  auto sent = message::SignAndSendToConnection(RawMessage(RequestHeader(), text, "ECHO"), Client(),
                                               ServerKey().Address, conn);
  if (!sent) return "sending a good request: " + sent.error().text;
  auto reply = ReadReply(conn);
  if (!reply) return "good request unanswered: " + reply.error().text;
  if (reply->Data != "first:" + text) return "good request answered with " + reply->Data;
  return "";
}

// One worker of the storm: opens connections a few at a time, sends each its
// bad bytes, then lets each leave its way; a well-formed request every
// good_every connections. Stops at its first fault.
StormTally BadClients(RunningServer& s, int worker, int count, int good_every) {
  StormTally tally;
  // Seeded per worker, so each worker sends the same bytes on every run.
  std::mt19937 rng(1000 + worker);
  auto fault = [&](int i, const std::string& what) {
    tally.faults.push_back("worker " + std::to_string(worker) + " connection " + std::to_string(i) +
                           ": " + what);
  };
  for (int first = 0; first < count && tally.faults.empty();) {
    // Batches of 1 to 5: first = 0, 1, 3, 7, 10 gives batches 1, 2, 4, 3, 1, capped at what
    // remains.
    const int batch = std::min(1 + first % 5, count - first);
    struct Open {
      std::unique_ptr<Conn> conn;
      Leave leave;
      bool sent;
    };
    std::vector<Open> open;
    for (int i = first; i < first + batch; ++i) {
      auto conn = orvella::net::Dial(s.location());
      if (!conn || !(*conn)->SetTimeout(kDeadline)) {
        fault(i, "cannot connect");
        return tally;
      }
      // The kind cycles through the seven with i, and the way of leaving changes every seven
      // connections, so within 21 connections each kind meets each way of leaving.
      const Bytes bytes = BadBytes(i % kBadKinds, rng);
      if (!bytes.empty() && !(*conn)->Write(bytes)) fault(i, "cannot write");
      // sent records whether any byte was written, for the vanished count.
      open.push_back({std::move(*conn), static_cast<Leave>(i / kBadKinds % 3), !bytes.empty()});
    }
    for (int i = first; auto& [conn, leave, sent] : open) {
      if (leave == Leave::kWaits) {
        // Half-close, so the server reads the end and answers with the read error.
        conn->CloseWrite();
        auto reply = ReadReply(*conn);
        if (!reply) {
          fault(i, "no answer: " + reply.error().text);
        } else if (reply->Type != "ERR") {
          fault(i, "answered with " + reply->Type);
        } else if (auto e = errors::CreateErrorFromBytes(reply->Data, reply->Header);
                   e.Code != 6 || e.Description != "Unable to read message properly.") {
          fault(i, "answered with " + e.String());
        } else {
          // After the answer the server must close: the next read returns 0.
          char byte;
          auto n = conn->Read(std::span<char>(&byte, 1));
          if (!n || *n != 0) fault(i, "not closed after the answer");
          ++tally.waited;
        }
      } else {
        if (leave == Leave::kResets) {
          // SO_LINGER on with a zero timeout makes the close send a reset instead of an orderly
          // end.
          const linger abort{1, 0};
          setsockopt(conn->fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
          // A reset before any byte may never be handed to the server, so these are kept out of
          // the counts the test expects.
          tally.vanished += !sent;
        }
        conn.reset();
        ++tally.left;
      }
      ++i;
    }
    first += batch;
    // After first += batch, first % good_every < batch exactly when this batch crossed a multiple
    // of good_every: first going from 23 to 26 gives 26 % 25 = 1 < 3.
    if (first % good_every < batch) {
      auto conn = orvella::net::Dial(s.location());
      if (!conn || !(*conn)->SetTimeout(kDeadline)) {
        fault(first, "cannot connect for a good request");
        return tally;
      }
      if (auto what = ExpectEcho(**conn, "worker " + std::to_string(worker)); !what.empty()) {
        fault(first, what);
      }
      ++tally.good;
    }
  }
  return tally;
}

TEST(ServerTest, ServesOnThroughAThousandBadConnections) {
  RunningServer s;
  ASSERT_TRUE(s.started());
  // Counted after the server started, so its own thread and listening socket are in the base.
  const size_t fds_before = Entries("/proc/self/fd");
  const size_t threads_before = Entries("/proc/self/task");

  // 8 × 125 = 1000 bad connections, with a good request each time a worker crosses a multiple of
  // 25.
  constexpr int kWorkers = 8, kPerWorker = 125, kGoodEvery = 25;
  std::vector<std::future<StormTally>> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.push_back(std::async(std::launch::async,
                                 [&s, w] { return BadClients(s, w, kPerWorker, kGoodEvery); }));
  }
  StormTally total;
  for (auto& w : workers) {
    // Summed in worker order; each socket operation has its deadline, so every get() returns.
    StormTally t = w.get();  // each socket operation has its deadline
    total.waited += t.waited;
    total.left += t.left;
    total.good += t.good;
    total.vanished += t.vanished;
    total.faults.insert(total.faults.end(), t.faults.begin(), t.faults.end());
  }
  // Only the first ten faults are printed.
  for (size_t i = 0; i < std::min<size_t>(total.faults.size(), 10); ++i) {
    ADD_FAILURE() << total.faults[i];
  }
  ASSERT_TRUE(total.faults.empty());
  // Each bad connection either waited or left.
  ASSERT_EQ(total.waited + total.left, kWorkers * kPerWorker);
  EXPECT_GT(total.waited, 0);
  EXPECT_GT(total.left, 0);

  // Right after the storm, a well-formed request is answered.
  {
    auto conn = s.Connect();
    ASSERT_TRUE(conn);
    EXPECT_EQ(ExpectEcho(*conn, "after"), "");
  }
  // The kernel hands a connection over once its first bytes or its end have
  // come, so one reset before it sent a byte may never reach the server.
  const int bad = kWorkers * kPerWorker;
  EXPECT_GT(total.vanished, 0);
  // One "Finished with" per bad connection that reached the server, per good request, and for the
  // "after" request.
  ASSERT_TRUE(s.delegate->WaitFinished(bad - total.vanished + total.good + 1));
  // Every other bad connection, also one that closed at once, went through
  // the read error and its answer; no other step failed.
  auto errors = s.delegate->Errors();
  // Between bad - vanished and bad read errors, since a vanished connection may or may not have
  // reached the server.
  EXPECT_GE(errors.size(), static_cast<size_t>(bad - total.vanished));
  EXPECT_LE(errors.size(), static_cast<size_t>(bad));
  // Any other location means a bad connection failed at some later step.
  for (const auto& e : errors) {
    if (e.Location != "Read Message From Connection") {
      ADD_FAILURE() << e.Location << ": " << e.Error.text;
      break;
    }
  }
  // Every connection thread ends and gives its socket back.
  EXPECT_TRUE(Eventually([&] { return Entries("/proc/self/fd") <= fds_before; }))
      << Entries("/proc/self/fd") << " descriptors, " << fds_before << " before";
  EXPECT_TRUE(Eventually([&] { return Entries("/proc/self/task") <= threads_before; }))
      << Entries("/proc/self/task") << " threads, " << threads_before << " before";
}

TEST(ServerTest, TaskAbortEndsOnlyThatConnection) {
  RunningServer s;
  ASSERT_TRUE(s.started());
  {
    auto conn = s.Connect();
    ASSERT_TRUE(conn);
    SendRequest(*conn, RawMessage(RequestHeader(), "", "ABORT"));
    // The abort ends the connection with no reply.
    ExpectClosed(*conn);
  }
  ASSERT_TRUE(s.delegate->WaitFinished(1));
  auto errors = s.delegate->Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Error.text, "Can't marshal something.");

  // A new connection is served as usual: the server and its threads carry on.
  auto conn = s.Connect();
  ASSERT_TRUE(conn);
  SendRequest(*conn, RawMessage(RequestHeader(), "after", "ECHO"));
  auto reply = ReadReply(*conn);
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->Data, "first:after");
}

TEST(ServerTest, QuitStopsTheServer) {
  RunningServer s;
  ASSERT_TRUE(s.started());
  const std::string location = s.location();
  {
    // Opened and closed without sending; WaitFinished shows it was served before the stop.
    auto conn = s.Connect();  // served before the stop
    ASSERT_TRUE(conn);
  }
  ASSERT_TRUE(s.delegate->WaitFinished(1));
  // Sends on Quit and joins StartServer's thread.
  ASSERT_TRUE(s.Stop());
  EXPECT_TRUE(s.status()) << s.status().error().text;
  // Quit is closed once the server has stopped.
  EXPECT_TRUE(s.server().Quit.IsClosed());
  // The listener is gone: dialing the old port fails.
  EXPECT_FALSE(orvella::net::Dial(location));
}

TEST(ServerTest, AThreadThatIsDoneServesTheNextConnection) {
  RunningServer s;
  ASSERT_TRUE(s.started());
  constexpr int kRequests = 5;
  for (int i = 0; i < kRequests; ++i) {
    auto conn = s.Connect();
    ASSERT_TRUE(conn);
    EXPECT_EQ(ExpectEcho(*conn, std::to_string(i)), "");
    // Waiting for each "Finished with" makes the connections strictly one after another.
    ASSERT_TRUE(s.delegate->WaitFinished(i + 1));
    // Leaves the finished thread time to go idle and take the next connection.
    std::this_thread::sleep_for(20ms);  // time to wait for the next one
  }
  auto threads = s.delegate->ServingThreads();
  ASSERT_EQ(threads.size(), static_cast<size_t>(kRequests));
  std::sort(threads.begin(), threads.end());
  // Fewer distinct kernel ids than requests means some thread served twice: ids {7, 7, 8, 8, 8}
  // give 2 distinct, fewer than 5.
  EXPECT_LT(std::unique(threads.begin(), threads.end()) - threads.begin(), kRequests)
      << "every connection had a new thread";
}

// Runs in a child process: a server with no Quit serves two requests and is
// still serving when the process ends under it.
[[noreturn]] void ServeWithoutQuitThenExit() {
  // Quit is left unset, unlike in RunningServer.
  auto server = std::make_shared<Server>();
  server->Key = ServerKeyPtr();
  server->Delegate = std::make_shared<MemoryDelegate>();
  server->Handlers = {std::make_shared<TestHandler>()};
  server->Start = orvella::channel::Channel<bool>::Make(0);
  // Set only if StartServer returns, which it must not do without Quit.
  auto returned = std::make_shared<std::atomic<bool>>(false);
  std::thread([server, returned] {
    (void)server->StartServer("0");
    *returned = true;
  }).detach();
  // _Exit skips destructors and atexit handlers, so the still-running server and its detached
  // thread are never torn down under the process.
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::_Exit(1);
  };
  if (!server->Start.RecvFor(kDeadline).value_or(false)) fail("not started");
  for (const char* text : {"one", "two"}) {
    auto conn = orvella::net::Dial("127.0.0.1:" + std::to_string(server->Port()));
    if (!conn) fail(conn.error().text);
    if (!(*conn)->SetTimeout(kDeadline)) fail("no deadline");
    if (auto what = ExpectEcho(**conn, text); !what.empty()) fail(what);
  }
  // After two answered requests the server is still inside StartServer.
  if (*returned) fail("StartServer returned without Quit");
  std::_Exit(0);
}

TEST(ServerDeathTest, WithoutQuitItServesUntilTheProcessEnds) {
  // The threadsafe style runs the death test in a newly started process instead of a fork of this
  // multi-threaded one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 0 only if every step in the child succeeded; each fail() exits with 1.
  EXPECT_EXIT(ServeWithoutQuitThenExit(), testing::ExitedWithCode(0), "");
}

TEST(ServerTest, StartServerRefusesBadPortsBeforeListening) {
  // Empty, a service name, past 65535, negative, and trailing letters.
  for (const char* port : {"", "http", "65536", "-1", "12ab"}) {
    SCOPED_TRACE(port);
    Server server;
    server.Key = ServerKeyPtr();
    auto delegate = std::make_shared<MemoryDelegate>();
    server.Delegate = delegate;
    EXPECT_FALSE(server.StartServer(port));
    // No "Starting Server" line: the port was rejected before listening began.
    EXPECT_TRUE(delegate->Logs().empty());
  }
}

TEST(ServerTest, StartServerReportsAPortInUse) {
  RunningServer s;
  ASSERT_TRUE(s.started());
  Server second;
  second.Key = ServerKeyPtr();
  second.Delegate = std::make_shared<MemoryDelegate>();
  // The running server holds this port on every address, so the second listen fails.
  EXPECT_FALSE(second.StartServer(std::to_string(s.server().Port())));
}

TEST(BasicServerTest, WritesColouredLinesThroughTheStandardLogger) {
  std::vector<std::string> lines;
  // Captures each formatted line the standard logger writes.
  orvella::log::Standard().SetSink([&](std::string_view line) { lines.emplace_back(line); });
  BasicServer sinks;
  sinks.HandleError({"Decrypt Message", orvella::Error::Text("bad key")});
  sinks.LogMessage({"Serving", "127.0.0.1:5000"});
  orvella::log::Standard().SetSink(nullptr);

  // One line per call.
  ASSERT_EQ(lines.size(), 2u);
  // After the logger's "YYYY/MM/DD HH:MM:SS " prefix.
  const size_t prefix = 20;
  ASSERT_GT(lines[0].size(), prefix);
  // ESC[31m turns the text red and ESC[0m resets it, around "Error Occurred At: <location> -
  // <text>".
  EXPECT_EQ(lines[0].substr(prefix),
            "\x1b[31mError Occurred At: Decrypt Message - bad key\x1b[0m\n");
  ASSERT_GT(lines[1].size(), prefix);
  // Yellow (33); each text is followed by a space, hence the space before the reset.
  EXPECT_EQ(lines[1].substr(prefix), "\x1b[33mServing 127.0.0.1:5000 \x1b[0m\n");
}

TEST(BasicServerTest, ForwardsStorageToTheEmbeddedDelegate) {
  auto inner = std::make_shared<MemoryDelegate>();
  inner->Store("note", StoredMessage("x"));
  inner->SetList(std::vector<EncryptedMessage>{});
  // outer hands each storage call to inner.
  BasicServer outer(inner);
  EXPECT_TRUE(outer.RetrieveMessageForUser("note", nullptr, nullptr));
  EXPECT_FALSE(outer.RetrieveMessageForUser("other", nullptr, nullptr));
  EXPECT_TRUE(outer.RetrieveMessageListForUser(0, nullptr, nullptr));
  // The remote address reaches the inner delegate unchanged.
  EXPECT_TRUE(outer.SaveMessageDescription(StoredMessage("y"), "127.0.0.9:7"));
  EXPECT_EQ(inner->Saved().size(), 1u);
  EXPECT_EQ(inner->SavedFrom(), std::vector<std::string>{"127.0.0.9:7"});

  BasicServer alone;
  // With no embedded delegate nothing is found and the list is absent.
  EXPECT_FALSE(alone.RetrieveMessageForUser("note", nullptr, nullptr));
  EXPECT_FALSE(alone.RetrieveDataForUser("note", nullptr, nullptr).Message);
  EXPECT_FALSE(alone.RetrieveMessageListForUser(0, nullptr, nullptr));
}

}  // namespace
}  // namespace tarnpost::server
