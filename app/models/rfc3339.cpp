/*
 * Converts between Time and RFC 3339 text through day counts since 1970-01-01. Parsing checks each
 * field, turns the civil date into days, and subtracts the zone offset to get Unix seconds.
 * Formatting adds the offset back, splits the result into days and seconds of day with floor
 * division, and turns the days into a civil date. The offset is kept in Time so written text shows
 * the zone that was read.
 */
#include "app/models/rfc3339.h"

#include <cstdio>

namespace orvella::models {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counting years from March puts the leap day last. For example, 1970-01-01 becomes y=1969, era
  // 4, yoe 369, doy 306, doe 135080, and 4*146097+135080-719468 is 0.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  // This is the inverse of DaysFromCivil. For example, z=-1 gives 1969-12-31.
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

bool Leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12 to index kDays. ParseRFC3339 ensures this by testing the month range before
  // DaysIn in the same short-circuit condition.
  return m == 2 && Leap(y) ? 29 : kDays[m - 1];
}

// Rounds toward minus infinity. For example, FloorDiv(-1, 86400) is 0-1 = -1, where plain division
// gives 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

namespace {

// value as exactly `width` digits at p (value fits them).
void Digits(char* p, int width, int64_t value) {
  // Fills from the right, one digit per position. Value must be non-negative.
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

Result<std::string> Time::Format() const {
  int64_t local = seconds + offset;
  // The -00:30 case: 1799 + (-1800) = -1 gives day -1 and rest 86399, which is 1969-12-31
  // 23:59:59.
  int64_t days = FloorDiv(local, 86400);
  int64_t rest = local - days * 86400;
  int64_t y;
  int m, d;
  CivilFromDays(days, y, m, d);
  // Only four-digit years fit the fixed layout, so others fail.
  if (y < 0 || y > 9999) return Fail("Time.MarshalJSON: year outside of range [0,9999]");
  // Written digit by digit: a reply of many messages formats one date each.
  char buf[64] = "0000-00-00T00:00:00";
  Digits(buf, 4, y);
  Digits(buf + 5, 2, m);
  Digits(buf + 8, 2, d);
  Digits(buf + 11, 2, rest / 3600);
  Digits(buf + 14, 2, rest / 60 % 60);
  Digits(buf + 17, 2, rest % 60);
  std::string out(buf, 19);
  // Trailing zeros are trimmed. For example, 250000000 gives ".250000000", which becomes ".25".
  // Zero nanos writes no fraction.
  if (nanos > 0 && nanos <= 999999999) {
    char frac[10] = {'.'};
    Digits(frac + 1, 9, nanos);
    int n = 10;
    while (frac[n - 1] == '0') --n;
    out.append(frac, n);
  } else if (nanos > 0) {
    std::snprintf(buf, sizeof buf, ".%09d", nanos);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  // A zero offset always writes Z, so +00:00 input comes back as Z.
  if (offset == 0) {
    out += 'Z';
  } else {
    int off = offset < 0 ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', off / 3600,
                  off / 60 % 60);
    out += buf;
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Fail("parsing time \"" + std::string(s) + "\": not an RFC 3339 date-time");
  };
  size_t i = 0;
  // Reads exactly n digits. i advances only on success, so a failure leaves the position
  // unchanged.
  auto digits = [&](size_t n, int& out) {
    if (i + n > s.size()) return false;
    out = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  };
  // The optional second character lets T/t and Z/z both be accepted.
  auto expect = [&](char a, char b = 0) {
    if (i < s.size() && (s[i] == a || (b && s[i] == b))) {
      ++i;
      return true;
    }
    return false;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day) ||
      !expect('T', 't') || !digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') ||
      !digits(2, second)) {
    return bad();
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return bad();
  }
  Time t;
  t.nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // Digit k adds digit*10^(9-k). After nine digits the scale reaches 0, so "1234567891" gives
    // 123456789.
    int scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      t.nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  if (expect('Z', 'z')) {
    t.offset = 0;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59) return bad();
    t.offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  // Subtracting the offset gives UTC. For example, 14:30:45+02:00 is 12:30:45Z.
  t.seconds =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - t.offset;
  return t;
}

}  // namespace orvella::models
