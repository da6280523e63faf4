/*
 * Exercises the device-link exchange against a DapServer fixture whose LinkManager runs on a
 * ManualClock, so windows lapse by advancing the clock instead of waiting. Alice's account is the
 * owner throughout, and each new device is a link client for Alice with a fresh identity. The
 * tests check the once-only handout, replacement of an older request, the window bounds, refusal
 * by sender and by message type, both ways a wait ends, and link data that names no address.
 */
#include "dap/link.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "dap/wire/dap.pb.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/wire/frame.h"
#include "testing/dap_fixtures.h"

namespace orvella::dap {
namespace {

using namespace std::chrono_literals;
using testing::Alice;
using testing::Bob;
using testing::Carol;
using testing::DapServer;
using testing::kDeadline;

// Polls every 20 ms until kDeadline.
constexpr LinkWait kShortWait{20ms, kDeadline};

// An account server whose link window runs on a clock the test moves.
class LinkTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: clock, links, server, owner. So the clock exists
  // before links reads it, and links exists before the server is given its address.
  LinkTest() : links(300s, clock.AsClock()), server(&links) {}
  void SetUp() override { ASSERT_TRUE(server.started()); }

  LinkClient NewDevice() {
    auto device = CreateLinkClient(Alice()->Address, server.address(), kDeadline);
    // Throws instead of asserting, because gtest ASSERT macros only work in functions returning
    // void.
    if (!device) throw std::runtime_error(device.error().text);
    return std::move(*device);
  }
  // "DAP-LKX" asking for the stored request, reply unread.
  Result<Response> FetchRequest(const Client& c) {
    wire::LinkTransfer record;
    record.set_request(true);
    // The raw reply lets a test read the server's code and text, which GetLinkRequest would turn
    // into a failure.
    return c.sendAndGetResponse(c.newRequest(record, kLinkTransferType));
  }

  ManualClock clock;
  LinkManager links;
  DapServer server;
  Client owner = server.ClientFor(Alice());
};

TEST(GetVerificationCode, SixDecimalDigits) {
  // No server is contacted because codes are drawn locally. The server address only needs a
  // location so that client creation succeeds.
  auto device = CreateLinkClient(Alice()->Address, testing::WithLocation(Bob()->Address, "x:1"));
  ASSERT_TRUE(device);
  std::set<char> digits;
  for (int i = 0; i < 200; ++i) {
    auto code = device->GetVerificationCode();
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 6u);
    for (char c : *code) {
      ASSERT_TRUE(c >= '0' && c <= '9') << *code;
      digits.insert(c);
    }
  }
  EXPECT_EQ(digits.size(), 10u);  // 1200 draws miss a digit with odds below 1e-50
}

TEST_F(LinkTest, TheWholeExchange) {
  ASSERT_TRUE(owner.EnableLink());
  auto waiting =
      std::async(std::launch::async, [&] { return owner.WaitForLinkRequest(kShortWait); });

  // The owner starts polling in another thread before the device posts, so the wait must pick the
  // request up on a later tick.
  LinkClient device = NewDevice();
  auto code = device.GetVerificationCode();
  ASSERT_TRUE(code);
  ASSERT_TRUE(device.LinkRequest(*code));

  ASSERT_EQ(waiting.wait_for(kDeadline), std::future_status::ready);
  auto pending = waiting.get();
  ASSERT_TRUE(pending) << pending.error().text;
  EXPECT_EQ(pending->Verification, *code);
  EXPECT_EQ(pending->From->String(), device.Key->Address->String());
  // The sender is rebuilt from keys alone, so it carries no location or alias.
  EXPECT_TRUE(pending->From->Location.empty());
  EXPECT_TRUE(pending->From->Alias.empty());

  // Handed out once.
  auto again = FetchRequest(owner);
  ASSERT_TRUE(again) << again.error().text;
  // 12 is the server's reply when nothing is stored, because the first fetch consumed the request.
  EXPECT_EQ(again->Code, 12u);
  EXPECT_EQ(again->Message, "No request for that address");
  EXPECT_FALSE(owner.GetLinkRequest());

  // Before acceptance nothing is stored for the device, and LinkGetIdentity turns the code-12
  // reply into this text.
  auto early = device.LinkGetIdentity();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text, "No key transfer for that address");

  ASSERT_TRUE(owner.LinkAcceptRequest(*pending));
  auto joined = device.LinkGetIdentity();
  ASSERT_TRUE(joined) << joined.error().text;
  EXPECT_EQ((*joined)->Address->String(), Alice()->Address->String());
  // The alias comes from the header of the owner's transfer message.
  EXPECT_EQ((*joined)->Address->Alias, "alice");
  EXPECT_TRUE((*joined)->Address->Location.empty());
  EXPECT_EQ(tarnpost::crypto::RSAToBytes((*joined)->EncryptionKey.Public()),
            tarnpost::crypto::RSAToBytes(Alice()->EncryptionKey.Public()));

  auto twice = device.LinkGetIdentity();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text, "No key transfer for that address");

  // The new device can now act as the account.
  Client linked = server.ClientFor(*joined);
  EXPECT_TRUE(linked.SetData("k", "v"));
  EXPECT_EQ(*owner.GetData("k"), "v");
}

TEST_F(LinkTest, ASecondRequestReplacesTheFirst) {
  ASSERT_TRUE(owner.EnableLink());
  LinkClient first = NewDevice();
  LinkClient second = NewDevice();
  ASSERT_TRUE(first.LinkRequest("111111"));
  ASSERT_TRUE(second.LinkRequest("222222"));
  auto pending = owner.GetLinkRequest();
  ASSERT_TRUE(pending) << pending.error().text;
  EXPECT_EQ(pending->Verification, "222222");
  EXPECT_EQ(pending->From->String(), second.Key->Address->String());
  EXPECT_EQ(FetchRequest(owner)->Code, 12u);
}

TEST_F(LinkTest, RequestsOutsideTheWindowAreRefused) {
  LinkClient device = NewDevice();
  auto refused = [&](const Status& s) {
    ASSERT_FALSE(s);
    // The client sees only the generic handler failure, code 6. The handler's own text is checked
    // through server.store->HandlerErrors().
    EXPECT_EQ(s.error().code, 6);
    EXPECT_EQ(s.error().text, "TPError 6: Error from handler.");
  };
  refused(device.LinkRequest("000000"));  // never enabled

  ASSERT_TRUE(owner.EnableLink());
  // 301 s is past the 300 s window, so the request is refused again.
  clock.Advance(301s);
  refused(device.LinkRequest("000000"));
  EXPECT_EQ(server.store->HandlerErrors(),
            (std::vector<std::string>{"Account not enabled for linking.",
                                      "Account not enabled for linking."}));

  // A fresh Enable opens a new window, which is still open 299 s later.
  ASSERT_TRUE(owner.EnableLink());  // a new window
  clock.Advance(299s);
  EXPECT_TRUE(device.LinkRequest("000000"));
}

TEST_F(LinkTest, AKeyTransferFromTheWrongPartyIsRefusedAndGone) {
  LinkClient device = NewDevice();
  Client carol = server.ClientFor(Carol());
  // A key transfer needs no window, so Carol can store one for the device. The device refuses it
  // by sender, and the second take shows it was consumed.
  ASSERT_TRUE(carol.LinkAcceptRequest(PendingLinkRequest{device.Key->Address, "000000"}));
  auto wrong = device.LinkGetIdentity();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text, "Link Transfer is from the wrong party.");
  EXPECT_EQ(device.LinkGetIdentity().error().text, "No key transfer for that address");
}

TEST_F(LinkTest, AnInnerMessageOfTheWrongKind) {
  // A key transfer where a request belongs: sealed for the owner, from a
  // device, but of type "DAP-LKK".
  LinkClient device = NewDevice();
  wire::LinkKeyPayload payload;
  payload.set_identity("x");
  RawMessage inner(payload, kLinkKeyType, device.createHeader({Alice()->Address}));
  auto sealed = device.signAndEncrypt(inner, {Alice()->Address});
  ASSERT_TRUE(sealed);
  // Stored straight into the manager, since a device's LinkRequest always sends the request type.
  // Enable comes first because StoreRequest needs an open window.
  ASSERT_TRUE(links.Enable(Alice()->Address->String()));
  ASSERT_TRUE(links.StoreRequest(Alice()->Address->String(), *sealed));
  auto pending = owner.GetLinkRequest();
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().text, "Wrong to type of code for message.");
}

TEST_F(LinkTest, WaitingEndsAtTheDeadline) {
  ASSERT_TRUE(owner.EnableLink());
  // Polls every 10 ms for 100 ms. With no device posting, the loop runs to the deadline.
  auto waited = owner.WaitForLinkRequest({10ms, 100ms});
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text, "No link request arrived before the deadline.");
  EXPECT_TRUE(waited.error().IsTimeout());
}

TEST_F(LinkTest, WaitingEndsWhenItsStopChannelCloses) {
  ASSERT_TRUE(owner.EnableLink());
  // Nothing is ever sent on stop; only Close wakes the wait.
  channel::Channel<bool> stop(0);
  auto waiting = std::async(std::launch::async, [&] {
    return owner.WaitForLinkRequest({10ms, 300s}, stop);
  });
  // Still waiting after 50 ms shows that only the 300 s deadline would end the wait without the
  // close.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  stop.Close();
  ASSERT_EQ(waiting.wait_for(kDeadline), std::future_status::ready);
  auto waited = waiting.get();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().IsClosed()) << waited.error().text;
}

TEST_F(LinkTest, LinkDataWithoutItsAddressIsRefused) {
  ASSERT_TRUE(owner.EnableLink());
  for (auto type : {kLinkRequestType, kLinkKeyType}) {
    wire::LinkData record;
    record.set_payload("p");
    // The record has a payload but no for_ field, tried for both the request type and the
    // key-transfer type.
    auto done = owner.sendAndCheck(owner.newRequest(record, type));
    ASSERT_FALSE(done) << type;
    EXPECT_EQ(done.error().code, 6);
  }
  auto texts = server.store->HandlerErrors();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "A link request must name the account it is for.");
  EXPECT_EQ(texts[1], "A key transfer must name the device it is for.");
  // Both refusals left nothing stored.
  EXPECT_EQ(links.StoredRequests(), 0u);
  EXPECT_EQ(links.StoredKeyTransfers(), 0u);
}

}  // namespace
}  // namespace orvella::dap
