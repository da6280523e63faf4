// Text forms shared by diagnostic and log lines: durations as Go writes them
// ("1m2.5s", "1.5ms", "850µs", "12ns", "0s"), points in time as Go writes
// them in UTC ("2026-12-16 01:07:22.5 +0000 UTC") and lists as "[a b c]".
#pragma once

#include <chrono>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/base/result.h"

namespace orvella::log {

std::string FormatDuration(std::chrono::nanoseconds d);
std::string FormatTime(std::chrono::system_clock::time_point t);

namespace detail {
template <typename T>
struct IsDuration : std::false_type {};
template <typename Rep, typename Period>
struct IsDuration<std::chrono::duration<Rep, Period>> : std::true_type {};
template <typename>
inline constexpr bool kNoTextForm = false;
}  // namespace detail

// Appends the text form of one item: texts as they are, integers in decimal,
// booleans as "true"/"false", errors as their text, durations and points in
// time as above and lists (any other range) as "[a b c]". Byte strings are
// std::string here, so they come out as text.
template <typename T>
void AppendItem(std::string& out, const T& item) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(item);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += item ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    static_assert(detail::kNoTextForm<T>, "write a character as a string_view");
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(item);
  } else if constexpr (std::is_same_v<T, Error>) {
    out += item.text;
  } else if constexpr (detail::IsDuration<T>::value) {
    out += FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(item));
  } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
    out += FormatTime(item);
  } else if constexpr (std::ranges::input_range<const T>) {
    out += '[';
    bool first = true;
    for (const auto& element : item) {
      if (!first) out += ' ';
      first = false;
      AppendItem(out, element);
    }
    out += ']';
  } else {
    static_assert(detail::kNoTextForm<T>, "no text form for this type");
  }
}

// Items joined by single blanks.
template <typename... Items>
std::string JoinItems(const Items&... items) {
  std::string out;
  if constexpr (sizeof...(Items) > 0) {
    size_t n = 0;
    auto append = [&](const auto& item) {
      if (n++ > 0) out += ' ';
      AppendItem(out, item);
    };
    (append(items), ...);
  }
  return out;
}

template <typename Range>
std::string FormatList(const Range& items) {
  std::string out;
  AppendItem(out, items);
  return out;
}

}  // namespace orvella::log
