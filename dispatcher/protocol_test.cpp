// The account server on a loopback port: bad input over TCP is answered or
// closed, the server keeps serving, and nothing stored is lost.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "dap/client.h"
#include "lib/net/tcp.h"
#include "router/router.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/errors/errors.h"
#include "tarnpost/message/exchange.h"
#include "tarnpost/server/records.h"
#include "tarnpost/wire/frame.h"
#include "testing/bad_frames.h"
#include "testing/dispatcher_fixtures.h"
#include "testing/memory_tracker.h"
#include "testing/message_fixtures.h"

namespace orvella::dispatcher {
namespace {

using namespace std::chrono_literals;
using tarnpost::identity::Identity;
using tarnpost::message::testing::RawMessage;
using testing::Person;
using testing::Sealed;

class RunningDispatcher : public testing::OnEachDatabase {
 protected:
  void SetUp() override {
    OnEachDatabase::SetUp();
    if (HasFatalFailure()) return;
    protocol_ = server_->MakeProtocolServer();
    protocol_->Start = channel::Channel<bool>::Make(0);
    protocol_->Quit = channel::Channel<bool>::Make(0);
    done_ = std::async(std::launch::async, [p = protocol_.get()] { return p->StartServer("0"); });
    ASSERT_TRUE(protocol_->Start.RecvFor(10s).value_or(false));
    location_ = "127.0.0.1:" + std::to_string(protocol_->Port());
    auto addr = std::make_shared<tarnpost::identity::Address>(*server_->Key->Address);
    addr->Location = location_;
    address_ = addr;
  }
  void TearDown() override {
    if (protocol_ && done_.valid()) {
      EXPECT_EQ(protocol_->Quit.SendFor(true, 10s), channel::Outcome::kDone);
      EXPECT_EQ(done_.wait_for(10s), std::future_status::ready);
    }
    OnEachDatabase::TearDown();
  }

  dap::Client ClientOf(int person) { return dap::CreateClient(Person(person), address_, 10s); }

  // Writes raw bytes, closes the sending side, and reads all that comes back.
  Result<Bytes> Send(const Bytes& raw) {
    auto conn = ORV_TRY(net::Dial(location_));
    ORV_CHECK(conn->SetTimeout(10s));
    ORV_CHECK(conn->Write(raw));
    conn->CloseWrite();
    return ReadAll(*conn);
  }

  // The code of an "ERR" reply; 0 when the server closed without a reply.
  static int ReplyCode(const Bytes& reply) {
    if (reply.empty()) return 0;
    MemoryReader r(reply);
    auto msg = tarnpost::message::ReadMessageFromConnection(r);
    if (!msg) return -1;
    auto plain = msg->UnencryptedMessage();
    if (!plain) return -1;
    auto verified = plain->Verify();
    if (!verified) return -1;
    auto body = verified->ReconstructMessage();
    if (!body || body->Type != "ERR") return -1;
    return static_cast<int>(tarnpost::errors::CreateErrorFromBytes(body->Data, body->Header).Code);
  }

  // The text of an "ERR" reply.
  static std::string ReplyText(const Bytes& reply) {
    MemoryReader r(reply);
    auto msg = tarnpost::message::ReadMessageFromConnection(r);
    if (!msg) return "";
    auto plain = msg->UnencryptedMessage();
    if (!plain) return "";
    auto verified = plain->Verify();
    if (!verified) return "";
    auto body = verified->ReconstructMessage();
    if (!body || body->Type != "ERR") return "";
    return tarnpost::errors::CreateErrorFromBytes(body->Data, body->Header).Description;
  }

  // A request from person, as the DAP client sends one: with its RSA key in
  // the header, signed, encrypted for the server, framed.
  Bytes Request(int person, const std::string& type, const Bytes& body,
                const Identity* signer = nullptr) {
    const Identity& from = *Person(person);
    auto header = tarnpost::message::CreateHeader(from.Address, {address_});
    header.EncryptionKey = tarnpost::crypto::RSAToBytes(from.EncryptionKey.Public());
    RawMessage m(header, body, type);
    auto s = tarnpost::message::SignMessage(m, signer ? *signer : from);
    EXPECT_TRUE(s);
    auto e = s->EncryptWithKey(address_);
    EXPECT_TRUE(e);
    return tarnpost::wire::PrefixBytes(*e->ToBytes());
  }

  std::unique_ptr<tarnpost::server::Server> protocol_;
  std::future<Status> done_;
  std::string location_;
  AddressPtr address_;
  tarnpost::tracker::testing::Watchdog watchdog_{120s};
};

TEST_P(RunningDispatcher, AnswersDapRequestsAndTransfers) {
  dap::Client alice = ClientOf(0), bob = ClientOf(1);
  ASSERT_TRUE(alice.Register({{"name", "Alice"}}));
  ASSERT_TRUE(bob.Register({}));
  auto mail = tarnpost::message::CreateMail(Person(0)->Address, tarnpost::message::UnixNow(), "hi",
                                            {Person(1)->Address});
  auto published = alice.PublishMessage(mail, {Person(1)->Address}, "hi", true);
  ASSERT_TRUE(published.status) << published.status.error().text;
  ASSERT_TRUE(alice.SetData("k", "v"));
  EXPECT_EQ(*alice.GetData("k"), "v");
  auto sent = alice.DownloadSentMessages(0, false);
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_EQ(sent->size(), 1u);

  // An alert for bob: a frame that is not for the server itself.
  auto alert_to = std::make_shared<tarnpost::identity::Address>(*Person(1)->Address);
  alert_to->Location = location_;
  auto mde =
      tarnpost::server::CreateMessageDescription("hi", location_, Person(0)->Address, alert_to);
  ASSERT_TRUE(tarnpost::message::SignAndSend(mde, *Person(0), alert_to));
  Result<dap::ResponseMessageList> alerts;
  for (int i = 0; i < 100; ++i) {  // the server stores it after closing the connection
    alerts = bob.DownloadMessages(0, false);
    if (alerts && !alerts->empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(alerts) << alerts.error().text;
  ASSERT_EQ(alerts->size(), 1u);

  // Bob fetches the mail itself.
  auto xfm = tarnpost::server::CreateTransferMessage("hi", Person(1)->Address, address_,
                                                     Person(0)->Address);
  auto got = tarnpost::message::SendMessageAndReceive(xfm, *Person(1), address_);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->Type, "MAI");
}

TEST_P(RunningDispatcher, BadInputIsAnsweredOrClosedAndLosesNothing) {
  dap::Client alice = ClientOf(0);
  ASSERT_TRUE(alice.Register({}));
  ASSERT_TRUE(alice.SetData("k", "v"));
  auto stranger = tarnpost::identity::CreateIdentity();
  ASSERT_TRUE(stranger);

  auto framed = [](const Bytes& payload) { return tarnpost::wire::PrefixBytes(payload); };
  struct Case {
    const char* what;
    Bytes raw;
    int code;  // 0: closed without a reply
  } cases[] = {
      {"not an encrypted message", framed("\x0a\x05\x01"), 6},
      {"signed by someone else", Request(0, "DAP-GET", "", stranger->get()), 6},
      {"registration that does not decode", Request(0, "DAP-REG", "\x0a\x7f"), 6},
      {"publication without its fields", Request(0, "DAP-PUB", ""), 6},
      {"publication of a message that does not decode",
       Request(0, "DAP-PUB", Bytes("\x0a\x02\xff\xff\x1a\x01x", 7)), 6},
      {"upload header that does not decode",
       Request(0, "DAP-DMG", Bytes("\x0a\x01\xff\x1a\x01x\x20\x05\x2a\x00", 10)), 6},
      {"unknown request", Request(0, "DAP-XYZ", "x"), 6},
      {"other type", Request(0, "ABC", "x"), 6},
      {"transfer that does not decode", Request(0, "XFM", "\xff"), 6},
      {"transfer list that does not decode", Request(0, "XFL", "\xff"), 6},
  };
  for (const auto& bad : tarnpost::wire::testing::BadFrames()) {
    auto reply = Send(bad.raw);
    ASSERT_TRUE(reply) << bad.what << ": " << reply.error().text;
    EXPECT_EQ(ReplyCode(*reply), 6) << bad.what;
  }
  for (const auto& c : cases) {
    auto reply = Send(c.raw);
    ASSERT_TRUE(reply) << c.what << ": " << reply.error().text;
    EXPECT_EQ(ReplyCode(*reply), c.code) << c.what;
  }
  // Still serving, and nothing was lost or added.
  EXPECT_EQ(*alice.GetData("k"), "v");
  EXPECT_EQ(Count("orvella_user"), 1);
  EXPECT_EQ(Count("orvella_message"), 0);
  EXPECT_EQ(Count("orvella_storage"), 1);
}

// Frames not for the server are kept as alerts only for its own users, and
// only while they are as small as an alert; the rest are refused with the
// reason, while a kept alert goes unanswered.
TEST_P(RunningDispatcher, AlertsAreKeptOnlyForLocalUsers) {
  dap::Client bob = ClientOf(1);
  ASSERT_TRUE(bob.Register({}));
  auto frame = [](const EncryptedMessage& m) { return tarnpost::wire::PrefixBytes(*m.ToBytes()); };
  const std::string nobody = "Nobody here receives alerts for the alert's recipients.";
  const Bytes large = frame(Sealed(*Person(0), {Person(1)->Address}, std::string(8 << 10, 'x')));
  struct Case {
    const char* what;
    Bytes raw;
    int code;
    std::string text;
  } refused[] = {
      {"for nobody here", frame(Sealed(*Person(0), {Person(2)->Address})), 4, nobody},
      {"for no one at all", frame(Sealed(*Person(0), {})), 4, nobody},
      {"too large for an alert", large, 6,
       "An alert is at most " + std::to_string(kMaxAlertFrame) + " bytes; this one has " +
           std::to_string(large.size()) + "."},
  };
  for (const auto& c : refused) {
    auto reply = Send(c.raw);
    ASSERT_TRUE(reply) << c.what << ": " << reply.error().text;
    EXPECT_EQ(ReplyCode(*reply), c.code) << c.what;
    EXPECT_EQ(ReplyText(*reply), c.text) << c.what;
  }
  auto kept = Send(frame(Sealed(*Person(0), {Person(2)->Address, Person(1)->Address})));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty());
  auto alerts = bob.DownloadMessages(0, false);
  ASSERT_TRUE(alerts) << alerts.error().text;
  EXPECT_EQ(alerts->size(), 1u);
  EXPECT_EQ(Count("orvella_message"), 1);
}

// The largest alert a real sender makes: a long message name, the longest
// location and alias the router takes, and a recipient whose RSA key is as
// long as OpenSSL encrypts to. It fits the frame bound with room to spare.
TEST_P(RunningDispatcher, LargestRealAlertFits) {
  ASSERT_TRUE(ClientOf(1).Register({}));
  auto sender = std::make_shared<Identity>(*Person(0));
  auto from = std::make_shared<tarnpost::identity::Address>(*sender->Address);
  from->Alias = std::string(router::kMaxAliasBytes, 'a');
  sender->Address = from;
  // A key of 16384 bits is slow to make; encrypting needs only its modulus.
  Bytes modulus(16384 / 8, '\xff');
  auto key = tarnpost::crypto::RsaPublicKey::FromComponents(modulus, 65537);
  ASSERT_TRUE(key) << key.error().text;
  auto to = std::make_shared<tarnpost::identity::Address>(*Person(1)->Address);
  to->EncryptionKey = *key;
  auto description = tarnpost::server::CreateMessageDescription(
      std::string(1024, 'n'), std::string(router::kMaxAliasBytes, 'l'), sender->Address, to);
  auto sealed = tarnpost::message::SignMessage(description, *sender);
  ASSERT_TRUE(sealed);
  auto encrypted = sealed->EncryptWithKey(to);
  ASSERT_TRUE(encrypted) << encrypted.error().text;
  const Bytes raw = tarnpost::wire::PrefixBytes(*encrypted->ToBytes());
  RecordProperty("largest_alert_bytes", static_cast<int>(raw.size()));
  EXPECT_LE(2 * raw.size(), kMaxAlertFrame) << raw.size();
  auto reply = Send(raw);
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_TRUE(reply->empty()) << ReplyText(*reply);
  EXPECT_EQ(Count("orvella_message"), 1);
}

// Past its fill of unlisted alerts a recipient gets no more, and the
// sender is told so with an "ERR" 8, to try again later; other recipients
// are not affected, and once the recipient has listed its alerts they no
// longer count.
TEST_P(RunningDispatcher, AlertsPastTheBoundAreRefused) {
  server_->MaxAlertsPerRecipient = 3;
  ASSERT_TRUE(ClientOf(1).Register({}));
  ASSERT_TRUE(ClientOf(2).Register({}));
  auto alert = [&](std::vector<AddressPtr> to) {
    auto reply = Send(tarnpost::wire::PrefixBytes(*Sealed(*Person(0), to).ToBytes()));
    EXPECT_TRUE(reply) << reply.error().text;
    return reply ? ReplyCode(*reply) : -1;
  };
  auto stored = [&](int64_t n) {
    for (int i = 0; i < 200 && Count("orvella_message") < n; ++i) std::this_thread::sleep_for(10ms);
    return Count("orvella_message");
  };
  const std::string bob = Person(1)->Address->String();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(alert({Person(1)->Address}), 0) << i;
  ASSERT_EQ(stored(3), 3);
  server_->TakeErrors();

  EXPECT_EQ(alert({Person(1)->Address}), tarnpost::errors::kTryLater);
  // One full recipient is enough.
  EXPECT_EQ(alert({Person(2)->Address, Person(1)->Address}), tarnpost::errors::kTryLater);
  EXPECT_EQ(alert({Person(2)->Address}), 0);
  EXPECT_EQ(alert({Person(0)->Address, Person(2)->Address}), 0);  // only local recipients count
  EXPECT_EQ(stored(5), 5);
  EXPECT_EQ(server_->TakeErrors(),
            (std::vector<std::pair<std::string, std::string>>(
                2, {"Save Message Description",
                    "Too many alerts are waiting for " + bob + "; they free as it lists them."})));

  // The recipient lists: the three no longer count, and are still kept.
  EXPECT_EQ(ClientOf(1).DownloadMessages(0, false)->size(), 3u);
  EXPECT_EQ(alert({Person(1)->Address}), 0);
  EXPECT_EQ(stored(6), 6);
  EXPECT_EQ(ClientOf(1).DownloadMessages(0, false)->size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, RunningDispatcher, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace orvella::dispatcher
