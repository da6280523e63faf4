// Message and profile records from the browser: any JSON text decodes into a
// message, a profile, a component or a list of messages, or is refused with
// an error. A decoded message writes out again, and what it writes decodes
// back to the same form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "app/models/json_records.h"
#include "lib/json/json.h"
#include "lib/log/diag.h"

namespace {

using orvella::json::Json;
namespace models = orvella::models;

[[noreturn]] void Broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "json_records: %s: %s\n", what, detail.c_str());
  std::abort();
}

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A message that writes out must read back to what it wrote.
void RoundTrip(const models::JSONMessage& m) {
  auto out = models::ToJSON(m);
  if (!out) return;  // a date outside the writable years
  std::string first = Dump(*out);
  models::JSONMessage again;
  if (auto st = models::FromJSON(*out, again); !st) Broken("own output refused", first);
  auto out2 = models::ToJSON(again);
  if (!out2) Broken("own output no longer writes", first);
  if (Dump(*out2) != first) Broken("round trip changed the message", first + " -> " + Dump(*out2));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvella::log::SetDiagnosticSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto j = orvella::json::Parse(text);
  if (!j) return 0;

  models::JSONMessage m;
  if (models::FromJSON(*j, m)) RoundTrip(m);

  models::JSONProfile p;
  if (models::FromJSON(*j, p)) (void)Dump(models::ToJSON(p));
  std::shared_ptr<models::JSONProfile> pp;
  if (models::FromJSON(*j, pp)) (void)Dump(models::ToJSON(pp));
  models::JSONComponent c;
  if (models::FromJSON(*j, c)) (void)Dump(models::ToJSON(c));

  // An array is read as a list of messages: sorted newest first, a missing
  // one last.
  if (j->is_array() && j->size() <= 64) {
    models::JSONMessageList list;
    for (const auto& e : *j) {
      if (e.is_null()) {
        list.Messages.push_back(nullptr);
        continue;
      }
      auto one = std::make_shared<models::JSONMessage>();
      if (!models::FromJSON(e, *one)) return 0;
      list.Messages.push_back(std::move(one));
    }
    list.Sort();
    for (size_t i = 1; i < list.Len(); ++i)
      if (list.Less(i, i - 1)) Broken("list not sorted", Dump(*j));
    if (auto out = models::ToJSON(list)) (void)Dump(*out);
  }
  return 0;
}
