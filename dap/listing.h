// How a listing of alerts longer than one reply is read whole. The account
// server lists the alerts received after a place oldest first, one page at
// a time, and names in each entry's context where the listing goes on after
// it; the client asks again from the last entry it read until a page comes
// without the mark that more follow. The context names are the server's
// and the client's alone: the client takes them out before anything else
// sees the entry. A server that marks nothing is read as one listing.
//
// The place travels beside since, in a field of the request that only our
// server reads, and only a listing asked from a place carries marks. A
// listing asked from plain seconds, as any client asks, holds its entries
// with empty contexts: one page of the oldest alerts after since, at most
// kPlainListingPageEntries and kPlainListingPageBytes.
//
// A place is a cursor of the second of the entry and how many entries of
// that second were listed up to it, so that a second holding more alerts
// than a page is read whole too. Plain seconds stay plain.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvella::dap {

// The context names: the cursor after the entry, as decimal text, and, on
// the last entry of a page that the server cut, that more follow.
inline constexpr std::string_view kListedAfterKey = "orvella-listed-after";
inline constexpr std::string_view kMoreListedKey = "orvella-more-listed";

// What the server puts in one page at most: well inside the client's bounds
// of one listing (10,000 entries, 32 MiB), and little for the server to
// hold while it sends them.
inline constexpr uint64_t kListingPageEntries = 256;
inline constexpr uint64_t kListingPageBytes = 8ull << 20;
// A page asked for from plain seconds comes from a client that knows no
// marks and takes one listing for all there is: it gets as much as such a
// client reads of one listing, so that it loses no more than it would.
inline constexpr uint64_t kPlainListingPageEntries = 5000;
inline constexpr uint64_t kPlainListingPageBytes = 24ull << 20;

inline constexpr uint64_t kListingCursorFlag = 1ull << 62;
inline constexpr int kListingSkipBits = 20;
inline constexpr uint64_t kListingMaxSkip = (1ull << kListingSkipBits) - 1;
// Plain seconds from here on are past any second a cursor holds (and any
// alert there is); they are asked without a place.
inline constexpr uint64_t kPlainSinceWithPlace = 1ull << 40;

// The rows received in `second` after the first `skip` of them (by their
// order of arrival), and then every later second.
struct ListingCursor {
  uint64_t second = 0;
  uint64_t skip = 0;
};

inline uint64_t EncodeListingCursor(ListingCursor c) {
  if (c.skip > kListingMaxSkip) c.skip = kListingMaxSkip;
  return kListingCursorFlag | (c.second << kListingSkipBits) | c.skip;
}

inline std::optional<ListingCursor> DecodeListingCursor(uint64_t since) {
  if ((since & kListingCursorFlag) == 0) return std::nullopt;
  const uint64_t rest = since & ~kListingCursorFlag;
  return ListingCursor{rest >> kListingSkipBits, rest & kListingMaxSkip};
}

// Orders since values, plain and cursors alike, by where the listing from
// them starts: a plain second s starts where the cursor (s + 1, 0) does.
inline uint64_t ListingOrder(uint64_t since) {
  if (auto c = DecodeListingCursor(since)) return (c->second << (kListingSkipBits + 1)) | c->skip;
  if (since >= (1ull << 40)) return UINT64_MAX;  // past any second there is
  return (since + 1) << (kListingSkipBits + 1);
}

// The earlier of two since values.
inline uint64_t EarlierSince(uint64_t a, uint64_t b) {
  return ListingOrder(a) <= ListingOrder(b) ? a : b;
}

// A plain since that lists at least what the value does, for a server that
// did not hand it out.
inline uint64_t PlainSince(uint64_t since) {
  auto c = DecodeListingCursor(since);
  if (!c) return since;
  return c->second > 0 ? c->second - 1 : 0;
}

}  // namespace orvella::dap
