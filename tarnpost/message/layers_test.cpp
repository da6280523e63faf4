/*
 * Exercises the message layers end to end with fixed test identities. It covers header conversion
 * to and from the wire record, signing and countersigning, verification and its refusals, and
 * reconstruction with and without the time window. It also covers encryption for one or more
 * recipients, the public address, and decoding of broken or hostile bytes. Most tests build a mail
 * from A with SignMessage, take it through EncryptWithKey or UnencryptedMessage, then ToBytes and
 * CreateEncryptedMessageFromBytes, and unpack it as B or C with Reconstruct. FixedRouter answers
 * the recipient lookup that Encrypt makes.
 */
#include "tarnpost/message/layers.h"

#include <gtest/gtest.h>

#include <random>

#include "tarnpost/crypto/crypto.h"
#include "tarnpost/message/mail.h"
#include "tarnpost/wire/frame.h"
#include "testing/message_fixtures.h"

namespace tarnpost::message {
namespace {

using testing::RawMessage;
using testing::TestIdentity;

// Only a verified message offers reconstruction.
template <typename T>
concept CanReconstruct = requires(const T& m) {
  m.ReconstructMessage();
};
// These checks run at compile time: SignedMessage offers no ReconstructMessage, so unverified data
// cannot be unpacked, and the second assert shows the concept is not simply false for every type.
static_assert(!CanReconstruct<SignedMessage>);
static_assert(CanReconstruct<VerifiedMessage>);

// A is the sender throughout, B the usual recipient and C a second recipient or a false sender;
// TestIdentity(3) appears below as an identity with no entry.
const identity::Identity& A() { return TestIdentity(0); }
const identity::Identity& B() { return TestIdentity(1); }
const identity::Identity& C() { return TestIdentity(2); }

// Builds a mail from the given identity to B at the given Unix time, with one "body" component
// that the signing test reads back; the default time is the sending time the timestamp tests use.
Mail MailFrom(const identity::Identity& from, int64_t time = 1'700'000'000) {
  Mail m = CreateMail(from.Address, time, "note", {B().Address});
  m.Components.AddComponent({"body", "hello"});
  return m;
}

// Round-trips a header through its wire record. An empty alias is still written, and the public
// address is written as an empty fingerprint. Read back, that empty entry is an ordinary address,
// so the public recipient does not come back as public.
TEST(HeaderWire, AliasRecipientsAndKey) {
  auto from = std::make_shared<identity::Address>(*A().Address);
  from->Alias = "";
  Header h = CreateHeader(from, {B().Address, identity::Public()});
  wire::Header w = HeaderToWire(h);
  EXPECT_TRUE(w.has_alias());  // written even when empty
  EXPECT_FALSE(w.has_encryption_key());
  ASSERT_EQ(w.to_addr_size(), 2);
  EXPECT_EQ(w.to_addr(0), B().Address->Fingerprint);
  EXPECT_EQ(w.to_addr(1), "");  // the public address

  // The second round trip sets a key and an alias, so both must travel in the header and rebuild
  // From with that same RSA key.
  h.EncryptionKey = crypto::RSAToBytes(A().Address->EncryptionKey);
  h.Alias = "ann";
  auto back = HeaderFromWire(HeaderToWire(h));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->From->String(), A().Address->String());
  EXPECT_EQ(back->From->Alias, "ann");
  EXPECT_TRUE(back->From->EncryptionKey == A().Address->EncryptionKey);
  EXPECT_EQ(back->Timestamp, h.Timestamp);
  ASSERT_EQ(back->To.size(), 2u);
  EXPECT_FALSE(back->To[1]->IsPublic());  // an empty entry is not the public address
  EXPECT_EQ(back->To[1]->Fingerprint, "");

  // A key field that cannot be parsed as an RSA key makes the whole header fail to decode rather
  // than yield a sender without a key.
  wire::Header bad = HeaderToWire(h);
  bad.set_encryption_key("not a key");
  EXPECT_FALSE(HeaderFromWire(bad));
}

// A signs and B countersigns the same Data; Verify lists the signers in signature order, and the
// result unpacks as a mail whose sender A is among them.
TEST(Signing, CountersignedMailListsSignersInOrder) {
  SignedMessage sm = *SignMessage(MailFrom(A()), A());
  ASSERT_TRUE(sm.AddSignature(B()));
  // SigningFunc is a single zero byte, the ECDSA marker from the header.
  EXPECT_EQ(sm.SigningFunc, Bytes(1, '\0'));
  EXPECT_EQ(sm.Signature[0].signing_key(), crypto::KeyToBytes(A().Address->SigningKey));
  EXPECT_EQ(sm.Signature[1].signing_key(), crypto::KeyToBytes(B().Address->SigningKey));

  auto verified = sm.Verify();
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->VerifiedSigners(),
            (std::vector<std::string>{A().Address->String(), B().Address->String()}));
  EXPECT_EQ(verified->Signed().Data, sm.Data);
  auto r = verified->ReconstructMessage();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->Type, "MAI");
  EXPECT_EQ(r->Header.From->String(), A().Address->String());
  auto mail = CreateMailFromBytes(r->Data, r->Header);
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->Components.GetStringComponent("body"), "hello");

  // The same signatures over a header that names C as sender.
  SignedMessage forged = *SignMessage(MailFrom(C()), A());
  // Both signatures are valid over the data, so Verify succeeds. Only ReconstructMessage sees that
  // the header names C, who signed nothing, and refuses.
  ASSERT_TRUE(forged.AddSignature(B()));
  auto forged_verified = forged.Verify();
  ASSERT_TRUE(forged_verified);
  EXPECT_EQ(forged_verified->ReconstructMessage().error().text,
            "Can't reconstruct message without a valid header.");
}

// Tests the default window at its edges. Offsets of plus or minus 600 seconds are accepted and 601
// is refused. For example, now = 1700000601 gives "Couldn't verify timestamp. Now: 1700000601,
// Got: 1700000000".
TEST(Signing, TimestampWindow) {
  const int64_t sent = 1'700'000'000;
  auto sm = SignMessage(MailFrom(A(), sent), A())->Verify();
  ASSERT_TRUE(sm);
  struct Case {
    int64_t offset;  // now minus the header time
    bool accepted;
  };
  for (Case c :
       {Case{0, true}, Case{600, true}, Case{-600, true}, Case{601, false}, Case{-601, false}}) {
    const int64_t now = sent + c.offset;
    auto r = sm->ReconstructMessageWithTimestamp(orvella::FixedClock(now));
    EXPECT_EQ(r.has_value(), c.accepted) << c.offset;
    if (!c.accepted) {
      EXPECT_EQ(r.error().text, "Couldn't verify timestamp. Now: " + std::to_string(now) +
                                    ", Got: " + std::to_string(sent));
    }
    // The time window picks the variant.
    EXPECT_EQ(sm->Reconstruct(TimeWindow::kCheck, orvella::FixedClock(now)).has_value(), c.accepted)
        << c.offset;
    // With kIgnore the clock is not consulted, so every offset reconstructs.
    EXPECT_TRUE(sm->Reconstruct(TimeWindow::kIgnore, orvella::FixedClock(now))) << c.offset;
    EXPECT_TRUE(sm->ReconstructMessage()) << c.offset;  // the plain variant never looks
  }
  // Extreme clocks do not overflow the comparison.
  const auto earliest = std::chrono::system_clock::time_point::min();
  const auto latest = std::chrono::system_clock::time_point::max();
  // Both extreme clocks lie far outside any window, so each must be refused rather than wrap
  // around into range.
  EXPECT_FALSE(sm->ReconstructMessageWithTimestamp(orvella::FixedClock(earliest)));
  EXPECT_FALSE(sm->ReconstructMessageWithTimestamp(orvella::FixedClock(latest)));
}

// Each case spoils one part of a copy of a good, singly signed message. Every case must fail with
// the same text, so the error never tells which check failed.
TEST(Signing, VerifyRefusesBadSignatures) {
  const SignedMessage good = *SignMessage(MailFrom(A()), A());
  struct Case {
    const char* name;
    std::function<void(SignedMessage&)> spoil;
  };
  const Case cases[] = {
      {"no signature", [](SignedMessage& m) { m.Signature.clear(); }},
      {"64-byte key", [](SignedMessage& m) { m.Signature[0].mutable_signing_key()->pop_back(); }},
      {"66-byte key", [](SignedMessage& m) { m.Signature[0].mutable_signing_key()->push_back(0); }},
      {"no key", [](SignedMessage& m) { m.Signature[0].clear_signing_key(); }},
      {"prefix 0x04", [](SignedMessage& m) { (*m.Signature[0].mutable_signing_key())[0] = 4; }},
      {"point off the curve",
       [](SignedMessage& m) { m.Signature[0].mutable_signing_key()->back() ^= 1; }},
      {"other signer's key",
       [](SignedMessage& m) {
         // B's key is a valid point, but A made the signature, so the check fails on the key
         // rather than on its form.
         m.Signature[0].set_signing_key(crypto::KeyToBytes(B().Address->SigningKey));
       }},
      {"data changed", [](SignedMessage& m) { m.Data.back() ^= 1; }},
      {"r changed", [](SignedMessage& m) { m.Signature[0].mutable_r()->front() ^= 1; }},
      {"empty s", [](SignedMessage& m) { m.Signature[0].set_s(""); }},
      {"second signature bad",
       [](SignedMessage& m) {
         // ASSERT is usable here because fatal gtest assertions need a function returning void,
         // which this lambda is.
         ASSERT_TRUE(m.AddSignature(B()));
         m.Signature[1].mutable_s()->front() ^= 1;
       }},
  };
  for (const Case& c : cases) {
    // Works on a copy, so each case starts from the untouched good message.
    SignedMessage m = good;
    c.spoil(m);
    auto verified = m.Verify();
    EXPECT_FALSE(verified) << c.name;
    if (!verified) {
      EXPECT_EQ(verified.error().text, "Unable to Verify Message") << c.name;
    }
  }
}

// A body that encodes to no bytes still signs, verifies and unpacks with its type intact. Only a
// failure of the body's encoder makes SignMessage fail.
TEST(Signing, BodyEncoding) {
  // A record with no fields present encodes to nothing and is still a body.
  RawMessage empty(CreateHeader(A().Address, {B().Address}), "", "DAP-LKU");
  auto sm = SignMessage(empty, A());
  ASSERT_TRUE(sm) << sm.error().text;
  auto verified = sm->Verify();
  ASSERT_TRUE(verified);
  auto r = verified->ReconstructMessage();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Data, "");
  EXPECT_EQ(r->Type, "DAP-LKU");

  // The fail flag makes RawMessage's encoding fail, and SignMessage reports it with its own text.
  RawMessage broken(CreateHeader(A().Address, {B().Address}), "", "DAP-LKU", /*fail=*/true);
  EXPECT_EQ(SignMessage(broken, A()).error().text, "Unable to marshal message to bytes.");
}

// B and C each unwrap the key from their own entry. TestIdentity(3) and the sender A have no entry
// and are refused. A message read from bytes holds no AES key, so it cannot take more recipients.
TEST(Encryption, TwoRecipientsDecryptThirdCannot) {
  SignedMessage sm = *SignMessage(MailFrom(A()), A());
  auto em = sm.EncryptWithKey(B().Address);
  ASSERT_TRUE(em) << em.error().text;
  ASSERT_TRUE(em->AddRecipient(C().Address));
  EXPECT_EQ(em->Header.size(), 2u);

  auto bytes = em->ToBytes();
  ASSERT_TRUE(bytes);
  auto read = CreateEncryptedMessageFromBytes(*bytes);
  ASSERT_TRUE(read) << read.error().text;
  for (const identity::Identity* id : {&B(), &C()}) {
    auto r = read->Reconstruct(*id, TimeWindow::kIgnore);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->Type, "MAI");
    EXPECT_EQ(r->Header.From->String(), A().Address->String());
  }
  EXPECT_EQ(read->Decrypt(TestIdentity(3)).error().text,
            "Can't decrypt message that isn't for you.");
  EXPECT_EQ(read->Reconstruct(A(), TimeWindow::kIgnore).error().text,
            "Can't decrypt message that isn't for you.");
  EXPECT_FALSE(read->HasKey());
  EXPECT_EQ(read->AddRecipient(A().Address).error().text,
            "Can't add recipient to a message that won't be encrypted.");
}

// Recipients keep the order in which they were first added. Adding C again replaces its entry in
// place, and that kept order is what lets a read message encode back byte for byte.
TEST(Encryption, ReadMessageEncodesBackByteForByte) {
  SignedMessage sm = *SignMessage(MailFrom(A()), A());
  EncryptedMessage em = *sm.EncryptWithKey(C().Address);
  ASSERT_TRUE(em.AddRecipient(B().Address));
  ASSERT_TRUE(em.AddRecipient(TestIdentity(3).Address));
  ASSERT_TRUE(em.AddRecipient(C().Address));  // replaces C's entry in its place
  std::vector<std::string> order;
  for (const auto& [name, entry] : em.Header) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{C().Address->String(), B().Address->String(),
                                             TestIdentity(3).Address->String()}));

  const Bytes bytes = *em.ToBytes();
  auto read = *CreateEncryptedMessageFromBytes(bytes);
  EXPECT_EQ(*read.ToBytes(), bytes);

  // An entry without enc_fun stays without it.
  wire::EncryptedMessage record;
  // header(1) is B's entry, the second in table order. With enc_fun cleared, EncryptionType stays
  // absent and is written back absent, so the bytes still match.
  ASSERT_TRUE(wire::Unmarshal(bytes, record));
  record.mutable_header(1)->clear_enc_fun();
  const Bytes stripped = *wire::Marshal(record);
  EXPECT_EQ(*CreateEncryptedMessageFromBytes(stripped)->ToBytes(), stripped);

  // Of two entries for the same recipient the later one counts.
  *record.add_header() = record.header(0);
  // header(3) is the appended copy of C's entry. Giving it its own key shows that the later one is
  // kept, while the size stays 3 because Put replaces the entry.
  record.mutable_header(3)->set_key("later");
  auto dup = *CreateEncryptedMessageFromBytes(*wire::Marshal(record));
  ASSERT_EQ(dup.Header.size(), 3u);
  EXPECT_EQ(dup.Header.Find(C().Address->String())->EncryptionKey, "later");
}

// For the public address Data stays the plain signed message, with no entries and no key. So any
// identity, the sender included, can reconstruct it, and no recipient can be added.
TEST(Encryption, PublicAddressStaysPlain) {
  SignedMessage sm = *SignMessage(MailFrom(A()), A());
  auto em = sm.EncryptWithKey(identity::Public());
  ASSERT_TRUE(em);
  EXPECT_TRUE(em->Header.empty());
  EXPECT_FALSE(em->HasKey());
  EXPECT_EQ(em->AddRecipient(B().Address).error().text,
            "Can't add recipient to a message that won't be encrypted.");
  auto read = *CreateEncryptedMessageFromBytes(*em->ToBytes());
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(read.Reconstruct(TestIdentity(i), TimeWindow::kIgnore)) << i;
  EXPECT_TRUE(read.UnencryptedMessage());
}

// An address parsed from its text form carries no encryption key. It is refused like a null
// address, and AddRecipient checks each new recipient the same way.
TEST(Encryption, RecipientWithoutKey) {
  SignedMessage sm = *SignMessage(MailFrom(A()), A());
  auto bare = identity::CreateAddressFromString(B().Address->String());
  EXPECT_EQ(sm.EncryptWithKey(bare).error().text, "Cannot encrypt without encryption key.");
  EXPECT_EQ(sm.EncryptWithKey(nullptr).error().text, "Cannot encrypt without encryption key.");
  EncryptedMessage em = *sm.EncryptWithKey(B().Address);
  EXPECT_EQ(em.AddRecipient(bare).error().text, "Cannot encrypt without encryption key.");
}

// An entry marked EncryptionNone with an empty key makes B read Data as plain. C has no entry and
// is still refused, even though Data is plain.
TEST(Encryption, PlainEntryIsReadAsItStands) {
  SignedMessage sm = *SignMessage(MailFrom(A()), A());
  EncryptedMessage em = *sm.UnencryptedMessage();
  em.Header.Put(B().Address->String(),
                EncryptionHeader{"", Bytes(crypto::EncryptionNone), B().Address});
  auto read = *CreateEncryptedMessageFromBytes(*em.ToBytes());
  EXPECT_TRUE(read.Reconstruct(B(), TimeWindow::kIgnore));
  EXPECT_EQ(read.Decrypt(C()).error().text, "Can't decrypt message that isn't for you.");
}

// Resolves only B's text form, records the last query as the address and the lookup type joined by
// a space, and fails every other lookup; the other two overrides are not called by these tests.
class FixedRouter : public routing::Router {
 public:
  Result<identity::AddressPtr> Lookup(const std::string& address,
                                      const routing::LookupType& type) override {
    asked = address + " " + type;
    if (address == B().Address->String()) return B().Address;
    return orvella::Fail("Couldn't find that address.");
  }
  Result<identity::AddressPtr> LookupAlias(const std::string&,
                                           const routing::LookupType&) override {
    return orvella::Fail("unused");
  }
  Status Register(const identity::Identity&, const std::string&,
                  const std::map<std::string, routing::Redirect>&) override {
    return orvella::Fail("unused");
  }
  std::string asked;
};

// Encrypt asks with lookup type "_" and encrypts to the address returned. A failed lookup's error
// comes back unchanged.
TEST(Encryption, EncryptLooksTheRecipientUp) {
  SignedMessage sm = *SignMessage(MailFrom(A()), A());
  FixedRouter router;
  auto em = sm.Encrypt(B().Address->String(), router);
  ASSERT_TRUE(em) << em.error().text;
  EXPECT_EQ(router.asked, B().Address->String() + " _");
  EXPECT_TRUE(em->Reconstruct(B(), TimeWindow::kIgnore));
  EXPECT_EQ(sm.Encrypt(C().Address->String(), router).error().text, "Couldn't find that address.");
}

// Everything decoded from outside gives an error value, never a crash.
TEST(BadInput, UndecodableLayers) {
  // Each junk input must fail both as a whole frame and as the Data of an entry-less message that
  // Decrypt reads as it stands.
  for (const Bytes& junk : {Bytes(), Bytes("\xff\xff\xff", 3),
                            Bytes("\x0a\x05"
                                  "ab",
                                  4),
                            Bytes("\x12\x02\x0a\x00", 4), Bytes(1000, '\x0a')}) {
    EXPECT_FALSE(CreateEncryptedMessageFromBytes(junk)) << orvella::HexEncode(junk);
    EncryptedMessage plain;
    plain.Data = junk;
    EXPECT_FALSE(plain.Decrypt(B())) << orvella::HexEncode(junk);
  }

  // A ciphertext that does not match the wrapped key, and one too short.
  EncryptedMessage em = *SignMessage(MailFrom(A()), A())->EncryptWithKey(B().Address);
  // The copy keeps B's wrapped key while Data changes. Forty bytes of the wrong ciphertext must
  // fail to decrypt, and five bytes are too short even to hold the IV.
  EncryptedMessage wrong = em;
  wrong.Data = Bytes(40, 'x');
  EXPECT_FALSE(wrong.Decrypt(B()));
  wrong.Data = "short";
  EXPECT_FALSE(wrong.Decrypt(B()));
  // Replacing B's entry with a key that cannot be unwrapped must fail in Decrypt, not crash.
  EncryptedMessage bad_key = em;
  bad_key.Header.Put(B().Address->String(),
                     EncryptionHeader{"garbage", Bytes(crypto::EncryptionRSA), B().Address});
  EXPECT_FALSE(bad_key.Decrypt(B()));

  // Validly signed data that is no container.
  SignedMessage not_container;
  // Signatures cover only the raw Data, so arbitrary bytes sign and verify. Decoding the container
  // fails only later, in ReconstructMessage.
  not_container.Data = "not a container";
  ASSERT_TRUE(not_container.AddSignature(A()));
  auto verified = not_container.Verify();
  ASSERT_TRUE(verified);
  EXPECT_FALSE(verified->ReconstructMessage());
}

// More recipients than any real message names are refused before one entry
// is built, in the recipient entries and in the signed header alike; the
// most that are allowed still read.
TEST(BadInput, TooManyRecipients) {
  // The fingerprints are distinct so that Put does not merge entries and the table size equals n.
  auto entries = [](size_t n) {
    wire::EncryptedMessage m;
    m.set_data("d");
    for (size_t i = 0; i < n; ++i) {
      wire::EncryptedHeader* h = m.add_header();
      h->set_to_addr(std::to_string(i));
      h->set_key("");
    }
    return *wire::Marshal(m);
  };
  // The header names B n times. Unlike the recipient table, the header keeps duplicates, so
  // To.size() equals n.
  auto header_names = [](size_t n) {
    std::vector<AddressPtr> to(n, B().Address);
    SignedMessage sm = *SignMessage(RawMessage(CreateHeader(A().Address, to), "b", "T"), A());
    return *std::move(sm).Verify();
  };
  // Exactly 4096 recipients still read in both places, and 4097 is refused in both.
  for (size_t n : {kMaxRecipients, kMaxRecipients + 1}) {
    SCOPED_TRACE(n);
    auto read = CreateEncryptedMessageFromBytes(entries(n));
    auto unpacked = header_names(n).ReconstructMessage();
    if (n <= kMaxRecipients) {
      ASSERT_TRUE(read) << read.error().text;
      EXPECT_EQ(read->Header.size(), n);
      ASSERT_TRUE(unpacked) << unpacked.error().text;
      EXPECT_EQ(unpacked->Header.To.size(), n);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text, "Message has too many recipients.");
      ASSERT_FALSE(unpacked);
      EXPECT_EQ(unpacked.error().text, "Message has too many recipients.");
    }
  }
  // A tag that the decoder reads as some unknown field, put first, hides no
  // entry from the count.
  const Bytes odd_tag("\xea\xb6\x9a\xe7\x51\x01x", 7);
  // The prefix leaves all 4097 entries intact after it, so the refusal must come from counting the
  // entries themselves.
  auto hidden = CreateEncryptedMessageFromBytes(odd_tag + entries(kMaxRecipients + 1));
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().text, "Message has too many recipients.");
}

// Each signature costs its reader an ECDSA check: more than a message can
// need are refused before one is decoded; the most allowed still verify.
TEST(BadInput, TooManySignatures) {
  // The limit applies when Data is decoded as a signed message, not when the frame is read. So the
  // frame reads for both counts, and the refusal for 65 comes from UnencryptedMessage.
  for (size_t n : {kMaxSignatures, kMaxSignatures + 1}) {
    SCOPED_TRACE(n);
    SignedMessage sm = *SignMessage(RawMessage(CreateHeader(A().Address, {B().Address}), "b", "T"), A());
    while (sm.Signature.size() < n) ASSERT_TRUE(sm.AddSignature(B()));
    auto read = CreateEncryptedMessageFromBytes(*sm.UnencryptedMessage()->ToBytes());
    ASSERT_TRUE(read) << read.error().text;
    auto signed_again = read->UnencryptedMessage();
    if (n <= kMaxSignatures) {
      ASSERT_TRUE(signed_again) << signed_again.error().text;
      EXPECT_EQ(signed_again->Signature.size(), n);
      // std::move picks the rvalue overload of Verify; all 64 signatures must check.
      EXPECT_TRUE(std::move(*signed_again).Verify());
    } else {
      ASSERT_FALSE(signed_again);
      EXPECT_EQ(signed_again.error().text, "Message has too many signatures.");
    }
  }
}

// What a reconstructed message says, in a form that compares.
std::vector<std::string> Summary(const Reconstructed& r) {
  // Lists every field that was signed: type, data, sender, alias, timestamp, key, then each
  // recipient in order. Any change to the message then shows up as a difference.
  std::vector<std::string> out = {r.Type,
                                  r.Data,
                                  r.Header.From->String(),
                                  r.Header.Alias,
                                  std::to_string(r.Header.Timestamp),
                                  r.Header.EncryptionKey};
  for (const AddressPtr& to : r.Header.To) out.push_back(to->String());
  return out;
}

// Random damage to a valid frame payload: decoding and unpacking must fail
// cleanly or give back exactly the original message, never crash (run under
// the sanitizer build) and never yield something the sender did not sign.
TEST(BadInput, MutatedMessages) {
  const int64_t sent = 1'700'000'000;
  // The clock is fixed at the sending time, so undamaged data always passes the kCheck window.
  const orvella::Clock at_sending = orvella::FixedClock(sent);
  const Bytes good = *SignMessage(MailFrom(A(), sent), A())->EncryptWithKey(B().Address)->ToBytes();
  const Bytes plain = *SignMessage(MailFrom(A(), sent), A())->UnencryptedMessage()->ToBytes();
  // The fixed seed makes every run apply the same damage, so a failure can be reproduced.
  std::mt19937 rng(7);
  int still_whole = 0;
  // Both an encrypted frame and a plain one are damaged, so the plain path through Decrypt is
  // exercised as well.
  for (const Bytes* base : {&good, &plain}) {
    auto original =
        CreateEncryptedMessageFromBytes(*base)->Reconstruct(B(), TimeWindow::kCheck, at_sending);
    ASSERT_TRUE(original) << original.error().text;
    const std::vector<std::string> expected = Summary(*original);
    for (int i = 0; i < 300; ++i) {
      Bytes b = *base;
      // Each round applies one to four edits: overwriting a byte, truncating, appending an unknown
      // field, or inserting a byte.
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        switch (rng() % 4) {
          case 0:
            b[rng() % b.size()] = static_cast<char>(rng());
            break;
          case 1:
            // The new size is always below the current one, so at least one byte goes.
            b.resize(rng() % b.size());
            break;
          case 2: {
            // A field this version does not know (number 20, length-delimited):
            // still decodes, and must change nothing that was signed.
            const size_t n = rng() % 8;
            b += Bytes("\xa2\x01", 2) + static_cast<char>(n) + Bytes(n, static_cast<char>(rng()));
            break;
          }
          default:
            // Using size() + 1 lets the byte land at the very end too.
            b.insert(rng() % (b.size() + 1), 1, static_cast<char>(rng()));
            break;
        }
        // Keeps b non-empty, so the modulo by b.size() in the next edit never divides by zero.
        if (b.empty()) b = "x";
      }
      auto m = CreateEncryptedMessageFromBytes(b);
      if (!m) continue;
      auto r = m->Reconstruct(B(), TimeWindow::kCheck, at_sending);
      if (!r) continue;
      ++still_whole;
      // Any damaged frame that still unpacks must say exactly what the sender signed.
      EXPECT_EQ(Summary(*r), expected) << orvella::HexEncode(b);
    }
  }
  EXPECT_GT(still_whole, 0);  // some damage decodes, so the comparison above ran
}

}  // namespace
}  // namespace tarnpost::message
