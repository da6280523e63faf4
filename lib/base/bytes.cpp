/*
 * Implements hex and Base64 coding, big-endian fixed-width integers, ASCII case-insensitive
 * comparison and secret wiping over std::string byte strings. The decoders return nullopt on any
 * malformed input and never hand back partial output. Base64 encoding looks up 12-bit groups in a
 * table of character pairs: first six bytes at a time from eight-byte loads, then three bytes at a
 * time, then a padded tail of one or two bytes. The Get functions check no bounds, so the caller
 * must pass enough bytes.
 */
#include "lib/base/bytes.h"

#include <string.h>  // explicit_bzero

#include <array>
#include <bit>
#include <cctype>
#include <cstring>

namespace orvella {

namespace {
// Indexed by one nibble, 0 to 15.
constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for anything that is not a hex digit, which HexDecode treats as a refusal.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every byte outside the alphabet, '=' included, maps to -1, so Base64Decode must handle '='
// before it looks a character up.
constexpr std::array<int8_t, 256> MakeB64Table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kB64[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kB64Table = MakeB64Table();
}  // namespace

// Each byte becomes two characters, high nibble first: 0xab gives "ab".
std::string HexEncode(BytesView bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<uint8_t>(bytes[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 0x0f];
  }
  return out;
}

// Odd lengths are refused before any allocation; one bad character anywhere discards everything
// decoded so far.
std::optional<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

namespace {

// The two Base64 characters of every 12 bits, so that three bytes take two
// look-ups rather than four.
constexpr std::array<std::array<char, 2>, 4096> kB64Pairs = [] {
  std::array<std::array<char, 2>, 4096> t{};
  for (int v = 0; v < 4096; ++v) t[v] = {kB64[v >> 6], kB64[v & 63]};
  return t;
}();

}  // namespace

void AppendBase64(std::string& out, BytesView in) {
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  const size_t length = (in.size() + 2) / 3 * 4;
  // Not resize_and_overwrite: GCC 12's hands the callback the capacity as
  // the size.
  out.resize(out.size() + length);
  // o points at the first new character, so the text already in out stays in front.
  char* o = out.data() + out.size() - length;
  const auto* b = reinterpret_cast<const uint8_t*>(in.data());
  size_t i = 0;
  // Six bytes at a time from one eight-byte load, eight characters out.
  for (; i + 8 <= in.size(); i += 6) {
    uint64_t v;
    // The load reads eight bytes but uses six; the loop bound i + 8 <= size keeps the two extra
    // bytes inside the input. For 14 bytes this loop runs at i = 0 and i = 6, then stops at 12.
    std::memcpy(&v, b + i, 8);
    // After the swap the first input byte holds the top bits, so the top 48 bits split into four
    // 12-bit groups at shifts 52, 40, 28 and 16.
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    std::memcpy(o, kB64Pairs[v >> 52].data(), 2);
    std::memcpy(o + 2, kB64Pairs[(v >> 40) & 4095].data(), 2);
    std::memcpy(o + 4, kB64Pairs[(v >> 28) & 4095].data(), 2);
    std::memcpy(o + 6, kB64Pairs[(v >> 16) & 4095].data(), 2);
    o += 8;
  }
  // Picks up what the fast loop left; after it fewer than three bytes remain.
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8) | b[i + 2];
    std::memcpy(o, kB64Pairs[v >> 12].data(), 2);
    std::memcpy(o + 2, kB64Pairs[v & 4095].data(), 2);
    o += 4;
  }
  const size_t rest = in.size() - i;
  if (rest > 0) {
    // One leftover byte gives two characters and "==", two give three characters and "=".
    const uint32_t v = (uint32_t(b[i]) << 16) | (rest == 2 ? uint32_t(b[i + 1]) << 8 : 0);
    o[0] = kB64[v >> 18];
    o[1] = kB64[(v >> 12) & 63];
    o[2] = rest == 2 ? kB64[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

std::string Base64Encode(BytesView in) {
  std::string out;
  AppendBase64(out, in);
  return out;
}

// Lengths that are not a multiple of four are refused; empty text decodes to empty bytes.
std::optional<Bytes> Base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = in[i + j];
      if (c == '=') {
        // Padding only at the end of the last quantum.
        if (i + 4 != in.size() || j < 2) return std::nullopt;
        v[j] = 0;
        ++pad;
      } else {
        // A data character after '=' in the same quantum is refused, as in "Zg=a".
        if (pad) return std::nullopt;
        v[j] = kB64Table[static_cast<uint8_t>(c)];
        if (v[j] < 0) return std::nullopt;
      }
    }
    // Padding positions add zero bits; each '=' then drops one trailing byte of the three.
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

void PutUint16(Bytes& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}
void PutUint32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>(v >> s);
}
void PutUint64(Bytes& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out += static_cast<char>(v >> s);
}
// Reads in[0] and in[1] without a check; shorter input is out of bounds.
uint16_t GetUint16(BytesView in) { return uint16_t(uint8_t(in[0]) << 8 | uint8_t(in[1])); }
uint32_t GetUint32(BytesView in) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | uint8_t(in[i]);
  return v;
}
uint64_t GetUint64(BytesView in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | uint8_t(in[i]);
  return v;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The unsigned char cast keeps negative char values out of std::tolower, where they would be
    // undefined.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

void Wipe(Bytes& secret) {
  // explicit_bzero is never optimised away, unlike a memset before a free.
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  // After zeroing, the string is also emptied, so its size is 0.
  secret.clear();
}

}  // namespace orvella
