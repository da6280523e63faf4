// Messages of the browser's live channel: any payload decodes into a request
// (type and data) or is dropped, and the requests that need no network are
// answered by the handler's dispatch with a reply it can send.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/controllers/realtime.h"
#include "app/settings.h"
#include "lib/json/json.h"
#include "lib/log/diag.h"

namespace {

namespace fs = std::filesystem;
namespace app = orvella::app;
namespace controllers = orvella::controllers;

// Made once by LLVMFuzzerInitialize. It holds settings.db and the plugins directory for every
// input, and the atexit hook removes it.
fs::path root;
// One handler serves all inputs. Whatever a request writes into the settings store stays there for
// the inputs that follow.
std::shared_ptr<controllers::RealtimeHandler> handler;

// Aborting, not returning, makes libFuzzer record the current input as a crash.
[[noreturn]] void Broken(const std::string& what) {
  std::fprintf(stderr, "realtime: %s\n", what.c_str());
  std::abort();
}

// Uploads and device links talk to account servers: not dispatched here.
bool NeedsNetwork(std::string_view type) {
  // Types are compared exactly, so a type in another case or with extra bytes goes on to dispatch.
  return type == "uploadFile" || type == "requestLink" || type == "startLink" ||
         type == "acceptLink";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Diagnostics from the app code are discarded, so the fuzzer's output is not flooded.
  orvella::log::SetDiagnosticSink([](std::string_view) {});
  const char* t = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp rewrites the trailing XXXXXX inside
  // templ's own buffer, which is why templ is a mutable std::string.
  std::string templ = std::string(t && *t ? t : "/tmp") + "/realtime_fuzz_XXXXXX";
  if (!::mkdtemp(templ.data())) Broken("cannot make a temporary directory");
  root = templ;
  // The error_code overload is used so a failed removal at exit cannot throw.
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(root, ec);
  });
  auto store = app::OpenSettings((root / "settings.db").string());
  if (!store) Broken("cannot open the settings store: " + store.error().text);
  auto tables = app::CreateClientTables(*store);
  if (!tables) Broken("cannot create the tables: " + tables.error().text);
  controllers::RealtimeSettings settings;
  settings.Store = *store;
  settings.Accounts = std::make_shared<orvella::controllers::Accounts>(*store, "localhost:2048");
  settings.Zone = "orvella";
  settings.Suffix = ":7776";
  auto packager = std::make_shared<orvella::packaging::Packager>();
  packager->Plugin = (root / "plugins").string();
  // The handler takes the tables, so it can only be built after CreateClientTables has succeeded.
  handler = std::make_shared<controllers::RealtimeHandler>(settings, *tables, packager);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto request = controllers::DecodeRealtimeMessage(payload);
  // Payloads that do not decode end here, with no check made.
  if (!request) return 0;
  if (NeedsNetwork(request->type)) return 0;
  controllers::RealtimeReply reply = handler->HandleWSRequest(request->type, request->data);
  // A type on the reply is the only invariant enforced.
  if (reply.type.empty()) Broken("a reply without a type");
  orvella::json::Json frame = orvella::json::Json::object();
  // The frame is built and dumped the way it would be sent, so the encoding runs on whatever data
  // the handler returned.
  frame["data"] = std::move(reply.data);
  frame["type"] = reply.type;
  (void)orvella::json::Dump(frame);
  return 0;
}
