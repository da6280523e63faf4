/*
 * Tests the round-trip and send helpers against a OneShotServer on loopback. Answer plays the
 * server: it reads one request as ServerId and replies with a signed mail whose name echoes the
 * request's. The tests cover the timestamp check, a silent close, a dead port, a recipient without
 * a location and the public address.
 */
#include "tarnpost/message/exchange.h"

#include <gtest/gtest.h>

#include "tarnpost/message/mail.h"
#include "testing/message_fixtures.h"

namespace tarnpost::message {
namespace {

using testing::OneShotServer;
using testing::TestIdentity;
using testing::WithLocation;

const identity::Identity& Client() { return TestIdentity(0); }
const identity::Identity& ServerId() { return TestIdentity(1); }

Mail Request(const identity::AddressPtr& to, const std::string& name = "ping") {
  // Stamped with the current time, so the server's checked reconstruction accepts it.
  Mail m = CreateMail(Client().Address, UnixNow(), name, {to});
  m.Components.AddComponent({"q", "question"});
  return m;
}

// Reads one request and answers it with a mail named after the request's name.
void Answer(orvella::net::Conn& conn, int64_t reply_time, std::string* seen_type) {
  auto req = ReadMessageFromConnection(conn);
  ASSERT_TRUE(req) << req.error().text;
  auto r = req->Reconstruct(ServerId(), TimeWindow::kCheck);
  ASSERT_TRUE(r) << r.error().text;
  *seen_type = r->Type;
  // Dereferenced without a check, because the reply's name is built from the request's.
  Mail asked = *CreateMailFromBytes(r->Data, r->Header);
  Mail reply =
      CreateMail(ServerId().Address, reply_time, asked.Name + "-reply", {Client().Address});
  ASSERT_TRUE(SignAndSendToConnection(reply, ServerId(), Client().Address, conn));
}

TEST(Exchange, OneRequestOneReply) {
  std::string seen;
  OneShotServer server([&](orvella::net::Conn& c) { Answer(c, UnixNow(), &seen); });
  auto to = WithLocation(ServerId().Address, server.Location());
  auto r = SendMessageAndReceiveWithTimestamp(Request(to), Client(), to);
  ASSERT_TRUE(r) << r.error().text;
  // Join waits for Answer, so seen is set before it is read.
  server.Join();
  EXPECT_EQ(seen, "MAI");
  EXPECT_EQ(r->Type, "MAI");
  EXPECT_EQ(r->Header.From->String(), ServerId().Address->String());
  EXPECT_EQ(CreateMailFromBytes(r->Data, r->Header)->Name, "ping-reply");
}

TEST(Exchange, StaleReplyRefusedOnlyWithTimestampCheck) {
  // An hour old, far outside the window the checked call uses.
  const int64_t old = UnixNow() - 3600;
  for (bool check : {false, true}) {
    std::string seen;
    OneShotServer server([&](orvella::net::Conn& c) { Answer(c, old, &seen); });
    auto to = WithLocation(ServerId().Address, server.Location());
    auto r = check ? SendMessageAndReceiveWithTimestamp(Request(to), Client(), to)
                   : SendMessageAndReceive(Request(to), Client(), to);
    // Only the checked call refuses the stale reply.
    EXPECT_EQ(r.has_value(), !check);
    if (check) {
      EXPECT_TRUE(r.error().text.starts_with("Couldn't verify timestamp. Now: "));
    }
  }
}

TEST(Exchange, PeerClosesWithoutAnswering) {
  OneShotServer server([](orvella::net::Conn& c) {
    (void)ReadMessageFromConnection(c);
    c.Close();
  });
  auto to = WithLocation(ServerId().Address, server.Location());
  auto r = SendMessageAndReceive(Request(to), Client(), to);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsEndOfData()) << r.error().text;
}

TEST(Exchange, UnreachableServer) {
  uint16_t port;
  {
    // Port 0 lets the system pick a free port; the listener closes at the end of the block.
    auto l = *orvella::net::Listener::Listen("127.0.0.1", 0);
    port = l->Port();
  }  // closed: nothing listens there now
  auto to = WithLocation(ServerId().Address, "127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(SendMessageAndReceive(Request(to), Client(), to));
  // SignAndSend fails at its connection in the same way.
  EXPECT_FALSE(SignAndSend(Request(to), Client(), to));
}

TEST(Send, StopsAtRecipientWithoutLocation) {
  Bytes received;
  OneShotServer server([&](orvella::net::Conn& c) {
    auto frame = ReadMessageFromConnection(c);
    if (frame) received = *frame->ToBytes();
  });
  auto first = WithLocation(ServerId().Address, server.Location());
  // An address with an encryption key but no location.
  auto second = TestIdentity(2).Address;  // no location
  SignedMessage sm = *SignMessage(Request(first), Client());
  EncryptedMessage em = *sm.EncryptWithKey(first);
  ASSERT_TRUE(em.AddRecipient(second));

  // Send writes to the first entry's server before it reaches the second entry and fails.
  auto st = em.Send();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "Cannot send to address without location.");
  server.Join();
  // The first server still received the frame with both entries, so a later failure does not undo
  // what was already written.
  EXPECT_EQ(received, *em.ToBytes());  // the whole message, both entries included

  EXPECT_EQ(EncryptedMessage().Send().error().text, "Can't send message without a receipient.");
  // EncryptWithKey gives the public address an unencrypted message with no entries, which Send
  // refuses.
  EXPECT_EQ(SignAndSend(Request(identity::Public()), Client(), identity::Public()).error().text,
            "Can't send message without a receipient.");
}

TEST(Send, ToPublicAddressOnConnection) {
  std::optional<Result<Reconstructed>> got;
  // 99 shows that the server never read a message.
  size_t entries = 99;
  OneShotServer server([&](orvella::net::Conn& c) {
    auto m = ReadMessageFromConnection(c);
    if (!m) return;
    entries = m->Header.size();
    // Decrypt treats a message with no entries as unencrypted, so an identity that is not a
    // recipient still reads it.
    got = m->Reconstruct(TestIdentity(3),
                         TimeWindow::kCheck);  // not a recipient, reads it all the same
  });
  auto conn = ConnectToServer(server.Location());
  ASSERT_TRUE(conn) << conn.error().text;
  ASSERT_TRUE(
      SignAndSendToConnection(Request(identity::Public()), Client(), identity::Public(), **conn));
  server.Join();
  EXPECT_EQ(entries, 0u);
  ASSERT_TRUE(got && *got) << (got ? got->error().text : "nothing read");
  EXPECT_EQ((*got)->Header.From->String(), Client().Address->String());
}

}  // namespace
}  // namespace tarnpost::message
