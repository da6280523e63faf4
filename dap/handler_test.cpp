/*
 * Tests the handler's claim of type codes, the DataReader's length bound and hash check, and
 * dispatch through HandleMessage on a socket-pair connection with an in-memory store and a private
 * LinkManager. The LinkManager tests drive its window length, shared bound and payload limit with
 * a manual clock.
 */
#include "dap/handler.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "dap/link.h"
#include "dap/wire/dap.pb.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/wire/frame.h"
#include "testing/dap_fixtures.h"

namespace orvella::dap {
namespace {

using tarnpost::message::CreateHeader;
using testing::Alice;
using testing::Bob;
using testing::MemoryStore;
using testing::ServerKey;

TEST(HandlesType, ClaimsExactlyTheDapPrefix) {
  Handler handler(ServerKey(), std::make_shared<MemoryStore>());
  struct Case {
    std::string type;
    bool claimed;
  } cases[] = {
      {"DAP-MSG", true}, {"DAP-", true},     {"DAP-anything", true}, {"DAP", false},
      {"", false},       {"dap-MSG", false}, {"DAP_MSG", false},     {"XDAP-MSG", false},
  };
  // The streamed type text names any failing case.
  for (const auto& c : cases) EXPECT_EQ(handler.HandlesType(c.type), c.claimed) << c.type;
}

// The expected hash is always of the first length bytes of stream, so a 10-byte source reads 10
// and fails while a longer one is cut at 16 and passes.
TEST(DataReader, YieldsAtMostLengthAndVerifiesWhatItRead) {
  const Bytes stream = "0123456789abcdef";
  struct Case {
    const char* name;
    Bytes source;
    uint64_t length;
    size_t read;
    bool verified;
  } cases[] = {
      {"exact", stream, 16, 16, true},
      {"longer source is cut at length", stream + "trailing", 16, 16, true},
      {"short source", stream.substr(0, 10), 16, 10, false},
      {"empty", "", 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryReader source(c.source);
    auto reader =
        createDataReader(source, c.length, tarnpost::crypto::HashSHA(stream.substr(0, c.length)));
    auto all = ReadAll(*reader);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), c.read);
    EXPECT_EQ(reader->Verify(), c.verified);
  }
}

// Verify ends nothing: after a failing check on the first 4 bytes, reading on to the end still
// verifies.
TEST(DataReader, VerifyBeforeTheEndSeesOnlyAPart) {
  const Bytes stream = "0123456789";
  MemoryReader source(stream);
  auto reader = createDataReader(source, stream.size(), tarnpost::crypto::HashSHA(stream));
  char part[4];
  ASSERT_TRUE(reader->Read(part));
  EXPECT_FALSE(reader->Verify());
  ASSERT_TRUE(ReadAll(*reader));
  EXPECT_TRUE(reader->Verify());
}

// The handler called directly, on one end of a socket pair standing in for
// the request's connection.
class HandlerDirect : public ::testing::Test {
 protected:
  // links is declared before handler, so it is already constructed when handler binds its
  // reference to it.
  HandlerDirect() : store(std::make_shared<MemoryStore>()), handler(ServerKey(), store, &links) {
    int fds[2];
    // conn is the handler's end of the connected pair and peer holds the other end.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    conn = std::make_unique<net::Conn>(fds[0]);
    peer = std::make_unique<net::Conn>(fds[1]);
  }

  Header Request() {
    // Alice sends to the server, so every delegate call sees Alice's address text as the user.
    Header h = CreateHeader(Alice()->Address, {ServerKey()->Address});
    h.EncryptionKey = tarnpost::crypto::RSAToBytes(Alice()->Address->EncryptionKey);
    return h;
  }
  Result<Replies> Handle(const std::string& type, const google::protobuf::Message& record) {
    // Serializing without the initialization check lets records with unset fields through as they
    // are.
    return handler.HandleMessage(type, record.SerializePartialAsString(), Request(), *conn);
  }
  // The first reply is the response head; at(0) throws on an empty list.
  static const Response& Head(const Replies& r) { return static_cast<const Response&>(*r.at(0)); }

  LinkManager links;
  std::shared_ptr<MemoryStore> store;
  Handler handler;
  std::unique_ptr<net::Conn> conn, peer;
};

TEST_F(HandlerDirect, UnknownDapCodeIsRefusedByName) {
  // "DAP-" passes HandlesType but matches no branch, so both codes end in the final refusal.
  for (const std::string type : {"DAP-", "DAP-XYZ"}) {
    auto replies = handler.HandleMessage(type, "", Request(), *conn);
    ASSERT_FALSE(replies);
    EXPECT_EQ(replies.error().text, "Cannot handle type (" + type + "). That shouldn't happen.");
  }
}

// Two entries share the key "name"; the store must end up with the second value.
TEST_F(HandlerDirect, RegisterKeepsTheLaterOfTwoEqualKeys) {
  wire::Register record;
  for (const char* value : {"first", "second"}) {
    wire::Data* d = record.add_keys();
    d->set_key("name");
    d->set_data(value);
  }
  auto replies = Handle("DAP-REG", record);
  ASSERT_TRUE(replies) << replies.error().text;
  EXPECT_EQ(Head(*replies).Code, 0u);
  EXPECT_EQ(Head(*replies).Message, "OK");
  EXPECT_EQ(store->Registered().at(Alice()->Address->String()).at("name"), "second");
}

TEST_F(HandlerDirect, DownloadLeavesOutAbsentEntries) {
  auto stored = [] {
    auto s = tarnpost::message::SignMessage(
        testing::RawBody(CreateHeader(Alice()->Address, {}), "m", "MAI"), *Alice());
    return CreateResponseMessage(*s->UnencryptedMessage(), ServerKey()->Address, Alice()->Address);
  };
  ResponseMessageList list;
  list.push_back(stored());
  // An empty entry, which the handler leaves out of the replies.
  list.emplace_back();  // a row the store could not rebuild
  list.push_back(stored());
  store->SetList(false, std::move(list));

  auto replies = Handle("DAP-MSG", wire::DownloadMessages());
  ASSERT_TRUE(replies) << replies.error().text;
  ASSERT_EQ(replies->size(), 3u);
  // Three entries with one empty give the head plus two messages, and Length counts the two.
  EXPECT_EQ(Head(*replies).Length, 2u);
  EXPECT_EQ((*replies)[1]->Type(), "DAP-RMS");
  EXPECT_EQ((*replies)[2]->Type(), "DAP-RMS");

  // An empty list yields only the head, with Length 0.
  store->SetList(false, {});
  replies = Handle("DAP-MSG", wire::DownloadMessages());
  ASSERT_TRUE(replies);
  ASSERT_EQ(replies->size(), 1u);
  EXPECT_EQ(Head(*replies).Length, 0u);
}

TEST_F(HandlerDirect, DownloadAsksTheListTheSentFlagNames) {
  wire::DownloadMessages sent;
  sent.set_sent(true);
  sent.set_since(42);
  sent.set_context(true);
  // A default record asks for received messages since 0; the store records each download so the
  // flags can be checked in order.
  ASSERT_TRUE(Handle("DAP-MSG", wire::DownloadMessages()));
  ASSERT_TRUE(Handle("DAP-MSG", sent));
  auto downloads = store->Downloads();
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_FALSE(downloads[0].sent);
  EXPECT_EQ(downloads[0].since, 0u);
  EXPECT_TRUE(downloads[1].sent);
  EXPECT_EQ(downloads[1].since, 42u);
  EXPECT_TRUE(downloads[1].context);
  EXPECT_EQ(downloads[1].user, Alice()->Address->String());
}

// Cases share one manager in order; only code-10 cases store both entries, and the takes at the
// end clear whatever is left, so the "again" cases find nothing and get code 12.
TEST_F(HandlerDirect, LinkTransferDecidesByPresence) {
  struct Case {
    const char* name;
    std::optional<bool> request, approved;
    uint32_t code;
    std::string message;
    Bytes data;
  } cases[] = {
      {"request present and false", false, std::nullopt, 10, "Request Found", "req"},
      {"both present: the request first", true, true, 10, "Request Found", "req"},
      {"approved alone", std::nullopt, false, 10, "Key Transfer Found", "key"},
      {"request again: handed out once", true, std::nullopt, 12, "No request for that address", ""},
      {"approved again", std::nullopt, true, 12, "No key transfer for that address", ""},
      {"neither", std::nullopt, std::nullopt, 11, "No type of transfer specified.", ""},
  };
  const std::string me = Alice()->Address->String();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reopens Alice's window, since storing a request needs it open.
    ASSERT_TRUE(links.Enable(me));
    if (c.code == 10) {
      ASSERT_TRUE(links.StoreRequest(me, "req"));
      ASSERT_TRUE(links.StoreKeyTransfer(me, "key"));
    }
    wire::LinkTransfer record;
    if (c.request) record.set_request(*c.request);
    if (c.approved) record.set_approved(*c.approved);
    auto replies = Handle("DAP-LKX", record);
    ASSERT_TRUE(replies) << replies.error().text;
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ(Head(*replies).Code, c.code);
    EXPECT_EQ(Head(*replies).Message, c.message);
    EXPECT_EQ(Head(*replies).Data, c.data);
    // Leave nothing behind for the next case.
    links.TakeRequest(me);
    links.TakeKeyTransfer(me);
  }
}

TEST_F(HandlerDirect, LinkDataWithoutItsAddressIsRefused) {
  wire::LinkData record;
  record.set_payload("p");
  // Both link types refuse a record without for_, and the counts below show nothing was stored.
  for (const char* type : {"DAP-LKR", "DAP-LKK"}) {
    ASSERT_TRUE(links.Enable(Alice()->Address->String()));
    auto replies = Handle(type, record);
    ASSERT_FALSE(replies) << type;
    EXPECT_NE(replies.error().text.find("must name"), std::string::npos) << type;
  }
  EXPECT_EQ(links.StoredRequests(), 0u);
  EXPECT_EQ(links.StoredKeyTransfers(), 0u);
}

// A key transfer is kept only under a name its device can fetch it by.
TEST_F(HandlerDirect, KeyTransfersNameTheirDevice) {
  const std::string device = Bob()->Address->String();
  std::string upper = device;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The empty text, a non-address, the uppercased device text and the device text with trailing
  // characters each either fail to parse or print back differently.
  for (const std::string& name : {std::string(), std::string("acct"), upper, device + "0",
                                 device + "00"}) {
    wire::LinkData record;
    record.set_payload("p");
    record.set_for_(name);
    auto replies = Handle("DAP-LKK", record);
    ASSERT_FALSE(replies) << name;
    EXPECT_EQ(replies.error().text, "A key transfer must name the device it is for.");
  }
  EXPECT_EQ(links.StoredKeyTransfers(), 0u);
  wire::LinkData record;
  record.set_payload("p");
  record.set_for_(device);
  // The exact device text is accepted, and the transfer is fetched under that same name.
  ASSERT_TRUE(Handle("DAP-LKK", record));
  EXPECT_EQ(links.TakeKeyTransfer(device), "p");
}

TEST(LinkManager, WindowOpensForItsLengthAndReopens) {
  ManualClock clock;
  LinkManager links(std::chrono::seconds(300), clock.AsClock());
  // Storing a request before Enable is refused with the manager's message.
  EXPECT_EQ(links.StoreRequest("acct", "early").error().text, "Account not enabled for linking.");

  ASSERT_TRUE(links.Enable("acct"));
  // At exactly 300 seconds the window is still open; one second more closes it.
  clock.Advance(std::chrono::seconds(300));  // the last second of the window still counts
  EXPECT_TRUE(links.StoreRequest("acct", "one"));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(links.StoreRequest("acct", "late").error().text, "Account not enabled for linking.");
  EXPECT_EQ(links.TakeRequest("acct"), "one");  // the late one changed nothing

  ASSERT_TRUE(links.Enable("acct"));
  EXPECT_TRUE(links.StoreRequest("acct", "two"));
  EXPECT_TRUE(links.StoreRequest("acct", "three"));  // the last request wins
  EXPECT_EQ(links.TakeRequest("acct"), "three");
  EXPECT_EQ(links.TakeRequest("acct"), std::nullopt);
  // Reopening after the lapse leaves one enabled window, not two.
  EXPECT_EQ(links.EnabledCount(), 1u);  // the lapsed window made way for the new one
}

// Windows, requests and transfers lapse with the window length and are
// removed then, not only when fetched.
TEST(LinkManager, EverythingLapsesWithItsWindow) {
  ManualClock clock;
  LinkManager links(std::chrono::seconds(300), clock.AsClock());
  ASSERT_TRUE(links.Enable("acct"));
  ASSERT_TRUE(links.StoreRequest("acct", "request"));
  ASSERT_TRUE(links.StoreKeyTransfer("device", "transfer"));
  ASSERT_TRUE(links.StoreKeyTransfer("other", "transfer"));
  clock.Advance(std::chrono::seconds(300));
  EXPECT_EQ(links.TakeKeyTransfer("device"), "transfer");  // the last second still counts
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(links.TakeRequest("acct"), std::nullopt);
  // The transfer for "other" lapsed but is still counted until the next change, Enable("next"),
  // removes it.
  EXPECT_EQ(links.StoredKeyTransfers(), 1u);  // lapsed, removed by the next change

  ASSERT_TRUE(links.Enable("next"));
  EXPECT_EQ(links.EnabledCount(), 1u);
  EXPECT_EQ(links.StoredRequests(), 0u);
  EXPECT_EQ(links.StoredKeyTransfers(), 0u);
}

// What would take the state past its bound is refused; replacing an entry
// needs no room, and what is handed out or lapses makes room again.
TEST(LinkManager, TheWholeIsBounded) {
  ManualClock clock;
  // The bound of 3 counts windows, requests and transfers together: "a", "b" and "d" fill it, so
  // "c", "e" and a request for "a" are refused.
  LinkManager links(std::chrono::seconds(300), clock.AsClock(), 3);
  const std::string full = "Too many device links are in progress.";
  ASSERT_TRUE(links.Enable("a"));
  ASSERT_TRUE(links.Enable("b"));
  ASSERT_TRUE(links.StoreKeyTransfer("d", "k"));
  EXPECT_EQ(links.Enable("c").error().text, full);
  EXPECT_EQ(links.StoreKeyTransfer("e", "k").error().text, full);
  EXPECT_EQ(links.StoreRequest("a", "r").error().text, full);
  // Re-enabling "a" and replacing the transfer for "d" add no entries, so both succeed when full.
  EXPECT_TRUE(links.Enable("a"));
  EXPECT_TRUE(links.StoreKeyTransfer("d", "k2"));

  EXPECT_EQ(links.TakeKeyTransfer("d"), "k2");
  // Handing out "d" frees room for the request, which fills the bound again.
  EXPECT_TRUE(links.StoreRequest("a", "r"));
  EXPECT_EQ(links.Enable("c").error().text, full);
  clock.Advance(std::chrono::seconds(301));
  // After 301 seconds everything has lapsed, so three new entries fit.
  EXPECT_TRUE(links.Enable("c"));
  EXPECT_TRUE(links.StoreKeyTransfer("e", "k"));
  EXPECT_TRUE(links.Enable("f"));
}

TEST(LinkManager, PayloadsAreBounded) {
  LinkManager links;
  ASSERT_TRUE(links.Enable("acct"));
  // A payload of exactly kMaxLinkPayload bytes is accepted, while one byte more is refused and
  // leaves the stored payload in place.
  const Bytes most(kMaxLinkPayload, 'x');
  EXPECT_TRUE(links.StoreRequest("acct", most));
  EXPECT_TRUE(links.StoreKeyTransfer("device", most));
  EXPECT_EQ(links.StoreRequest("acct", most + "x").error().text, "A link request is too large.");
  EXPECT_EQ(links.StoreKeyTransfer("device", most + "x").error().text,
            "A key transfer is too large.");
  EXPECT_EQ(links.TakeRequest("acct"), most);  // the refused ones changed nothing
  EXPECT_EQ(links.TakeKeyTransfer("device"), most);
}

}  // namespace
}  // namespace orvella::dap
