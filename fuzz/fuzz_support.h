// What the protocol fuzz targets share: two fixed identities read from
// fuzz/testdata (a server and a client), and requests that are correctly
// signed and encrypted around fuzzed bodies, so that mutations reach past
// the signature check into the handlers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/bytes.h"
#include "lib/base/result.h"
#include "tarnpost/identity/identity.h"
#include "tarnpost/message/message.h"

namespace orvella::fuzz {

using tarnpost::identity::Identity;

// The time the seed messages carry; targets that check time windows use a
// clock fixed here, so that seeds behave the same on every day.
inline constexpr int64_t kSeedTime = 1'800'000'000;

// Loaded once; ends the process when the key files cannot be read.
const std::shared_ptr<const Identity>& ServerIdentity();
const std::shared_ptr<const Identity>& ClientIdentity();

// A message with any body and type code.
class RawMessage : public tarnpost::message::Message {
 public:
  RawMessage(tarnpost::message::Header header, Bytes body, std::string type)
      : header_(std::move(header)), body_(std::move(body)), type_(std::move(type)) {}
  const tarnpost::message::Header& Header() const override { return header_; }
  Result<Bytes> ToBytes() const override { return body_; }
  std::string Type() const override { return type_; }

 private:
  tarnpost::message::Header header_;
  Bytes body_;
  std::string type_;
};

// The client's header to the server, stamped at time, with the client's RSA
// key blob (the return information a server needs).
tarnpost::message::Header ClientHeader(int64_t time);

// One frame: the message signed by the client and encrypted for the server.
Result<Bytes> FramedRequest(const tarnpost::message::Message& message);

// The request form of the server targets' inputs: a type code of up to 255
// bytes, a body of up to 65535 and the bytes that follow the request frame
// on the connection.
//   u8 type length, type, u16 big-endian body length, body, rest
struct RequestParts {
  std::string type;
  Bytes body;
  Bytes rest;
};
// Nothing when the lengths run past the end.
std::optional<RequestParts> SplitRequest(BytesView in);
Bytes JoinRequest(const RequestParts& parts);

// What the server targets read from their connection. The first input byte
// picks the form: even, the rest is the connection's bytes as a peer sends
// them; odd, the rest is a request (SplitRequest) that is signed and
// encrypted here, so that mutations get past the signature check. Nothing
// when the input holds neither.
std::optional<Bytes> ConnectionBytes(BytesView input);

}  // namespace orvella::fuzz
