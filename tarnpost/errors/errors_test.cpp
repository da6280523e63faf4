/*
 * Tests the protocol error type from end to end. It covers the text, type and header of a newly
 * created error, the encoding of its body and the decoding of good and bad bodies, and the
 * predefined plain error values. It also sends an error over a real connection and checks how
 * CheckConnectionForError classifies each kind of reply a peer may write before closing. Test
 * identities 0 and 1 play server and client throughout.
 */
#include "tarnpost/errors/errors.h"

#include <gtest/gtest.h>

#include "tarnpost/message/exchange.h"
#include "tarnpost/wire/frame.h"
#include "testing/message_fixtures.h"

namespace tarnpost::errors {
namespace {

using message::TimeWindow;
using message::testing::OneShotServer;
using message::testing::RawMessage;
using message::testing::TestIdentity;

const identity::Identity& ServerId() { return TestIdentity(0); }
const identity::Identity& Client() { return TestIdentity(1); }

// Works on a copy of the identity's address, so setting the alias leaves the identity itself
// unchanged.
identity::AddressPtr Named(const identity::Identity& id, std::string alias) {
  auto a = std::make_shared<identity::Address>(*id.Address);
  a->Alias = std::move(alias);
  return a;
}

TEST(ProtocolError, TextTypeAndHeader) {
  // The header timestamp must fall between these two readings, which allows for the clock ticking
  // during CreateError.
  const int64_t before = message::UnixNow();
  Error e = CreateError(6, "Unable to handle message type.", Named(ServerId(), "tracker"));
  const int64_t after = message::UnixNow();
  EXPECT_EQ(e.String(), "TPError 6: Unable to handle message type.");
  EXPECT_EQ(e.Type(), "ERR");
  orvella::Error as_error = e.AsError();
  EXPECT_EQ(as_error.kind, orvella::ErrorKind::kProtocol);
  EXPECT_EQ(as_error.code, 6);
  EXPECT_EQ(as_error.text, e.String());

  const message::Header& h = e.Header();
  EXPECT_EQ(h.From->String(), ServerId().Address->String());
  ASSERT_EQ(h.To.size(), 1u);
  EXPECT_TRUE(h.To[0]->IsPublic());
  EXPECT_EQ(h.Alias, "tracker");
  EXPECT_TRUE(h.EncryptionKey.empty());
  EXPECT_GE(h.Timestamp, before);
  EXPECT_LE(h.Timestamp, after);

  // Constructed without Prepare, an Error has no header, so Header aborts instead of returning a
  // reference.
  EXPECT_THROW((void)Error(1, "x").Header(), orvella::TaskAbort);
  try {
    (void)Error().Header();
  } catch (const orvella::TaskAbort& abort) {
    EXPECT_STREQ(abort.what(), "Can't return empty header.");
  }
}

TEST(ProtocolError, Body) {
  // Comparing against a fixed byte string pins the exact encoding ToBytes produces.
  EXPECT_EQ(*Error(6, "").ToBytes(), Bytes("\x08\x06\x12\x00", 4));  // description always written

  const message::Header header = message::CreateHeader(ServerId().Address, {identity::Public()});
  struct Case {
    Bytes body;
    Code code;
    std::string description;
  };
  // Each case pairs a body with the code and description CreateErrorFromBytes must give. A ToBytes
  // body round-trips, and a body without a description still decodes with Description empty.
  // Bodies that do not decode, the empty one included, fall back to code 10.
  const Case cases[] = {
      {*Error(5, "That message doesn't exist.").ToBytes(), 5, "That message doesn't exist."},
      {Bytes("\x08\x04", 2), 4, ""},
      {Bytes("\xff\xfe", 2), 10, "Unable to unmarshal Error message."},
      {Bytes("\x12\x01x", 3), 10, "Unable to unmarshal Error message."},  // no code
      {"", 10, "Unable to unmarshal Error message."},
  };
  for (const Case& c : cases) {
    Error e = CreateErrorFromBytes(c.body, header);
    EXPECT_EQ(e.Code, c.code) << orvella::HexEncode(c.body);
    EXPECT_EQ(e.Description, c.description) << orvella::HexEncode(c.body);
    // The supplied header is kept whatever happens to the body.
    EXPECT_EQ(e.Header().From->String(), ServerId().Address->String());
  }
}

// Plain error values: a failure made from one reads as its whole line and is
// no protocol error, so nothing mistakes it for a code a peer sent.
TEST(ProtocolError, PredefinedValues) {
  const std::pair<const orvella::Error*, std::string> values[] = {
      {&TPSigningError, "TPSigningError: Message is not properly signed."},
      {&TPUnmarshallingError, "TPUnmarshallingError: Message could not be unmarshalled."},
      {&TPTimeoutError,
       "TPTimeoutError: Operation was not able to be completed in the timeout period"},
      {&TPUnexpectedMessageTypeError,
       "TPUnexpectedMessageTypeError: Received a different type of message than expected."},
      {&TPTrackerVerificationError,
       "TPTrackerVerificationError: Could not verify the tracker is who you should be talking "
       "to."},
      {&TPTrackerListQueryError,
       "TPTrackerListQueryError: The address queried for could not be located in the tracker "
       "list provided."},
      {&TPDecryptionError,
       "TPDecryptionError: The payload of the Mail cannot be decrypted because the TPKey was not "
       "passed in correctly."},
      {&TPIncorrectParameterError,
       "TPIncorrectParameterError: One of the parameters of this function is out of bounds."},
  };
  for (const auto& [value, text] : values) {
    // Each value is checked as a failed Status, which is the form callers meet it in.
    const orvella::Status failed = orvella::Fail(*value);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().what(), text);
    EXPECT_EQ(failed.error().kind, orvella::ErrorKind::kGeneric) << text;
    EXPECT_EQ(failed.error().code, 0) << text;
  }
}

// Sent over a real connection, an error is one plain frame without entries
// that anybody can read back as the same error.
TEST(ProtocolError, SendWritesPlainSignedFrame) {
  Error received;
  // Starting at 99 means a server that never reads a message cannot pass the zero-entry check by
  // accident.
  size_t entries = 99;
  OneShotServer server([&](orvella::net::Conn& c) {
    auto m = message::ReadMessageFromConnection(c);
    if (!m) return;
    entries = m->Header.size();
    // Reconstructs as a receiver would, with the client identity and TimeWindow::kCheck.
    auto r = m->Reconstruct(Client(), TimeWindow::kCheck);
    if (r && r->Type == "ERR") received = CreateErrorFromBytes(r->Data, r->Header);
  });
  auto conn = message::ConnectToServer(server.Location());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(CreateError(1, "Message contains invalid signature.", ServerId().Address)
                  .Send(ServerId(), **conn));
  // Join comes before the checks because received and entries are written on the server's thread.
  server.Join();
  EXPECT_EQ(entries, 0u);
  EXPECT_EQ(received.Code, 1u);
  EXPECT_EQ(received.Description, "Message contains invalid signature.");
  EXPECT_EQ(received.Header().From->String(), ServerId().Address->String());
}

// What the peer writes back before closing, and whether the check fails.
TEST(CheckConnectionForError, Replies) {
  // Builds a complete signed, unencrypted ERR frame with its length prefix.
  auto error_frame = [](Code code) {
    message::SignedMessage sm = *message::SignMessage(
        CreateError(code, "Signature doesn't match registration address.", ServerId().Address),
        ServerId());
    return wire::PrefixBytes(*sm.UnencryptedMessage()->ToBytes());
  };
  // Same frame shape but with any type, to show that a reply of another type counts as success.
  auto reply_frame = [](std::string type) {
    RawMessage m(message::CreateHeader(ServerId().Address, {identity::Public()}),
                 Bytes("\x08\x00", 2), std::move(type));
    return wire::PrefixBytes(*message::SignMessage(m, ServerId())->UnencryptedMessage()->ToBytes());
  };
  auto badly_signed = [&] {
    message::SignedMessage sm =
        *message::SignMessage(CreateError(1, "x", ServerId().Address), ServerId());
    // Flipping one bit of the signature's r value makes verification fail while the frame still
    // decodes.
    sm.Signature[0].mutable_r()->front() ^= 1;
    return wire::PrefixBytes(*sm.UnencryptedMessage()->ToBytes());
  };
  auto encrypted_error = [] {
    message::SignedMessage sm =
        *message::SignMessage(CreateError(1, "x", ServerId().Address), ServerId());
    // Encrypted to the client, so the check's UnencryptedMessage step fails and the reply counts
    // as success.
    return wire::PrefixBytes(*sm.EncryptWithKey(Client().Address)->ToBytes());
  };
  auto sender_not_signer = [] {
    // The header names the client as sender but the server signs it, so verification must reject
    // it.
    message::SignedMessage sm =
        *message::SignMessage(CreateError(1, "x", Client().Address), ServerId());
    return wire::PrefixBytes(*sm.UnencryptedMessage()->ToBytes());
  };
  auto undecodable_body = [] {
    // A properly signed ERR whose body does not decode; it must still fail the check, with code
    // 10.
    RawMessage m(message::CreateHeader(ServerId().Address, {identity::Public()}), "\xff", "ERR");
    return wire::PrefixBytes(*message::SignMessage(m, ServerId())->UnencryptedMessage()->ToBytes());
  };
  struct Case {
    const char* name;
    Bytes reply;
    int code;  // 0: no error
  };
  // After the well-formed replies come cases that break the framing itself: a wrong start, a zero
  // length, a cut-off frame and a frame whose content is not a message.
  const Case cases[] = {
      {"no reply", "", 0},
      {"ERR 1", error_frame(1), 1},
      {"ERR with undecodable body", undecodable_body(), 10},
      {"DAP-RES", reply_frame("DAP-RES"), 0},
      {"bad signature", badly_signed(), 0},
      {"encrypted ERR", encrypted_error(), 0},
      {"sender is not the signer", sender_not_signer(), 0},
      {"wrong magic", Bytes("XY\x00\x00\x00\x02hi", 8), 0},
      {"length 0", Bytes("TP\x00\x00\x00\x00", 6), 0},
      {"truncated frame", error_frame(1).substr(0, 20), 0},
      {"frame of garbage", wire::PrefixBytes("garbage"), 0},
  };
  for (const Case& c : cases) {
    OneShotServer server([&](orvella::net::Conn& conn) {
      (void)conn.Write(c.reply);
      conn.CloseWrite();
      char buf[1];
      (void)conn.Read(buf);  // until the client is done
    });
    auto conn = message::ConnectToServer(server.Location());
    ASSERT_TRUE(conn);
    // The deadline stops a read that waits for more than the peer sent from hanging the test.
    ASSERT_TRUE((*conn)->SetTimeout(message::testing::kDeadline));
    Status st = CheckConnectionForError(**conn);
    (*conn)->Close();
    server.Join();
    if (c.code == 0) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().kind, orvella::ErrorKind::kProtocol) << c.name;
      EXPECT_EQ(st.error().code, c.code) << c.name;
    }
  }
  // The code and text come through unchanged.
  const Bytes frame = error_frame(1);
  // A memory reader holding exactly one frame shows the check works on any reader and passes the
  // code and text through.
  orvella::MemoryReader one(frame);
  Status st = CheckConnectionForError(one);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "TPError 1: Signature doesn't match registration address.");
}

}  // namespace
}  // namespace tarnpost::errors
