/*
 * Checks the object encoding from its integer layouts up. It pins the exact bytes the encoder
 * writes for a private-key record, a signed message and zero or absent fields, and it round-trips
 * values through the decoder. Hand-built streams, made with Msg, Common, RecordDef and KindDef,
 * feed the decoder what the encoder never writes: unknown fields of every kind, malformed
 * definitions and bodies, deep nesting and size-amplifying lists. Further tests cut or damage a
 * real stream and check that a Decoder stops exactly at the end of its value.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "lib/base/bytes.h"
#include "lib/base/stream.h"
#include "lib/objenc/decoder.h"
#include "lib/objenc/encoder.h"
#include "lib/objenc/type.h"
#include "lib/objenc/value.h"
#include "lib/objenc/wire.h"

namespace orvella::objenc {
namespace {

// The result is dereferenced unchecked, so every literal passed in must be valid hex.
Bytes Hex(std::string_view hex) { return *HexDecode(hex); }

// The private-key record's types, built in the order its fields use them.
struct KeyTypes {
  // With key first, numbering gives key 65, ecdsa 66, big 67, rsa 68 and bigs 69, since assignment
  // runs depth first in field order.
  TypePtr big = BigIntType();
  TypePtr bigs = ListType("[]*big.Int", big);
  TypePtr ecdsa = RecordType("encodedECDSAKey", {{"D", big}, {"X", big}, {"Y", big}});
  TypePtr rsa =
      RecordType("encodedRSAKey", {{"D", big}, {"N", big}, {"P", bigs}, {"E", IntType()}});
  TypePtr key = RecordType("encodedTPKey", {{"ECDSA", ecdsa}, {"RSA", rsa}});
};

Value Big(uint8_t v) { return Value::Big(BigInt::FromUnsigned(Bytes(1, static_cast<char>(v)))); }

// Every field is nonzero, so each one appears in the body that KeyRecordValueBody spells out.
Value SmallKey() {
  return Value::Record({
      Value::Record({Big(1), Big(2), Big(3)}),
      Value::Record({Big(9), Big(35), Value::List({Big(5), Big(7)}), Value::Int(65537)}),
  });
}

// Splits a stream into its messages' type numbers.
std::vector<int64_t> MessageIds(BytesView stream) {
  // Assumes a well-formed stream: each message length and leading type number is dereferenced
  // without a check.
  std::vector<int64_t> ids;
  Cursor c(stream);
  while (c.remaining() > 0) {
    uint64_t n = *c.Uint();
    // The view starts at the current offset, which is the size minus what the cursor has left.
    BytesView msg = stream.substr(stream.size() - c.remaining(), n);
    ids.push_back(*Cursor(msg).Int());
    EXPECT_TRUE(c.Skip(n));
  }
  return ids;
}

TEST(Integers, UnsignedAndSignedLayouts) {
  struct U {
    uint64_t v;
    const char* hex;
  };
  // Values up to 127 take one byte. Larger ones take a byte holding the negated byte count (ff
  // one, fe two, f8 eight) followed by big-endian bytes, so 256 is fe 01 00.
  for (const U& t : std::vector<U>{{0, "00"},
                                   {1, "01"},
                                   {127, "7f"},
                                   {128, "ff80"},
                                   {255, "ffff"},
                                   {256, "fe0100"},
                                   {65535, "feffff"},
                                   {65536, "fd010000"},
                                   {UINT64_MAX, "f8ffffffffffffffff"}}) {
    Bytes out;
    PutUint(out, t.v);
    EXPECT_EQ(HexEncode(out), t.hex) << t.v;
    Cursor c(out);
    EXPECT_EQ(*c.Uint(), t.v);
    EXPECT_EQ(c.remaining(), 0u);
  }
  struct I {
    int64_t v;
    const char* hex;
  };
  // Signed values are doubled, with negatives complemented and the low bit set: 1 gives 2, -1
  // gives 1, and 65537 gives 131074, written fd 02 00 02.
  for (const I& t : std::vector<I>{{0, "00"},
                                   {1, "02"},
                                   {-1, "01"},
                                   {63, "7e"},
                                   {-64, "7f"},
                                   {64, "ff80"},
                                   {-65, "ff81"},
                                   {65, "ff82"},
                                   {65537, "fd020002"},
                                   {INT64_MAX, "f8fffffffffffffffe"},
                                   {INT64_MIN, "f8ffffffffffffffff"}}) {
    Bytes out;
    PutInt(out, t.v);
    EXPECT_EQ(HexEncode(out), t.hex) << t.v;
    Cursor c(out);
    EXPECT_EQ(*c.Int(), t.v);
  }
}

TEST(Integers, MalformedInputIsRefused) {
  struct Case {
    const char* hex;
    const char* what;
  };
  for (const Case& t : std::vector<Case>{{"", "empty"},
                                         {"f7010203040506070809", "nine-byte integer"},
                                         {"80", "count byte 0x80"},
                                         {"fe01", "cut inside"}}) {
    Bytes in = Hex(t.hex);
    Cursor c(in);
    EXPECT_FALSE(c.Uint()) << t.what;
  }
  // The first literal declares five bytes but has only four after the length. The second is a
  // count of 128 with one byte after it.
  Bytes long_string = Hex("0561626364"), big_count = Hex("ff8000");
  EXPECT_FALSE(Cursor(long_string).Bytes());
  EXPECT_FALSE(Cursor(big_count).Count());
}

TEST(Encoder, FirstMessageOfTheKeyRecord) {
  KeyTypes t;
  Bytes stream = *EncodeToBytes(t.key, SmallKey());
  // Trace: length 2e, number ff81 (-65), 03 for definition field 2, 01 for field 0, the
  // name/number record for 65, 01 then count 02, then each field's name and number (66, 68), and
  // two end marks.
  Bytes expected = Hex("2eff81030101") + "\x0c" + "encodedTPKey" + Hex("01ff820001020105") +
                   "ECDSA" + Hex("01ff84000103") + "RSA" + Hex("01ff88000000");
  ASSERT_EQ(expected.size(), 47u);
  EXPECT_EQ(HexEncode(stream.substr(0, 47)), HexEncode(expected));
  // Definitions in order of first use, then the value.
  EXPECT_EQ(MessageIds(stream), (std::vector<int64_t>{-65, -66, -67, -68, -69, 65}));
}

TEST(Encoder, KeyRecordValueBody) {
  KeyTypes t;
  Bytes stream = *EncodeToBytes(t.key, SmallKey());
  // Each present field costs a delta of 01, and each big integer is a length-2 string of sign byte
  // 02 and one magnitude byte. P is count 02 followed by two such strings.
  Bytes body = Hex("ff82") +                          // value of type 65
               Hex("0101020201010202020102020300") +  // ECDSA {D 1, X 2, Y 3}
               Hex("010102020901020223") +            // RSA {D 9, N 35,
               Hex("0102020205020207") +              //   P [5, 7],
               Hex("01fd02000200") +                  //   E 65537}
               Hex("00");
  Bytes msg;
  PutUint(msg, body.size());
  msg += body;
  EXPECT_EQ(HexEncode(stream.substr(stream.size() - msg.size())), HexEncode(msg));
}

TEST(Encoder, BigIntegerAndListDefinitions) {
  KeyTypes t;
  Bytes stream = *EncodeToBytes(t.key, SmallKey());
  // Length 0f, number ff85 (-67), 05 for definition field 4, then the name/number record for 67
  // and two end marks. The list definition adds 01 ff86 to name element type 67.
  Bytes big_def = Hex("0fff85050101") + "\x03" + "Int" + Hex("01ff86000000");
  Bytes list_def = Hex("19ff890201010a") + "[]*big.Int" + Hex("01ff8a0001ff860000");
  EXPECT_NE(stream.find(big_def), Bytes::npos);
  EXPECT_NE(stream.find(list_def), Bytes::npos);
}

TEST(Encoder, ZeroValuesAreLeftOutButPresentBigIntegersAreNot) {
  TypePtr rec = RecordType("R", {{"A", IntType()},
                                 {"B", TextType()},
                                 {"C", BigIntType()},
                                 {"D", ListType("[]int", IntType())},
                                 {"E", FlagType()}});
  Bytes all_zero = *EncodeToBytes(rec, Value::Record({Value::Int(0), Value::Text(""), Value(),
                                                      Value::List({}), Value::Flag(false)}));
  // Every field is zero or absent, so the body is only the number ff82 and the end mark, and the
  // length is 3.
  EXPECT_EQ(HexEncode(all_zero.substr(all_zero.size() - 4)), "03ff8200");  // empty body
  Bytes zero_big = *EncodeToBytes(rec, Value::Record({Value(), Value(), Value::Big(BigInt{})}));
  // Only C is written: delta 03 from -1 to field 2, then a length-1 string holding the positive
  // sign byte 02, then the end mark.
  EXPECT_EQ(HexEncode(zero_big.substr(zero_big.size() - 7)), "06ff8203010200");
}

TEST(Encoder, ValueOutsideARecord) {
  Bytes stream = *EncodeToBytes(IntType(), Value::Int(65537));
  // Length 06, number 04 (int type 2), 00 for the field-0 framing, then 65537 as fd 02 00 02.
  EXPECT_EQ(HexEncode(stream), "060400fd020002");
  EXPECT_EQ(*DecodeFromBytes(stream, *IntType()), Value::Int(65537));
}

TEST(Encoder, ValuesThatDoNotFitWriteNothing) {
  KeyTypes t;
  StringWriter w;
  Encoder enc(w);
  // The four calls fail on a kind mismatch, an absent top-level value, an absent list element and
  // text given for a big integer field.
  EXPECT_FALSE(enc.Encode(t.key, Value::Int(3)));
  EXPECT_FALSE(enc.Encode(t.key, Value()));
  EXPECT_FALSE(enc.Encode(t.rsa, Value::Record({Value(), Value(), Value::List({Value()})})));
  EXPECT_FALSE(enc.Encode(t.ecdsa, Value::Record({Value::Text("x")})));
  EXPECT_EQ(w.data(), "");
  // Failed attempts define nothing: the next record starts its numbering at 65.
  ASSERT_TRUE(enc.Encode(t.key, SmallKey()));
  // Had any failed call committed numbers, the first definition here would not be -65.
  EXPECT_EQ(MessageIds(w.data()).front(), -65);
}

TEST(RoundTrip, KeyRecordAndNegativeAndLargeValues) {
  KeyTypes t;
  Value key = SmallKey();
  EXPECT_EQ(*DecodeFromBytes(*EncodeToBytes(t.key, key), *t.key), key);

  TypePtr rec = RecordType("Mixed", {{"Neg", BigIntType()},
                                     {"Zero", BigIntType()},
                                     {"Huge", UintType()},
                                     {"Min", IntType()},
                                     {"Yes", FlagType()},
                                     {"Blob", BytesType()},
                                     {"Name", TextType()}});
  // The negative magnitude starts with a zero byte, and the checks below show that it comes back
  // without that byte and still negative.
  Value v =
      Value::Record({Value::Big(BigInt::FromUnsigned(Hex("00ff0102"), true)), Value::Big(BigInt{}),
                     Value::Uint(UINT64_MAX), Value::Int(INT64_MIN), Value::Flag(true),
                     Value::Bytes(Bytes("\0\x01\xff", 3)), Value::Text("héllo")});
  Value got = *DecodeFromBytes(*EncodeToBytes(rec, v), *rec);
  EXPECT_EQ(got, v);
  EXPECT_EQ(got.AsRecord()->at(0).AsBig()->magnitude, Hex("ff0102"));
  EXPECT_TRUE(got.AsRecord()->at(0).AsBig()->negative);
}

TEST(RoundTrip, SignedRegistrationLayout) {
  TypePtr sig = RecordType("Signature", {{"R", BytesType()},
                                         {"S", BytesType()},
                                         {"SigningKey", BytesType()},
                                         {"XXX_unrecognized", BytesType()}});
  TypePtr sigs = ListType("[]*wire.Signature", sig);
  TypePtr signed_msg = RecordType(
      "SignedMessage", {{"Data", BytesType()}, {"Signature", sigs}, {"SigningFunc", BytesType()}});
  Value v = Value::Record(
      {Value::Bytes("container"),
       Value::List({Value::Record({Value::Bytes("r1"), Value::Bytes("s1"), Value::Bytes("k1")}),
                    Value::Record({Value::Bytes("r2"), Value::Bytes("s2")})}),
       Value::Bytes(Bytes(1, '\0'))});
  Bytes stream = *EncodeToBytes(signed_msg, v);
  // Numbers go to the signed message (65), the signature list (66) and the signature record (67),
  // followed by the one value message.
  EXPECT_EQ(MessageIds(stream), (std::vector<int64_t>{-65, -66, -67, 65}));
  // Each signature is written in place: R, S and the key, with no unrecognized bytes.
  EXPECT_NE(stream.find(Hex("020102") + "r1" + Hex("0102") + "s1" + Hex("0102") + "k1" + Hex("00")),
            Bytes::npos);
  EXPECT_EQ(*DecodeFromBytes(stream, *signed_msg), v);
}

// The reader lacks ECDSA, so the decoder skips that whole value. Z and Missing do not appear in
// the stream and stay absent.
TEST(Decoder, MatchesFieldsByNameAndSkipsUnknownOnes) {
  KeyTypes t;
  Bytes stream = *EncodeToBytes(t.key, SmallKey());
  // A reader that knows less, in another order, and wants a field the stream lacks.
  TypePtr rsa = RecordType("other", {{"Z", TextType()}, {"E", IntType()}, {"N", BigIntType()}});
  TypePtr key = RecordType("k", {{"RSA", rsa}, {"Missing", IntType()}});
  Value got = *DecodeFromBytes(stream, *key);
  const RecordValue* r = got.AsRecord()->at(0).AsRecord();
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->at(0).IsAbsent());
  EXPECT_EQ(*r->at(1).AsInt(), 65537);
  EXPECT_EQ(r->at(2).AsBig()->magnitude, "\x23");
  EXPECT_TRUE(got.AsRecord()->at(1).IsAbsent());
}

// Hand-written streams for what our own encoder never produces.
Bytes Msg(int64_t id, BytesView body) {
  // Same framing as the encoder's Message, so hand-built and encoded streams can be joined.
  Bytes m;
  PutInt(m, id);
  m += body;
  Bytes out;
  PutUint(out, m.size());
  return out + m;
}
Bytes Common(std::string_view name, int64_t id) {
  // The encoder's name/number record with literal deltas: 01 to field 0, 01 to field 1, then the
  // end mark.
  Bytes b;
  b += '\x01';
  PutBytes(b, name);
  b += '\x01';
  PutInt(b, id);
  return b + '\0';
}
Bytes RecordDef(int64_t id, std::vector<std::pair<std::string, int64_t>> fields) {
  // Starts with 03 for definition field 2 and 01 for field 0, and after the fields the two zero
  // bytes close the record and the definition. Every record here is named T.
  Bytes b = "\x03\x01" + Common("T", id) + '\x01';
  PutUint(b, fields.size());
  for (auto& [name, fid] : fields) {
    b += '\x01';
    PutBytes(b, name);
    b += '\x01';
    PutInt(b, fid);
    b += '\0';
  }
  return Msg(-id, b + Bytes(2, '\0'));
}
// Definition field 0 array, 1 list, 3 map, 4..6 own encoding.
Bytes KindDef(int64_t id, int def_field, BytesView rest) {
  Bytes b;
  // Adding 1 turns the definition field number into its delta from -1. rest holds the kind's
  // fields after the name/number record.
  PutUint(b, def_field + 1);
  b += '\x01';
  b += Common("K", id);
  b += rest;
  return Msg(-id, b + Bytes(2, '\0'));
}

TEST(Decoder, SkipsValuesOfEveryKind) {
  struct Unknown {
    int64_t type;
    const char* value;
  };
  std::vector<Unknown> unknown = {
      {1, "01"},                  // flag
      {2, "03"},                  // signed
      {3, "fe0100"},              // unsigned
      {4, "f8000000000000f03f"},  // floating point
      {5, "03616263"},            // byte string
      {6, "0178"},                // text
      {7, "0204"},                // complex
      {8, "00"},                  // empty interface value
      {8, "0178ff8203000102"},    // interface value holding three bytes
      {66, "020204"},             // array of two
      {67, "02016102016204"},     // map of two
      {68, "020201"},             // own byte encodings
      {69, "0100"},
      {70, "0100"},
      {71, "010600"},  // nested record
  };
  std::vector<std::pair<std::string, int64_t>> fields;
  Bytes body;
  // Each stream field gets the delta 01, so F0 to F14 take numbers 0 to 14 and Keep takes 15. The
  // reader asks only for Keep, so every other value has to be skipped correctly for Keep to be
  // found.
  for (const Unknown& u : unknown) {
    fields.emplace_back("F" + std::to_string(fields.size()), u.type);
    body += Hex("01") + Hex(u.value);
  }
  fields.emplace_back("Keep", 6);
  body += Hex("01026f6b00");                   // Keep = "ok"
  // In these rests, 01 04 names element type 2 and 01 0c names key type 6. The array's second
  // pair, 01 04, is its length 2.
  Bytes s = KindDef(66, 0, Hex("01040104")) +  // array of signed, length 2
            KindDef(67, 3, Hex("010c0104")) +  // map from text to signed
            KindDef(68, 4, "") + KindDef(69, 5, "") + KindDef(70, 6, "") +
            RecordDef(71, {{"Inner", 2}}) + RecordDef(65, fields);
  s += Msg(65, body);
  TypePtr want = RecordType("W", {{"Keep", TextType()}});
  auto got = DecodeFromBytes(s, *want);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got->AsRecord()->at(0).AsBytes(), "ok");
}

TEST(Decoder, BadStreamsGiveErrors) {
  TypePtr rec = RecordType("R", {{"A", IntType()}, {"L", ListType("[]int", IntType())}});
  Bytes def = RecordDef(65, {{"A", 2}, {"L", 66}}) + KindDef(66, 1, Hex("0104"));
  struct Case {
    const char* what;
    Bytes stream;
    const char* error;
  };
  std::vector<Case> cases = {
      {"message above the limit", Hex("fc04000001") + Bytes(16, '\0'), "exceeds the limit"},
      {"nine-byte message count", Hex("f7"), "longer than eight bytes"},
      {"empty message", Hex("00"), "empty message"},
      {"value of a type never defined", Msg(65, Hex("00")), "never defined"},
      {"type number zero", Msg(0, Hex("00")), "type number 0"},
      {"huge type number", Msg(int64_t{1} << 40, Hex("00")), "out of range"},
      {"definition of a predefined type", KindDef(5, 4, "") + Msg(65, Hex("00")), "predefined"},
      {"type defined twice", def + def + Msg(65, Hex("00")), "defined twice"},
      {"definition without a kind", Msg(-65, Hex("00")) + Msg(65, Hex("00")), "exactly one kind"},
      {"definition with two kinds",  // a list and a map
       Msg(-65, Hex("0201") + Common("x", 65) + Hex("010400") + Hex("0201") + Common("y", 65) +
                    Hex("0104010400") + Hex("00")) +
           Msg(65, Hex("00")),
       "exactly one kind"},
      {"skipped field of an unknown type", RecordDef(65, {{"Q", 99}}) + Msg(65, Hex("010200")),
       "unknown type number 99"},
      {"field of the wrong kind", RecordDef(65, {{"A", 6}}) + Msg(65, Hex("01017800")),
       "field A is not a signed integer"},
      {"list of the wrong kind", RecordDef(65, {{"L", 2}}) + Msg(65, Hex("010400")),
       "field L is not a list"},
      {"field number out of range", def + Msg(65, Hex("0302")), "field number out of range"},
      {"count larger than the rest",
       def + Msg(65, Hex("02"
                         "64"
                         "0204")),
       "count larger"},
      {"huge count",
       def + Msg(65, Hex("02"
                         "f8ffffffffffffffff"
                         "00")),
       "count larger"},
      {"unterminated record", def + Msg(65, Hex("0102")), "past the end"},
      {"extra bytes after the value", def + Msg(65, Hex("000000")), "extra bytes"},
      {"record value sent as text", Msg(6, Hex("000178")), "not a record"},
      {"bad big integer version",
       RecordDef(65, {{"B", 66}}) + KindDef(66, 4, "") + Msg(65, Hex("01020501") + Hex("00")),
       "version"},
  };
  TypePtr with_big = RecordType("R", {{"B", BigIntType()}});
  for (const Case& c : cases) {
    // Cases whose name contains "big" are read against a record with a big integer field, and all
    // other cases against rec.
    const Type& want = std::string(c.what).find("big") != std::string::npos ? *with_big : *rec;
    auto got = DecodeFromBytes(c.stream, want);
    ASSERT_FALSE(got) << c.what;
    EXPECT_NE(got.error().text.find(c.error), std::string::npos)
        << c.what << ": " << got.error().text;
  }
  // The same stream with a correct body decodes, so the cases fail for their own fault.
  auto good = DecodeFromBytes(def + Msg(65, Hex("0102"
                                                "01020204"
                                                "00")),
                              *rec);
  ASSERT_TRUE(good) << good.error().text;
  EXPECT_EQ(*good->AsRecord()->at(0).AsInt(), 1);
}

TEST(Decoder, DeepNestingIsRefusedNotOverflowed) {
  // A record holding a list of itself, nested far deeper than any real value.
  Bytes s = RecordDef(65, {{"Kids", 66}}) + KindDef(66, 1, Hex("01ff82"));
  Bytes body;
  // Each level writes field delta 01 and list count 01. The 5001 zeros then close every record
  // opened, the 5000 nested ones plus the outermost.
  for (int i = 0; i < 5000; ++i) body += Hex("0101");
  body += Bytes(5001, '\0');
  s += Msg(65, body);
  // want has no Kids field, so the depth limit must hold on the skipping path as well.
  TypePtr want = RecordType("W", {{"Other", IntType()}});
  auto got = DecodeFromBytes(s, *want);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text.find("deeply"), std::string::npos);
}

// A message of empty elements takes one byte per element on the wire but a
// whole value each once decoded: the decoded size stays in proportion to the
// message instead of multiplying it.
TEST(Decoder, DecodedSizeIsBoundedByTheMessage) {
  Bytes defs = KindDef(66, 4, "") + KindDef(67, 1, Hex("01ff84")) +  // big integers, [] of them
               RecordDef(68, {{"A", 66}, {"B", 66}, {"C", 66}}) +
               KindDef(69, 1, Hex("01ff88"));  // [] of the record
  // Each element is one byte. 00 is an empty big integer string for type 67, or at once the end
  // mark of an empty record for type 69.
  auto list_of = [&](int64_t id, size_t n, char element) {
    Bytes body(1, '\0');  // field 0: a value outside a record
    PutUint(body, n);
    return defs + Msg(id, body + Bytes(n, element));
  };
  TypePtr bigs = ListType("[]*big.Int", BigIntType());
  TypePtr recs = ListType(
      "[]R", RecordType("R", {{"A", BigIntType()}, {"B", BigIntType()}, {"C", BigIntType()}}));
  struct Case {
    const char* name;
    Bytes stream;
    // A reference is enough here because bigs and recs outlive the loop.
    const TypePtr& want;
    bool ok;
  } cases[] = {
      {"a few empty big integers", list_of(67, 1000, '\0'), bigs, true},
      {"millions of empty big integers", list_of(67, 4 << 20, '\0'), bigs, false},
      {"a few empty records", list_of(69, 1000, '\0'), recs, true},
      {"a million empty records", list_of(69, 1 << 20, '\0'), recs, false},
  };
  for (const auto& c : cases) {
    auto got = DecodeFromBytes(c.stream, *c.want);
    EXPECT_EQ(bool(got), c.ok) << c.name;
    if (!got) {
      EXPECT_NE(got.error().text.find("too large"), std::string::npos) << got.error().text;
    }
  }
  // Large byte strings decode to about their own size and are not refused.
  TypePtr rec = RecordType("B", {{"Data", BytesType()}});
  Value big = Value::Record({Value::Bytes(Bytes(16 << 20, 'x'))});
  // 16 MiB of bytes decodes to about 16 MiB and passes, unlike the lists of empty elements above.
  EXPECT_EQ(*DecodeFromBytes(*EncodeToBytes(rec, big), *rec), big);
}

TEST(Decoder, TruncatedStreams) {
  KeyTypes t;
  Bytes stream = *EncodeToBytes(t.key, SmallKey());
  // A stream with no bytes at all reports end of data rather than a cut.
  auto empty = DecodeFromBytes("", *t.key);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().IsEndOfData());
  // Every proper prefix, from inside the first length byte through the last body byte, must report
  // an unexpected end.
  for (size_t n = 1; n < stream.size(); ++n) {
    auto got = DecodeFromBytes(stream.substr(0, n), *t.key);
    ASSERT_FALSE(got) << n;
    EXPECT_TRUE(got.error().IsUnexpectedEnd()) << n << ": " << got.error().text;
  }
}

TEST(Decoder, DamagedBytesNeverCrash) {
  KeyTypes t;
  Bytes stream = *EncodeToBytes(t.key, SmallKey());
  for (size_t i = 0; i < stream.size(); ++i) {
    // These replacements hit count bytes at their boundaries (7f, 80, f8, ff) and zero or end
    // marks. Results are ignored, and the test passes as long as nothing crashes.
    for (uint8_t v : {0x00, 0x01, 0x02, 0x7f, 0x80, 0xf8, 0xff}) {
      Bytes damaged = stream;
      damaged[i] = static_cast<char>(v);
      (void)DecodeFromBytes(damaged, *t.key);
    }
  }
}

TEST(Decoder, ReadsNoFurtherThanItsValue) {
  KeyTypes t;
  Value other = Value::Record({Value::Record({Big(4)})});
  Bytes first = *EncodeToBytes(t.key, SmallKey());
  Bytes second = *EncodeToBytes(t.key, other);
  Bytes both = first + second;
  MemoryReader r(both);
  {
    Decoder d(r);
    EXPECT_EQ(*d.Decode(*t.key), SmallKey());
    // The reader must sit exactly at the start of the second stream, with nothing read ahead.
    EXPECT_EQ(r.Remaining(), second.size());
  }
  // Each encoded stream carries its own definitions, so a new decoder can start there. Its second
  // Decode then finds nothing left.
  Decoder d(r);
  EXPECT_EQ(*d.Decode(*t.key), other);
  EXPECT_TRUE(d.Decode(*t.key).error().IsEndOfData());
}

TEST(Decoder, OneEncoderManyValues) {
  KeyTypes t;
  StringWriter w;
  Encoder enc(w);
  ASSERT_TRUE(enc.Encode(t.key, SmallKey()));
  size_t first = w.data().size();
  ASSERT_TRUE(enc.Encode(t.key, SmallKey()));
  // Types stay defined across calls, so the second value is a lone message under 65.
  EXPECT_EQ(MessageIds(BytesView(w.data()).substr(first)), std::vector<int64_t>{65});
  MemoryReader r(w.data());
  // A single decoder keeps the definitions read by its first call for its second.
  Decoder d(r);
  EXPECT_EQ(*d.Decode(*t.key), SmallKey());
  EXPECT_EQ(*d.Decode(*t.key), SmallKey());
}

}  // namespace
}  // namespace orvella::objenc
