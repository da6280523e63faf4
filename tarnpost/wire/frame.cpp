#include "tarnpost/wire/frame.h"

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
  return orvella::ReadExactly(stream, static_cast<size_t>(length));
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
