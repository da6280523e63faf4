/*
 * Tests WriteView through a Recorder response, which keeps headers only until a status is set, as
 * the server's response does. It checks the exact header order and the body bytes. It also checks
 * which map CSPWrapper fills, that JSON is encoded only once, and the extension table with its
 * system fallback.
 */
#include "app/framework/view.h"

#include <gtest/gtest.h>

#include "app/framework/mime.h"

namespace orvella::framework {
namespace {

// Records what WriteView does, in order.
class Recorder : public ResponseWriter {
 public:
  void AddHeader(std::string_view n, std::string_view v) override {
    // Headers that come after the status are dropped, so any header added late by WriteView would
    // be missing from the expected list.
    if (code == 0) headers.emplace_back(n, v);
  }
  bool HasHeader(std::string_view n) const override {
    for (auto& h : headers)
      if (EqualFold(h.first, n)) return true;
    return false;
  }
  void WriteHeader(int c) override {
    // Only the first status is kept.
    if (code == 0) code = c;
  }
  Status Write(BytesView b) override {
    // A body written with no status counts as 200.
    if (code == 0) code = 200;
    body.append(b);
    return Ok();
  }
  HeaderList headers;
  int code = 0;
  std::string body;
};

// A view that gives no length, to see the header left out.
class StreamView : public View {
 public:
  int Code() override { return 200; }
  int64_t ContentLength() override { return -1; }
  std::string ContentType() override { return ""; }
  framework::Headers* Headers() override { return &h; }
  void Write(Writer& s) override { (void)s.Write("streamed"); }
  // The map holds one entry, so the test can see view headers added after the standard ones.
  framework::Headers h{{"X-A", "1"}};
};

TEST(WriteViewTest, HeadersComeInTheirFixedOrder) {
  struct Case {
    const char* name;
    ViewPtr view;
    int code;
    HeaderList headers;
    std::string body;
  };
  // Lengths count bytes: "Resource not found." gives 19, and "Grüße" has 5 characters but gives 7,
  // because ü and ß each take two UTF-8 bytes. In the policy case on a 404, the policy comes last
  // and there is no keep-alive, since that is added only for code 200.
  std::vector<Case> cases = {
      {"shared 404",
       Error404(),
       404,
       {{"Content-Type", "text/plain"}, {"Content-Length", "19"}},
       "Resource not found."},
      {"shared 500",
       Error500(),
       500,
       {{"Content-Type", "text/plain"}, {"Content-Length", "23"}},
       "Internal service error."},
      {"non-ASCII text counts bytes",
       std::make_shared<HTTPError>(200, "Grüße"),
       200,
       {{"Content-Type", "text/plain"}, {"Content-Length", "7"}, {"Connection", "keep-alive"}},
       "Grüße"},
      {"raw bytes",
       std::make_shared<RawView>(std::string("a\0b", 3), "application/x-thing"),
       200,
       {{"Content-Type", "application/x-thing"},
        {"Content-Length", "3"},
        {"Connection", "keep-alive"}},
       std::string("a\0b", 3)},
      {"no length, empty type",
       std::make_shared<StreamView>(),
       200,
       {{"Content-Type", ""}, {"Connection", "keep-alive"}, {"X-A", "1"}},
       "streamed"},
      {"policy on a 404",
       std::make_shared<CSPWrapper>("default-src 'self'", Error404()),
       404,
       {{"Content-Type", "text/plain"},
        {"Content-Length", "19"},
        {"Content-Security-Policy", "default-src 'self'"}},
       "Resource not found."},
  };
  for (auto& c : cases) {
    Recorder r;
    WriteView(*c.view, r);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.headers, c.headers) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
}

TEST(WriteViewTest, PolicyGoesIntoTheWrappedViewsOwnMap) {
  auto inner = std::make_shared<StreamView>();
  CSPWrapper csp("img-src *", inner);
  framework::Headers* h = csp.Headers();
  // The wrapper returns the inner view's own map, so the policy sits beside the X-A entry that was
  // already there.
  EXPECT_EQ(h, &inner->h);
  EXPECT_EQ(inner->h.at("Content-Security-Policy"), "img-src *");
  EXPECT_EQ(inner->h.at("X-A"), "1");
  // The shared 404 gives no map: the wrapper's own, with only the policy.
  CSPWrapper around404("x", Error404());
  // The shared 404 stays without a map, so wrapping it leaves the shared view untouched.
  EXPECT_EQ(*around404.Headers(), (framework::Headers{{"Content-Security-Policy", "x"}}));
  EXPECT_EQ(Error404()->Headers(), nullptr);
}

TEST(WriteViewTest, JsonIsEncodedOnceSoLengthAndBodyAgree) {
  json::Json list = json::Json::array({json::Json{{"b", 1}, {"a", "x"}}});
  JSONView v(list);
  int64_t length = v.ContentLength();
  // ContentLength above has already encoded the list, so "late" appears in neither body.
  v.Content.push_back("late");  // after the first use: not seen
  Recorder first, second;
  WriteView(v, first);
  v.Write(second);
  // The expected text keeps "b" before "a", the order in which they were inserted.
  EXPECT_EQ(first.body, R"([{"b":1,"a":"x"}])");
  EXPECT_EQ(second.body, first.body);
  // The length taken before the push still matches the body that was written.
  EXPECT_EQ(length, static_cast<int64_t>(first.body.size()));
  // Content-Type is always the first header WriteView adds.
  EXPECT_EQ(first.headers[0],
            (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
}

TEST(MimeTest, BuiltInTypesWinAndUnknownIsEmpty) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpg", "image/jpeg"},
      {".js", "application/x-javascript"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".xml", "text/xml; charset=utf-8"},
      {".JS", "application/x-javascript"},
      {".no-such-extension", ""},
      {"", ""},
  };
  // ".JS" is found through the lower-case retry. An empty extension finds nothing, because every
  // key the table gets starts with ".".
  for (auto& [ext, type] : cases) EXPECT_EQ(TypeByExtension(ext), type) << ext;
  // The dot in a directory name does not count, only the last dot of the last element does, and a
  // leading dot counts too.
  EXPECT_EQ(Ext("/a.b/c"), "");
  EXPECT_EQ(Ext("/a/c.tar.gz"), ".gz");
  EXPECT_EQ(Ext("/a/.hidden"), ".hidden");
}

TEST(MimeTest, SystemTableFillsInOtherExtensions) {
  // The test is skipped when the file cannot be read, since only that file can supply these two
  // types. ".txt" also shows the charset that gets added.
  if (access("/etc/mime.types", R_OK) != 0) GTEST_SKIP() << "no /etc/mime.types here";
  EXPECT_EQ(TypeByExtension(".json"), "application/json");
  EXPECT_EQ(TypeByExtension(".txt"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace orvella::framework
