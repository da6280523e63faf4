// What a request can make the real back end write to its log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/net/tcp.h"
#include "testing/backend.h"
#include "testing/child_process.h"
#include "testing/raw_http_client.h"

namespace {

using orvella::app::testing::Exchange;

// A web page can make the browser ask the app site for any path it likes,
// as often as it likes. A path too long for the file system names no file,
// and however long it is, each request adds a few KiB of log at most.
TEST(RequestLog, LongPathsAreNotFoundAndWriteABoundedLog) {
  orvella::s3::testing::TempDir dir;
  orvella::s3::testing::WriteFile(dir.path() / "base" / "client" / "index.html", "<p>app</p>");
  // A port of its own, so that this test need not wait for 7776.
  uint16_t port;
  {
    auto free = orvella::net::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(free) << free.error().text;
    port = (*free)->Port();
  }
  orvella::e2e::Backend backend({.program = ORVELLA_BIN,
                                 .listen = "127.0.0.1:" + std::to_string(port),
                                 .data = dir.path() / "data",
                                 .log = dir.path() / "orvella.log",
                                 .env = {{"ORVBASE", (dir.path() / "base").string()}}});
  ASSERT_TRUE(backend.Start()) << backend.Output();

  // Both under the 8 KiB a request target may have: one element longer than
  // a file name may be, and a path longer than a whole path may be.
  std::string long_element = "/" + std::string(300, 'n') + ".png";
  std::string deep;
  while (deep.size() < 7000) deep += "/deeper";
  const std::vector<std::string> paths = {long_element + long_element, deep};
  constexpr int kRounds = 25;

  size_t before = backend.Output().size();
  size_t requests = kRounds * paths.size(), not_found = 0;
  std::string other;
  for (int i = 0; i < kRounds; ++i) {
    for (const auto& path : paths) {
      auto answer = Exchange(port, "GET", path, "app.orvella:7776");
      if (answer.code == 404) {
        ++not_found;
      } else {
        other = std::to_string(path.size()) + " bytes: " + answer.status_line;
      }
    }
  }
  EXPECT_EQ(not_found, requests) << other;
  auto ok = Exchange(port, "GET", "/index.html", "app.orvella:7776");
  EXPECT_EQ(ok.code, 200);
  EXPECT_EQ(ok.body, "<p>app</p>");

  // The lines are written before each answer goes out.
  std::string out = backend.Output();
  size_t written = out.size() - before;
  EXPECT_LE(written, requests * 4096) << written / requests << " bytes per request";
  EXPECT_NE(out.find("\xe2\x80\xa6[cut "), std::string::npos);
  EXPECT_EQ(out.find("Unexpected Error Serving File"), std::string::npos);
}

}  // namespace
