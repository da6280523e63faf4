// The identity, message, profile and tile controllers on a real settings
// file, before and after a current identity is chosen, and with bodies that
// are not what a route expects.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/controllers/helpers.h"
#include "app/controllers/identity.h"
#include "app/controllers/messages.h"
#include "app/messages/cache.h"
#include "app/messages/fetcher.h"
#include "app/messages/manager.h"
#include "app/models/rows.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/identity/identity.h"
#include "lib/log/diag_capture.h"
#include "testing/settings_fixture.h"

namespace orvella::controllers {
namespace {

using testing::Answer;

// Fixture over the inherited tables_, store_ and accounts_; each Call builds a new controller, so
// only what the store holds carries from one request to the next.
class ControllersTest : public testing::SettingsTest {
 public:
  // Builds a request with the given method and body for path "/", hands it to a new Controller
  // over the fixture's tables, store and accounts, and renders the returned view into an Answer
  // with a code and a body.
  template <typename Controller>
  Answer Call(const std::string& method, const std::string& body) {
    framework::Request r;
    r.method = method;
    r.path = "/";
    r.body = body;
    Controller c(tables_, store_, accounts_);
    return testing::Written(*c.Handle(r));
  }

  // Makes an identity whose account server is itself (nothing dials it) the
  // current one; returns its fingerprint.
  std::string MakeCurrentIdentity() {
    // On failure the EXPECT records it, and the empty return lets callers stop with
    // ASSERT_FALSE(me.empty()).
    auto id = tarnpost::identity::CreateIdentity();
    EXPECT_TRUE(id);
    if (!id) return "";
    (*id)->SetLocation("127.0.0.1:1");
    auto row = models::CreateIdentityFromDispatch(**id, "");
    EXPECT_TRUE(row);
    // The server fields point at the identity's own address and its RSA key in hex, so the row is
    // complete without any other server existing.
    row->Server = "127.0.0.1:1";
    row->ServerFingerprint = (*id)->Address->String();
    row->ServerKey = HexEncode(tarnpost::crypto::RSAToBytes((*id)->Address->EncryptionKey));
    // The identity row goes in first, because the alias row's foreign key is taken from that row.
    EXPECT_TRUE((*tables_)["identity"]->Insert(db::RowRef(&*row)).Exec(*store_));
    models::Alias alias{0, db::ForeignKey(db::RowRef(&*row)), "127.0.0.1:1", "me"};
    EXPECT_TRUE((*tables_)["alias"]->Insert(db::RowRef(&alias)).Exec(*store_));
    // Only now does the setting name this fingerprint, so routes that read the current identity
    // find both its row and its alias.
    EXPECT_TRUE(store_->Set("current_identity", (*id)->Address->String()));
    return (*id)->Address->String();
  }

  // Reads a setting with "" as the default; "<error>" marks a failed read, so a failed read never
  // equals an expected value such as "" or "ab".
  std::string Setting(const std::string& key) {
    auto v = store_->GetDefault(key, "");
    return v ? *v : "<error>";
  }
};

using Route = std::function<Answer(ControllersTest&)>;

// One table-driven request: name labels the failure messages, call makes the request, and code and
// body are the exact expected answer.
struct Case {
  const char* name;
  Route call;
  int code;
  const char* body;
};

// The route keeps the two C strings as pointers; every caller passes literals, so they outlive the
// returned Route.
template <typename C>
Route R(const char* method, const char* body) {
  return [method, body](ControllersTest& t) { return t.template Call<C>(method, body); };
}

// The body of framework::Error500(), which Fail500 and AccountFailure both return.
constexpr const char* kShared500 = "Internal service error.";

TEST_F(ControllersTest, RoutesThatNeedAnIdentityRefuseBeforeOneExists) {
  const Case cases[] = {
      {"/identity/current GET", R<CurrentIdentity>("GET", ""), 422, kNoIdentity},
      {"/messages/get", R<GetMessage>("POST", R"({"alias":"b@t","name":"n"})"), 422, kNoIdentity},
      {"/messages/at", R<GetAllMessagesAt>("POST", R"({"alias":"b@t","since":0})"), 422,
       kNoIdentity},
      {"/messages/update", R<UpdateMessage>("POST", R"({"name":"n"})"), 422, kNoIdentity},
      {"/profile/current", R<CurrentProfile>("GET", ""), 422, kNoIdentity},
      {"/profile/update", R<UpdateProfile>("POST", R"({"name":"B"})"), 422, kNoIdentity},
      // These two build a message manager, whose failure is the shared 500.
      {"/messages GET", R<Messages>("GET", ""), 500, kShared500},
      {"/messages/new", R<NewMessage>("POST", R"({"name":"n"})"), 500, kShared500},
      {"/identity", R<ListIdentity>("GET", ""), 200, "[]"},
      {"/identity/current PUT", R<CurrentIdentity>("PUT", ""), 405, "Method not allowed."},
  };
  // Every failure is labelled with its case name, so a failing row points at its route.
  for (const Case& c : cases) {
    Answer a = c.call(*this);
    EXPECT_EQ(a.code, c.code) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
  }
}

TEST_F(ControllersTest, ChoosingTheCurrentIdentityNeedsTheExactKeyAndAText) {
  // Collects the diagnostic lines written while it lives; they are read once, after all the
  // refused bodies.
  log::DiagnosticLines lines;
  // Only a text under the exact lowercase key counts, and any other JSON value there gets 400; a
  // body that is not a JSON object, or a number beyond double range, fails decoding and gets the
  // shared 500.
  const Case refused[] = {
      {"empty object", R<CurrentIdentity>("POST", "{}"), 400, "Fingerprint is required."},
      {"other case", R<CurrentIdentity>("POST", R"({"Fingerprint":"ab"})"), 400,
       "Fingerprint is required."},
      {"number", R<CurrentIdentity>("POST", R"({"fingerprint":12})"), 400,
       "Fingerprint is required."},
      {"huge number", R<CurrentIdentity>("POST", R"({"fingerprint":1e999999})"), 500, kShared500},
      {"object", R<CurrentIdentity>("POST", R"({"fingerprint":{"a":[1]}})"), 400,
       "Fingerprint is required."},
      {"null", R<CurrentIdentity>("POST", R"({"fingerprint":null})"), 400,
       "Fingerprint is required."},
      {"not JSON", R<CurrentIdentity>("POST", "fingerprint=ab"), 500, kShared500},
      {"empty body", R<CurrentIdentity>("POST", ""), 500, kShared500},
      {"a list", R<CurrentIdentity>("POST", R"(["ab"])"), 500, kShared500},
  };
  for (const Case& c : refused) {
    Answer a = c.call(*this);
    EXPECT_EQ(a.code, c.code) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
    // No refused body may leave a current identity behind.
    EXPECT_EQ(Setting("current_identity"), "") << c.name;
  }
  // At least one of the decoding failures wrote the "Cannot decode body" line.
  EXPECT_NE(lines.TakeText().find("Cannot decode body"), std::string::npos);

  // Any text is accepted as a fingerprint, even one no identity has, and the setting stores it as
  // is.
  Answer set = Call<CurrentIdentity>("POST", R"({"fingerprint":"ab"})");
  EXPECT_EQ(set.code, 200);
  EXPECT_EQ(set.body, R"({"error":false})");
  EXPECT_EQ(Setting("current_identity"), "ab");

  // Nobody has that fingerprint: an identity record with every field empty.
  Answer got = Call<CurrentIdentity>("GET", "");
  // The answer is 200 here, whereas the earlier test gets 422 when the setting is unset.
  EXPECT_EQ(got.code, 200);
  auto j = json::Parse(got.body);
  ASSERT_TRUE(j) << got.body;
  EXPECT_EQ((*j)["Fingerprint"], "") << got.body;
}

TEST_F(ControllersTest, IdentitiesAreListedWithTheCurrentOneMarkedAndRemovedByFingerprint) {
  // Bare rows that hold only a fingerprint and a nickname; listing and removal need no alias or
  // server.
  for (const char* fp : {"aa", "bb"}) {
    models::Identity row;
    row.Fingerprint = fp;
    row.Nickname = std::string("nick-") + fp;
    ASSERT_TRUE((*tables_)["identity"]->Insert(db::RowRef(&row)).Exec(*store_));
  }
  // Marks bb as current through the setting alone, without any route choosing it.
  ASSERT_TRUE(store_->Set("current_identity", "bb"));

  auto list = json::Parse(Call<ListIdentity>("GET", "").body);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // Current is true only for the row whose fingerprint equals the setting.
  for (const auto& id : *list)
    EXPECT_EQ(id["Current"].get<bool>(), id["Fingerprint"] == "bb") << id.dump();

  // Every malformed removal body gets the shared 500, including an array that holds a real
  // fingerprint.
  const Case bad[] = {
      {"not JSON", R<RemoveIdentity>("POST", "{"), 500, kShared500},
      {"wrong type", R<RemoveIdentity>("POST", R"({"fingerprint":["aa"]})"), 500, kShared500},
      {"a text", R<RemoveIdentity>("POST", R"("aa")"), 500, kShared500},
  };
  for (const Case& c : bad) {
    Answer a = c.call(*this);
    EXPECT_EQ(a.code, c.code) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
  }
  // None of the bad bodies removed an identity.
  EXPECT_EQ(json::Parse(Call<ListIdentity>("GET", "").body)->size(), 2u);

  // Record keys match without regard to case.
  Answer removed = Call<RemoveIdentity>("POST", R"({"Fingerprint":"bb"})");
  EXPECT_EQ(removed.code, 200);
  EXPECT_EQ(removed.body, R"({"error":false})");
  list = json::Parse(Call<ListIdentity>("GET", "").body);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["Fingerprint"], "aa");
  // The setting still names the removed identity.
  EXPECT_EQ(Setting("current_identity"), "bb");
}

// Tiles are stored as one comma-joined text under tiles_current, so names cannot keep their
// commas.
TEST_F(ControllersTest, TilesRoundTripThroughOneCommaJoinedSetting) {
  Answer none = Call<CurrentTiles>("GET", "");
  EXPECT_EQ(none.code, 200);
  // An unset setting reads as "", which splits into a list holding one empty name, not an empty
  // list.
  EXPECT_EQ(none.body, R"([""])");

  // UpdateTiles answers with the plain text OK rather than with JSON.
  EXPECT_EQ(Call<UpdateTiles>("POST", R"(["mail","news"])").body, "OK");
  EXPECT_EQ(Setting("tiles_current"), "mail,news");
  EXPECT_EQ(Call<CurrentTiles>("GET", "").body, R"(["mail","news"])");

  // A name holding a comma comes back as two.
  EXPECT_EQ(Call<UpdateTiles>("POST", R"(["a,b"])").code, 200);
  // The comma inside "a,b" becomes a separator when the setting is read back.
  EXPECT_EQ(Call<CurrentTiles>("GET", "").body, R"(["a","b"])");

  // 100000 nested arrays, which the test expects to be refused like the other bad bodies.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  // None of these is a JSON array of texts: not JSON, an object, a non-text item, a nested list, a
  // number beyond double range, an integer beyond 64 bits, the deep nesting, and a lone text.
  const std::string bad[] = {
      "not json",   R"({"tiles":["a"]})",      R"(["a",1])", R"([["a"]])",
      "[1e999999]", "18446744073709551616123", deep,         R"("just one")",
  };
  for (const std::string& body : bad) {
    Answer a = Call<UpdateTiles>("POST", body);
    EXPECT_EQ(a.code, 500) << body.substr(0, 40);
    EXPECT_EQ(a.body, kShared500);
    // A refused body leaves the earlier a,b untouched.
    EXPECT_EQ(Setting("tiles_current"), "a,b") << body.substr(0, 40);
  }
  // A huge text is a valid tile name.
  std::string huge = "[\"" + std::string(10 << 20, 'x') + "\"]";
  // 10 << 20 is 10485760 characters; the stored setting has exactly that length, so nothing is cut
  // off.
  EXPECT_EQ(Call<UpdateTiles>("POST", huge).code, 200);
  EXPECT_EQ(Setting("tiles_current").size(), size_t{10 << 20});
}

TEST_F(ControllersTest, BodiesThatDoNotDecodeGetTheRoutesSharedAnswer) {
  // The setting names a fingerprint that no row has, so a body that decodes still fails later when
  // the identity is used.
  ASSERT_TRUE(store_->Set("current_identity", "ab"));
  // 100000 unclosed braces.
  std::string deep(100000, '{');
  // Empty, not JSON, the wrong shape, a text where a flag belongs, a negative since, deep nesting,
  // and a 10 MiB name next to a number beyond double range.
  const std::string bodies[] = {
      "",
      "not json",
      "[1,2]",
      R"({"self":"yes"})",
      R"({"since":-1,"alias":"x"})",
      deep,
      "{\"name\":\"" + std::string(10 << 20, 'n') + "\",\"since\":1e999}"};
  // Each route paired with the line its own decoder logs on failure.
  struct Route2 {
    const char* name;
    std::function<Answer(const std::string&)> call;
    const char* diagnostic;
  };
  const Route2 routes[] = {
      {"/messages", [this](const std::string& b) { return Call<Messages>("POST", b); },
       "Error decoding body (MSGS)."},
      {"/messages/get", [this](const std::string& b) { return Call<GetMessage>("POST", b); },
       "Error decoding body (MSGS)."},
      {"/messages/at", [this](const std::string& b) { return Call<GetAllMessagesAt>("POST", b); },
       "Error decoding body (MSGS)."},
      {"/messages/new", [this](const std::string& b) { return Call<NewMessage>("POST", b); },
       "Cannot decode message."},
      {"/messages/update", [this](const std::string& b) { return Call<UpdateMessage>("POST", b); },
       "Cannot decode message."},
      {"/profile/update", [this](const std::string& b) { return Call<UpdateProfile>("POST", b); },
       "(Profile) Error occured while decoding update profile:"},
  };
  for (const Route2& route : routes) {
    for (const std::string& body : bodies) {
      // A new capture for each request, so each answer is checked only against its own log lines.
      log::DiagnosticLines lines;
      Answer a = route.call(body);
      std::string text = lines.TakeText();
      EXPECT_EQ(a.code, 500) << route.name << " " << body.substr(0, 30);
      EXPECT_EQ(a.body, kShared500) << route.name;
      // Bodies that decode reach the identity, which cannot be used.
      if (a.code == 500 && text.find(route.diagnostic) == std::string::npos) {
        // When the route's decode line is absent, the body decoded, and a later step must have
        // logged an Error or Couldn't line.
        EXPECT_TRUE(text.find("Error") != std::string::npos ||
                    text.find("Couldn't") != std::string::npos)
            << route.name << " " << body.substr(0, 30) << ": " << text;
      }
    }
  }
  // After every route and body, no message or profile row was written.
  std::vector<models::Message> rows;
  ASSERT_TRUE((*tables_)["message"]->Get().All(*store_, &rows));
  EXPECT_TRUE(rows.empty());
  std::vector<models::Profile> profiles;
  ASSERT_TRUE((*tables_)["profile"]->Get().All(*store_, &profiles));
  EXPECT_TRUE(profiles.empty());
}

// The sent list reads every message's components in one select: each
// message gets its own, a message without any gets none, and another
// sender's components never join the list.
TEST_F(ControllersTest, SentMessagesCarryTheirOwnComponentsOnly) {
  // This fingerprint is the From that makes a message count as sent.
  const std::string me = MakeCurrentIdentity();
  ASSERT_FALSE(me.empty());
  struct Sent {
    const char* name;
    std::string from;
    std::vector<std::string> parts;
  } sent[] = {
      {"first", me, {"a", "b"}},
      {"stranger's", "00ff", {"x"}},
      {"bare", me, {}},
      {"third", me, {"c"}},
  };
  // Two messages with components, one with none, and one from 00ff that must not appear in the
  // list.
  for (const Sent& m : sent) {
    models::Message message;
    message.Name = m.name;
    message.From = m.from;
    // All share one date; the results are compared as a map by name, so order plays no part.
    message.Date = 1700000000;
    ASSERT_TRUE((*tables_)["message"]->Insert(db::RowRef(&message)).Exec(*store_));
    for (const std::string& part : m.parts) {
      models::Component c;
      c.Message = db::ForeignKey(db::RowRef(&message));
      c.Name = part;
      // The data records both the owner and the part, so a component joined to the wrong message
      // shows in the comparison.
      c.Data = std::string(m.name) + "/" + part;
      ASSERT_TRUE((*tables_)["component"]->Insert(db::RowRef(&c)).Exec(*store_));
    }
  }

  // self:true asks for sent messages only.
  Answer a = Call<Messages>("POST", R"({"self":true})");
  ASSERT_EQ(a.code, 200) << a.body;
  auto list = json::Parse(a.body);
  ASSERT_TRUE(list && list->is_array()) << a.body;
  std::map<std::string, std::vector<std::string>> got;
  for (const auto& m : *list) {
    // Indexing creates an entry even for a message without components, so bare must appear with an
    // empty list.
    auto& parts = got[m["name"].get<std::string>()];
    // components is an object keyed by component name, and each value's string member holds the
    // stored data.
    for (const auto& [name, c] : m["components"].items()) {
      parts.push_back(name + "=" + c["string"].get<std::string>());
    }
  }
  const std::map<std::string, std::vector<std::string>> want = {
      {"first", {"a=first/a", "b=first/b"}},
      {"bare", {}},
      {"third", {"c=third/c"}},
  };
  EXPECT_EQ(got, want) << a.body;
}

// "/messages" writes the sent messages as it reads them, merged with the
// cached ones: its text is, byte for byte, that of the tree of every
// message read as records, sorted stably (received, sent, then public ones
// among equal dates) and dumped. The fixture has what the merge and the
// text can get wrong: dates shared by many messages and by messages of
// each kind, messages stored out of date order, a fraction of a second,
// components stored out of name order and two of one name, names and bytes
// that need escapes or are not UTF-8, messages without components or
// recipients, a date without a text form, and another sender's message.
TEST_F(ControllersTest, TheStreamedListIsTheSortedRecordsTreeByteForByte) {
  log::DiagnosticLines lines;
  const std::string me = MakeCurrentIdentity();
  ASSERT_FALSE(me.empty());
  // base + (i * 7) % 13 spreads the 40 messages over 13 dates, out of insertion order: i = 0 gives
  // base, i = 1 gives base + 7, i = 2 gives base + 1.
  const int64_t base = 1700000000;
  const std::string unicode = std::string("\xc3\xbcn\xc3\xaf") + "c/\xce\xba";
  const std::string names[] = {"tarnpost/body", "tarnpost/subject", unicode, "quote\"back\\slash",
                               std::string("ctl\x01\x7f", 5)};
  // data(i, c) makes 40 + 37 * c bytes of a pattern that runs through non-UTF-8 values, for
  // example 0, 29, 58 first for i = 0 and c = 0; c == 2 gives quoted multi-line text instead, and
  // c == 3 gives empty data.
  auto data = [](int i, int c) {
    std::string out;
    for (int k = 0; k < 40 + 37 * c; ++k) {
      out += static_cast<char>((i * 131 + c * 17 + k * 29) & 0xff);
    }
    if (c == 2) out = "plain text with \"quotes\" and \n lines \xe2\x82\xac";
    if (c == 3) out.clear();
    return out;
  };
  // Inserts the message, then its components in the given order, each keyed to the message row
  // just inserted.
  auto insert = [&](const std::string& name, const std::string& from, int64_t date, bool alert,
                    const std::string& to,
                    const std::vector<std::pair<std::string, std::string>>& parts) {
    models::Message m;
    m.Name = name;
    m.From = from;
    m.To = to;
    m.Date = date;
    m.Alert = alert;
    ASSERT_TRUE((*tables_)["message"]->Insert(db::RowRef(&m)).Exec(*store_));
    for (const auto& [part, bytes] : parts) {
      models::Component c;
      c.Message = db::ForeignKey(db::RowRef(&m));
      c.Name = part;
      c.Data = bytes;
      ASSERT_TRUE((*tables_)["component"]->Insert(db::RowRef(&c)).Exec(*store_));
    }
  };
  for (int i = 0; i < 40; ++i) {
    std::vector<std::pair<std::string, std::string>> parts;
    // c runs from i % 5 down to 0, so message i gets i % 5 + 1 components in descending name
    // order; i = 7 gets names 2, 1 and 0.
    for (int c = i % 5; c >= 0; --c) parts.emplace_back(names[c], data(i, c));  // names descending
    // Messages 0, 7, 14, 21, 28 and 35 get a second tarnpost/body, so two of their components
    // share a name.
    if (i % 7 == 0) parts.emplace_back(names[0], "the later of two bodies");
    // Recipients nobody can look up are left out.
    const std::string to = i % 11 == 0 ? "," : i % 6 == 0 ? "friend@127.0.0.1:1,x@127.0.0.1:1" : "";
    // Alert is set on every third message.
    insert("m" + std::to_string(i), me, base + (i * 7) % 13, i % 3 == 0, to, parts);
  }
  // bare has no components and shares base + 3 with messages 6, 19 and 32.
  insert("bare", me, base + 3, false, "", {});
  insert("past 9999", me, 253402300800, false, "", {{"a", "b"}});
  // Same date as bare but from 00ff, so only the sender keeps it out of the list.
  insert("stranger's", "00ff", base + 3, false, "", {{"a", "b"}});

  // Cached ones on the sent ones' dates, between them, and around them.
  auto& cache = messages::majorStore();
  // Each cached message has a From profile, a To list holding one null, and a body component
  // beside a null one named gone, so the null entries pass through both paths.
  auto cached = [&](const std::string& name, int64_t date, int32_t nanos, bool pub) {
    auto m = std::make_shared<models::JSONMessage>();
    m->Name = name;
    m->Date = models::Time::Unix(date, nanos);
    m->From = std::make_shared<models::JSONProfile>(
        models::JSONProfile{"Other", "img", "other@127.0.0.1:1", "ab" + name});
    m->To = std::vector<std::shared_ptr<models::JSONProfile>>{nullptr};
    m->Public = pub;
    auto c = std::make_shared<models::JSONComponent>();
    c->String = "cached " + name;
    m->Components = std::map<std::string, std::shared_ptr<models::JSONComponent>>{
        {"tarnpost/body", c}, {"gone", nullptr}};
    cache.AddMessage(m, nullptr);
  };
  // r- names are private and p- names public; the ties sit on base + 3 and base + 12, r-fraction
  // adds 500 nanoseconds to base + 5, and the others lie well before and well after the stored
  // dates.
  cached("r-tie", base + 3, 0, false);
  cached("p-tie", base + 3, 0, true);
  cached("r-fraction", base + 5, 500, false);
  cached("p-newest", base + 100, 0, true);
  cached("r-oldest", base - 100, 0, false);
  cached("p-tie-2", base + 12, 0, true);

  // The old way: every message as a record, sorted, as a tree.
  auto tree = [&](bool received, bool self, bool pub) -> std::string {
    auto manager = constructManager(*accounts_, *tables_, nullptr);
    EXPECT_TRUE(manager) << manager.error().text;
    if (!manager) return "";
    std::vector<messages::MessagePtr> all;
    if (received) {
      auto got = manager->GetPrivateMessages(0, {});
      all.insert(all.end(), got.begin(), got.end());
    }
    if (self) {
      auto sent = manager->GetSentMessages(0, {});
      EXPECT_TRUE(sent);
      if (sent) all.insert(all.end(), sent->begin(), sent->end());
    }
    if (pub) {
      auto got = manager->GetPublicMessages(0, {});
      all.insert(all.end(), got.begin(), got.end());
    }
    // An empty selection is written as null, not as [].
    if (all.empty()) return "null";
    models::JSONMessageList list{std::move(all)};
    list.Sort();
    return json::Dump(models::ToJSON(list).value());
  };
  // Each pairs a body with the kinds it asks for; the last body asks for none.
  struct Asked {
    const char* body;
    bool received, self, pub;
  } asked[] = {
      {R"({"self":true})", false, true, false},
      {R"({"self":true,"received":true})", true, true, false},
      {R"({"self":true,"public":true})", false, true, true},
      {R"({"self":true,"received":true,"public":true})", true, true, true},
      {R"({"received":true,"public":true})", true, false, true},
      {R"({})", false, false, false},
  };
  for (const Asked& a : asked) {
    // The reference is built before the request and again after it, so the answer is compared with
    // the state the route saw, and the second build shows the route left the cache unchanged.
    const std::string before = tree(a.received, a.self, a.pub);
    Answer got = Call<Messages>("POST", a.body);
    EXPECT_EQ(tree(a.received, a.self, a.pub), before) << "the cache changed under the test";
    EXPECT_EQ(got.code, 200) << a.body;
    EXPECT_EQ(got.body, before) << a.body;
  }
  // Empties the cache so these cached messages do not reach later tests.
  messages::InvalidateCaches();
}

}  // namespace
}  // namespace orvella::controllers
