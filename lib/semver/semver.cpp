/*
 * Compares versions written as three dot-separated integers, major first, field by field. ToInt
 * parses one field, and Numbers parses all three. After checks the shape of both versions first,
 * and returns false with a diagnostic line when either is malformed.
 */
#include "lib/semver/semver.h"

#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include "lib/base/strings.h"
#include "lib/log/diag.h"

namespace orvella::semver {

namespace {

// An optional sign and decimal digits, within 64 bits.
std::optional<int64_t> ToInt(std::string_view s) {
  // One leading '+' is dropped. "++1" still fails, because the second '+' is then rejected.
  // from_chars itself accepts a leading '-', so "-1" parses.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.starts_with('+')) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text such as "0-beta" fails, and so does a value beyond 64 bits (out of range).
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads exactly pieces[0..2]. After calls it only once it has checked that there are three pieces.
std::optional<std::array<int64_t, 3>> Numbers(const std::vector<std::string>& pieces) {
  std::array<int64_t, 3> out{};
  for (size_t i = 0; i < 3; ++i) {
    auto v = ToInt(pieces[i]);
    if (!v) return std::nullopt;
    out[i] = *v;
  }
  return out;
}

}  // namespace

bool SemVer::After(const SemVer& other) const {
  // An empty field, as in "1..0", becomes an empty piece that ToInt rejects.
  auto a = Split(text_, '.');
  auto b = Split(other.text_, '.');
  if (a.size() != 3 || b.size() != 3) {
    log::Println("A SemVer is incorrect c:", text_, "b:", other.text_);
    return false;
  }
  auto x = Numbers(a);
  if (!x) {
    log::Println("Couldn't convert SemVer 1", text_);
    return false;
  }
  auto y = Numbers(b);
  if (!y) {
    log::Println("Couldn't convert SemVer 2", other.text_);
    return false;
  }
  // Compares numerically, so 1.10.0 is after 1.9.0 because 10 > 9 at the second field.
  if ((*x)[0] != (*y)[0]) return (*x)[0] > (*y)[0];
  if ((*x)[1] != (*y)[1]) return (*x)[1] > (*y)[1];
  return (*x)[2] > (*y)[2];
}

}  // namespace orvella::semver
