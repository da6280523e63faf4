/*
 * Tests the account-server replies and requests through their dap/wire records. CreateResponse
 * must set Length to the number of following DAP-RMS replies and keep them in order. Response and
 * ResponseMessage must survive encoding and decoding. Malformed or incomplete bodies must be
 * refused. Some tests build records directly with the wire types to get bytes the helpers never
 * produce, such as duplicate context keys or missing required fields. SomeMessage supplies the
 * stored message: a body signed by Alice and taken in its unencrypted form.
 */
#include "dap/messages.h"

#include <gtest/gtest.h>

#include "dap/wire/dap.pb.h"
#include "tarnpost/wire/frame.h"
#include "testing/dap_fixtures.h"

namespace orvella::dap {
namespace {

using tarnpost::message::CreateHeader;
using testing::Alice;
using testing::ServerKey;

// Header of a server-to-Alice reply, given to the decoders; a decoded Response must carry back its
// timestamp.
Header ReplyHeader() { return CreateHeader(ServerKey()->Address, {Alice()->Address}); }

// Signs a "MAI" body from Alice that has no recipients, then takes the unencrypted form of the
// signed result.
EncryptedMessage SomeMessage() {
  auto signed_message = tarnpost::message::SignMessage(
      testing::RawBody(CreateHeader(Alice()->Address, {}), "MAI", "body"), *Alice());
  return *signed_message->UnencryptedMessage();
}

TEST(CreateResponse, LengthCountsTheFollowingMessages) {
  Replies alone = CreateResponse(0, "OK", ServerKey()->Address, Alice()->Address);
  ASSERT_EQ(alone.size(), 1u);
  auto& head = static_cast<Response&>(*alone[0]);
  EXPECT_EQ(head.Length, 0u);
  EXPECT_FALSE(head.HasData);
  EXPECT_EQ(head.Type(), "DAP-RES");
  EXPECT_EQ(head.Header().From, ServerKey()->Address);
  ASSERT_EQ(head.Header().To.size(), 1u);
  EXPECT_EQ(head.Header().To[0], Alice()->Address);
  // The reply header made by CreateResponse carries no encryption key.
  EXPECT_TRUE(head.Header().EncryptionKey.empty());

  Replies following;
  for (const char* name : {"a", "b", "c"}) {
    ResponseMessage m =
        CreateResponseMessage(SomeMessage(), ServerKey()->Address, Alice()->Address);
    // Each following message gets a distinct name, so the order check below can tell them apart.
    m.Context["name"] = name;
    following.push_back(std::make_unique<ResponseMessage>(std::move(m)));
  }
  Replies list =
      CreateResponse(0, "OK", ServerKey()->Address, Alice()->Address, std::move(following));
  ASSERT_EQ(list.size(), 4u);
  // Three following messages give Length 3, and the list holds the head plus those three, 4 in
  // all.
  EXPECT_EQ(static_cast<Response&>(*list[0]).Length, 3u);
  const char* names[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(list[i + 1]->Type(), "DAP-RMS");
    EXPECT_EQ(static_cast<ResponseMessage&>(*list[i + 1]).Context.at("name"), names[i]);
  }
}

TEST(Response, ZeroAndEmptyFieldsStillTravel) {
  Replies list = CreateResponse(0, "", ServerKey()->Address, Alice()->Address);
  Bytes bytes = *list[0]->ToBytes();
  wire::Response record;
  ASSERT_TRUE(tarnpost::wire::Unmarshal(bytes, record));
  // has_code, has_message and has_length are true even for 0 and "", so these fields are written
  // rather than left out as defaults; data stays absent because CreateResponse leaves HasData
  // false.
  EXPECT_TRUE(record.has_code());
  EXPECT_TRUE(record.has_message());
  EXPECT_TRUE(record.has_length());
  EXPECT_FALSE(record.has_data());

  Replies with_data =
      CreateDataResponse(10, "Request Found", ServerKey()->Address, Alice()->Address, "payload");
  ASSERT_EQ(with_data.size(), 1u);
  // The data reply is a single message, and decoding restores HasData from the presence of the
  // data field.
  auto decoded = CreateResponseFromBytes(*with_data[0]->ToBytes(), ReplyHeader());
  ASSERT_TRUE(decoded) << decoded.error().text;
  EXPECT_EQ(decoded->Code, 10u);
  EXPECT_EQ(decoded->Message, "Request Found");
  EXPECT_EQ(decoded->Length, 0u);
  EXPECT_EQ(decoded->Data, "payload");
  EXPECT_TRUE(decoded->HasData);
}

TEST(Response, AbsentOptionalFieldsReadEmpty) {
  wire::Response record;
  record.set_code(12);
  Header header = ReplyHeader();
  auto decoded = CreateResponseFromBytes(*tarnpost::wire::Marshal(record), header);
  ASSERT_TRUE(decoded) << decoded.error().text;
  EXPECT_EQ(decoded->Code, 12u);
  EXPECT_EQ(decoded->Message, "");
  EXPECT_EQ(decoded->Length, 0u);
  EXPECT_EQ(decoded->Data, "");
  EXPECT_FALSE(decoded->HasData);
  EXPECT_EQ(decoded->Header().Timestamp, header.Timestamp);

  // An empty body lacks the required code; the second input does not parse as a record at all.
  EXPECT_FALSE(CreateResponseFromBytes("", header));  // code is required
  EXPECT_FALSE(CreateResponseFromBytes("\xff\xff\xff", header));
}

TEST(ResponseMessage, RoundTripKeepsTheStoredBytes) {
  EncryptedMessage stored = SomeMessage();
  ResponseMessage m = CreateResponseMessage(stored, ServerKey()->Address, Alice()->Address);
  EXPECT_TRUE(m.Context.empty());
  m.Context["from"] = "x";
  // An empty value must come back as a present entry, not be dropped.
  m.Context["seen"] = "";
  auto decoded = CreateResponseMessageFromBytes(*m.ToBytes(), ReplyHeader());
  ASSERT_TRUE(decoded) << decoded.error().text;
  // Comparing the re-encoded bytes checks that the stored message survives byte for byte, not only
  // field by field.
  EXPECT_EQ(*decoded->Message.ToBytes(), *stored.ToBytes());
  EXPECT_EQ(decoded->Context, m.Context);
}

TEST(ResponseMessage, LaterContextEntryWins) {
  wire::ResponseMessage record;
  record.set_data(*SomeMessage().ToBytes());
  // Both entries go into the repeated context field under the same key "k"; decoding into a map
  // keeps only the last one.
  for (const char* value : {"first", "second"}) {
    wire::Data* entry = record.add_context();
    entry->set_key("k");
    entry->set_data(value);
  }
  auto decoded = CreateResponseMessageFromBytes(*tarnpost::wire::Marshal(record), ReplyHeader());
  ASSERT_TRUE(decoded) << decoded.error().text;
  ASSERT_EQ(decoded->Context.size(), 1u);
  EXPECT_EQ(decoded->Context.at("k"), "second");
}

TEST(ResponseMessage, RefusesWhatIsNotAStoredMessage) {
  wire::ResponseMessage record;
  record.set_data("not an encrypted message");
  EXPECT_FALSE(CreateResponseMessageFromBytes(*tarnpost::wire::Marshal(record), ReplyHeader()));
  // Non-message data fails to rebuild, and an empty body lacks the required data field.
  EXPECT_FALSE(CreateResponseMessageFromBytes("", ReplyHeader()));  // data is required
}

TEST(RawMessage, EncodesItsRecordUnderItsCode) {
  wire::EnableLink empty;
  RawMessage enable(empty, kEnableLinkType, ReplyHeader());
  EXPECT_EQ(enable.Type(), "DAP-LKU");
  auto bytes = enable.ToBytes();
  ASSERT_TRUE(bytes);
  // An EnableLink with no fields encodes to nothing, yet it can still be signed.
  EXPECT_TRUE(bytes->empty());  // no fields, no bytes; still a valid body
  EXPECT_TRUE(tarnpost::message::SignMessage(enable, *Alice()));

  wire::PublishMessage unnamed;  // name and data missing
  RawMessage bad(unnamed, kPublishMessageType, ReplyHeader());
  // PublishMessage lacks its required name and data, so ToBytes throws TaskAbort instead of
  // returning an error Result.
  EXPECT_THROW((void)bad.ToBytes(), TaskAbort);
}

TEST(Records, RequiredFieldsAreRequiredOnDecoding) {
  wire::PublishMessage record;
  record.set_data("d");
  // SerializePartialAsString writes the record despite the missing name; Unmarshal refuses it, so
  // required fields are checked on decoding as well.
  Bytes without_name = record.SerializePartialAsString();
  wire::PublishMessage decoded;
  EXPECT_FALSE(tarnpost::wire::Unmarshal(without_name, decoded));
  record.set_name("n");
  EXPECT_TRUE(tarnpost::wire::Unmarshal(record.SerializeAsString(), decoded));
}

}  // namespace
}  // namespace orvella::dap
