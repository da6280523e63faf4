#include "tarnpost/wire/frame.h"

#include <algorithm>
#include <cstdint>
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

orvella::Error ParseError(const google::protobuf::Message& record) {
  return orvella::Error::Text("proto: cannot parse invalid wire-format data for " +
                              record.GetTypeName());
}

Status Unmarshal(BytesView data, google::protobuf::Message& record) {
  if (data.size() > static_cast<size_t>(INT32_MAX) ||
      !record.ParsePartialFromArray(data.data(), static_cast<int>(data.size()))) {
    return Fail(ParseError(record));
  }
  if (!record.IsInitialized()) {
    return Fail("proto: cannot decode " + record.GetTypeName() +
                ": missing required fields: " + record.InitializationErrorString());
  }
  return orvella::Ok();
}

namespace {

// The wire types of the encoding.
enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// The decoder's own nesting limit, so that groups are walked no deeper.
constexpr int kMaxGroupDepth = 100;

bool ReadVarint(BytesView& in, uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    const auto byte = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// A tag as the decoder reads it: at most five bytes, the value kept to its
// low 32 bits. (A longer tag is malformed to it; a five-byte one whose value
// passes 32 bits is read, wrapped, as some unknown field.)
bool ReadTag(BytesView& in, uint32_t& tag) {
  uint64_t value = 0;
  for (int i = 0; i < 5 && !in.empty(); ++i) {
    const auto byte = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      tag = static_cast<uint32_t>(value);
      return true;
    }
  }
  return false;
}

bool Take(BytesView& in, uint64_t n, BytesView* taken = nullptr) {
  if (n > in.size()) return false;
  if (taken) *taken = in.substr(0, n);
  in.remove_prefix(n);
  return true;
}

// Reads one field's tag and value off in. A group's value, up to its end
// tag, is skipped; value is set only for a length-delimited field. False on
// malformed bytes, and on an end tag (which closes the group being read).
bool NextField(BytesView& in, uint32_t& number, uint32_t& type, BytesView& value, int depth = 0) {
  constexpr uint32_t kNoType = 7;
  number = 0;
  type = kNoType;
  uint32_t tag;
  if (!ReadTag(in, tag) || (tag >> 3) == 0) return false;
  number = tag >> 3;
  type = static_cast<uint32_t>(tag & 7);
  value = {};
  uint64_t n;
  switch (type) {
    case kVarint:
      return ReadVarint(in, n);
    case kFixed64:
      return Take(in, 8);
    case kFixed32:
      return Take(in, 4);
    case kLengthDelimited:
      return ReadVarint(in, n) && n <= INT32_MAX && Take(in, n, &value);
    case kStartGroup: {
      if (depth >= kMaxGroupDepth) return false;
      uint32_t inner_number = 0, inner_type = 0;
      BytesView inner_value;
      while (NextField(in, inner_number, inner_type, inner_value, depth + 1)) {
      }
      // The walk stops at the group's end tag, which must name the group.
      return inner_type == kEndGroup && inner_number == number;
    }
    default:  // an end tag, or a wire type that does not exist
      return false;
  }
}

}  // namespace

size_t CountField(BytesView record, uint32_t field) {
  size_t count = 0;
  uint32_t number, type;
  BytesView value;
  while (!record.empty()) {
    if (!NextField(record, number, type, value)) return kUncounted;
    count += number == field && type == kLengthDelimited;
  }
  return count;
}

size_t CountNestedField(BytesView record, uint32_t outer, uint32_t field) {
  size_t count = 0;
  uint32_t number, type;
  BytesView value;
  while (!record.empty()) {
    if (!NextField(record, number, type, value)) return kUncounted;
    if (number != outer || type != kLengthDelimited) continue;
    const size_t inner = CountField(value, field);
    if (inner == kUncounted) return kUncounted;
    count += inner;
  }
  return count;
}

}  // namespace tarnpost::wire
