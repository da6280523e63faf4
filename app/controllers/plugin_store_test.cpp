// "/plugins/store" through its controller, with the product web API played
// by a stand-in on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "app/controllers/plugins.h"
#include "lib/base/stream.h"
#include "lib/log/diag_capture.h"
#include "testing/child_process.h"
#include "testing/http_stand_in.h"

namespace orvella::controllers {
namespace {

using http::testing::Answer;
using http::testing::SeenRequest;
using http::testing::StandIn;

TEST(PluginStore, AnswersTheListAsTheWebAPISentIt) {
  std::mutex mu;
  std::string list_body;
  auto web = StandIn::Start([&](const SeenRequest& r) {
    if (r.target != "/api/applications") return Answer{404, {}, ""};
    std::lock_guard g(mu);
    return Answer{200, {}, Bytes(list_body)};
  });
  ASSERT_TRUE(web);
  s3::testing::TempDir dir;
  // A directory named after the plugin's id, so that the third case reports that plugin as
  // Installed.
  std::filesystem::create_directories(dir.path() / "plugins" / "com.github.a.one");

  struct Case {
    const char* sent;
    int code;
    const char* body;
    // Null means no line may be written at all.
    const char* line;  // the diagnostic line's start, when one is written
  } cases[] = {
      {"null", 200, "null", nullptr},
      {"[]", 200, "[]", nullptr},
      {R"([{"id":"com.github.a.one","name":"One"}])", 200,
       R"([{"Id":"com.github.a.one","Name":"One","Description":"","Username":"",)"
       R"("Repository":"","Installed":true}])",
       nullptr},
      {"{}", 500, "Internal service error.", "Getting store"},
      {"[7]", 500, "Internal service error.", "Getting store"},
      {"not JSON", 500, "Internal service error.", "Getting store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    {
      std::lock_guard g(mu);
      list_body = c.sent;
    }
    auto packager = std::make_shared<packaging::Packager>();
    packager->API = (*web)->URL() + "/api";
    packager->Plugin = (dir.path() / "plugins").string();
    PluginStoreController controller(packager);
    framework::Request request;
    request.method = "POST";
    // Collects the diagnostic lines written while it lives, read back once Handle has answered.
    log::DiagnosticLines lines;
    framework::ViewPtr view = controller.Handle(request);
    StringWriter out;
    view->Write(out);
    EXPECT_EQ(view->Code(), c.code);
    EXPECT_EQ(std::string(out.data()), c.body);
    const std::string written = lines.TakeText();
    // Each 500 case goes through Fail500("Getting store", ...), so its line begins with that text
    // while the body stays the generic "Internal service error.".
    if (c.line) {
      EXPECT_TRUE(written.starts_with(c.line)) << written;
    } else {
      EXPECT_EQ(written, "");
    }
  }
}

}  // namespace
}  // namespace orvella::controllers
