/*
 * Tests Client against a fixture DAP server whose store records each call it receives, and against
 * StandIn servers whose handlers write replies by hand. The ClientTest cases act as Alice and
 * check what the store kept. The HandWrittenReply and DownloadReplies cases check how the client
 * treats reply codes, reply types, timestamps outside the window, and listing heads whose
 * announced length does not match the frames that follow. Note, Listed and BodyFor build and open
 * messages. StorageOperations lists the storage calls so that the error tests can run each of them
 * the same way.
 */
#include "dap/client.h"

#include <gtest/gtest.h>

#include "dap/link.h"
#include "dap/wire/dap.pb.h"
#include "lib/log/diag.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/errors/errors.h"
#include "tarnpost/message/mail.h"
#include "tarnpost/wire/frame.h"
#include "testing/dap_fixtures.h"

namespace orvella::dap {
namespace {

using tarnpost::message::CreateHeader;
using tarnpost::message::Mail;
using testing::Alice;
using testing::Bob;
using testing::Carol;
using testing::DapServer;
using testing::ServerKey;
using testing::StandIn;

// Builds a mail from Alice dated now with a single "body" component, which BodyFor reads back. The
// to argument only fills the mail's own recipient list; what the message is encrypted for comes
// from the to argument of the Client call.
Mail Note(const std::vector<AddressPtr>& to, std::string text = "hello") {
  Mail m =
      tarnpost::message::CreateMail(Alice()->Address, tarnpost::message::UnixNow(), "note", to);
  m.Components.AddComponent({"body", std::move(text)});
  return m;
}

// A message as Alice's server would store it, wrapped for listing.
ResponseMessage Listed(const std::string& text, std::map<std::string, Bytes> context = {}) {
  // Signed by Alice and encrypted for Bob alone, so Bob is the reader the download tests open
  // entries with. The result is then rebuilt from its bytes, which the byte comparison in the
  // download test checks against.
  auto s = tarnpost::message::SignMessage(Note({Bob()->Address}, text), *Alice());
  auto e = s->EncryptWithKey(Bob()->Address);
  ResponseMessage m =
      CreateResponseMessage(*tarnpost::message::CreateEncryptedMessageFromBytes(*e->ToBytes()),
                            ServerKey()->Address, Alice()->Address);
  m.Context = std::move(context);
  return m;
}

// A failure to open or parse comes back as a bracketed text instead of failing the test. One
// EXPECT_EQ then covers both outcomes and shows the reason when they differ. kIgnore keeps the
// mail's timestamp out of the check.
std::string BodyFor(const EncryptedMessage& m, const Identity& reader) {
  auto opened = m.Reconstruct(reader, TimeWindow::kIgnore);
  if (!opened) return "<" + opened.error().text + ">";
  auto mail = tarnpost::message::CreateMailFromBytes(opened->Data, opened->Header);
  return mail ? mail->Components.GetStringComponent("body") : "<not a mail>";
}

// CreateClient aborts by throwing TaskAbort. FAIL runs only if the call returns normally.
TEST(CreateClient, RefusesAServerWithoutLocation) {
  try {
    CreateClient(Alice(), ServerKey()->Address);
    FAIL() << "no abort";
  } catch (const TaskAbort& e) {
    EXPECT_STREQ(e.what(), "Cannot use Server without an address component.");
  }
}

// Each test gets its own server and store. alice must stay declared after server: members are
// built in declaration order, and ClientFor needs the server already constructed.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.started()); }
  DapServer server;
  Client alice = server.ClientFor(Alice());
};

TEST_F(ClientTest, RegisterAndUnregisterHandTheKeysOver) {
  // The empty value under "x" checks that a key with empty bytes is handed over rather than
  // dropped.
  ASSERT_TRUE(alice.Register({{"name", "alice"}, {"x", ""}}));
  ASSERT_TRUE(alice.Unregister({{"name", "alice"}}));
  const std::string me = Alice()->Address->String();
  EXPECT_EQ(server.store->Registered().at(me),
            (std::map<std::string, Bytes>{{"name", "alice"}, {"x", ""}}));
  EXPECT_EQ(server.store->Unregistered().at(me), (std::map<std::string, Bytes>{{"name", "alice"}}));
}

TEST_F(ClientTest, PublishEncryptsForTheRecipientsAndTheAuthorLast) {
  Published sent = alice.PublishMessage(Note({Bob()->Address, Carol()->Address}),
                                        {Bob()->Address, Carol()->Address}, "note", true);
  ASSERT_TRUE(sent.status) << sent.status.error().text;
  EXPECT_EQ(sent.name, "note");

  auto published = server.store->PublishedMessages();
  ASSERT_EQ(published.size(), 1u);
  const auto& p = published[0];
  EXPECT_EQ(p.name, "note");
  EXPECT_EQ(p.author, Alice()->Address->String());
  EXPECT_EQ(p.to, (std::vector<std::string>{Bob()->Address->String(), Carol()->Address->String()}));
  EXPECT_TRUE(p.alert);
  std::vector<std::string> entries;
  // Collects the recipient keys in iteration order. The expectation is the given recipients in
  // order, then the author last.
  for (const auto& [key, entry] : p.message.Header) entries.push_back(key);
  EXPECT_EQ(entries, (std::vector<std::string>{Bob()->Address->String(), Carol()->Address->String(),
                                               Alice()->Address->String()}));
  // Alice can read her own message only because the author is added as a recipient.
  for (const auto& reader : {Alice(), Bob(), Carol()})
    EXPECT_EQ(BodyFor(p.message, *reader), "hello");
}

// A public message (a post, a first profile) is for every follower: signed,
// not encrypted, so that anyone who fetches the stored bytes can read it.
TEST_F(ClientTest, PublishWithoutRecipientsIsSignedButPlainForEveryReader) {
  Published sent = alice.PublishMessage(Note({}), {}, "post", false);
  ASSERT_TRUE(sent.status) << sent.status.error().text;
  auto p = server.store->PublishedMessages().at(0);
  EXPECT_TRUE(p.to.empty());
  EXPECT_FALSE(p.alert);
  // No header entries means nothing is encrypted. Carol is not a recipient, yet she still opens
  // it, and From shows that the signature is kept.
  EXPECT_TRUE(p.message.Header.empty());
  auto stored = tarnpost::message::CreateEncryptedMessageFromBytes(*p.message.ToBytes());
  ASSERT_TRUE(stored);
  for (const auto& reader : {Alice(), Bob(), Carol()}) {
    EXPECT_EQ(BodyFor(*stored, *reader), "hello");
  }
  auto opened = stored->Reconstruct(*Carol(), TimeWindow::kIgnore);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Header.From->String(), Alice()->Address->String());  // still signed by her
}

TEST_F(ClientTest, AnEmptyNameBecomesTheDigestOfTheMessage) {
  Published sent = alice.PublishMessage(Note({Bob()->Address}), {Bob()->Address}, "", false);
  ASSERT_TRUE(sent.status) << sent.status.error().text;
  auto p = server.store->PublishedMessages().at(0);
  // 64 hex digits are the 32 bytes of SHA-256. The digest is taken over the stored message bytes,
  // not over the mail's plaintext.
  ASSERT_EQ(sent.name.size(), 64u);
  EXPECT_EQ(sent.name, p.name);
  EXPECT_EQ(sent.name, HexEncode(tarnpost::crypto::HashSHA(*p.message.ToBytes())));
}

TEST_F(ClientTest, UpdateWithoutRecipientsIsSignedButPlain) {
  ASSERT_TRUE(alice.UpdateMessage(Note({}, "profile"), {}, "profile"));
  auto updated = server.store->Updated();
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].name, "profile");
  EXPECT_EQ(updated[0].author, Alice()->Address->String());
  EXPECT_TRUE(updated[0].message.Header.empty());
  EXPECT_EQ(BodyFor(updated[0].message, *Carol()), "profile");  // anyone can read it
}

TEST(UpdateMessage, AnEmptyNameIsRefusedBeforeAnyConnection) {
  // Nobody listens there: trying to connect would fail differently.
  auto nowhere = testing::WithLocation(ServerKey()->Address, "127.0.0.1:1");
  Client alice = CreateClient(Alice(), nowhere, testing::kDeadline);
  auto done = alice.UpdateMessage(Note({}), {}, "");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, "A named message to update is required.");
}

TEST_F(ClientTest, DownloadWithNothingStored) {
  // An empty store gives an empty list, not an error.
  auto list = alice.DownloadMessages(0, false);
  ASSERT_TRUE(list) << list.error().text;
  EXPECT_TRUE(list->empty());
}

TEST_F(ClientTest, DownloadReturnsTheStoredMessagesInOrder) {
  ResponseMessageList stored;
  stored.push_back(Listed("one", {{"from", "x"}}));
  stored.push_back(Listed("two"));
  stored.push_back(Listed("three", {{"a", "1"}, {"b", "2"}}));
  // false sets the incoming list and true sets the sent list, so each download kind can be told
  // apart by its content.
  server.store->SetList(false, stored);
  ResponseMessageList sent_list;
  sent_list.push_back(Listed("mine"));
  server.store->SetList(true, std::move(sent_list));

  auto list = alice.DownloadMessages(1234, true);
  ASSERT_TRUE(list) << list.error().text;
  ASSERT_EQ(list->size(), 3u);
  const char* bodies[] = {"one", "two", "three"};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE((*list)[i]);
    EXPECT_EQ(BodyFor((*list)[i]->Message, *Bob()), bodies[i]);
    // Per-entry context maps and stored bytes must survive the trip unchanged, in order.
    EXPECT_EQ((*list)[i]->Context, stored[i]->Context);
    EXPECT_EQ(*(*list)[i]->Message.ToBytes(), *stored[i]->Message.ToBytes());
  }

  auto mine = alice.DownloadSentMessages(7, false);
  ASSERT_TRUE(mine) << mine.error().text;
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ(BodyFor((*mine)[0]->Message, *Bob()), "mine");

  // The store records one entry per listing request. The sent flag is what separates
  // DownloadSentMessages from DownloadMessages on the wire.
  auto downloads = server.store->Downloads();
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[0].since, 1234u);
  EXPECT_TRUE(downloads[0].context);
  EXPECT_FALSE(downloads[0].sent);
  EXPECT_EQ(downloads[1].since, 7u);
  EXPECT_TRUE(downloads[1].sent);
}

TEST_F(ClientTest, SetAndGetData) {
  ASSERT_TRUE(alice.SetData("colour", "blue"));
  auto value = alice.GetData("colour");
  ASSERT_TRUE(value) << value.error().text;
  EXPECT_EQ(*value, "blue");
  // Values belong to their user.
  auto bobs = server.ClientFor(Bob()).GetData("colour");
  ASSERT_TRUE(bobs);
  EXPECT_EQ(*bobs, "");
}

// Every operation, as a call that reports only its outcome.
struct Operation {
  const char* name;
  std::function<Status(const Client&)> run;
};

std::vector<Operation> StorageOperations() {
  // Turns a Result into a Status while keeping its error, so operations returning values fit the
  // Operation signature.
  auto status = [](auto result) -> Status {
    if (result) return Ok();
    return Fail(result.error());
  };
  return {
      {"Register",
       [](const Client& c) {
         return c.Register({{"name", "a"}});
       }},
      {"Unregister",
       [](const Client& c) {
         return c.Unregister({{"name", "a"}});
       }},
      {"DownloadMessages", [=](const Client& c) { return status(c.DownloadMessages(0, false)); }},
      {"DownloadSentMessages",
       [=](const Client& c) { return status(c.DownloadSentMessages(0, false)); }},
      {"PublishMessage",
       [](const Client& c) { return c.PublishMessage(Note({}), {}, "n", false).status; }},
      {"UpdateMessage", [](const Client& c) { return c.UpdateMessage(Note({}), {}, "n"); }},
      {"PublishDataMessage",
       [](const Client& c) {
         // A string literal lives for the whole run, which meets MemorySource's need for bytes the
         // caller keeps alive.
         MemorySource source("attachment");
         return c.PublishDataMessage(source, {}, "text/plain", "a", "a.txt").status;
       }},
      {"SetData", [](const Client& c) { return c.SetData("k", "v"); }},
      {"GetData", [=](const Client& c) { return status(c.GetData("k")); }},
  };
}

void ExpectHandlerError(const Status& s) {
  // The server's "ERR" reply must reach the caller as a protocol error that carries its code. Its
  // text is prefixed with "TPError 6: ".
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ErrorKind::kProtocol);
  EXPECT_EQ(s.error().code, 6);
  EXPECT_EQ(s.error().text, "TPError 6: Error from handler.");
}

TEST_F(ClientTest, AStoreFailureReachesEveryOperationAsProtocolError6) {
  // Makes every store handler fail. The client sees only the generic handler error, while the
  // store's own text is recorded server-side, one entry per operation.
  server.store->fail = true;
  for (const auto& op : StorageOperations()) {
    SCOPED_TRACE(op.name);
    ExpectHandlerError(op.run(alice));
  }
  // The store's own text stays on the server.
  auto texts = server.store->HandlerErrors();
  EXPECT_EQ(texts.size(), StorageOperations().size());
  for (const auto& t : texts) EXPECT_EQ(t, "store is down");
}

// A server that answers everything with "ERR" 6.
void AnswerError(net::Conn& conn, const Reconstructed&) {
  // Ignores the request entirely, so any operation, whatever it asked, receives the same signed
  // "ERR" 6.
  auto error = tarnpost::errors::CreateError(6, "Error from handler.", ServerKey()->Address);
  EXPECT_TRUE(error.Send(*ServerKey(), conn));
}

TEST(ClientErrors, AnErrReplyIsTheProtocolErrorForLinkOperationsToo) {
  StandIn server(AnswerError);
  Client alice = server.ClientFor(Alice());
  auto device = CreateLinkClient(Alice()->Address, server.address(), testing::kDeadline);
  ASSERT_TRUE(device);
  // The request contents never matter here, because every reply is the error.
  PendingLinkRequest pending{Bob()->Address, "123456"};
  auto status = [](auto result) -> Status {
    if (result) return Ok();
    return Fail(result.error());
  };
  std::vector<Operation> ops = StorageOperations();
  ops.push_back({"EnableLink", [](const Client& c) { return c.EnableLink(); }});
  ops.push_back({"GetLinkRequest", [=](const Client& c) { return status(c.GetLinkRequest()); }});
  ops.push_back(
      {"LinkAcceptRequest", [=](const Client& c) { return c.LinkAcceptRequest(pending); }});
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    ExpectHandlerError(op.run(alice));
  }
  ExpectHandlerError(device->LinkRequest("123456"));
  ExpectHandlerError(status(device->LinkGetIdentity()));
}

// Replies written by hand: each case answers one request its own way.
class HandWrittenReply : public ::testing::Test {
 protected:
  static void Reply(net::Conn& conn, const Reconstructed& request, uint32_t code, int64_t shift = 0,
                    Bytes data = "", bool with_data = false) {
    // Builds a DAP-RES reply addressed back to the requester. shift moves its timestamp by that
    // many seconds. with_data sets HasData separately from Data, so a case can send data without
    // marking it.
    Replies replies = CreateResponse(code, "said so", ServerKey()->Address, request.Header.From);
    auto& response = static_cast<Response&>(*replies[0]);
    response.Head.Timestamp += shift;
    response.Data = std::move(data);
    response.HasData = with_data;
    (void)StandIn::Send(conn, response, request.Header.From);
  }
};

TEST_F(HandWrittenReply, AReplyMoreThan600SecondsOffIsRefused) {
  // Ten seconds past the window: the reply is made and checked in different
  // seconds when the machine is busy, which must not bring it back inside.
  for (int64_t shift : {-610, 610}) {
    SCOPED_TRACE(shift);
    StandIn server([&](net::Conn& c, const Reconstructed& r) { Reply(c, r, 0, shift); });
    auto done = server.ClientFor(Alice()).Register({});
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().text.starts_with("Couldn't verify timestamp. Now: "))
        << done.error().text;
    auto list = server.ClientFor(Alice()).DownloadMessages(0, false);
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().text.starts_with("Couldn't verify timestamp.")) << list.error().text;
  }
}

TEST_F(HandWrittenReply, ReplyCodesAndTypes) {
  StandIn nonzero([](net::Conn& c, const Reconstructed& r) { Reply(c, r, 3, 0, "kept", true); });
  // A nonzero code fails operations that only check the code. GetData still returns the data that
  // came with code 3.
  EXPECT_EQ(nonzero.ClientFor(Alice()).Register({}).error().text, "Unexpected Return Type");
  auto data = nonzero.ClientFor(Alice()).GetData("k");  // Data whatever the code
  ASSERT_TRUE(data) << data.error().text;
  EXPECT_EQ(*data, "kept");

  StandIn wrong_type([](net::Conn& c, const Reconstructed& r) {
    (void)StandIn::Send(c, Listed("x"), r.Header.From);
  });
  // A listing entry (DAP-RMS) sent where a single reply is expected. The two paths word the error
  // differently: only the download path names the type it expected.
  EXPECT_EQ(wrong_type.ClientFor(Alice()).SetData("k", "v").error().text,
            "Unexpected response type:DAP-RMS");
  EXPECT_EQ(wrong_type.ClientFor(Alice()).DownloadMessages(0, false).error().text,
            "Unexpected response type:DAP-RMS expected DAP-RES");
}

// A download announcing `length` replies and sending `follow` after it.
void AnswerDownload(net::Conn& conn, const Reconstructed& request, uint64_t length,
                    const std::vector<const tarnpost::message::Message*>& follow,
                    const AddressPtr& encrypt_for = nullptr) {
  Replies head = CreateResponse(0, "OK", ServerKey()->Address, request.Header.From);
  // The head's Length announces how many frames follow. The frames actually sent are whatever
  // follow holds, so a test can make the two disagree.
  static_cast<Response&>(*head[0]).Length = length;
  (void)StandIn::Send(conn, *head[0], request.Header.From);
  for (const auto* m : follow) {
    (void)StandIn::Send(conn, *m, encrypt_for ? encrypt_for : request.Header.From);
  }
}

TEST(DownloadReplies, TheAnnouncedLengthIsNotTrusted) {
  // An absurd count followed by one message and the end of the connection.
  ResponseMessage one = Listed("one");
  StandIn server(
      [&](net::Conn& c, const Reconstructed& r) { AnswerDownload(c, r, UINT64_MAX, {&one}); });
  // Only one of the announced frames arrives before the connection ends. The download fails with
  // end of data instead of returning a partial list or waiting for more.
  auto list = server.ClientFor(Alice()).DownloadMessages(0, false);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().IsEndOfData()) << list.error().text;
}

TEST(DownloadReplies, AFollowingReplyOfAnotherType) {
  // A plain reply (DAP-RES) used as a listing frame where entries (DAP-RMS) are expected.
  Replies other = CreateResponse(0, "OK", ServerKey()->Address, Alice()->Address);
  StandIn server(
      [&](net::Conn& c, const Reconstructed& r) { AnswerDownload(c, r, 1, {other[0].get()}); });
  EXPECT_EQ(server.ClientFor(Alice()).DownloadMessages(0, false).error().text,
            "Unexpected response type:DAP-RES expected DAP-RMS");
}

TEST(DownloadReplies, ASentDownloadSkipsWhatItCannotOpen) {
  ResponseMessage one = Listed("one");
  // Encrypted for Carol: Alice cannot open it.
  StandIn server([&](net::Conn& c, const Reconstructed& r) {
    // The head announces two frames: the first is encrypted for Carol, the second for Alice. The
    // handler runs for each connection, so both downloads below receive the same answers.
    AnswerDownload(c, r, 2, {&one}, Carol()->Address);
    (void)StandIn::Send(c, one, r.Header.From);
  });
  std::vector<std::string> lines;
  // Captures diagnostic lines. The sink is reset right after the downloads so that later logging
  // does not write into this test's local vector.
  log::SetDiagnosticSink([&](std::string_view line) { lines.emplace_back(line); });
  auto sent = server.ClientFor(Alice()).DownloadSentMessages(0, false);
  auto incoming = server.ClientFor(Alice()).DownloadMessages(0, false);
  log::SetDiagnosticSink(nullptr);

  ASSERT_TRUE(sent) << sent.error().text;
  ASSERT_EQ(sent->size(), 2u);
  // The sent listing keeps an empty slot for the frame it could not open and logs one line. The
  // incoming listing instead fails as a whole with the decryption error.
  EXPECT_FALSE((*sent)[0]);
  ASSERT_TRUE((*sent)[1]);
  EXPECT_EQ(BodyFor((*sent)[1]->Message, *Bob()), "one");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(
      "Downloaded a message that does not container sender decryption. Can't decrypt message "
      "that isn't for you."))
      << lines[0];

  ASSERT_FALSE(incoming);
  EXPECT_EQ(incoming.error().text, "Can't decrypt message that isn't for you.");
}

}  // namespace
}  // namespace orvella::dap
