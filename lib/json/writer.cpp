#include "lib/json/writer.h"

#include <array>
#include <charconv>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "lib/base/bytes.h"
#include "lib/json/json.h"

namespace orvella::json {

namespace {

// Bytes copied as they are: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// How many bytes from p (16 or more of them) are copied as they are,
// 16 at a time; stops at or before the first that is not.
size_t PlainPrefix(const char* p, size_t n) {
  size_t i = 0;
#ifdef __SSE2__
  // A signed compare below 0x20 catches the control characters and every
  // byte of a multi-byte sequence at once.
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'),
                backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i special =
        _mm_or_si128(_mm_cmplt_epi8(v, space),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (const int mask = _mm_movemask_epi8(special)) return i + __builtin_ctz(mask);
  }
#else
  (void)p;
  (void)n;
#endif
  return i;
}

bool Tail(std::string_view s, size_t i) {
  return i < s.size() && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80;
}

bool In(std::string_view s, size_t i, uint8_t lo, uint8_t hi) {
  if (i >= s.size()) return false;
  const auto b = static_cast<uint8_t>(s[i]);
  return b >= lo && b <= hi;
}

// The length of the well-formed UTF-8 sequence at s[i] (a byte >= 0x80), or
// 0: no overlong forms, no surrogates, nothing past U+10FFFF.
size_t SequenceAt(std::string_view s, size_t i) {
  const auto b = static_cast<uint8_t>(s[i]);
  if (b >= 0xC2 && b <= 0xDF) return Tail(s, i + 1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    const uint8_t lo = b == 0xE0 ? 0xA0 : 0x80;
    const uint8_t hi = b == 0xED ? 0x9F : 0xBF;
    return In(s, i + 1, lo, hi) && Tail(s, i + 2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    const uint8_t lo = b == 0xF0 ? 0x90 : 0x80;
    const uint8_t hi = b == 0xF4 ? 0x8F : 0xBF;
    return In(s, i + 1, lo, hi) && Tail(s, i + 2) && Tail(s, i + 3) ? 4 : 0;
  }
  return 0;
}

void Escape(std::string& out, uint8_t c) {
  switch (c) {
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    default: {
      const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, sizeof u);
    }
  }
}

}  // namespace

void TextWriter::Quoted(std::string_view s) {
  const size_t start = out_.size();
  out_ += '"';
  size_t run = 0;  // the first byte not yet copied
  size_t i = 0;
  while (i < s.size()) {
    if (i + 16 <= s.size()) {
      i += PlainPrefix(s.data() + i, s.size() - i);
      if (i == s.size()) break;
    }
    const auto c = static_cast<uint8_t>(s[i]);
    if (kPlain[c]) {
      ++i;
    } else if (c >= 0x80) {
      const size_t n = SequenceAt(s, i);
      if (n == 0) {
        // Rare: let the tree's encoder choose the replacements, so that
        // both give the same bytes.
        out_.resize(start);
        out_ += Dump(Json(std::string(s)));
        return;
      }
      i += n;
    } else {
      out_.append(s.data() + run, i - run);
      Escape(out_, c);
      run = ++i;
    }
  }
  out_.append(s.data() + run, s.size() - run);
  out_ += '"';
}

void TextWriter::Key(std::string_view key) {
  Separate();
  Quoted(key);
  out_ += ':';
  comma_ = false;
}

void TextWriter::String(std::string_view text) {
  Separate();
  Quoted(text);
  comma_ = true;
}

void TextWriter::Base64(std::string_view in) {
  Separate();
  out_ += '"';
  orvella::AppendBase64(out_, in);
  out_ += '"';
  comma_ = true;
}

void TextWriter::Bool(bool value) {
  Separate();
  out_ += value ? "true" : "false";
  comma_ = true;
}

void TextWriter::Int(int64_t value) {
  Separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;  // 24 bytes hold every int64
  out_.append(buf, end);
  comma_ = true;
}

void TextWriter::Null() {
  Separate();
  out_ += "null";
  comma_ = true;
}

}  // namespace orvella::json
