// The notification template language: what each action renders and which
// texts are refused with which error.
#include "app/notifications/template.h"

#include <gtest/gtest.h>

#include "app/notifications/notifications.h"

namespace orvella::notifications {
namespace {

// "empty" holds a default component and "null" a null pointer. "Ann Lee" is both the sender's name
// and a component name, so from can feed component. "shell" holds text that looks like template
// and shell syntax.
models::JSONMessage Message() {
  models::JSONMessage m;
  m.From = std::make_shared<models::JSONProfile>();
  m.From->Name = "Ann Lee";
  m.Components.emplace();
  (*m.Components)["chat/text"] =
      std::make_shared<models::JSONComponent>(models::JSONComponent{Bytes{}, "hi there"});
  (*m.Components)["empty"] = std::make_shared<models::JSONComponent>();
  (*m.Components)["null"] = nullptr;
  (*m.Components)["Ann Lee"] =
      std::make_shared<models::JSONComponent>(models::JSONComponent{{}, "named after the sender"});
  (*m.Components)["shell"] =
      std::make_shared<models::JSONComponent>(models::JSONComponent{{}, "{{from}} $(id) `id`"});
  return m;
}

struct RenderCase {
  const char* name;
  const char* text;
  const char* want;
};

// Each case's name becomes the test's suffix, through the lambda at the end of the instantiation.
class RenderTest : public ::testing::TestWithParam<RenderCase> {};

// RenderTemplate parses and runs the text against the message with the component and from
// functions, naming the template notificationTemplate.
TEST_P(RenderTest, Renders) {
  auto got = RenderTemplate(GetParam().text, Message());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Templates, RenderTest,
    ::testing::Values(
        RenderCase{"Empty", "", ""},
        RenderCase{"PlainText", "Hello, {world} } {", "Hello, {world} } {"},
        RenderCase{"Component", R"(New: {{component "chat/text"}}!)", "New: hi there!"},
        RenderCase{"MissingComponent", R"([{{component "nope"}}])", "[]"},
        RenderCase{"NullComponent", R"([{{component "null"}}])", "[]"},
        RenderCase{"From", "From {{from}}", "From Ann Lee"},
        RenderCase{"SpacesInAction", "{{  component   \"chat/text\"  }}", "hi there"},
        RenderCase{"NewlinesInAction", "{{component\n\"chat/text\"\n}}", "hi there"},
        // A component's text is data, never parsed again.
        RenderCase{"ComponentTextNotExpanded", R"({{component "shell"}})", "{{from}} $(id) `id`"},
        RenderCase{"Literal", R"({{"plain"}})", "plain"},
        RenderCase{"LiteralEscapes", R"({{"a\"b\\c\td\ne"}})", "a\"b\\c\td\ne"},
        RenderCase{"LiteralHexOctalUnicode", R"({{"\x41\102\u00e9\U0001F600"}})",
                   "AB\xc3\xa9\xf0\x9f\x98\x80"},
        RenderCase{"LiteralWithBraces", R"({{"}}{{"}})", "}}{{"},
        RenderCase{"PipelineLiteralToComponent", R"({{"chat/text" | component}})", "hi there"},
        RenderCase{"PipelineFunctionToComponent", "{{from | component}}", "named after the sender"},
        RenderCase{"NiladicArgument", "{{component from}}", "named after the sender"},
        RenderCase{"IfTrue", R"({{if component "chat/text"}}yes{{else}}no{{end}})", "yes"},
        RenderCase{"IfEmpty", R"({{if component "empty"}}yes{{else}}no{{end}})", "no"},
        RenderCase{"IfMissingNoElse", R"(<{{if component "nope"}}yes{{end}}>)", "<>"},
        RenderCase{"IfPipeline", R"({{if "chat/text" | component}}{{from}}{{end}})", "Ann Lee"},
        RenderCase{
            "NestedIf",
            R"({{if from}}{{if component "nope"}}a{{else}}b{{if "x"}}c{{end}}{{end}}{{end}})",
            "bc"},
        RenderCase{"Comment", "a{{/* not {{shown}} */}}b", "ab"},
        RenderCase{"MultiLineComment", "a{{/* one\ntwo */}}b", "ab"},
        RenderCase{"TrimLeft", "a  \n\t {{- from}}", "aAnn Lee"},
        RenderCase{"TrimRight", "{{from -}} \n  b", "Ann Leeb"},
        RenderCase{"TrimBoth", "x \n{{- \"-\" -}}\n y", "x-y"},
        RenderCase{"TrimComment", "a \n{{- /* c */ -}}\n b", "ab"},
        RenderCase{"TrimAroundIf",
                   "<\n  {{- if from -}}\n  yes\n  {{- else -}}\n  no\n  {{- end -}}\n>", "<yes>"},
        RenderCase{"DashInLiteralIsNoTrim", R"(a {{"-x"}} b)", "a -x b"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
  const char* name;
  const char* text;
  const char* error;
};

class ParseErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// The stream message is built only when the assertion fails, which is when got holds a value, so
// dereferencing it there is sound.
TEST_P(ParseErrorTest, Refused) {
  auto got = RenderTemplate(GetParam().text, Message());
  ASSERT_FALSE(got) << "rendered: " << *got;
  EXPECT_EQ(got.error().text, GetParam().error);
}

// Parse errors carry the line where the action or the offending token started, counted from 1.
INSTANTIATE_TEST_SUITE_P(
    Templates, ParseErrorTest,
    ::testing::Values(
        ErrorCase{"UnclosedAction", "ok\n{{from",
                  "template: notificationTemplate:2: unclosed action"},
        ErrorCase{"UnclosedActionAfterNewlines", "{{component\n\n",
                  "template: notificationTemplate:1: unclosed action"},
        ErrorCase{"UnknownFunction", "a\nb\n{{sender}}",
                  "template: notificationTemplate:3: function \"sender\" not defined"},
        ErrorCase{"UnknownArgumentFunction", "{{component nope}}",
                  "template: notificationTemplate:1: function \"nope\" not defined"},
        ErrorCase{"ComponentWithoutArgument", "{{component}}",
                  "template: notificationTemplate:1: wrong number of args for component: want 1 "
                  "got 0"},
        ErrorCase{"ComponentTwoArguments", R"({{component "a" "b"}})",
                  "template: notificationTemplate:1: wrong number of args for component: want 1 "
                  "got 2"},
        ErrorCase{"PipedIntoFullCall", R"({{"a" | component "b"}})",
                  "template: notificationTemplate:1: wrong number of args for component: want 1 "
                  "got 2"},
        ErrorCase{"FromWithArgument", "\n{{from \"x\"}}",
                  "template: notificationTemplate:2: wrong number of args for from: want 0 got 1"},
        ErrorCase{"ArgumentNeedingArguments", "{{component component}}",
                  "template: notificationTemplate:1: wrong number of args for component: want 1 "
                  "got 0"},
        ErrorCase{"UnmatchedEnd", "x\n{{end}}",
                  "template: notificationTemplate:2: unexpected {{end}}"},
        ErrorCase{"UnmatchedElse", "{{else}}",
                  "template: notificationTemplate:1: unexpected {{else}}"},
        ErrorCase{"SecondElse", "{{if from}}a{{else}}b{{else}}c{{end}}",
                  "template: notificationTemplate:1: unexpected {{else}}"},
        ErrorCase{"MissingEnd", "{{if from}}\nyes\n",
                  "template: notificationTemplate:3: unexpected EOF"},
        ErrorCase{"IfWithoutCondition", "{{if}}x{{end}}",
                  "template: notificationTemplate:1: missing value for if"},
        ErrorCase{"EndWithArgument", "{{if from}}x{{end from}}",
                  "template: notificationTemplate:1: unexpected from in end"},
        ErrorCase{"EmptyAction", "{{ }}",
                  "template: notificationTemplate:1: missing value for command"},
        ErrorCase{"EmptyPipelineStage", "{{from | }}",
                  "template: notificationTemplate:1: missing value for command"},
        ErrorCase{"LiteralLaterInPipeline", R"({{from | "x"}})",
                  "template: notificationTemplate:1: non executable command in pipeline stage 2"},
        ErrorCase{"LiteralWithArgument", R"({{"a" "b"}})",
                  "template: notificationTemplate:1: can't give argument to non-function \"a\""},
        ErrorCase{"UnterminatedString", "{{\"abc}}",
                  "template: notificationTemplate:1: unterminated quoted string"},
        ErrorCase{"BadEscape", R"({{"\q"}})", "template: notificationTemplate:1: invalid syntax"},
        ErrorCase{"BadHexEscape", R"({{"\xZ1"}})",
                  "template: notificationTemplate:1: invalid syntax"},
        ErrorCase{"SurrogateEscape", R"({{"\ud800"}})",
                  "template: notificationTemplate:1: invalid syntax"},
        ErrorCase{"BadCharacter", "{{.}}",
                  "template: notificationTemplate:1: unexpected \".\" in command"},
        ErrorCase{"UnclosedComment", "{{/* open",
                  "template: notificationTemplate:1: unclosed comment"},
        ErrorCase{"CommentBeforeDelimiter", "{{/* c */ from}}",
                  "template: notificationTemplate:1: comment ends before closing delimiter"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TemplateTest, NestingIsBounded) {
  auto nested = [](int n) {
    std::string text;
    for (int i = 0; i < n; i++) text += "{{if from}}";
    text += "deep";
    for (int i = 0; i < n; i++) text += "{{end}}";
    return text;
  };
  auto ok = RenderTemplate(nested(100), Message());
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(*ok, "deep");
  auto refused = RenderTemplate(nested(100000), Message());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "template: notificationTemplate:1: exceeded maximum template depth (100)");
}

// The bound functions run at every Execute, not at parse: count gives "1", which twice doubles to
// "11", and a second run gives "22".
TEST(TemplateTest, CallsTheBoundFunctionsAtEveryExecution) {
  int calls = 0;
  TemplateFuncs funcs;
  funcs["count"] = {0,
                    [&calls](const std::vector<std::string>&) { return std::to_string(++calls); }};
  funcs["twice"] = {1, [](const std::vector<std::string>& a) { return a[0] + a[0]; }};
  auto t = Template::Parse("t", "{{count | twice}}", std::move(funcs));
  ASSERT_TRUE(t) << t.error().text;
  EXPECT_EQ(t->Execute().value(), "11");
  EXPECT_EQ(t->Execute().value(), "22");
}

// A rule that repeats a component must not turn one message into gigabytes,
// nor a run of empty actions into endless work.
TEST(TemplateTest, OutputAndWorkAreBounded) {
  // body is exactly kMaxTemplateOutput bytes and kib is 1 KiB, so 64 kib actions fill the bound
  // exactly.
  models::JSONMessage m = Message();
  (*m.Components)["body"] = std::make_shared<models::JSONComponent>(
      models::JSONComponent{{}, std::string(kMaxTemplateOutput, 'b')});
  (*m.Components)["kib"] =
      std::make_shared<models::JSONComponent>(models::JSONComponent{{}, std::string(1024, 'k')});
  // Concatenates n copies of one action into a single template text.
  auto repeat = [](const std::string& action, size_t n) {
    std::string text;
    for (size_t i = 0; i < n; i++) text += action;
    return text;
  };
  const std::string output_error = "template: notificationTemplate: output passes " +
                                   std::to_string(kMaxTemplateOutput) + " bytes";
  const std::string steps_error = "template: notificationTemplate: execution passes " +
                                  std::to_string(kMaxTemplateSteps) + " steps";
  // An empty error means the case must render with exactly `size` bytes; otherwise it must fail
  // with that error text.
  struct Case {
    const char* name;
    std::string text;
    size_t size;        // of the output, when it renders
    std::string error;  // else
  } cases[] = {
      {"one whole message", R"({{component "body"}})", kMaxTemplateOutput, ""},
      {"up to the bound", repeat(R"({{component "kib"}})", kMaxTemplateOutput / 1024),
       kMaxTemplateOutput, ""},
      {"a byte past it", R"(.{{component "body"}})", 0, output_error},
      {"the message a thousand times", repeat(R"({{component "body"}})", 1000), 0, output_error},
      {"text past it", std::string(kMaxTemplateOutput + 1, 't'), 0, output_error},
      // Each action is a node and a call: two steps.
      {"empty actions within the steps", repeat(R"({{component "empty"}})", kMaxTemplateSteps / 2),
       0, ""},
      {"empty actions past the steps",
       repeat(R"({{component "empty"}})", kMaxTemplateSteps / 2 + 1), 0, steps_error},
      {"false conditions past the steps",
       repeat(R"({{if component "empty"}}x{{end}})", kMaxTemplateSteps), 0, steps_error},
  };
  // SCOPED_TRACE labels any failure with the case's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RenderTemplate(c.text, m);
    // Among the cases, "a byte past it" is 1 + 65536 bytes. The 5000 empty actions are exactly
    // 10000 steps, while 5001 reach step 10001 and fail. Each false condition also costs two
    // steps.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->size(), c.size);
    } else {
      ASSERT_FALSE(got) << got->size();
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

}  // namespace
}  // namespace orvella::notifications
