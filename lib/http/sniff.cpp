/*
 * Guesses a body's media type from at most its first 512 bytes by trying signature families in a
 * fixed order and returning the first that matches: HTML tags, masked byte patterns, an MP4 box
 * check, exact prefixes, and finally a text-or-binary test. Leading whitespace is skipped only for
 * the HTML tags and for table rows that set skip_ws. The helpers are pure functions over a
 * string_view, and the tables are function statics built once. Because the first match wins, the
 * order of entries within and between tables decides which type is returned.
 */
#include "lib/http/sniff.h"

#include <array>
#include <cstdint>
#include <vector>

namespace orvella::http {

namespace {

// Longer input is cut to this many bytes before any check, so no byte past it can change the
// result.
constexpr size_t kSniffLen = 512;

bool IsWS(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}
// Only a space or '>' ends a tag name; a tab or newline after the name does not.
bool IsTT(unsigned char c) { return c == ' ' || c == '>'; }  // ends a tag name

// Returns the view past its leading whitespace; an all-whitespace view gives an empty one.
std::string_view SkipWS(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && IsWS(static_cast<unsigned char>(d[i]))) ++i;
  return d.substr(i);
}

// "<TAG" followed by a blank or ">", letters matched in any case.
bool HtmlSig(std::string_view data, std::string_view sig) {
  data = SkipWS(data);
  // The signature needs one more byte for its terminator: "<P" needs three bytes, so "<p>" can
  // match but "<p" cannot.
  if (data.size() < sig.size() + 1) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    unsigned char s = static_cast<unsigned char>(sig[i]);
    // Clearing this bit turns a lowercase ASCII letter into its uppercase form, 'h' 0x68 becoming
    // 'H' 0x48. It is applied only where the signature has a letter, so '!' and '-' must match
    // exactly.
    if (s >= 'A' && s <= 'Z') b &= 0xDF;
    if (b != s) return false;
  }
  return IsTT(static_cast<unsigned char>(data[sig.size()]));
}

// Each data byte is ANDed with its mask byte before it is compared with the pattern, so bits
// cleared in the mask are ignored. The mask must be at least as long as pat.
bool MaskedSig(std::string_view data, std::string_view mask, std::string_view pat, bool skip_ws) {
  if (skip_ws) data = SkipWS(data);
  if (data.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i)
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i]))
      return false;
  return true;
}

bool Mp4Sig(std::string_view data) {
  if (data.size() < 12) return false;
  // The first four bytes, read big-endian, give the size of the leading box.
  uint32_t box = (uint32_t(uint8_t(data[0])) << 24) | (uint32_t(uint8_t(data[1])) << 16) |
                 (uint32_t(uint8_t(data[2])) << 8) | uint32_t(uint8_t(data[3]));
  // The box size must be a multiple of four and the whole box must lie inside the data.
  if (box % 4 != 0 || data.size() < box) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Walks the four-byte entries after the "ftyp" tag; the test's 24-byte box matches "mp4" at
  // offset 8.
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Returns false at the first byte counted as binary: any C0 control other than tab, LF, FF, CR and
// 0x1B. Bytes from 0x7F up pass, and empty data counts as text.
bool IsText(std::string_view data) {
  for (unsigned char b : data) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F))
      return false;
  }
  return true;
}

using namespace std::string_view_literals;

// One row of the masked table: mask and pat have the same length, and skip_ws lets whitespace come
// first.
struct Masked {
  std::string_view mask, pat;
  bool skip_ws;
  const char* type;
};

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);

  static constexpr std::array kHtml = {"<!DOCTYPE HTML"sv,
                                       "<HTML"sv,
                                       "<HEAD"sv,
                                       "<SCRIPT"sv,
                                       "<IFRAME"sv,
                                       "<H1"sv,
                                       "<DIV"sv,
                                       "<FONT"sv,
                                       "<TABLE"sv,
                                       "<A"sv,
                                       "<STYLE"sv,
                                       "<TITLE"sv,
                                       "<B"sv,
                                       "<BODY"sv,
                                       "<BR"sv,
                                       "<P"sv,
                                       "<!--"sv};
  // HTML is tried first, so a body that starts with a tag is HTML even when a later table would
  // also match it.
  for (auto sig : kHtml)
    if (HtmlSig(data, sig)) return "text/html; charset=utf-8";

  static const std::vector<Masked> kMasked = {
      {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "%PDF-"sv, false, "application/pdf"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-Adobe-"sv, false,
       "application/postscript"},
      {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
      {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"},
      {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, false, "image/x-icon"},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, false, "image/x-icon"},
      {"\xFF\xFF"sv, "BM"sv, false, "image/bmp"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF87a"sv, false, "image/gif"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF89a"sv, false, "image/gif"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
       false, "image/webp"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, false, "image/png"},
      {"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, false, "image/jpeg"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "FORM\x00\x00\x00\x00"
       "AIFF"sv,
       false, "audio/aiff"},
      {"\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "RIFF\x00\x00\x00\x00"
       "AVI "sv,
       false, "video/avi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false,
       "audio/wave"},
  };
  // Rows are tried in table order and the first match returns.
  for (const auto& m : kMasked)
    if (MaskedSig(data, m.mask, m.pat, m.skip_ws)) return m.type;
  if (Mp4Sig(data)) return "video/mp4";

  // Plain prefix matches, tried only after the masked table and the MP4 check have failed.
  static const std::vector<std::pair<std::string_view, const char*>> kExact = {
      {"\x1A\x45\xDF\xA3"sv, "video/webm"},
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO"sv, "font/otf"},
      {"ttcf"sv, "font/collection"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const auto& [sig, type] : kExact)
    if (data.starts_with(sig)) return type;

  // Nothing matched: the body is text unless a binary byte appears among the sniffed bytes.
  if (IsText(data)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace orvella::http
