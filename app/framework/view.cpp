/*
 * Holds the views' out-of-line methods and WriteView, which drives any view. It asks the view for
 * type, length, code and headers and adds them to the response. It then sends the status and has
 * the view write its body.
 */
#include "app/framework/view.h"

#include <unistd.h>

#include <cerrno>

#include "app/framework/mime.h"
#include "lib/log/diag.h"

namespace orvella::framework {

const Bytes& JSONView::Encoded() {
  // The first call, from ContentLength or Write, fixes the bytes, so changes to Content made later
  // are not seen.
  if (!encoded_) {
    try {
      cache_ = json::Dump(Content);
    } catch (const std::exception& e) {
      // Encoding errors become TaskAbort; the server logs it and closes the connection without an
      // answer.
      throw TaskAbort(std::string("JSON Encoding ") + e.what());
    }
    encoded_ = true;
  }
  return cache_;
}

int64_t JSONView::ContentLength() { return static_cast<int64_t>(Encoded().size()); }

void JSONView::Write(Writer& sink) { (void)sink.Write(Encoded()); }

FileView::~FileView() {
  if (fd_ >= 0) ::close(fd_);
}

std::string FileView::ContentType() { return TypeByExtension(Ext(Name)); }

void FileView::Write(Writer& sink) {
  if (fd_ < 0) return;
  // An answer may send the file itself, without copying it through here.
  auto* response = dynamic_cast<ResponseWriter*>(&sink);
  Status copied =
      response ? response->WriteFile(fd_, Name, Size) : ResponseWriter::CopyFile(fd_, Name, sink);
  if (!copied) log::Println("Got an error copying the file", copied.error().text);
  // fd_ is cleared before the close, so the destructor never closes the same descriptor a second
  // time.
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0)
    log::Println("Got an error closing file", SystemError("close " + Name, errno).text);
}

framework::Headers* CSPWrapper::Headers() {
  framework::Headers* h = Inner->Headers();
  // When the inner view has no map, as with the shared Error404, the policy goes into own_, which
  // leaves the shared view unchanged.
  if (!h) h = &own_;
  (*h)["Content-Security-Policy"] = CSP;
  return h;
}

const ViewPtr& Error404() {
  static const ViewPtr v = std::make_shared<HTTPError>(404, "Resource not found.");
  return v;
}

const ViewPtr& Error500() {
  static const ViewPtr v = std::make_shared<HTTPError>(500, "Internal service error.");
  return v;
}

void WriteView(View& view, ResponseWriter& response) {
  response.AddHeader("Content-Type", view.ContentType());
  int64_t length = view.ContentLength();
  if (length >= 0) response.AddHeader("Content-Length", std::to_string(length));
  int code = view.Code();
  // Only a 200 answer asks for keep-alive.
  if (code == 200) response.AddHeader("Connection", "keep-alive");
  if (framework::Headers* h = view.Headers()) {
    for (const auto& [name, value] : *h) response.AddHeader(name, value);
  }
  response.WriteHeader(code);
  view.Write(response);
}

}  // namespace orvella::framework
