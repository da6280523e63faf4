// The file-serving sites' view: any view, readable from every origin.
#pragma once

#include "app/framework/view.h"

namespace orvella::app {

// Forwards everything to the inner view but its headers, which are exactly
// Access-Control-Allow-Origin "*" and Access-Control-Allow-Headers "Content-Type".
class CORSFile : public framework::View {
 public:
  explicit CORSFile(framework::ViewPtr inner) : View_(std::move(inner)) {}
  int Code() override { return View_->Code(); }
  int64_t ContentLength() override { return View_->ContentLength(); }
  std::string ContentType() override { return View_->ContentType(); }
  framework::Headers* Headers() override;
  void Write(Writer& sink) override { View_->Write(sink); }

 private:
  framework::ViewPtr View_;
  framework::Headers headers_;
};

// The plugin id a plugin site's label names, or empty when it names none
// that can be a single directory.
std::string PluginIdFromLabel(std::string_view label);

}  // namespace orvella::app
