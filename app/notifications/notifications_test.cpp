// Matching fetched messages against the notification rules of the plugins
// installed in a real plugin directory, and showing the result.
#include "app/notifications/notifications.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "testing/stand_in_notifier.h"

namespace orvella::notifications {
namespace {

namespace fs = std::filesystem;
using json::Json;
using ::testing::ElementsAre;

class NotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX of this writable array in place and returns null on
    // failure, which stops the test before any plugin is written.
    char tmpl[] = "/tmp/orvella-plugins-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Pointing the packager at the fresh directory means CheckMessageForNotification sees only the
    // plugins this test installs.
    packager_.Plugin = dir_.string();
  }
  // remove_all deletes the whole tree, so every plugin one test installs is gone before the next
  // test's SetUp.
  void TearDown() override { fs::remove_all(dir_); }

  // Installs a plugin whose rules map component names to {title, body}.
  void Install(const std::string& id, const std::string& name, const Json& rules) {
    // Each plugin is a subdirectory named by its id, holding a package.json manifest whose
    // "notifications" object maps a component name to a rule.
    fs::create_directories(dir_ / id);
    Json manifest = {{"id", id}, {"name", name}, {"version", "1.0.0"}, {"notifications", rules}};
    // The temporary ofstream is flushed and closed at the end of this statement, so the manifest
    // is complete on disk before the next call reads the directory.
    std::ofstream(dir_ / id / "package.json") << manifest.dump();
  }

  static Json Rule(const std::string& title, const std::string& body) {
    return Json{{"title", title}, {"body", body}};
  }

  // Message m1 from Bob, with one component per pair, each holding the pair's text.
  static models::JSONMessage Message(
      std::initializer_list<std::pair<std::string, std::string>> cs) {
    models::JSONMessage m;
    m.Name = "m1";
    m.From = std::make_shared<models::JSONProfile>(
        models::JSONProfile{"Bob", "http://a/b.png", "bob@example", "abcd"});
    // Engaging the optional map gives a message with an empty component map when no pairs are
    // given, unlike a message whose Components is left unset.
    m.Components.emplace();
    for (const auto& [k, v] : cs) {
      (*m.Components)[k] = std::make_shared<models::JSONComponent>(models::JSONComponent{{}, v});
    }
    return m;
  }

  fs::path dir_;
  packaging::Packager packager_;
};

// The rule matches on the component name "x" alone: the body never reads the component, so the
// text "ignored" does not appear in the result.
TEST_F(NotificationTest, EmptyTitleGivesTheDefaultTitle) {
  Install("com.github.u.chat", "Chat", {{"x", Rule("", "Hello")}});
  // Taken before the call, so the notification's Time, stamped during the call, can be no earlier
  // than this.
  auto before = std::chrono::system_clock::now();
  auto n = CheckMessageForNotification(packager_, Message({{"x", "ignored"}}));
  ASSERT_TRUE(n) << n.error().text;
  ASSERT_TRUE(n->has_value());
  EXPECT_EQ((*n)->Title, "Notification From Orvella: Chat");
  EXPECT_EQ((*n)->Text, "Hello");
  EXPECT_EQ((*n)->From.Name, "Bob");
  EXPECT_EQ((*n)->From.Alias, "bob@example");
  EXPECT_GE((*n)->Time, before);
  EXPECT_EQ((*n)->Plugin().Id, "com.github.u.chat");
}

// "gone" is not among the message's components, so that action renders empty and the body is only
// "see you".
TEST_F(NotificationTest, RendersTitleAndBodyFromTheMessage) {
  Install(
      "com.github.u.chat", "Chat",
      {{"chat/text", Rule("{{from}} wrote", R"({{component "chat/text"}}{{component "gone"}})")}});
  auto n = CheckMessageForNotification(packager_, Message({{"chat/text", "see you"}}));
  ASSERT_TRUE(n) << n.error().text;
  ASSERT_TRUE(n->has_value());
  EXPECT_EQ((*n)->Title, "Bob wrote");
  EXPECT_EQ((*n)->Text, "see you");
}

// A component larger than any notification (which a template reads cut to
// one byte past the output bound): tested it counts as present, and written
// out it still fails the bound instead of showing a part of it.
TEST(RenderTemplate, ALargeComponentIsTestedAndRefusedWhole) {
  // The component is 4 << 20 bytes, 4 MiB, far past kMaxTemplateOutput of 64 KiB.
  models::JSONMessage m;
  m.Components.emplace();
  (*m.Components)["body"] =
      std::make_shared<models::JSONComponent>(models::JSONComponent{{}, std::string(4 << 20, 'x')});
  // A condition only tests the value for emptiness, so the cut value still makes this render
  // "big".
  EXPECT_EQ(RenderTemplate(R"({{if component "body"}}big{{end}})", m), "big");
  auto whole = RenderTemplate(R"({{component "body"}})", m);
  ASSERT_FALSE(whole);
  // Checked by substring because the full text carries the bound's number and the template's name.
  EXPECT_NE(whole.error().text.find("output passes"), std::string::npos) << whole.error().text;
}

// Neither a message whose components match no rule nor one with no component map at all gives a
// notification, and neither counts as an error.
TEST_F(NotificationTest, NoMatchingRuleGivesNothing) {
  Install("com.github.u.chat", "Chat", {{"chat/text", Rule("t", "b")}});
  auto n = CheckMessageForNotification(packager_, Message({{"other", "x"}}));
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_FALSE(n->has_value());
  models::JSONMessage bare;  // no components at all
  n = CheckMessageForNotification(packager_, bare);
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_FALSE(n->has_value());
}

// b is installed first, yet a's rule wins, so which plugin comes first is not the order in which
// their directories were made.
TEST_F(NotificationTest, FirstListedPluginWins) {
  Install("com.github.u.b", "Second", {{"x", Rule("from b", "b")}});
  Install("com.github.u.a", "First", {{"x", Rule("from a", "a")}});
  auto n = CheckMessageForNotification(packager_, Message({{"x", ""}}));
  ASSERT_TRUE(n) << n.error().text;
  ASSERT_TRUE(n->has_value());
  EXPECT_EQ((*n)->Title, "from a");
}

TEST_F(NotificationTest, BadTemplateFailsWithoutTryingLaterPlugins) {
  Install("com.github.u.a", "First", {{"x", Rule("t", "ok\n{{component}}")}});
  Install("com.github.u.b", "Second", {{"x", Rule("t", "fine")}});
  auto n = CheckMessageForNotification(packager_, Message({{"x", ""}}));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text,
            "template: notificationTemplate:2: wrong number of args for component: want 1 got 0");
}

// A plugin directory that does not exist is a NotFound error rather than an answer of no
// notification.
TEST_F(NotificationTest, UnreadablePluginDirectoryIsAnError) {
  packager_.Plugin = (dir_ / "missing").string();
  auto n = CheckMessageForNotification(packager_, Message({{"x", ""}}));
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().IsNotFound()) << n.error().text;
}

// The body text "$(reboot) hi" reaches the notifier as one argument after "--", unchanged. The
// group hint joins the bundle id and the plugin id.
TEST_F(NotificationTest, DisplayHandsTheNotificationToTheNotifier) {
  Install("com.github.u.chat", "Chat", {{"x", Rule("{{from}}", R"({{component "x"}})")}});
  auto n = CheckMessageForNotification(packager_, Message({{"x", "$(reboot) hi"}}));
  ASSERT_TRUE(n && n->has_value());
  testing::StandInNotifier stand_in;
  Notifier::Settings settings;
  settings.program = stand_in.Program();
  settings.bundle_id = "app.test.Orvella";
  ASSERT_TRUE((*n)->Display(Notifier(settings)));
  EXPECT_THAT(stand_in.Args(),
              ElementsAre("--app-name=app.test.Orvella",
                          "--hint=string:x-orvella-group:app.test.Orvella.com.github.u.chat", "--",
                          "Bob", "$(reboot) hi"));
}

}  // namespace
}  // namespace orvella::notifications
