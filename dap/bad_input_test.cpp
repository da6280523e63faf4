// Requests no client of ours would send, straight onto the wire: every one
// reaches the handler, is answered "ERR" 6 by the protocol server, and leaves
// the handler's reason in the server's error sink only.
#include <gtest/gtest.h>

#include "dap/wire/dap.pb.h"
#include "tarnpost/errors/errors.h"
#include "testing/dap_fixtures.h"

namespace orvella::dap {
namespace {

using testing::Alice;
using testing::DapServer;

// Valid protobuf, but not an encrypted message.
Bytes RecordWithBadMessage(std::string_view type) {
  // Each branch sets the fields its record needs, but fills the message data with text that is not
  // an encrypted message.
  if (type == "DAP-PUB") {
    wire::PublishMessage r;
    r.set_data("junk");
    r.set_name("n");
    return r.SerializeAsString();
  }
  if (type == "DAP-UPD") {
    wire::UpdateMessage r;
    r.set_data("junk");
    r.set_name("n");
    return r.SerializeAsString();
  }
  // Reached for DAP-DMG, the only other type passed in; the header is junk and the length is the
  // largest value.
  wire::PublishDataMessage r;
  r.set_header("junk");
  r.set_name("n");
  r.set_length(UINT64_MAX);
  r.set_hash("h");
  return r.SerializeAsString();
}

struct Case {
  std::string type;
  Bytes body;
  std::string reason;  // the start of what the error sink gets
};

std::vector<Case> Cases() {
  // Each 0xff byte has the varint continuation bit set, so the varint never ends.
  const Bytes kTruncatedVarint = "\xff\xff\xff\xff";
  const Bytes kShortField =
      "\x0a\x10"
      "abc";  // announces 16 bytes, holds 3
  const std::string kParse = "proto: cannot parse";
  const std::string kMissing = "proto: cannot decode";
  std::vector<Case> out;
  // Every type listed gets both unparsable bodies and expects the parse error.
  for (const char* type : {"DAP-REG", "DAP-URG", "DAP-MSG", "DAP-PUB", "DAP-UPD", "DAP-DMG",
                           "DAP-DAT", "DAP-GET", "DAP-LKR", "DAP-LKK", "DAP-LKX"}) {
    out.push_back({type, kTruncatedVarint, kParse});
    out.push_back({type, kShortField, kParse});
  }
  // Required fields missing.
  for (const char* type :
       {"DAP-PUB", "DAP-UPD", "DAP-DMG", "DAP-DAT", "DAP-GET", "DAP-LKR", "DAP-LKK"}) {
    // An empty body parses to a record with no fields set, which these types cannot decode.
    out.push_back({type, "", kMissing});
  }
  for (const char* type : {"DAP-PUB", "DAP-UPD", "DAP-DMG"}) {
    out.push_back({type, RecordWithBadMessage(type), kParse});
  }
  // An empty type suffix and an unknown name both fail in the handler's type dispatch.
  out.push_back({"DAP-", "", "Cannot handle type (DAP-)."});
  out.push_back({"DAP-NOPE", "\x01", "Cannot handle type (DAP-NOPE)."});
  return out;
}

TEST(BadInput, MalformedRequestsAreAnsweredErr6) {
  DapServer server;
  ASSERT_TRUE(server.started());
  Client alice = server.ClientFor(Alice());
  const auto cases = Cases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + HexEncode(c.body));
    // A new connection per case, so one rejected request cannot affect the next.
    auto conn = server.Connect();
    // RawBody sends the given bytes unchanged under the given type, bypassing the client's own
    // record builders.
    testing::RawBody request(alice.createHeader({server.address()}), c.body, c.type);
    ASSERT_TRUE(
        tarnpost::message::SignAndSendToConnection(request, *Alice(), server.address(), *conn));
    auto reply = testing::ReadReply(*conn, *Alice());
    ASSERT_TRUE(reply) << reply.error().text;
    ASSERT_EQ(reply->Type, "ERR");
    auto error = tarnpost::errors::CreateErrorFromBytes(reply->Data, reply->Header);
    EXPECT_EQ(error.Code, 6u);
    EXPECT_EQ(error.Description, "Error from handler.");

    // Only the newest error is checked; the server adds one per case.
    auto texts = server.store->HandlerErrors();
    ASSERT_FALSE(texts.empty());
    EXPECT_TRUE(texts.back().starts_with(c.reason)) << texts.back();
  }
  // Exactly one handler error per case, none extra from the protocol server.
  EXPECT_EQ(server.store->HandlerErrors().size(), cases.size());
  // Nothing reached the store.
  EXPECT_TRUE(server.store->Registered().empty());
  EXPECT_TRUE(server.store->PublishedMessages().empty());
  EXPECT_TRUE(server.store->Uploads().empty());
}

TEST(BadInput, EnableLinkIsHandledWhateverItsBodyHolds) {
  DapServer server;
  ASSERT_TRUE(server.started());
  Client alice = server.ClientFor(Alice());
  // One unparsable body and one arbitrary text; DAP-LKU answers OK to both.
  for (const Bytes& body : {Bytes("\xff\xff\xff\xff"), Bytes("anything at all")}) {
    auto conn = server.Connect();
    testing::RawBody request(alice.createHeader({server.address()}), body, "DAP-LKU");
    ASSERT_TRUE(
        tarnpost::message::SignAndSendToConnection(request, *Alice(), server.address(), *conn));
    auto reply = testing::ReadReply(*conn, *Alice());
    ASSERT_TRUE(reply) << reply.error().text;
    ASSERT_EQ(reply->Type, "DAP-RES");
    auto response = CreateResponseFromBytes(reply->Data, reply->Header);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Code, 0u);
    EXPECT_EQ(response->Message, "OK");
  }
}

}  // namespace
}  // namespace orvella::dap
