// Byte strings and the helpers around them. Byte strings are std::string, as
// the protobuf codec has them; BytesView is their read-only view.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvella {

using Bytes = std::string;
using BytesView = std::string_view;

// Lower-case hexadecimal.
std::string HexEncode(BytesView bytes);
// Accepts upper- and lower-case digits; nothing for odd length or a non-hex character.
std::optional<Bytes> HexDecode(std::string_view text);

std::string Base64Encode(BytesView bytes);
// Appends the standard Base64 text of bytes to out.
void AppendBase64(std::string& out, BytesView bytes);
std::optional<Bytes> Base64Decode(std::string_view text);

// Big-endian fixed-width integers.
void PutUint16(Bytes& out, uint16_t v);
void PutUint32(Bytes& out, uint32_t v);
void PutUint64(Bytes& out, uint64_t v);
uint16_t GetUint16(BytesView in);  // in.size() >= 2
uint32_t GetUint32(BytesView in);  // in.size() >= 4
uint64_t GetUint64(BytesView in);  // in.size() >= 8

inline BytesView AsView(std::span<const uint8_t> s) {
  return BytesView(reinterpret_cast<const char*>(s.data()), s.size());
}
inline const uint8_t* U8(BytesView b) { return reinterpret_cast<const uint8_t*>(b.data()); }
inline uint8_t* U8(Bytes& b) { return reinterpret_cast<uint8_t*>(b.data()); }

// Same text apart from ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// Overwrites a secret before its memory is released.
void Wipe(Bytes& secret);

}  // namespace orvella
