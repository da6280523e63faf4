// The TCP frame that carries one encoded EncryptedMessage, and the codec
// helpers every protocol record goes through.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <string_view>

#include "lib/base/bytes.h"
#include "lib/base/result.h"
#include "lib/base/stream.h"

namespace tarnpost::wire {

using orvella::Bytes;
using orvella::BytesView;
using orvella::Result;
using orvella::Status;

inline constexpr std::string_view Prefix = "TP";
inline constexpr size_t kFrameHeaderSize = 6;
// No legitimate frame comes near this (attachments travel as raw streams);
// anything larger is refused before a byte of it is allocated.
inline constexpr int32_t kMaxFrameLength = 64 << 20;

// The magic, the signed big-endian length and the payload; empty for an empty payload.
Bytes PrefixBytes(BytesView payload);

// Reads exactly one frame and returns its payload. The buffer grows as the
// payload arrives, by at most kFrameReadStep at a time, so an announced
// length costs memory only once its bytes have come.
Result<Bytes> ReadBytes(orvella::Reader& stream);
inline constexpr size_t kFrameReadStep = 1 << 20;

// The size of the frame that starts with received, header included: 0 while
// fewer than its 6 header bytes are known; the header size alone when the
// header is one that ReadBytes refuses (so a server hands it on at once).
size_t FrameSize(BytesView received);

// Encodes a record; fails when a required field is absent. A record with no
// fields present legitimately encodes to no bytes.
Result<Bytes> Marshal(const google::protobuf::Message& record);
// Decodes into record; fails on malformed input or an absent required field.
Status Unmarshal(BytesView data, google::protobuf::Message& record);
// What Unmarshal fails with on bytes that are no record of record's type.
orvella::Error ParseError(const google::protobuf::Message& record);

// How often field number `field` occurs in the encoded record as a byte
// string, text or embedded record (the decoder sets any other wire type
// aside as unknown), read from the tags alone, so that a caller can refuse a
// huge repeated field before the decoder builds one object per entry.
// Bytes that do not read as a record to the end give kUncounted, which is
// past any bound: a count that stopped early could let entries after the
// stop through.
inline constexpr size_t kUncounted = SIZE_MAX;
size_t CountField(BytesView record, uint32_t field);
// The same for `field` inside each occurrence of the embedded record `outer`
// (occurrences of an embedded record are merged by the decoder, so their
// entries add up).
size_t CountNestedField(BytesView record, uint32_t outer, uint32_t field);

}  // namespace tarnpost::wire
