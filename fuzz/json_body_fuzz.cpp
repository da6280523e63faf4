// API request bodies: the same bytes decode into a map of texts and into each
// record a controller reads, or are refused with an error; nothing else.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "app/controllers/identity.h"
#include "app/controllers/json_body.h"
#include "app/controllers/messages.h"
#include "app/controllers/plugins.h"
#include "app/framework/request.h"
#include "app/packaging/install.h"
#include "lib/log/diag.h"
#include "updater/update.h"

namespace {

template <typename Record>
void Decode(const orvella::framework::Request& request) {
  Record r;
  (void)orvella::controllers::DecodeJSONBody(request, r);
  // A second body merges into what the first one set.
  (void)orvella::controllers::DecodeJSONBody(request, r);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvella::log::SetDiagnosticSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvella::framework::Request request;
  request.method = "POST";
  request.body.assign(reinterpret_cast<const char*>(data), size);

  std::map<std::string, std::string> texts;
  (void)orvella::controllers::DecodeJSONBody(request, texts);
  Decode<orvella::controllers::getMessageRequest>(request);
  Decode<orvella::controllers::identityRequest>(request);
  Decode<orvella::controllers::AppRequest>(request);
  Decode<orvella::packaging::PluginUpdate>(request);
  Decode<orvella::updater::Update>(request);
  return 0;
}
