#include "tarnpost/wire/frame.h"

#include <algorithm>
#include <span>

namespace tarnpost::wire {

using orvella::Fail;

Bytes PrefixBytes(BytesView payload) {
  if (payload.empty()) return {};
  Bytes out;
  out.reserve(kFrameHeaderSize + payload.size());
  out.append(Prefix);
  orvella::PutUint32(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

Result<Bytes> ReadBytes(orvella::Reader& stream) {
  char header[kFrameHeaderSize];
  ORV_CHECK(orvella::ReadFull(stream, header));
  if (BytesView(header, 2) != Prefix) return Fail("Message is not for Tarnpost...");
  auto length = static_cast<int32_t>(orvella::GetUint32(BytesView(header + 2, 4)));
  if (length == 0) return Fail("Cannot read a message with no content.");
  if (length < 0) return Fail("Cannot read a message with a negative length.");
  if (length > kMaxFrameLength) return Fail("Message is too long to read.");
  const size_t total = static_cast<size_t>(length);
  Bytes out;
  while (out.size() < total) {
    const size_t got = out.size();
    out.resize(got + std::min(total - got, kFrameReadStep));
    auto read = orvella::ReadFull(stream, std::span<char>(out.data() + got, out.size() - got));
    if (!read) {
      // The end inside the payload, after an earlier step, is an unexpected one.
      if (got > 0 && read.error().IsEndOfData()) return Fail(orvella::Error::UnexpectedEnd());
      return std::unexpected(read.error());
    }
  }
  return out;
}

size_t FrameSize(BytesView received) {
  if (received.size() < 2) return 0;
  if (received.substr(0, 2) != Prefix) return kFrameHeaderSize;
  if (received.size() < kFrameHeaderSize) return 0;
  auto length = static_cast<int32_t>(orvella::GetUint32(received.substr(2, 4)));
  if (length <= 0 || length > kMaxFrameLength) return kFrameHeaderSize;
  return kFrameHeaderSize + static_cast<size_t>(length);
}

Result<Bytes> Marshal(const google::protobuf::Message& record) {
  if (!record.IsInitialized()) {
    return Fail("proto: cannot encode " + record.GetTypeName() +
                ": missing required fields: " + record.InitializationErrorString());
  }
  Bytes out;
  if (!record.SerializeToString(&out)) return Fail("proto: cannot encode " + record.GetTypeName());
  return out;
}

Status Unmarshal(BytesView data, google::protobuf::Message& record) {
  if (data.size() > static_cast<size_t>(INT32_MAX) ||
      !record.ParsePartialFromArray(data.data(), static_cast<int>(data.size()))) {
    return Fail("proto: cannot parse invalid wire-format data for " + record.GetTypeName());
  }
  if (!record.IsInitialized()) {
    return Fail("proto: cannot decode " + record.GetTypeName() +
                ": missing required fields: " + record.InitializationErrorString());
  }
  return orvella::Ok();
}

}  // namespace tarnpost::wire
