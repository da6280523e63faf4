// JSON text written straight into one growing buffer, for replies too large
// to build as a tree first. The bytes are those Dump gives for the same
// values: no blanks, the same escapes, bytes that are not UTF-8 replaced the
// same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvella::json {

// Values are written in order; the writer puts the commas and colons. A key
// is followed by exactly one value; it does not check that the caller nests
// or pairs its calls correctly.
class TextWriter {
 public:
  // Appends to out, which must outlive the writer.
  explicit TextWriter(std::string& out) : out_(out) {}

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view key);
  // A key that needs no escape (the caller's own ASCII names), copied as it is.
  void PlainKey(std::string_view key) {
    Separate();
    out_ += '"';
    out_ += key;
    out_ += "\":";
    comma_ = false;
  }

  void String(std::string_view text);
  // The standard Base64 text of bytes, as a string.
  void Base64(std::string_view bytes);
  void Bool(bool value);
  void Int(int64_t value);
  void Null();

  std::string& out() { return out_; }

 private:
  void Separate() {
    if (comma_) out_ += ',';
  }
  void Open(char c) {
    Separate();
    out_ += c;
    comma_ = false;
  }
  void Close(char c) {
    out_ += c;
    comma_ = true;
  }
  void Quoted(std::string_view text);

  std::string& out_;
  // The next value or key follows another at its level. One flag is enough:
  // a container that begins clears it and one that ends sets it, which is
  // what its own level needs next.
  bool comma_ = false;
};

}  // namespace orvella::json
