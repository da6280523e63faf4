// Views: every answer of the local web server is a view, written by
// WriteView in one fixed order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "app/framework/request.h"
#include "lib/base/bytes.h"
#include "lib/base/stream.h"
#include "lib/json/json.h"

namespace orvella::framework {

// Extra answer headers: one value per name.
using Headers = std::map<std::string, std::string>;

class View {
 public:
  virtual ~View() = default;
  // Must give the same answer every time: WriteView asks more than once.
  virtual int Code() = 0;
  // Body length in bytes; negative when not given.
  virtual int64_t ContentLength() = 0;
  virtual std::string ContentType() = 0;
  // The view's own header map, or null for none. Callers may add to it.
  virtual framework::Headers* Headers() = 0;
  virtual void Write(Writer& sink) = 0;
};

using ViewPtr = std::shared_ptr<View>;

// What every controller is: a request in, a view out (null for none).
class Handler {
 public:
  virtual ~Handler() = default;
  virtual ViewPtr Handle(Request& request) = 0;
};

// A plain-text answer; used for errors and for short texts.
class HTTPError : public View {
 public:
  HTTPError(int code, std::string message) : ErrorCode(code), Message(std::move(message)) {}
  int Code() override { return ErrorCode; }
  int64_t ContentLength() override { return static_cast<int64_t>(Message.size()); }
  std::string ContentType() override { return "text/plain"; }
  framework::Headers* Headers() override { return nullptr; }
  void Write(Writer& sink) override { (void)sink.Write(Message); }

  const int ErrorCode;
  const std::string Message;
};

class RawView : public View {
 public:
  RawView(Bytes content, std::string type) : Content(std::move(content)), Type(std::move(type)) {}
  int Code() override { return 200; }
  int64_t ContentLength() override { return static_cast<int64_t>(Content.size()); }
  std::string ContentType() override { return Type; }
  framework::Headers* Headers() override { return nullptr; }
  void Write(Writer& sink) override { (void)sink.Write(Content); }

  Bytes Content;
  std::string Type;
};

// Encodes its content once, on first use, so that length and body agree.
class JSONView : public View {
 public:
  explicit JSONView(json::Json content) : Content(std::move(content)) {}
  int Code() override { return 200; }
  int64_t ContentLength() override;
  std::string ContentType() override { return "application/json"; }
  framework::Headers* Headers() override { return nullptr; }
  void Write(Writer& sink) override;

  json::Json Content;

 private:
  const Bytes& Encoded();
  Bytes cache_;
  bool encoded_ = false;
};

// An open file; its type comes from the name's extension.
class FileView : public View {
 public:
  FileView(int fd, std::string name, int64_t size) : Name(std::move(name)), Size(size), fd_(fd) {}
  ~FileView() override;
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;
  int Code() override { return 200; }
  int64_t ContentLength() override { return Size; }
  std::string ContentType() override;
  framework::Headers* Headers() override { return nullptr; }
  // Copies the file to the sink and closes it; failures are only logged.
  void Write(Writer& sink) override;
  int fd() const { return fd_; }

  const std::string Name;  // the path as opened
  const int64_t Size;

 private:
  int fd_;
};

// Adds a Content-Security-Policy header to the wrapped view's headers.
class CSPWrapper : public View {
 public:
  CSPWrapper(std::string csp, ViewPtr inner) : CSP(std::move(csp)), Inner(std::move(inner)) {}
  int Code() override { return Inner->Code(); }
  int64_t ContentLength() override { return Inner->ContentLength(); }
  std::string ContentType() override { return Inner->ContentType(); }
  framework::Headers* Headers() override;
  void Write(Writer& sink) override { Inner->Write(sink); }

  std::string CSP;
  ViewPtr Inner;  // the wrapped view

 private:
  framework::Headers own_;
};

// Shared, read-only: 404 "Resource not found." and 500 "Internal service error.".
const ViewPtr& Error404();
const ViewPtr& Error500();

// Adds Content-Type (even when empty), Content-Length (when not negative),
// Connection: keep-alive (on 200 only) and the view's headers, sends the
// status and then the body.
void WriteView(View& view, ResponseWriter& response);

}  // namespace orvella::framework
