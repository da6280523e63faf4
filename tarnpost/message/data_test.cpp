/*
 * Tests the data message's record round trip and its decrypting reader. The reader is run against
 * in-memory streams, the openssl command line, and a loopback connection that carries a frame
 * followed by its stream. MakeAttachment builds the sender's side and ReadInPieces drains a
 * reader, so each test checks both the plaintext and VerifyPayload.
 */
#include "tarnpost/message/data.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tarnpost/crypto/crypto.h"
#include "tarnpost/message/exchange.h"
#include "tarnpost/wire/frame.h"
#include "testing/message_fixtures.h"

namespace tarnpost::message {
namespace {

Bytes Random(size_t n) {
  Bytes b(n, '\0');
  // RAND_bytes returns 1 on success; any other result throws, so no test runs on an unfilled
  // buffer.
  if (RAND_bytes(orvella::U8(b), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes");
  return b;
}

struct Attachment {
  DataMessage message;
  Bytes iv;
  Bytes stream;  // IV, then ciphertext
};

// The stream a sender writes after its data message: a fresh key and IV,
// the plaintext under AES-256-CFB.
Attachment MakeAttachment(const Bytes& plain) {
  Attachment a;
  // 32 bytes, the AES-256 key size.
  a.message.Key = Random(32);
  a.iv = Random(16);
  auto enc =
      crypto::AesCfbStream::Create(a.message.Key, a.iv, crypto::AesCfbStream::Mode::kEncrypt);
  if (!enc) throw std::runtime_error(enc.error().text);
  Bytes cipher = plain;
  // Encrypts the copy in place, leaving plain untouched for the hash.
  if (!enc->Update(std::span<char>(cipher.data(), cipher.size()))) throw std::runtime_error("cfb");
  // Length covers the IV as well; a 1-byte plaintext gives 17.
  a.stream = a.iv + cipher;
  a.message.Hash = crypto::HashSHA(plain);
  a.message.Length = a.stream.size();
  a.message.DataType = "image/png";
  a.message.Name = "photo";
  return a;
}

// Reads the whole plaintext in small, odd-sized pieces.
Result<Bytes> ReadInPieces(orvella::Reader& r, size_t piece = 7) {
  Bytes out;
  // One buffer is reused; only the first n bytes of each read are appended.
  std::string buf(piece, '\0');
  while (true) {
    size_t n = ORV_TRY(r.Read(std::span<char>(buf.data(), buf.size())));
    // A zero-byte read is the reader's end.
    if (n == 0) return out;
    out.append(buf.data(), n);
  }
}

TEST(DataRecord, WireForm) {
  Attachment a = MakeAttachment("x");
  EXPECT_EQ(a.message.Type(), "DAT");
  EXPECT_EQ(a.message.TrueLength(), 1u);
  wire::Data record;
  ASSERT_TRUE(wire::Unmarshal(*a.message.ToBytes(), record));
  // ToBytes leaves the file field unset.
  EXPECT_FALSE(record.has_file());
  // The file field is set by hand so the decoder's reading of it can be checked.
  record.set_file("photo.png");
  auto back = CreateDataMessageFromBytes(*wire::Marshal(record), {});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Filename, "photo.png");
  EXPECT_EQ(back->Hash, a.message.Hash);
  EXPECT_EQ(back->Length, a.message.Length);
  EXPECT_EQ(back->Key, a.message.Key);
  EXPECT_EQ(back->DataType, "image/png");
  EXPECT_EQ(back->Name, "photo");
  EXPECT_EQ(*back->ToBytes(), *a.message.ToBytes());  // written again without the file field

  for (const Bytes& junk : {Bytes("\xff", 1), Bytes("\x0a\x00", 2)}) {  // garbage; fields missing
    EXPECT_FALSE(CreateDataMessageFromBytes(junk, {})) << orvella::HexEncode(junk);
  }
  // A Length of 5 is below the 16 IV bytes, so TrueLength gives 0 instead of wrapping around.
  DataMessage tiny;
  tiny.Length = 5;
  EXPECT_EQ(tiny.TrueLength(), 0u);
}

TEST(DecryptReader, DecryptsHashesAndStopsAtLength) {
  const Bytes plain = Random(100'000);
  Attachment a = MakeAttachment(plain);
  const Bytes tail = "NEXT FRAME";
  // tail plays the next frame on the connection; the reader must leave it in the source.
  const Bytes source_bytes = a.stream + tail;
  orvella::MemoryReader source(source_bytes);
  EXPECT_FALSE(a.message.VerifyPayload());  // nothing read yet
  auto reader = a.message.DecryptReader(source);
  ASSERT_TRUE(reader) << reader.error().text;
  // 7-byte reads make many reads over 100000 bytes.
  auto got = ReadInPieces(**reader);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, plain);
  EXPECT_TRUE(a.message.VerifyPayload());
  EXPECT_EQ(source.Remaining(), tail.size());  // bytes after the stream are left alone
}

TEST(DecryptReader, EmptyPlaintext) {
  Attachment a = MakeAttachment("");
  // An empty plaintext still carries its 16-byte IV.
  EXPECT_EQ(a.message.Length, 16u);
  orvella::MemoryReader source(a.stream);
  auto reader = a.message.DecryptReader(source);
  ASSERT_TRUE(reader);
  EXPECT_EQ(*ReadInPieces(**reader), "");
  EXPECT_TRUE(a.message.VerifyPayload());
  EXPECT_EQ(a.message.Hash, crypto::HashSHA(""));
}

TEST(DecryptReader, TruncatedOrAlteredStreamFailsVerification) {
  const Bytes plain = Random(5000);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> spoil;
  };
  // Each spoil either shortens the stream, so the reader ends early, or flips a bit, so the
  // decrypted bytes differ; reading still succeeds and only the hash check notices.
  const Case cases[] = {
      {"truncated", [](Bytes& s) { s.resize(s.size() - 100); }},
      {"one byte short", [](Bytes& s) { s.pop_back(); }},
      {"ciphertext altered", [](Bytes& s) { s[2000] ^= 0x40; }},
      {"IV altered", [](Bytes& s) { s[3] ^= 1; }},
      {"last byte altered", [](Bytes& s) { s.back() ^= 1; }},
  };
  // Each case builds a fresh attachment, so one spoil does not carry into the next.
  for (const Case& c : cases) {
    Attachment a = MakeAttachment(plain);
    c.spoil(a.stream);
    orvella::MemoryReader source(a.stream);
    auto reader = a.message.DecryptReader(source);
    ASSERT_TRUE(reader) << c.name;
    ASSERT_TRUE(ReadInPieces(**reader, 4096)) << c.name;
    EXPECT_FALSE(a.message.VerifyPayload()) << c.name;
  }

  // A reader left unfinished does not verify either.
  Attachment a = MakeAttachment(plain);
  orvella::MemoryReader source(a.stream);
  // Reads only 100 of about 5000 plaintext bytes, so the digest is incomplete.
  auto reader = *a.message.DecryptReader(source);
  char buf[100];
  ASSERT_TRUE(reader->Read(buf));
  EXPECT_FALSE(a.message.VerifyPayload());
}

TEST(DecryptReader, BadStreamsAndKeys) {
  Attachment a = MakeAttachment("content");
  {
    // With nothing to read, the IV read reports end of data.
    orvella::MemoryReader empty("");
    auto r = a.message.DecryptReader(empty);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().IsEndOfData());
  }
  {
    // 9 bytes are fewer than the IV needs, so the read ends unexpectedly.
    orvella::MemoryReader part(BytesView(a.stream).substr(0, 9));
    auto r = a.message.DecryptReader(part);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().IsUnexpectedEnd());
  }
  {
    // Length 10 lets the LimitedReader pass only 10 bytes, so the IV read ends unexpectedly
    // although the source holds more.
    DataMessage short_length = a.message;  // Length too small to hold the IV
    short_length.Length = 10;
    orvella::MemoryReader source(a.stream);
    auto r = short_length.DecryptReader(source);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().IsUnexpectedEnd());
  }
  // Each size differs from 32, so creating the cipher fails.
  for (size_t key_size : {0, 5, 31, 33}) {
    DataMessage bad_key = a.message;
    bad_key.Key = Bytes(key_size, 'k');
    orvella::MemoryReader source(a.stream);
    EXPECT_FALSE(bad_key.DecryptReader(source)) << key_size;
  }
}

// The stream is plain AES-256-CFB: the openssl command decrypts it.
TEST(DecryptReader, AgreesWithOpensslCommand) {
  const Bytes plain = Random(3000) + "tail of an attachment";
  Attachment a = MakeAttachment(plain);
  char dir_template[] = "/tmp/orvella-data-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  {
    std::ofstream out(dir + "/cipher", std::ios::binary);
    // Writes only the ciphertext, because openssl takes the IV through -iv.
    out.write(a.stream.data() + 16, static_cast<std::streamsize>(a.stream.size() - 16));
  }
  const std::string cmd = "openssl enc -d -aes-256-cfb -K " + orvella::HexEncode(a.message.Key) +
                          " -iv " + orvella::HexEncode(a.iv) + " -in " + dir + "/cipher -out " +
                          dir + "/plain";
  // Needs the openssl command on the path; std::system returns 0 when it succeeds.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(dir + "/plain", std::ios::binary);
  std::stringstream from_openssl;
  from_openssl << in.rdbuf();
  EXPECT_EQ(from_openssl.str(), plain);

  orvella::MemoryReader source(a.stream);
  auto reader = a.message.DecryptReader(source);
  ASSERT_TRUE(reader);
  EXPECT_EQ(*ReadInPieces(**reader), from_openssl.str());
  EXPECT_TRUE(a.message.VerifyPayload());
  // Removes the temporary directory.
  std::system(("rm -rf " + dir).c_str());
}

// A data message frame and its stream on one loopback connection, as a
// download arrives.
TEST(DecryptReader, StreamAfterFrameOnConnection) {
  const auto& sender = testing::TestIdentity(0);
  const auto& receiver = testing::TestIdentity(1);
  const Bytes plain = Random(300'000);
  Attachment a = MakeAttachment(plain);
  // announced gets a real header from sender to receiver, while a.message has a default one.
  DataMessage announced(CreateHeader(sender.Address, {receiver.Address}));
  announced.Hash = a.message.Hash;
  announced.Length = a.message.Length;
  announced.Key = a.message.Key;
  announced.DataType = a.message.DataType;
  announced.Name = a.message.Name;

  // The server writes the frame and then the raw stream, with no frame around the stream, on the
  // same connection.
  testing::OneShotServer server([&](orvella::net::Conn& c) {
    ASSERT_TRUE(SignAndSendToConnection(announced, sender, receiver.Address, c));
    ASSERT_TRUE(c.Write(a.stream));
  });
  auto conn = ConnectToServer(server.Location());
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->SetTimeout(testing::kDeadline));
  auto frame = ReadMessageFromConnection(**conn);
  ASSERT_TRUE(frame) << frame.error().text;
  auto r = frame->Reconstruct(receiver, TimeWindow::kCheck);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->Type, "DAT");
  auto dm = CreateDataMessageFromBytes(r->Data, r->Header);
  ASSERT_TRUE(dm);
  // Reads the stream from the connection the frame came on, so the test needs the frame read to
  // take only that frame.
  auto reader = dm->DecryptReader(**conn);
  ASSERT_TRUE(reader);
  auto got = ReadInPieces(**reader, 64 * 1024);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->size(), plain.size());
  EXPECT_TRUE(*got == plain);
  EXPECT_TRUE(dm->VerifyPayload());
}

}  // namespace
}  // namespace tarnpost::message
