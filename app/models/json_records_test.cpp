/*
 * Tests the JSON-facing message model: RFC 3339 time parsing and formatting, reading and writing
 * JSONMessage objects, turning a message into a stored row plus component rows, sorting and
 * writing message lists, and dispatching a message to recipients found through a running tracker.
 * Most tests are plain value checks. The list-writing tests also read back the diagnostic lines
 * logged while a list is converted. The dispatch tests register identities in a live tracker's
 * store before looking them up.
 */
#include "app/models/json_records.h"

#include <gtest/gtest.h>

#include "app/models/rows.h"
#include "lib/log/diag_capture.h"
#include "testing/memory_tracker.h"

namespace orvella::models {
namespace {

namespace ident = tarnpost::identity;

TEST(RFC3339Test, ReadsAndWrites) {
  struct Case {
    std::string in;
    int64_t seconds;
    int32_t nanos;
    std::string out;
  };
  // Each case is parsed, checked, then formatted again. The offset survives the round trip, so
  // +02:00 writes back as +02:00, while lower-case t and z come back upper case and a tenth
  // fraction digit is dropped. In the fifth case, local 23:59:59 at -00:30 is 00:29:59 UTC on
  // 1970-01-01, which is 1799 seconds.
  const Case cases[] = {
      {"2024-02-29T12:30:45Z", 1709209845, 0, "2024-02-29T12:30:45Z"},
      {"2024-02-29T12:30:45.5Z", 1709209845, 500000000, "2024-02-29T12:30:45.5Z"},
      {"2024-02-29T14:30:45.123456789+02:00", 1709209845, 123456789,
       "2024-02-29T14:30:45.123456789+02:00"},
      {"2024-02-29t12:30:45.1234567891z", 1709209845, 123456789, "2024-02-29T12:30:45.123456789Z"},
      {"1969-12-31T23:59:59-00:30", 1799, 0, "1969-12-31T23:59:59-00:30"},
      {"1970-01-01T00:00:00+00:00", 0, 0, "1970-01-01T00:00:00Z"},
      {"0001-01-01T00:00:00Z", Time::kZeroSeconds, 0, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << t.error().text;
    EXPECT_EQ(t->seconds, c.seconds);
    EXPECT_EQ(t->nanos, c.nanos);
    EXPECT_EQ(t->Format().value(), c.out);
  }
  // Each of these is refused: a day past the month's end (Feb 30, or Feb 29 in 2023), month 13, a
  // space for T, hour 24, second 60, no zone, a dot with no digits, an offset without its colon,
  // trailing text, a two-digit year and plain words.
  for (const char* bad :
       {"", "2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z",
        "2024-01-01 00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T00:00:60Z",
        "2024-01-01T00:00:00", "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00+0100",
        "2024-01-01T00:00:00Zjunk", "24-01-01T00:00:00Z", "yesterday"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
  // 2^40 seconds is roughly 34,800 years after 1970, past year 9999, so Format fails rather than
  // writing a longer year.
  EXPECT_FALSE(Time::Unix(int64_t{1} << 40).Format().has_value());
}

TEST(JSONMessageTest, WrittenInFieldOrder) {
  JSONMessage m;
  m.Name = "hello";
  m.Date = Time::Unix(1700000000, 250000000);
  m.From = std::make_shared<JSONProfile>(JSONProfile{"Ann", "av", "ann@x", "ff"});
  m.Public = true;
  m.Components.emplace();
  (*m.Components)["z"] = std::make_shared<JSONComponent>(JSONComponent{std::nullopt, "text"});
  (*m.Components)["a"] = std::make_shared<JSONComponent>(JSONComponent{Bytes("\x01\x02"), ""});
  // Keys come out in the struct's field order, while component keys come out sorted (a before z)
  // because Components is a std::map. An unset To or Context writes null. 1700000000 is
  // 2023-11-14T22:13:20Z, and 250000000 nanos trims to .25.
  EXPECT_EQ(
      json::Dump(ToJSON(m).value()),
      R"({"name":"hello","date":"2023-11-14T22:13:20.25Z","from":{"name":"Ann","avatar":"av",)"
      R"("alias":"ann@x","fingerprint":"ff"},"to":null,"public":true,"self":false,)"
      R"("components":{"a":{"binary":"AQI=","string":""},"z":{"binary":null,"string":"text"}},)"
      R"("context":null})");
  // Engaged but empty optionals write an empty array and an empty object rather than null, which
  // is how set-but-empty differs from absent.
  m.To.emplace();
  m.Context.emplace();
  auto j = ToJSON(m).value();
  EXPECT_EQ(j["to"], json::Json::array());
  EXPECT_EQ(j["context"], json::Json::object());
}

TEST(JSONMessageTest, ReadsBackWithAnyKeyCase) {
  // Key names match whatever their case, unknown keys such as extra are ignored, and null entries
  // inside To and components read back as null pointers. The +01:00 date is the same instant as
  // the one written above, with offset 3600 kept.
  auto j = json::Parse(R"({"NAME":"n","Date":"2023-11-14T23:13:20.25+01:00","from":null,)"
                       R"("To":[{"Alias":"a"},null],"public":true,"Self":true,"extra":[1],)"
                       R"("components":{"c":{"Binary":"AQI=","STRING":"s"},"d":null},)"
                       R"("context":{"k":"v"}})");
  JSONMessage m;
  ASSERT_TRUE(FromJSON(*j, m).has_value());
  EXPECT_EQ(m.Name, "n");
  EXPECT_EQ(m.Date.seconds, 1700000000);
  EXPECT_EQ(m.Date.nanos, 250000000);
  EXPECT_EQ(m.Date.offset, 3600);
  EXPECT_EQ(m.From, nullptr);
  ASSERT_EQ(m.To->size(), 2u);
  EXPECT_EQ((*m.To)[0]->Alias, "a");
  EXPECT_EQ((*m.To)[1], nullptr);
  EXPECT_TRUE(m.Public && m.Self);
  EXPECT_EQ(*(*m.Components)["c"]->Binary, "\x01\x02");
  EXPECT_EQ((*m.Components)["c"]->String, "s");
  EXPECT_EQ((*m.Components)["d"], nullptr);
  EXPECT_EQ((*m.Context)["k"], "v");

  // In turn these fail on: a date without a time, a number for a date, an object where To needs an
  // array, base64 that doesn't decode, a string for a bool, a number as a context value, and a
  // top-level value that isn't an object.
  for (const char* bad : {R"({"date":"2023-11-14"})", R"({"date":5})", R"({"to":{}})",
                          R"({"components":{"c":{"binary":"!!"}}})", R"({"public":"yes"})",
                          R"({"context":{"k":1}})", R"("text")"}) {
    JSONMessage b;
    EXPECT_FALSE(FromJSON(*json::Parse(bad), b).has_value()) << bad;
  }
}

class ToModelTest : public ::testing::Test {
 protected:
  // Only the sender's address matters here; no keys needed.
  static void SetUpTestSuite() {
    sender_ = std::make_shared<ident::Identity>();
    // Only the String() form of this address is ever compared, so its content does not matter.
    sender_->Address = ident::CreateAddressFromString(std::string(48, 'a'));
  }
  static std::shared_ptr<ident::Identity> sender_;
};
std::shared_ptr<ident::Identity> ToModelTest::sender_;

TEST_F(ToModelTest, MessageAndComponentRows) {
  JSONMessage m;
  m.Name = "note";
  m.Date = Time::Unix(1700000000, 999);
  m.To = std::vector<std::shared_ptr<JSONProfile>>{
      std::make_shared<JSONProfile>(JSONProfile{"", "", "A", ""}),
      std::make_shared<JSONProfile>(JSONProfile{"", "", "B", ""})};
  m.Components.emplace();
  (*m.Components)["both"] = std::make_shared<JSONComponent>(JSONComponent{Bytes("bin"), "text"});
  (*m.Components)["text"] = std::make_shared<JSONComponent>(JSONComponent{Bytes(), "only"});
  (*m.Components)["none"] = std::make_shared<JSONComponent>(JSONComponent{std::nullopt, "str"});

  // To joins the recipients' aliases with commas, and Alert is set because the message is not
  // public. Date keeps whole seconds only, so the 999 nanos are dropped. Id stays 0 because
  // nothing has been stored yet.
  auto [row, parts] = m.ToModel(*sender_).value();
  EXPECT_EQ(row.Name, "note");
  EXPECT_EQ(row.To, "A,B");
  EXPECT_EQ(row.From, sender_->Address->String());
  EXPECT_TRUE(row.Alert);
  EXPECT_FALSE(row.Incoming);
  EXPECT_EQ(row.Date, 1700000000);
  EXPECT_EQ(row.Id, 0);
  ASSERT_EQ(parts.size(), 3u);
  // A part's data is its binary when that is non-empty, otherwise its string. So the empty Bytes()
  // in "text" falls back to "only", as the absent binary in "none" does. No part is linked to a
  // message row yet.
  std::map<std::string, Bytes> data;
  for (const auto& p : parts) {
    data[p.Name] = p.Data;
    EXPECT_EQ(p.Message, nullptr);
  }
  EXPECT_EQ(data["both"], "bin");
  EXPECT_EQ(data["text"], "only");
  EXPECT_EQ(data["none"], "str");

  // A public message with no recipients and no components gives no alert, an empty To and no
  // component rows.
  m.Public = true;
  m.To.reset();
  m.Components.reset();
  auto [pub, none] = m.ToModel(*sender_).value();
  EXPECT_FALSE(pub.Alert);
  EXPECT_EQ(pub.To, "");
  EXPECT_TRUE(none.empty());
}

// One null recipient or one null component fails the whole conversion, and the component error
// names the component.
TEST_F(ToModelTest, NullEntriesAreRefused) {
  JSONMessage to;
  to.To = std::vector<std::shared_ptr<JSONProfile>>{nullptr};
  auto r = to.ToModel(*sender_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "The message has an empty recipient.");

  JSONMessage comp;
  comp.Components.emplace();
  (*comp.Components)["body"] = nullptr;
  auto c = comp.ToModel(*sender_);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text, "The message has an empty component body.");
}

TEST(JSONMessageListTest, NewestFirst) {
  JSONMessageList list;
  // Less(i, j) is true when message i is newer, so Sort puts the newest first. Equal seconds fall
  // back to nanos, so 7 comes before 5. The null entry counts in Len and ends up last.
  for (auto [s, n] : {std::pair{100, 5}, std::pair{300, 0}, std::pair{100, 7}, std::pair{200, 0}}) {
    auto m = std::make_shared<JSONMessage>();
    m->Date = Time::Unix(s, n);
    list.Messages.push_back(m);
  }
  list.Messages.push_back(nullptr);
  EXPECT_EQ(list.Len(), 5u);
  EXPECT_TRUE(list.Less(1, 0));
  EXPECT_FALSE(list.Less(0, 1));
  list.Sort();
  std::vector<std::pair<int64_t, int32_t>> got;
  for (size_t i = 0; i + 1 < list.Len(); ++i) {
    got.push_back({list.Messages[i]->Date.seconds, list.Messages[i]->Date.nanos});
  }
  EXPECT_EQ(got,
            (std::vector<std::pair<int64_t, int32_t>>{{300, 0}, {200, 0}, {100, 7}, {100, 5}}));
  EXPECT_EQ(list.Messages.back(), nullptr);
  // After sorting, index 1 held the 200-second message, so the swap brings it to the front.
  list.Swap(0, 1);
  EXPECT_EQ(list.Messages[0]->Date.seconds, 200);
}

TEST(JSONMessageListTest, AMessageWithoutJSONFormIsLeftOutWithALine) {
  JSONMessageList list;
  // Past 9999-12-31T23:59:59Z and before 0000-01-01: no RFC 3339 text.
  for (auto [name, seconds] :
       {std::pair{"ok1", int64_t{1700000000}}, std::pair{"far", int64_t{253402300800}},
        std::pair{"ok2", int64_t{1700000001}}, std::pair{"early", int64_t{-62167219201}}}) {
    auto m = std::make_shared<JSONMessage>();
    m->Name = name;
    m->Date = Time::Unix(seconds);
    list.Messages.push_back(m);
  }
  // This is set up before ToJSON so that the skip lines it logs can be read back with Take. Both
  // out-of-range messages are left out of the array, and the others keep their order.
  log::DiagnosticLines lines;
  auto j = ToJSON(list);
  ASSERT_TRUE(j) << j.error().text;
  ASSERT_EQ(j->size(), 2u) << j->dump();
  EXPECT_EQ((*j)[0]["name"], "ok1");
  EXPECT_EQ((*j)[1]["name"], "ok2");
  const std::string why = "Time.MarshalJSON: year outside of range [0,9999]";
  EXPECT_EQ(lines.Take(),
            (std::vector<std::string>{"Skipping message far from the list: " + why,
                                      "Skipping message early from the list: " + why}));
}

// The written reply must be the tree's text byte for byte, whatever the
// messages hold.
TEST(JSONMessageListTest, WrittenAsTheTreeDumpsIt) {
  auto component = [](std::optional<Bytes> binary, std::string text) {
    return std::make_shared<JSONComponent>(JSONComponent{std::move(binary), std::move(text)});
  };
  // Binary holding all 256 byte values, for the "binary" component below.
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
  std::vector<std::shared_ptr<JSONMessage>> table;
  auto add = [&](std::string name) {
    auto m = std::make_shared<JSONMessage>();
    m->Name = std::move(name);
    m->Date = Time::Unix(1700000000);
    table.push_back(m);
    return m;
  };
  add("");  // every optional part absent
  {
    auto m = add("h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80 \"quoted\" back\\slash");
    // Offset -19800 writes as -05:30, and 123456780 nanos writes as .12345678.
    m->Date = Time{1700000000, 123456780, -5 * 3600 - 30 * 60};
    m->From = std::make_shared<JSONProfile>(
        JSONProfile{"Zo\xC3\xAB", "data:image/png;base64,AAAA", "zoe@host", "0a1b"});
    m->To = std::vector<std::shared_ptr<JSONProfile>>{
        std::make_shared<JSONProfile>(JSONProfile{"a", "", "a@x", ""}), nullptr,
        std::make_shared<JSONProfile>()};
    m->Public = true;
    m->Self = true;
    m->Context = std::map<std::string, std::string>{
        {"", ""}, {"k\n", "tab\there"}, {"\xE6\x97\xA5", "\x01\x1f\x7f"}};
  }
  {
    auto m = add("empty lists and maps");
    m->To.emplace();
    m->Components.emplace();
    m->Context.emplace();
  }
  {
    auto m = add("components");
    m->Components = std::map<std::string, std::shared_ptr<JSONComponent>>{
        {"empty", component(std::nullopt, "")},
        {"empty binary", component(Bytes(), "")},
        {"null", nullptr},
        {"binary", component(every_byte, "")},
        {"both", component(Bytes("\x00\xff"), "text")},
        {"control", component(std::nullopt, std::string("\0\b\f\n\r\t\x1b\"\\/", 11))},
        {"not utf-8", component(std::nullopt, "ab\xC3 \xED\xA0\x80 \xF4\x90\x80\x80 \xFF\xC3")},
        {"name \xC0\x80 \"odd\"\n", component(std::nullopt, "x")},
        {"large", component(std::nullopt, std::string(1 << 20, 'q') + "\n\xE2\x82\xAC")},
        {"large binary", component(Bytes((1 << 20) + 1, '\x9c'), "")},
    };
    (*m->Components)["received"] = std::make_shared<JSONComponent>(
        JSONComponent::Received(Bytes("tarnpost \xE2\x82\xAC\x00\x01", 14)));
    (*m->Components)["received empty"] =
        std::make_shared<JSONComponent>(JSONComponent::Received(Bytes()));
  }
  // A null entry and a message whose date can't be formatted sit between ordinary ones, so the
  // writer must pass them over exactly as ToJSON does.
  table.push_back(nullptr);
  add("no JSON form")->Date = Time::Unix(253402300800);
  add("last");

  // Each message alone, then all of them in one list, then none.
  for (const auto& m : table) {
    // Checking each message in a list of its own ties any mismatch to one message.
    JSONMessageList one{{m}};
    log::DiagnosticLines lines;
    SCOPED_TRACE(m ? m->Name : "null");
    EXPECT_EQ(EncodeJSON(one), json::Dump(ToJSON(one).value()));
  }
  log::DiagnosticLines lines;
  JSONMessageList all{table};
  // The bytes EncodeJSON writes must equal the dump of ToJSON's tree, and the lines it logs must
  // match too. Only one line is expected: the one for the year-10000 message, so the null entry is
  // skipped without a line.
  const Bytes written = EncodeJSON(all);
  const std::vector<std::string> said = lines.Take();
  EXPECT_EQ(written, json::Dump(ToJSON(all).value()));
  // ToJSON logs the same skip line again, so both paths report the same thing.
  EXPECT_EQ(lines.Take(), said);
  EXPECT_EQ(said.size(), 1u);
  // An empty list writes an empty array.
  EXPECT_EQ(EncodeJSON(JSONMessageList{}), "[]");
}

}  // namespace
}  // namespace orvella::models

namespace orvella::models {
namespace {

using tarnpost::tracker::testing::NewIdentity;
using tarnpost::tracker::testing::PutRegistration;
using tarnpost::tracker::testing::RunningTracker;
using tarnpost::tracker::testing::Watchdog;

// Each test starts its own tracker. Its store holds the registrations that recipient lookups
// query. At builds a user@tracker address, and To wraps it as a recipient profile.
class ToDispatchTest : public ::testing::Test {
 protected:
  Watchdog watchdog_{std::chrono::seconds(120)};
  RunningTracker tracker_;
  std::string At(const std::string& user) const { return user + "@" + tracker_.URL(); }
  static std::shared_ptr<JSONProfile> To(const std::string& alias) {
    return std::make_shared<JSONProfile>(JSONProfile{"", "", alias, ""});
  }
};

TEST_F(ToDispatchTest, LooksRecipientsUpAndSendsComponentText) {
  auto sender = NewIdentity();
  auto ann = NewIdentity("ann.example:1");
  auto ben = NewIdentity("ben.example:2");
  PutRegistration(tracker_.Store(), *ann, "ann");
  PutRegistration(tracker_.Store(), *ben, "ben");

  JSONMessage m;
  m.Name = "note";
  m.Date = Time::Unix(1700000000);
  m.To = std::vector<std::shared_ptr<JSONProfile>>{To(At("ann")), To(At("ben"))};
  m.Components.emplace();
  (*m.Components)["body"] = std::make_shared<JSONComponent>(JSONComponent{Bytes("bin"), "text"});

  // Each alias is resolved through the tracker. Recipients come back in the order of To, and the
  // header carries the whole seconds and the sender's address.
  auto sent = m.ToDispatch(sender);
  ASSERT_TRUE(sent.has_value()) << sent.error().text;
  auto& [mail, recipients] = *sent;
  ASSERT_EQ(recipients.size(), 2u);
  EXPECT_EQ(recipients[0]->String(), ann->Address->String());
  EXPECT_EQ(recipients[1]->String(), ben->Address->String());
  EXPECT_EQ(mail.Name, "note");
  EXPECT_EQ(mail.Header().Timestamp, 1700000000);
  EXPECT_EQ(mail.Header().From->String(), sender->Address->String());
  ASSERT_EQ(mail.Header().To.size(), 2u);
  EXPECT_EQ(mail.Header().To[1]->String(), ben->Address->String());
  // Sent with its text, though stored with its bytes.
  EXPECT_EQ(mail.Components.GetStringComponent("body"), "text");
}

TEST_F(ToDispatchTest, FailuresEndItWithoutAMail) {
  auto sender = NewIdentity();
  JSONMessage unknown;
  unknown.To = std::vector<std::shared_ptr<JSONProfile>>{To(At("nobody"))};
  EXPECT_FALSE(unknown.ToDispatch(sender).has_value());

  // Null entries are refused before any lookup.
  int before = tracker_.Store().Connections();
  JSONMessage null_to;
  null_to.To = std::vector<std::shared_ptr<JSONProfile>>{To(At("nobody")), nullptr};
  auto r = null_to.ToDispatch(sender);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "The message has an empty recipient.");
  JSONMessage null_part;
  null_part.Components.emplace();
  (*null_part.Components)["x"] = nullptr;
  EXPECT_EQ(null_part.ToDispatch(sender).error().text, "The message has an empty component x.");
  EXPECT_EQ(tracker_.Store().Connections(), before);

  JSONMessage none;
  // A message with nothing in it still dispatches, with no recipients.
  auto empty = none.ToDispatch(sender);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->second.empty());
}

}  // namespace
}  // namespace orvella::models
