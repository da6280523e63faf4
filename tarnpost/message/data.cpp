#include "tarnpost/message/data.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "tarnpost/crypto/crypto.h"
#include "tarnpost/wire/frame.h"

namespace tarnpost::message {

using orvella::Fail;

namespace {

constexpr size_t kIvSize = 16;

using DigestPtr = std::shared_ptr<EVP_MD_CTX>;

// Passes on at most limit bytes of the stream beneath.
class LimitedReader : public orvella::Reader {
 public:
  LimitedReader(orvella::Reader& in, uint64_t limit) : in_(in), remaining_(limit) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (remaining_ == 0 || buf.empty()) return 0;
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), remaining_));
    size_t got = ORV_TRY(in_.Read(buf.first(want)));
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
    ORV_CHECK(aes_.Update(plain));
    if (EVP_DigestUpdate(digest_.get(), plain.data(), plain.size()) != 1) {
      return Fail("Unable to hash the attachment.");
    }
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
  DigestPtr digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("Unable to hash the attachment.");
  }
  digest_ = digest;
  LimitedReader limited(stream, Length);
  std::array<char, kIvSize> iv;
  ORV_CHECK(orvella::ReadFull(limited, iv));
  crypto::AesCfbStream aes = ORV_TRY(crypto::AesCfbStream::Create(
      Key, BytesView(iv.data(), iv.size()), crypto::AesCfbStream::Mode::kDecrypt));
  return std::make_unique<PlaintextReader>(std::move(limited), std::move(aes), std::move(digest));
}

bool DataMessage::VerifyPayload() const {
  if (!digest_) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), digest_.get()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), out, &len) != 1) {
    return false;
  }
  return BytesView(reinterpret_cast<const char*>(out), len) == Hash;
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
