/*
 * Tests the four server records. The cases cover round trips through ToBytes and the FromBytes
 * functions, zero fields still reaching the wire, absent optional fields decoding as zero, author
 * text that is not hexadecimal, refusal of malformed bodies, and which builders put the sender's
 * RSA key blob in the header.
 */
#include "tarnpost/server/records.h"

#include <gtest/gtest.h>

#include "tarnpost/crypto/crypto.h"
#include "tarnpost/identity/identity.h"
#include "tarnpost/wire/frame.h"
#include "tarnpost/wire/wire.pb.h"

namespace tarnpost::server {
namespace {

const identity::Identity& Alice() {
  // The static makes the identity get created once, so every test that calls Alice sees the same
  // keys.
  static const auto id = *identity::CreateIdentity();
  return *id;
}

// Addresses holding only a fingerprint parsed from hex text, with no keys, so requests from them
// carry no key blob.
AddressPtr Bare(const std::string& hex) { return identity::CreateAddressFromString(hex); }

// A header for tests where only the body matters.
message::Header SomeHeader() { return message::CreateHeader(Bare("aabbcc"), {Bare("ddeeff")}); }

TEST(RecordsTest, RoundTripThroughTheirBytes) {
  const message::Header header = SomeHeader();
  const AddressPtr author = Bare("0123456789abcdef0123456789abcdef0123456789abcdef");

  MessageDescription mde(header);
  mde.Name = "note";
  mde.Location = "example.org:1024";
  mde.Nonce = 42;
  // The same header object goes back into decoding because bodies do not carry one. From is then
  // compared as a shared_ptr, by identity.
  auto mde_back = CreateMessageDescriptionFromBytes(*mde.ToBytes(), header);
  ASSERT_TRUE(mde_back) << mde_back.error().text;
  EXPECT_EQ(mde_back->Name, "note");
  EXPECT_EQ(mde_back->Location, "example.org:1024");
  EXPECT_EQ(mde_back->Nonce, 42u);
  // Passes only because decoding keeps the header it was handed rather than rebuilding it.
  EXPECT_EQ(mde_back->Header().From, header.From);
  EXPECT_EQ(mde_back->Type(), "MDE");

  TransferMessage xfm(header);
  xfm.Name = "photo";
  xfm.Author = author;
  xfm.Data = true;
  auto xfm_back = CreateTransferMessageFromBytes(*xfm.ToBytes(), header);
  ASSERT_TRUE(xfm_back) << xfm_back.error().text;
  EXPECT_EQ(xfm_back->Name, "photo");
  ASSERT_TRUE(xfm_back->Author);
  // Compared by text, because decoding builds a new Address from the author text.
  EXPECT_EQ(xfm_back->Author->String(), author->String());
  EXPECT_TRUE(xfm_back->Data);
  EXPECT_EQ(xfm_back->Type(), "XFM");

  TransferMessageList xfl(header);
  xfl.Author = author;
  // Since is an arbitrary large number of seconds; it goes through last_updated and back
  // unchanged.
  xfl.Since = 1700000000;
  auto xfl_back = CreateTransferMessageListFromBytes(*xfl.ToBytes(), header);
  ASSERT_TRUE(xfl_back) << xfl_back.error().text;
  EXPECT_EQ(xfl_back->Author->String(), author->String());
  EXPECT_EQ(xfl_back->Since, 1700000000u);
  EXPECT_EQ(xfl_back->Type(), "XFL");

  MessageList mli(header);
  mli.Length = 3;
  auto mli_back = CreateMessageListFromBytes(*mli.ToBytes(), header);
  ASSERT_TRUE(mli_back) << mli_back.error().text;
  EXPECT_EQ(mli_back->Length, 3u);
  EXPECT_EQ(mli_back->Type(), "MLI");
}

TEST(RecordsTest, ZeroFieldsAreStillWritten) {
  // Peers require every field, so zero values go on the wire as well.
  wire::MessageDescription mde;
  // Default records, with every field zero or empty, are encoded and then parsed raw so the
  // presence of each field can be checked.
  ASSERT_TRUE(wire::Unmarshal(*MessageDescription(SomeHeader()).ToBytes(), mde));
  EXPECT_TRUE(mde.has_location() && mde.has_name() && mde.has_nonce());

  wire::TransferMessage xfm;
  ASSERT_TRUE(wire::Unmarshal(*TransferMessage(SomeHeader()).ToBytes(), xfm));
  EXPECT_TRUE(xfm.has_author() && xfm.has_name() && xfm.has_data());
  // A null Author is encoded as empty text, not left out.
  EXPECT_EQ(xfm.author(), "");
}

TEST(RecordsTest, AbsentOptionalFieldsReadAsZero) {
  wire::MessageDescription mde;
  mde.set_location("here:1");
  mde.set_name("n");
  // The nonce field is left unset in this record.
  auto m = CreateMessageDescriptionFromBytes(*wire::Marshal(mde), SomeHeader());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Nonce, 0u);

  wire::TransferMessage xfm;
  xfm.set_author("abcd");
  xfm.set_name("n");
  auto t = CreateTransferMessageFromBytes(*wire::Marshal(xfm), SomeHeader());
  ASSERT_TRUE(t);
  // An absent data field decodes as false.
  EXPECT_FALSE(t->Data);
}

TEST(RecordsTest, AuthorThatIsNotHexGivesNoAuthor) {
  // Non-hex text such as "not hex" gives no author, and "abc" is expected to give none as well.
  // Only "" gives an address.
  for (const char* text : {"not hex", "abc", ""}) {
    SCOPED_TRACE(text);
    wire::TransferMessageList xfl;
    xfl.set_author(text);
    // last_updated is set so the author text is the only thing that varies.
    xfl.set_last_updated(0);
    auto m = CreateTransferMessageListFromBytes(*wire::Marshal(xfl), SomeHeader());
    ASSERT_TRUE(m);
    // "" is valid hexadecimal: an address with an empty fingerprint.
    EXPECT_EQ(m->Author == nullptr, std::string(text) != "");
  }
}

TEST(RecordsTest, BadBodiesAreRefused) {
  wire::TransferMessage no_name;
  no_name.set_author("abcd");
  // Partial serialization yields bytes lacking the required name field.
  const Bytes missing_required = no_name.SerializePartialAsString();
  const Bytes garbage = "\xff\xff\xff\xff";
  // Each bad body is fed to all four decoders, and every one must refuse it.
  for (const Bytes& body : {missing_required, garbage}) {
    EXPECT_FALSE(CreateTransferMessageFromBytes(body, SomeHeader()));
    EXPECT_FALSE(CreateTransferMessageListFromBytes(body, SomeHeader()));
    EXPECT_FALSE(CreateMessageDescriptionFromBytes(body, SomeHeader()));
    EXPECT_FALSE(CreateMessageListFromBytes(body, SomeHeader()));
  }
}

TEST(RecordsTest, RequestsCarryTheSendersEncryptionKey) {
  const AddressPtr server = Bare("ddeeff");
  const AddressPtr author = Bare("aa");
  // The expected blob is the RSA byte form of Alice's encryption key, which RequestHeader's blob
  // must match.
  const Bytes blob = crypto::RSAToBytes(Alice().Address->EncryptionKey);

  TransferMessage xfm = CreateTransferMessage("photo", Alice().Address, server, author);
  EXPECT_EQ(xfm.Header().EncryptionKey, blob);
  EXPECT_FALSE(xfm.Data);
  EXPECT_EQ(xfm.Name, "photo");
  EXPECT_EQ(xfm.Author, author);
  ASSERT_EQ(xfm.Header().To.size(), 1u);
  // The recipient is the same address object that was passed in, compared by shared_ptr identity.
  EXPECT_EQ(xfm.Header().To[0], server);

  TransferMessageList xfl = CreateTransferMessageList(99, Alice().Address, server, author);
  EXPECT_EQ(xfl.Header().EncryptionKey, blob);
  EXPECT_EQ(xfl.Since, 99u);

  // An alert is not a request: no key to answer to.
  MessageDescription mde = CreateMessageDescription("n", "host:1", Alice().Address, server);
  // An MDE header gets no key blob, even from a sender that has a key.
  EXPECT_TRUE(mde.Header().EncryptionKey.empty());
  EXPECT_EQ(mde.Nonce, 0u);
  EXPECT_EQ(mde.Location, "host:1");
}

TEST(RecordsTest, RequestFromAnAddressWithoutKeyHasNoKeyBlob) {
  // Bare addresses carry no encryption key, so RequestHeader leaves the blob empty.
  TransferMessage xfm = CreateTransferMessage("n", Bare("aa"), Bare("bb"), Bare("cc"));
  EXPECT_TRUE(xfm.Header().EncryptionKey.empty());
}

}  // namespace
}  // namespace tarnpost::server
