// The error model shared by the whole code base: operations that can fail
// return Result<T> (std::expected) carrying an Error.
#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvella {

// Kinds that callers must tell apart; everything else is kGeneric.
enum class ErrorKind {
  kGeneric,
  kEndOfData,      // the stream ended before the first byte of what was asked
  kUnexpectedEnd,  // the stream ended in the middle of what was asked
  kNotFound,       // a missing row, file or key
  kTimeout,        // a deadline passed
  kClosed,         // the other end or the channel is closed
  kProtocol,       // a Tarnpost protocol error; Error::code holds its number
  kBusy,           // not tried: every place for it is taken now
};

struct Error {
  ErrorKind kind = ErrorKind::kGeneric;
  std::string text;
  int code = 0;  // kProtocol only
  // The same request may pass when tried again later (no connection, a
  // reset, a deadline, a refusal that says "not now"). Set only where the
  // failure is made, never guessed by a caller from the kind or the text.
  bool later = false;

  const std::string& what() const { return text; }
  bool operator==(const Error&) const = default;

  static Error Text(std::string text) {
    return Error{ErrorKind::kGeneric, std::move(text), 0, false};
  }
  // This error, marked as one that a later try may pass.
  Error Later() && {
    later = true;
    return std::move(*this);
  }
  Error Later() const& { return Error(*this).Later(); }
  bool MayPassLater() const { return later; }
  static Error EndOfData() { return Error{ErrorKind::kEndOfData, "EOF", 0, false}; }
  static Error UnexpectedEnd() {
    return Error{ErrorKind::kUnexpectedEnd, "unexpected EOF", 0, false};
  }
  static Error Busy(std::string text) { return Error{ErrorKind::kBusy, std::move(text), 0, true}; }
  static Error NotFound(std::string text) {
    return Error{ErrorKind::kNotFound, std::move(text), 0, false};
  }
  static Error Timeout(std::string text) {
    return Error{ErrorKind::kTimeout, std::move(text), 0, false};
  }
  static Error Closed(std::string text) {
    return Error{ErrorKind::kClosed, std::move(text), 0, false};
  }
  static Error Protocol(int code, std::string text) {
    return Error{ErrorKind::kProtocol, std::move(text), code, false};
  }

  bool IsEndOfData() const { return kind == ErrorKind::kEndOfData; }
  bool IsUnexpectedEnd() const { return kind == ErrorKind::kUnexpectedEnd; }
  bool IsNotFound() const { return kind == ErrorKind::kNotFound; }
  bool IsTimeout() const { return kind == ErrorKind::kTimeout; }
  bool IsClosed() const { return kind == ErrorKind::kClosed; }
};

// Result and Status are std::expected with [[nodiscard]], so that a dropped
// failure is a compile warning.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error::Text(std::move(text)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }
inline Status Ok() { return {}; }

// Thrown where a running task must end with a fixed text (a record the
// program built itself cannot be encoded). Every task boundary catches it,
// writes the text and ends only that task.
class TaskAbort : public std::runtime_error {
 public:
  explicit TaskAbort(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace orvella

// ORV_TRY(expr): evaluates a Result; returns its error from the enclosing
// function, else yields its value. ORV_CHECK(expr) does the same for Status.
#define ORV_TRY(expr)                                                                 \
  ({                                                                                  \
    auto&& orv_try_result_ = (expr);                                                  \
    if (!orv_try_result_) return std::unexpected(std::move(orv_try_result_.error())); \
    std::move(*orv_try_result_);                                                      \
  })
#define ORV_CHECK(expr)                                                                   \
  do {                                                                                    \
    auto&& orv_check_result_ = (expr);                                                    \
    if (!orv_check_result_) return std::unexpected(std::move(orv_check_result_.error())); \
  } while (0)
