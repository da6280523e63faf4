// The desktop notifier: the texts reach the notifier program as arguments of
// their own, untouched by any shell; failures of the program are errors.
#include "app/notifications/desktop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "lib/log/diag_capture.h"
#include "testing/stand_in_notifier.h"

namespace orvella::notifications {
namespace {

using ::testing::ElementsAre;
using testing::StandInNotifier;

// The bundle identifier is fixed so that the sender and group arguments are predictable.
Notifier::Settings With(const std::string& program) {
  Notifier::Settings s;
  s.program = program;
  s.bundle_id = "test.bundle";
  return s;
}

TEST(NotifierTest, TextsArriveAsSeparateUnexpandedArguments) {
  StandInNotifier stand_in;
  // The leading "-" tests the "--" separator; the rest is quoting, substitution, globbing and
  // expansion that a shell would act on.
  const std::string title = "-n; $(touch pwned) `touch pwned2` 'q' \"dq\" * $HOME";
  const std::string body = "line one\nline two\t|| rm -rf x & \\ ${PATH}";
  Notifier notifier(With(stand_in.Program()));
  ASSERT_TRUE(notifier.Show({.Message = body,
                             .Title = title,
                             .Sender = "test.bundle",
                             .Group = "test.bundle.com.github.a.b"}));
  EXPECT_THAT(
      stand_in.Args(),
      ElementsAre("--app-name=test.bundle",
                  "--hint=string:x-orvella-group:test.bundle.com.github.a.b", "--", title, body));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned2"));
  EXPECT_FALSE(std::filesystem::exists(stand_in.Dir() / "pwned"));
}

TEST(NotifierTest, EmptyTextsAreStillArguments) {
  StandInNotifier stand_in;
  Notifier notifier(With(stand_in.Program()));
  ASSERT_TRUE(notifier.Show({.Message = "", .Title = "", .Sender = "s", .Group = "g"}));
  // Empty texts still take their two places after "--", so the title and the message keep their
  // positions.
  EXPECT_THAT(stand_in.Args(),
              ElementsAre("--app-name=s", "--hint=string:x-orvella-group:g", "--", "", ""));
}

TEST(NotifierTest, FailingProgramIsAnError) {
  StandInNotifier stand_in("exit 3");
  Notifier notifier(With(stand_in.Program()));
  auto st = notifier.Show({.Message = "m", .Title = "t", .Sender = "s", .Group = "g"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find("exited with status 3"), std::string::npos) << st.error().text;
}

TEST(NotifierTest, MissingProgramIsNotFound) {
  // No file exists at this path, so the spawn fails and the error must read as not found.
  Notifier notifier(With("/nonexistent/orvella-notifier"));
  auto st = notifier.Show({.Message = "m", .Title = "t", .Sender = "s", .Group = "g"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsNotFound()) << st.error().text;
}

TEST(NotifierTest, HangingProgramIsKilledAtTheDeadline) {
  // exec makes sleep the process itself, so the SIGKILL at the deadline ends it rather than a
  // shell that would leave sleep running.
  StandInNotifier stand_in("exec sleep 30");
  auto settings = With(stand_in.Program());
  settings.deadline = std::chrono::milliseconds(100);
  Notifier notifier(settings);
  auto start = std::chrono::steady_clock::now();
  auto st = notifier.Show({.Message = "m", .Title = "t", .Sender = "s", .Group = "g"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsTimeout()) << st.error().text;
  // This is far under the 30 seconds of sleep, so the call returned near its 100 ms deadline
  // instead of waiting the program out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(NotifierTest, WithoutProgramWritesOneDiagnosticLine) {
  log::DiagnosticLines lines;
  Notifier notifier(With(""));
  ASSERT_TRUE(notifier.Show({.Message = "two\nlines", .Title = "Hi", .Sender = "s", .Group = "g"}));
  // The newline in the message is written as \n, which keeps the notification on one diagnostic
  // line.
  EXPECT_THAT(lines.Take(), ElementsAre("Notification: Hi - two\\nlines (g)"));
}

TEST(NotifierTest, SettingsFromEnvironment) {
  StandInNotifier stand_in;
  std::filesystem::copy_file(stand_in.Program(), stand_in.Dir() / "notify-send");
  {
    auto s = Notifier::FromEnvironment(
        FixedEnvironment({{"PATH", "/nonexistent:" + stand_in.Dir().string()}}));
    EXPECT_EQ(s.program, (stand_in.Dir() / "notify-send").string());
    EXPECT_EQ(s.bundle_id, "app.orvella.Orvella");
  }
  // When no PATH directory holds notify-send, the program is empty.
  EXPECT_EQ(Notifier::FromEnvironment(FixedEnvironment({{"PATH", "/nonexistent"}})).program, "");
  {
    // ORVNOTIFIER is used instead of the notify-send that PATH would find, and ORVBUNDLEID
    // replaces the default identifier.
    auto s = Notifier::FromEnvironment(FixedEnvironment({{"PATH", stand_in.Dir().string()},
                                                         {"ORVNOTIFIER", stand_in.Program()},
                                                         {"ORVBUNDLEID", "com.example.Test"}}));
    EXPECT_EQ(s.program, stand_in.Program());
    EXPECT_EQ(s.bundle_id, "com.example.Test");
  }
}

}  // namespace
}  // namespace orvella::notifications
