// For tests: "/realtime" served alone by the HTTP server on a free loopback
// port, each request's handler built as the API site builds it (the client
// tables and a plugin manager of its own); every other path is not found.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "app/controllers/account.h"
#include "app/controllers/helpers.h"
#include "app/controllers/realtime.h"
#include "app/framework/view.h"
#include "app/models/store.h"
#include "lib/base/result.h"
#include "testing/loopback_http.h"

namespace orvella::controllers::testing {

class ServedChannel {
 public:
  // A fresh settings store in dir unless settings has one; max_connections,
  // when not 0, replaces the server's bound on connections. Listens on host.
  static Result<std::unique_ptr<ServedChannel>> Start(const std::filesystem::path& dir,
                                                      RealtimeSettings settings,
                                                      size_t max_connections = 0,
                                                      const std::string& host = "127.0.0.1") {
    if (!settings.Store)
      settings.Store = ORV_TRY(models::CreateStore((dir / "settings.db").string()));
    if (settings.Zone.empty()) settings.Zone = "orvella";
    if (settings.Suffix.empty()) settings.Suffix = ":7776";
    if (!settings.Accounts)
      settings.Accounts = std::make_shared<Accounts>(settings.Store, kDefaultTracker);
    std::unique_ptr<ServedChannel> served(
        new ServedChannel(std::move(settings), (dir / "plugins").string()));
    http::HttpSettings limits;
    if (max_connections != 0) limits.max_connections = max_connections;
    served->http_ = ORV_TRY(http::testing::LoopbackHttp::Start(
        [s = served.get()](framework::ResponseWriter& w, framework::Request& r) { s->Serve(w, r); },
        std::move(limits), host));
    return served;
  }
  ServedChannel(const ServedChannel&) = delete;
  ServedChannel& operator=(const ServedChannel&) = delete;

  uint16_t Port() const { return http_->Port(); }
  const RealtimeSettings& Settings() const { return settings_; }

 private:
  ServedChannel(RealtimeSettings settings, std::string plugins)
      : settings_(std::move(settings)), plugins_(std::move(plugins)) {}

  void Serve(framework::ResponseWriter& w, framework::Request& r) {
    if (r.path != "/realtime") {
      framework::HTTPError missing(404, "Not found.");
      framework::WriteView(missing, w);
      return;
    }
    auto [tables, status] = models::CreateTables(*settings_.Store);
    if (!status) {
      framework::WriteView(*framework::Error500(), w);
      return;
    }
    auto packager = std::make_shared<packaging::Packager>();
    packager->Plugin = plugins_;
    auto handler = std::make_shared<RealtimeHandler>(
        settings_, std::make_shared<const db::TableMap>(std::move(tables)), packager);
    handler->UpgradeConnection(w, r);
  }

  RealtimeSettings settings_;
  std::string plugins_;
  std::unique_ptr<http::testing::LoopbackHttp> http_;  // last: it goes first
};

}  // namespace orvella::controllers::testing
