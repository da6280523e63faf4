// The current identity's account on a real settings file: which identity's
// client it gives as the choice changes, that it builds each identity once,
// and the answers the controllers give when there is none or it cannot be
// read.
#include "app/controllers/account.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/controllers/helpers.h"
#include "app/controllers/identity.h"
#include "app/models/rows.h"
#include "app/models/store.h"
#include "db/refs.h"
#include "lib/base/bytes.h"
#include "lib/log/diag_capture.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/identity/identity.h"
#include "testing/settings_fixture.h"

namespace orvella::controllers {
namespace {

namespace ident = tarnpost::identity;

constexpr const char* kTracker = "tracker.test:2048";
constexpr const char* kServerAt = "127.0.0.1:9";

using testing::Answer;

class AccountTest : public testing::SettingsTest {
 public:
  void SetUp() override {
    tracker_ = kTracker;
    SettingsTest::SetUp();
    auto server = ident::CreateIdentity();
    ASSERT_TRUE(server) << server.error().text;
    server_ = std::move(*server);
  }

  // An identity row with its account server and first alias, as
  // "/identity/new" stores one.
  std::string AddIdentity(const std::string& alias) {
    auto id = ident::CreateIdentity();
    EXPECT_TRUE(id) << id.error().text;
    auto row = models::CreateIdentityFromDispatch(**id, "");
    EXPECT_TRUE(row) << row.error().text;
    row->Server = kServerAt;
    row->ServerKey = HexEncode(tarnpost::crypto::RSAToBytes(server_->Address->EncryptionKey));
    row->ServerFingerprint = server_->Address->String();
    row->ServerAlias = "server@" + std::string(kTracker);
    EXPECT_TRUE(Identities()->Insert(db::RowRef(&*row)).Exec(*store_));
    models::Alias a;
    a.Identity = db::ForeignKey(db::RowRef(&*row));
    a.Location = kTracker;
    a.Username = alias;
    EXPECT_TRUE((*tables_)["alias"]->Insert(db::RowRef(&a)).Exec(*store_));
    return (*id)->Address->String();
  }

  db::Table* Identities() { return TableNamed(*tables_, "identity"); }

  // The fingerprint of the current account's client.
  std::string ClientOf(const Account& account) {
    auto client = account.Client();
    EXPECT_TRUE(client) << client.error().text;
    return client ? (*client)->Key->Address->String() : "";
  }

  static Answer Of(const framework::ViewPtr& view) { return testing::Written(*view); }

  std::shared_ptr<ident::Identity> server_;
};

TEST_F(AccountTest, WithoutACurrentIdentityEveryUserGetsTheRefusalOfItsKind) {
  log::DiagnosticLines lines;
  auto account = accounts_->Current(Identities());
  ASSERT_FALSE(account);
  EXPECT_TRUE(account.error().IsNotFound());
  EXPECT_EQ(account.error().text, kNoIdentity);

  Answer a = Of(CurrentIdentityOrError(*accounts_, Identities()).view());
  EXPECT_EQ(a.code, 422);
  EXPECT_EQ(a.body, kNoIdentity);
  a = Of(CurrentDAPClient(*accounts_, Identities()).view());
  EXPECT_EQ(a.code, 422);
  EXPECT_EQ(a.body, kNoIdentity);
  a = Of(createContactsProfileRetriever(*accounts_, *tables_).view());
  EXPECT_EQ(a.code, 422);

  auto manager = constructManager(*accounts_, *tables_, nullptr);
  ASSERT_FALSE(manager);
  EXPECT_EQ(manager.error().text, kNoManager);
  EXPECT_TRUE(lines.Take().empty());
}

TEST_F(AccountTest, SwitchingTheCurrentIdentityGivesTheNewAccountsClient) {
  const std::string alice = AddIdentity("alice");
  const std::string bob = AddIdentity("bob");
  ASSERT_TRUE(store_->Set("current_identity", alice));

  auto first = accounts_->Current(Identities());
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->Row.Fingerprint, alice);
  EXPECT_EQ(ClientOf(*first), alice);
  auto client = *first->Client();
  EXPECT_EQ(client->Server->Location, kServerAt);
  EXPECT_EQ(client->Server->String(), server_->Address->String());
  auto router = first->Router();
  ASSERT_TRUE(router);
  EXPECT_EQ((*router)->TrackerList, std::vector<std::string>{kTracker});
  EXPECT_EQ((*router)->Origin, client->Key);

  // The same identity is not built again.
  auto again = accounts_->Current(Identities());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Client()->get(), client.get());

  // Chosen through the route: the next request works for bob.
  framework::Request choose;
  choose.method = "POST";
  choose.body = R"({"fingerprint":")" + bob + R"("})";
  EXPECT_EQ(Of(CurrentIdentity(tables_, store_, accounts_).Handle(choose)).code, 200);
  auto switched = accounts_->Current(Identities());
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->Row.Fingerprint, bob);
  EXPECT_EQ(ClientOf(*switched), bob);
  auto manager = constructManager(*accounts_, *tables_, nullptr);
  ASSERT_TRUE(manager) << manager.error().text;
  EXPECT_EQ(manager->Client->Key->Address->String(), bob);
  EXPECT_EQ(manager->Identity.Fingerprint, bob);
  auto retriever = createContactsProfileRetriever(*accounts_, *tables_);
  ASSERT_TRUE(retriever);
  EXPECT_EQ(retriever->id->Address->String(), bob);

  // Chosen by another writer of the settings file: counted all the same.
  ASSERT_TRUE(store_->Set("current_identity", alice));
  auto back = accounts_->Current(Identities());
  ASSERT_TRUE(back);
  EXPECT_EQ(ClientOf(*back), alice);

  // A row rewritten under it builds afresh, and so does an announced change.
  models::Identity row = back->Row;
  row.Server = "127.0.0.1:10";
  ASSERT_TRUE(Identities()->Update(db::RowRef(&row)).Exec(*store_));
  auto moved = accounts_->Current(Identities());
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved->Client())->Server->Location, "127.0.0.1:10");
  accounts_->Changed();
  auto rebuilt = accounts_->Current(Identities());
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(rebuilt->Client()->get(), moved->Client()->get());
  EXPECT_EQ(ClientOf(*rebuilt), alice);
}

TEST_F(AccountTest, AnIdentityThatCannotBeHadGivesTheSharedErrorAfterItsLine) {
  const std::string alice = AddIdentity("alice");
  // Nobody has this fingerprint: an empty row, and no client to build.
  ASSERT_TRUE(store_->Set("current_identity", "ab"));
  {
    log::DiagnosticLines lines;
    auto account = accounts_->Current(Identities());
    ASSERT_TRUE(account) << account.error().text;
    EXPECT_EQ(account->Row.Fingerprint, "");
    EXPECT_FALSE(account->Client());
    Answer a = Of(CurrentDAPClient(*accounts_, Identities()).view());
    EXPECT_EQ(a.code, 500);
    EXPECT_EQ(a.body, "Internal service error.");
    EXPECT_EQ(lines.TakeText().rfind("Error getting DAPClientFromID ", 0), 0u);
    EXPECT_EQ(constructManager(*accounts_, *tables_, nullptr).error(), account->Client().error());
  }

  ASSERT_TRUE(store_->Set("current_identity", alice));
  ASSERT_TRUE(accounts_->Current(Identities()));
  struct Case {
    const char* name;
    std::string drop;  // the table that goes
    const char* line;  // the start of the line written
  };
  const Case cases[] = {
      {"identity table", "identity", "Error getting identity: "},
      {"settings table", store_->TableName(), "Error getting current identity. "},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store_->NamedExec("DROP TABLE " + c.drop, {})) << c.name;
    log::DiagnosticLines lines;
    Answer a = Of(CurrentIdentityOrError(*accounts_, Identities()).view());
    EXPECT_EQ(a.code, 500) << c.name;
    EXPECT_EQ(a.body, "Internal service error.") << c.name;
    std::vector<std::string> written = lines.Take();
    ASSERT_EQ(written.size(), 1u) << c.name;
    EXPECT_EQ(written[0].rfind(c.line, 0), 0u) << c.name << ": " << written[0];
    // The message manager's users see only that there is no account.
    EXPECT_EQ(constructManager(*accounts_, *tables_, nullptr).error().text, kNoManager);
  }
}

// The key reads the identity's first alias from the store. A read that
// fails for a while fails those requests only: once the store answers again,
// the next request has the key without anyone saying the identity changed.
TEST_F(AccountTest, AKeyThatFailedOnTheStoreIsBuiltAgainByTheNextRequest) {
  const std::string alice = AddIdentity("alice");
  ASSERT_TRUE(store_->Set("current_identity", alice));
  ASSERT_TRUE(store_->NamedExec("ALTER TABLE alias RENAME TO away", {}));
  auto account = accounts_->Current(Identities());
  ASSERT_TRUE(account) << account.error().text;
  EXPECT_FALSE(account->Key());
  EXPECT_FALSE(account->Client());

  ASSERT_TRUE(store_->NamedExec("ALTER TABLE away RENAME TO alias", {}));
  account = accounts_->Current(Identities());
  ASSERT_TRUE(account) << account.error().text;
  auto key = account->Key();
  ASSERT_TRUE(key) << key.error().text;
  EXPECT_EQ((*key)->Address->String(), alice);
  EXPECT_EQ(ClientOf(*account), alice);
}

}  // namespace
}  // namespace orvella::controllers
