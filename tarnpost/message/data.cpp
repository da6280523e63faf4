/*
 * Encodes and decodes the data message record, and turns a raw attachment stream into plaintext.
 * DecryptReader caps the caller's stream at Length with a LimitedReader and reads the IV through
 * that cap. It then hands the rest to a PlaintextReader, which decrypts each chunk in place and
 * feeds it to a digest it shares with the message. Once that reader has been drained,
 * VerifyPayload compares the digest with Hash. ToBytes and CreateDataMessageFromBytes map the
 * fields to and from the wire record.
 */
#include "tarnpost/message/data.h"

#include <algorithm>
#include <array>

#include "tarnpost/crypto/crypto.h"
#include "tarnpost/wire/frame.h"

namespace tarnpost::message {


namespace {

// Must agree with the 16 bytes that TrueLength subtracts.
constexpr size_t kIvSize = 16;

using DigestPtr = std::shared_ptr<crypto::Sha256Stream>;

// Passes on at most limit bytes of the stream beneath.
class LimitedReader : public orvella::Reader {
 public:
  LimitedReader(orvella::Reader& in, uint64_t limit) : in_(in), remaining_(limit) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (remaining_ == 0 || buf.empty()) return 0;
    // Asks for no more than is left, so bytes after the stream stay in the source; with 10 bytes
    // left and a 4096-byte buffer, only 10 are read.
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), remaining_));
    size_t got = ORV_TRY(in_.Read(buf.first(want)));
    // An early end of the source ends this reader for good, so a stream cut short reads as a
    // shorter plaintext, not as an error.
    if (got == 0) {
      remaining_ = 0;
      return 0;
    }
    remaining_ -= std::min<uint64_t>(got, remaining_);
    return got;
  }

 private:
  orvella::Reader& in_;
  uint64_t remaining_;
};

class PlaintextReader : public orvella::Reader {
 public:
  PlaintextReader(LimitedReader in, crypto::AesCfbStream aes, DigestPtr digest)
      : in_(std::move(in)), aes_(std::move(aes)), digest_(std::move(digest)) {}

  Result<size_t> Read(std::span<char> buf) override {
    size_t got = ORV_TRY(in_.Read(buf));
    if (got == 0) return 0;
    std::span<char> plain = buf.first(got);
    // Decrypts in place; CFB output is as long as its input, so got is also the plaintext length.
    ORV_CHECK(aes_.Update(plain));
    // Only decrypted bytes reach the digest; the IV never does.
    digest_->Update(BytesView(plain.data(), plain.size()));
    return got;
  }

 private:
  LimitedReader in_;
  crypto::AesCfbStream aes_;
  DigestPtr digest_;
};

}  // namespace

Result<Bytes> DataMessage::ToBytes() const {
  wire::Data record;
  record.set_hash(Hash);
  record.set_length(Length);
  record.set_key(Key);
  record.set_type(DataType);
  record.set_name(Name);
  auto bytes = wire::Marshal(record);
  if (!bytes) throw orvella::TaskAbort("Can't marshal mail bytes. " + bytes.error().text);
  return bytes;
}

Result<std::unique_ptr<orvella::Reader>> DataMessage::DecryptReader(orvella::Reader& stream) {
  auto digest = std::make_shared<crypto::Sha256Stream>();
  // Replaces any earlier digest, so VerifyPayload speaks only of the latest reader.
  digest_ = digest;
  LimitedReader limited(stream, Length);
  std::array<char, kIvSize> iv;
  // The IV counts against Length; a Length under 16 makes this read end unexpectedly.
  ORV_CHECK(orvella::ReadFull(limited, iv));
  crypto::AesCfbStream aes = ORV_TRY(crypto::AesCfbStream::Create(
      Key, BytesView(iv.data(), iv.size()), crypto::AesCfbStream::Mode::kDecrypt));
  // limited moves into the reader but still refers to stream.
  return std::make_unique<PlaintextReader>(std::move(limited), std::move(aes), std::move(digest));
}

bool DataMessage::VerifyPayload() const {
  // False while no reader has been made.
  return digest_ && digest_->Digest() == Hash;
}

Result<DataMessage> CreateDataMessageFromBytes(BytesView body, const message::Header& header) {
  wire::Data record;
  ORV_CHECK(wire::Unmarshal(body, record));
  DataMessage out(header);
  out.Hash = std::move(*record.mutable_hash());
  out.Length = record.length();
  out.Key = std::move(*record.mutable_key());
  out.DataType = std::move(*record.mutable_type());
  out.Name = std::move(*record.mutable_name());
  out.Filename = std::move(*record.mutable_file());
  return out;
}

}  // namespace tarnpost::message
