// Fixed identities and well-formed requests for the protocol fuzz targets.
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>

#include "lib/base/clock.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/message/layers.h"
#include "tarnpost/wire/frame.h"

namespace orvella::fuzz {

namespace {

std::shared_ptr<const Identity> Load(const char* name) {
  std::string path = std::string(ORVELLA_FUZZ_TESTDATA) + "/" + name;
  auto id = tarnpost::identity::LoadKeyFromFile(path);
  if (!id) {
    std::fprintf(stderr, "fuzz: cannot read %s: %s\n", path.c_str(), id.error().text.c_str());
    std::exit(1);
  }
  return *id;
}

}  // namespace

const std::shared_ptr<const Identity>& ServerIdentity() {
  // The shared_ptr is created on the heap and never destroyed, so the reference handed out stays
  // valid even while other statics are torn down at exit.
  static const auto* id = new std::shared_ptr<const Identity>(Load("server.key"));
  return *id;
}

const std::shared_ptr<const Identity>& ClientIdentity() {
  static const auto* id = new std::shared_ptr<const Identity>(Load("client.key"));
  return *id;
}

tarnpost::message::Header ClientHeader(int64_t time) {
  tarnpost::message::Header h =
      tarnpost::message::CreateHeader(ClientIdentity()->Address, {ServerIdentity()->Address});
  h.Timestamp = time;
  h.EncryptionKey = tarnpost::crypto::RSAToBytes(ClientIdentity()->Address->EncryptionKey);
  return h;
}

// Signs with the client's key, encrypts for the server's address, then adds the frame's length
// prefix; any failure along the way is returned as the error.
Result<Bytes> FramedRequest(const tarnpost::message::Message& message) {
  auto signed_message = ORV_TRY(tarnpost::message::SignMessage(message, *ClientIdentity()));
  auto encrypted = ORV_TRY(signed_message.EncryptWithKey(ServerIdentity()->Address));
  return tarnpost::wire::PrefixBytes(ORV_TRY(encrypted.ToBytes()));
}

// Example: bytes 02 'a' 'b' 00 03 'x' 'y' 'z' 'r' give type "ab", body "xyz" (length 0x0003) and
// rest "r".
std::optional<RequestParts> SplitRequest(BytesView in) {
  RequestParts out;
  if (in.empty()) return std::nullopt;
  size_t type_len = static_cast<uint8_t>(in[0]);
  in.remove_prefix(1);
  // The +2 makes sure both body-length bytes are present before in[0] and in[1] are read.
  if (in.size() < type_len + 2) return std::nullopt;
  out.type = std::string(in.substr(0, type_len));
  in.remove_prefix(type_len);
  size_t body_len =
      (static_cast<size_t>(static_cast<uint8_t>(in[0])) << 8) | static_cast<uint8_t>(in[1]);
  in.remove_prefix(2);
  if (in.size() < body_len) return std::nullopt;
  out.body = Bytes(in.substr(0, body_len));
  out.rest = Bytes(in.substr(body_len));
  return out;
}

// Inverse of SplitRequest only while the type fits in 255 bytes and the body in 65535, since the
// length bytes keep just the low bits.
Bytes JoinRequest(const RequestParts& parts) {
  Bytes out(1, static_cast<char>(parts.type.size()));
  out += parts.type;
  out += static_cast<char>(parts.body.size() >> 8);
  out += static_cast<char>(parts.body.size() & 0xff);
  return out + parts.body + parts.rest;
}

std::optional<Bytes> ConnectionBytes(BytesView input) {
  if (input.empty()) return std::nullopt;
  BytesView in = input.substr(1);
  // Even first byte: the rest goes to the connection unchanged.
  if (static_cast<uint8_t>(input[0]) % 2 == 0) return Bytes(in);
  auto parts = SplitRequest(in);
  if (!parts) return std::nullopt;
  // Stamped with the real clock rather than kSeedTime, so the header's time is current for the
  // server.
  RawMessage request(ClientHeader(UnixNow()), parts->body, parts->type);
  auto frame = FramedRequest(request);
  if (!frame) return std::nullopt;
  return *frame + parts->rest;
}

}  // namespace orvella::fuzz
