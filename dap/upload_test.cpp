/*
 * Tests the client's PublishDataMessage against a test DapServer and against a bare StandIn
 * connection handler. The returned name is the given name, a colon and the hex SHA-256 of the
 * plaintext. The stored stream is 16 bytes longer than the plaintext. Every recipient can open the
 * stored header and decrypt the stream, while the server cannot. Refusals and short streams come
 * back as errors. OpenUpload plays the recipient: it rebuilds the stored header, requires type
 * "DAT", decrypts the stream and records whether the payload verifies. The store's fail and
 * fail_unread flags make it refuse after or before reading the stream.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "dap/client.h"
#include "dap/wire/dap.pb.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/message/data.h"
#include "tarnpost/wire/frame.h"
#include "testing/dap_fixtures.h"

namespace orvella::dap {
namespace {

using testing::Alice;
using testing::Bob;
using testing::Carol;
using testing::DapServer;
using testing::ServerKey;
using testing::StandIn;

// Hex of the SHA-256 digest, the suffix an upload's name must carry; Hex("") is the digest of
// empty input.
std::string Hex(BytesView data) { return HexEncode(tarnpost::crypto::HashSHA(data)); }

// What a recipient gets from the stored header and stream.
struct Opened {
  tarnpost::message::DataMessage header;
  Bytes plaintext;
  bool verified = false;
};

Result<Opened> OpenUpload(const EncryptedMessage& header, BytesView stream,
                          const Identity& reader) {
  Reconstructed r = ORV_TRY(header.Reconstruct(reader, TimeWindow::kIgnore));
  // Any type other than "DAT" fails, with the type in the error text.
  if (r.Type != "DAT") return Fail("type " + r.Type);
  Opened out{ORV_TRY(tarnpost::message::CreateDataMessageFromBytes(r.Data, r.Header)), {}, false};
  MemoryReader source(stream);
  auto plain = ORV_TRY(out.header.DecryptReader(source));
  out.plaintext = ORV_TRY(ReadAll(*plain));
  // Verification is recorded instead of failing, so tests can assert on the plaintext and on
  // verified separately.
  out.verified = out.header.VerifyPayload();
  return out;
}

class TempFile {
 public:
  // mkstemp replaces the trailing XXXXXX in place and opens the file, so the name must be a
  // writable array, not a string literal.
  explicit TempFile(BytesView content) {
    char name[] = "/tmp/dap_upload_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp");
    path_ = name;
    FdStream out(fd, true);
    if (!out.Write(content)) throw std::runtime_error("write");
  }
  // Removes the file by the path copied from the local array in the constructor.
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The fixed seed 7 gives the same content on every run; each byte keeps the low 8 bits of a 64-bit
// draw.
Bytes RandomBytes(size_t n) {
  std::mt19937_64 gen(7);
  Bytes out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.started()); }
  DapServer server;
  // Built from server, which is declared before it; members initialise in declaration order, so
  // reordering them would use an unbuilt server.
  Client alice = server.ClientFor(Alice());
};

TEST_F(UploadTest, EmptySourceIsTheIvAlone) {
  MemorySource source("");
  Published up = alice.PublishDataMessage(source, {Bob()->Address}, "text/plain", "note", "n.txt");
  ASSERT_TRUE(up.status) << up.status.error().text;
  EXPECT_EQ(up.name, "note:" + Hex(""));

  auto uploads = server.store->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto& u = uploads[0];
  EXPECT_EQ(u.name, up.name);
  EXPECT_EQ(u.author, Alice()->Address->String());
  EXPECT_EQ(u.to, std::vector<std::string>{Bob()->Address->String()});
  // An empty source still stores 16 bytes, the IV alone, and the length the store records matches
  // the stream it kept.
  EXPECT_EQ(u.length, 16u);
  EXPECT_EQ(u.stream.size(), 16u);
  EXPECT_TRUE(u.verified);

  auto opened = OpenUpload(u.header, u.stream, *Bob());
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(opened->plaintext, "");
  EXPECT_TRUE(opened->verified);
  EXPECT_EQ(opened->header.Length, 16u);
  EXPECT_EQ(opened->header.Name, up.name);
  EXPECT_EQ(opened->header.Filename, "n.txt");
  EXPECT_EQ(opened->header.DataType, "text/plain");
  // Encrypted for the recipient: the server cannot read the key.
  EXPECT_FALSE(u.header.Reconstruct(*ServerKey(), TimeWindow::kIgnore));
}

TEST_F(UploadTest, TenMebibytesFromAFile) {
  // 10 << 20 is 10,485,760 bytes, written to a temporary file and read back through FileSource.
  const Bytes content = RandomBytes(10 << 20);
  TempFile file(content);
  auto source = FileSource::Open(file.path());
  ASSERT_TRUE(source) << source.error().text;
  Published up = alice.PublishDataMessage(**source, {Bob()->Address, Carol()->Address},
                                          "application/octet-stream", "big", "big.bin");
  ASSERT_TRUE(up.status) << up.status.error().text;
  EXPECT_EQ(up.name, "big:" + Hex(content));

  auto uploads = server.store->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto& u = uploads[0];
  // 10,485,760 plus 16 gives 10,485,776 stored bytes.
  EXPECT_EQ(u.length, content.size() + 16);
  EXPECT_EQ(u.stream.size(), content.size() + 16);
  EXPECT_TRUE(u.verified);
  // Both recipients decrypt the one stored stream through the same stored header.
  for (const auto& reader : {Bob(), Carol()}) {
    auto opened = OpenUpload(u.header, u.stream, *reader);
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_TRUE(opened->plaintext == content);
    EXPECT_TRUE(opened->verified);
  }
}

TEST_F(UploadTest, AnErrReplyStillReturnsTheName) {
  // With fail set the store refuses; the error code 6 reaches the status, but the name is still
  // built from the "abc" that was read.
  server.store->fail = true;
  MemorySource source("abc");
  Published up = alice.PublishDataMessage(source, {}, "t", "n", "f");
  ASSERT_FALSE(up.status);
  EXPECT_EQ(up.status.error().code, 6);
  EXPECT_EQ(up.name, "n:" + Hex("abc"));
}

// A store that refuses before reading must not leave the requester writing
// into a closed connection: the refusal has to reach it as the protocol error.
TEST_F(UploadTest, ARefusalBeforeReadingReachesTheClient) {
  server.store->fail_unread = true;
  // A few bytes and 4 MiB (4,194,304); both sizes must see the refusal as a protocol error with
  // code 6.
  for (size_t size : {size_t{3}, size_t{4} << 20}) {
    const Bytes content = RandomBytes(size);
    MemorySource source(content);
    Published up = alice.PublishDataMessage(source, {}, "t", "n", "f");
    ASSERT_FALSE(up.status) << size;
    EXPECT_EQ(up.status.error().kind, ErrorKind::kProtocol)
        << size << ": " << up.status.error().text;
    EXPECT_EQ(up.status.error().code, 6) << size;
  }
  // Neither refused upload is kept.
  EXPECT_TRUE(server.store->Uploads().empty());
}

TEST(UploadStream, IsExactlyTheAnnouncedBytesAndNothingMore) {
  const Bytes content = RandomBytes(300 * 1024 + 7);
  struct Seen {
    wire::PublishDataMessage record;
    Bytes stream;
    size_t extra = 0;
    std::string header_type;
  } seen;
  Published up;
  {
    StandIn server([&](net::Conn& conn, const Reconstructed& request) {
      ASSERT_EQ(request.Type, "DAP-DMG");
      ASSERT_TRUE(tarnpost::wire::Unmarshal(request.Data, seen.record));
      // ReadExactly takes exactly the announced length, so anything more the client sends is left
      // for ReadAll below to count.
      auto stream = ReadExactly(conn, seen.record.length());
      ASSERT_TRUE(stream) << stream.error().text;
      seen.stream = std::move(*stream);
      // Without recipients the data header is signed but plain.
      auto header = tarnpost::message::CreateEncryptedMessageFromBytes(seen.record.header());
      ASSERT_TRUE(header);
      EXPECT_TRUE(header->Header.empty());
      auto opened = header->Reconstruct(*ServerKey(), TimeWindow::kIgnore);
      ASSERT_TRUE(opened);
      seen.header_type = opened->Type;
      Replies ok = CreateResponse(0, "OK", ServerKey()->Address, request.Header.From);
      ASSERT_TRUE(StandIn::Send(conn, *ok[0], request.Header.From));
      // The client closes once it has the reply: whatever else it sent is here.
      auto rest = ReadAll(conn);
      ASSERT_TRUE(rest);
      seen.extra = rest->size();
    });
    MemorySource source(content);
    up = server.ClientFor(Alice()).PublishDataMessage(source, {}, "t", "n", "f");
  }  // the stand-in has finished with the connection: all it saw is in `seen`
  ASSERT_TRUE(up.status) << up.status.error().text;
  // 300 * 1024 + 7 is 307,207 plaintext bytes, so 307,223 are announced and streamed.
  EXPECT_EQ(seen.record.length(), content.size() + 16);
  EXPECT_EQ(seen.stream.size(), content.size() + 16);
  EXPECT_EQ(seen.extra, 0u);
  // The record's hash covers the encrypted stream, while the name carries the hash of the
  // plaintext.
  EXPECT_EQ(seen.record.hash(), tarnpost::crypto::HashSHA(seen.stream));
  EXPECT_EQ(seen.record.name(), "n:" + Hex(content));
  EXPECT_TRUE(seen.record.to().empty());
  EXPECT_EQ(seen.header_type, "DAT");
}

// The request announces 1000 bytes and the hash of 1000 'a' bytes, but only 10 bytes follow; the
// server keeps what arrived, marks it unverified and replies ERR.
TEST_F(UploadTest, AStreamCutShortFailsVerification) {
  wire::PublishDataMessage record;
  auto header_signed = tarnpost::message::SignMessage(
      testing::RawBody(alice.createHeader({}), "x", "DAT"), *Alice());
  record.set_header(*header_signed->UnencryptedMessage()->ToBytes());
  record.set_name("cut");
  record.set_length(1000);
  record.set_hash(tarnpost::crypto::HashSHA(Bytes(1000, 'a')));
  auto conn = server.Connect();
  ASSERT_TRUE(tarnpost::message::SignAndSendToConnection(
      RawMessage(record, kPublishDataMessageType, alice.createHeader({server.address()})), *Alice(),
      server.address(), *conn));
  ASSERT_TRUE(conn->Write(Bytes(10, 'a')));
  // Closing the write side ends the stream at 10 bytes, so the server sees end of input instead of
  // waiting for the other 990.
  conn->CloseWrite();

  auto reply = testing::ReadReply(*conn, *Alice());
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->Type, "ERR");
  auto uploads = server.store->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].stream.size(), 10u);
  EXPECT_FALSE(uploads[0].verified);
}

TEST(FileSource, MissingFileIsAnError) {
  auto source = FileSource::Open("/nonexistent/dap/attachment");
  ASSERT_FALSE(source);
  // The error text must include the system's message for a missing file.
  EXPECT_NE(source.error().text.find("No such file"), std::string::npos) << source.error().text;
}

}  // namespace
}  // namespace orvella::dap
