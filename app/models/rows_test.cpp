/*
 * Exercises the model rows against a real SQLite file opened through CreateStore: the schema
 * CreateTables builds, what it does when run again or on an older table, how it reports failures,
 * and the indexes that listing sent messages relies on. Each row type is carried through insert,
 * read, update, list and delete, and references between rows, their JSON forms and the conversions
 * to and from protocol identities and server addresses are checked. The fixture makes a fresh
 * directory per test, and Reopen closes and reopens the file, running CreateTables again each
 * time, so persistence and upgrades are seen as a restart would see them.
 */
#include "app/models/rows.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/models/sent.h"
#include "app/models/store.h"
#include "lib/log/diag_capture.h"
#include "tarnpost/crypto/crypto.h"

namespace orvella::models {
namespace {

namespace ident = tarnpost::identity;

std::shared_ptr<ident::Identity> TestIdentity() {
  // Built on the first call and kept in a function-local static, so every test in the process
  // shares one generated identity.
  static std::shared_ptr<ident::Identity> id = ident::CreateIdentity().value();
  return id;
}

class RowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Memory-backed when possible: these tests are about SQL, not the disk.
    std::string tmpl = (std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") +
                       std::string("/orvella-models-XXXXXX");
    // mkdtemp replaces the trailing XXXXXX of tmpl's buffer in place with a unique name and
    // creates the directory; it returns null on failure, which stops the setup here.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    Reopen();
  }
  void TearDown() override {
    // The store is released first so the database file is closed before its directory is removed.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  void Reopen() {
    // The old connection is dropped before the same file is opened again; CreateTables then runs
    // on an existing file, which is how the upgrade and index tests observe a restart.
    store_.reset();
    store_ = CreateStore(dir_ + "/settings.db").value();
    auto [tables, err] = CreateTables(*store_);
    // A Status holds a value on success, so has_value is the success check; the error text is only
    // read when it fails.
    ASSERT_TRUE(err.has_value()) << err.error().text;
    tables_ = tables;
  }
  // at throws for a name that CreateTables did not return.
  db::Table& T(const std::string& name) { return *tables_.at(name); }

  // Runs the text with no arguments and gathers every row in order.
  std::vector<std::vector<sql::Value>> Query(const std::string& q) {
    std::vector<std::vector<sql::Value>> out;
    auto rows = store_->NamedQuery(q, {}).value();
    while (rows->Next()) out.push_back(rows->Row());
    return out;
  }
  // Every table and index with its stored statement, sorted by name, so two calls can be compared
  // as text.
  std::string Schema() {
    std::string out;
    for (auto& row : Query("SELECT name, sql FROM sqlite_master ORDER BY name")) {
      out += row[0].str() + ": " + row[1].str() + "\n";
    }
    return out;
  }

  std::string dir_;
  std::shared_ptr<Store> store_;
  db::TableMap tables_;
};

TEST_F(RowsTest, TheNineTables) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"identity",
       "id integer, nickname text, fingerprint text, server text, server_key text, "
       "server_fingerprint text, server_alias text, data blob, protected numeric, profile integer"},
      {"alias", "id integer, identity integer, location text, username text"},
      {"profile", "id integer, name text, image text, description text"},
      {"contact", "id integer, name text, image text, notify numeric"},
      {"address",
       "id integer, contact integer, alias text, fingerprint text, encryption_key blob, location "
       "text, subscribed numeric"},
      {"list", "id integer, name text, parent integer"},
      {"contact_membership", "id integer, contact integer, list integer"},
      {"message",
       "id integer, name text, to text, from text, alert numeric, incoming numeric, date unknown"},
      {"component", "id integer, message integer, name text, data blob"},
      {"outgoing_alert",
       "id integer, name text, sender text, recipient text, location text, first_failure "
       "unknown, next_try unknown, pause unknown, frame blob"},
  };
  EXPECT_EQ(tables_.size(), 10u);
  for (const auto& [table, columns] : expected) {
    SCOPED_TRACE(table);
    EXPECT_EQ(tables_.count(table), 1u);
    std::string got, quoted;
    for (auto& row :
         Query("SELECT name, lower(type), pk FROM pragma_table_info('" + table + "')")) {
      if (!got.empty()) got += ", ";
      if (!quoted.empty()) quoted += ", ";
      got += row[0].str() + " " + row[1].str();
      quoted += "\"" + row[0].str() + "\" " + row[1].str();
      // Only the id column is part of the primary key: pk is 1 for it and 0 for every other
      // column.
      EXPECT_EQ(row[2].int_value(), row[0].str() == "id" ? 1 : 0);
    }
    EXPECT_EQ(got, columns);
    // The statement as stored, word for word.
    auto sql = Query("SELECT sql FROM sqlite_master WHERE name = '" + table + "'");
    ASSERT_EQ(sql.size(), 1u);
    // For list the stored text must read CREATE TABLE list ("id" integer, "name" text, "parent"
    // integer, CONSTRAINT list_pk PRIMARY KEY (id)), with each column name quoted and the
    // constraint named after the table.
    EXPECT_EQ(sql[0][0].str(), "CREATE TABLE " + table + " (" + quoted + ", CONSTRAINT " + table +
                                   "_pk PRIMARY KEY (id))");
  }
}

TEST_F(RowsTest, CreateTablesAgainChangesNothing) {
  std::string before = Schema();
  Profile p{0, "n", "i", "d"};
  ASSERT_TRUE(T("profile").Insert(&p).Exec(*store_).has_value());
  // Running CreateTables on a file that already has the tables and a row must succeed, return all
  // ten tables and leave the stored schema, indexes included, and the row untouched.
  auto [tables, err] = CreateTables(*store_);
  EXPECT_TRUE(err.has_value());
  EXPECT_EQ(tables.size(), 10u);
  EXPECT_EQ(Schema(), before);
  EXPECT_EQ(Query("SELECT count(*) FROM profile")[0][0], sql::Value(1));
}

// A table of alerts to send again made before alerts kept their frame gets
// the column when the tables are next created; its rows stay, with no frame.
TEST_F(RowsTest, AnOlderOutgoingAlertTableGetsTheFrameColumn) {
  // Dropping frame recreates a table from before the column, and the insert leaves a row that
  // never had it.
  ASSERT_TRUE(store_->NamedExec("ALTER TABLE outgoing_alert DROP COLUMN frame", {}).has_value());
  ASSERT_TRUE(store_
                  ->NamedExec("INSERT INTO outgoing_alert (name, sender, recipient, location, "
                              "first_failure, next_try, pause) VALUES ('m', 's', 'r', 'l', 1, 2, 3)",
                              {})
                  .has_value());
  Reopen();
  std::vector<OutgoingAlert> rows;
  // After Reopen the column exists and the old row reads with an empty Frame; writing one through
  // Update and reading it back shows the added column stores bytes.
  ASSERT_TRUE(T("outgoing_alert").Get().All(*store_, &rows).has_value());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Name, "m");
  EXPECT_TRUE(rows[0].Frame.empty());
  rows[0].Frame = Bytes("\x01\x02");
  ASSERT_TRUE(T("outgoing_alert").Update(&rows[0]).Exec(*store_).has_value());
  OutgoingAlert read;
  ASSERT_TRUE(T("outgoing_alert").Get().Where("id", rows[0].Id).One(*store_, &read).has_value());
  EXPECT_EQ(read.Frame, Bytes("\x01\x02"));
  Reopen();  // and again, with the column there
  // The second creation must not add the column again or fail; the count shows the table and its
  // row were kept.
  EXPECT_EQ(Query("SELECT count(*) FROM outgoing_alert")[0][0], sql::Value(1));
}

// The selects that listing the sent messages makes, once per request and
// once per message, search an index instead of scanning their table, and the
// sent list's one select sorts nothing (its rows come in the index's order);
// a file made before the indexes gets them when the tables are next created.
TEST_F(RowsTest, ListingMessagesSearchesIndexes) {
  // EXPLAIN QUERY PLAN gives one row per plan step whose last column is its detail text, which
  // starts with SEARCH or SCAN and the table name; the steps are joined with semicolons.
  auto explain = [&](const std::string& text, const sql::Args& args) {
    std::string detail;
    auto rows = store_->NamedQuery("EXPLAIN QUERY PLAN " + text, args).value();
    while (rows->Next()) detail += rows->Row().back().str() + ";";
    return detail;
  };
  auto plan = [&](const std::string& table, const std::string& column) {
    // The same single-column select the table layer issues, compiled to text and bound arguments,
    // with 1 as a placeholder value.
    db::Compiled select = T(table).Get().Where(column, 1).Compile();
    return explain(select.text, select.args);
  };
  struct Lookup {
    std::string table, column, index;
  };
  const Lookup lookups[] = {
      {"identity", "fingerprint", "identity_fingerprint"},  // the current identity
      {"alias", "identity", "alias_identity"},              // its alias
      {"message", "from", "message_from_date"},             // its sent messages
      {"component", "message", "component_message"},        // each one's components
  };
  // SQLite reports a TEMP B-TREE step when it must sort rows for ORDER BY, so its absence shows
  // the sent select reads rows in index order.
  auto searched = [&] {
    for (const auto& [table, column, index] : lookups) {
      std::string detail = plan(table, column);
      EXPECT_TRUE(detail.starts_with("SEARCH " + table + " USING INDEX")) << detail;
    }
    std::string sent = explain(std::string(SentMessagesQuery()), {{"from", "ab"}});
    EXPECT_NE(sent.find("USING INDEX message_from_date"), std::string::npos) << sent;
    EXPECT_NE(sent.find("USING INDEX component_message"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("TEMP B-TREE"), std::string::npos) << sent;
  };
  searched();
  for (const auto& [table, column, index] : lookups) {
    // Dropping each index must turn its lookup into a full SCAN, which shows the SEARCH above came
    // from that index; Reopen then has to create all four again.
    ASSERT_TRUE(store_->NamedExec("DROP INDEX " + index, {}).has_value());
    EXPECT_TRUE(plan(table, column).starts_with("SCAN " + table)) << plan(table, column);
  }
  Reopen();
  searched();
}

// Table names share SQLite's namespace with index names, so the indexes named contact and profile
// make those two tables impossible to create.
TEST_F(RowsTest, FailuresArePrintedInCreationOrderAndReturnedInErrorOrder) {
  std::filesystem::create_directory(dir_ + "/other");
  auto fresh = CreateStore(dir_ + "/other/settings.db").value();
  // An index takes the name, so the table cannot be made even with IF NOT EXISTS.
  ASSERT_TRUE(fresh
                  ->NamedExec("CREATE TABLE other (x); CREATE INDEX contact ON other (x); "
                              "CREATE INDEX profile ON other (x);",
                              {})
                  .has_value());
  // lines gathers the diagnostic lines printed while it exists; Take hands them back.
  log::DiagnosticLines lines;
  auto [tables, err] = CreateTables(*fresh);
  // Profile's failure is printed before contact's, yet the returned error is contact's, because
  // the returned failure follows the header's fixed order, where contact comes before profile.
  EXPECT_EQ(lines.Take(),
            (std::vector<std::string>{"err7 there is already an index named profile",
                                      "err3 there is already an index named contact"}));
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().text, "there is already an index named contact");
  EXPECT_EQ(tables.size(), 10u);
  // Even a table that could not be created has a non-null entry in the map.
  EXPECT_NE(tables.at("contact"), nullptr);
}

// Insert, read back, update, list and delete one row of a table.
template <db::Row R>
void RoundTrip(Store& store, db::Table& table, R row, const std::function<void(R&)>& change,
               const std::function<void(const R&, const R&)>& same) {
  // Insert must assign a positive Id. The row is then read with One and compared through same,
  // changed and updated, listed with All to find exactly one match, and deleted with one affected
  // row, after which the same select finds nothing.
  ASSERT_TRUE(table.Insert(&row).Exec(store).has_value());
  ASSERT_GT(row.Id, 0);
  R read;
  ASSERT_TRUE(table.Get().Where("id", row.Id).One(store, &read).has_value());
  EXPECT_EQ(read.Id, row.Id);
  same(row, read);
  change(read);
  ASSERT_TRUE(table.Update(&read).Exec(store).has_value());
  std::vector<R> all;
  ASSERT_TRUE(table.Get().Where("id", row.Id).All(store, &all).has_value());
  ASSERT_EQ(all.size(), 1u);
  same(read, all[0]);
  auto del = table.Delete(&read).Exec(store);
  ASSERT_TRUE(del.has_value());
  EXPECT_EQ(del->RowsAffected().value(), 1);
  all.clear();
  ASSERT_TRUE(table.Get().Where("id", row.Id).All(store, &all).has_value());
  EXPECT_TRUE(all.empty());
}

TEST_F(RowsTest, EveryRowTypeRoundTrips) {
  // The length is given so the leading zero byte is kept; the four bytes put a NUL and the highest
  // byte values through blob columns.
  Bytes binary("\x00\x01\xfe\xff", 4);
  // Fields follow declaration order; Profile points at id 3 though no profile row exists, and the
  // insert still succeeds, so the reference is stored as a plain integer.
  RoundTrip<Identity>(
      *store_, T("identity"),
      Identity{0, "nick", "fp", "host:1", "00ab", "cd", "srv", binary, true, nullptr,
               std::make_shared<db::HasOne>(3), false},
      [](Identity& r) { r.Nickname = "other"; },
      [](const Identity& a, const Identity& b) {
        EXPECT_EQ(a.Nickname, b.Nickname);
        EXPECT_EQ(a.ServerFingerprint, b.ServerFingerprint);
        EXPECT_EQ(a.Data, b.Data);
        EXPECT_EQ(a.Protected, b.Protected);
        EXPECT_EQ(b.Profile->Value, 3);
      });
  RoundTrip<Alias>(
      *store_, T("alias"), Alias{0, std::make_shared<db::HasOne>(2), "example.com", "bob"},
      [](Alias& r) { r.Username = "carol"; },
      [](const Alias& a, const Alias& b) {
        EXPECT_EQ(a.String(), b.String());
        EXPECT_EQ(b.Identity->Value, 2);
      });
  RoundTrip<Profile>(
      *store_, T("profile"), Profile{0, "n", "img", "desc"},
      [](Profile& r) { r.Description = "new"; },
      [](const Profile& a, const Profile& b) {
        EXPECT_EQ(a.Name, b.Name);
        EXPECT_EQ(a.Description, b.Description);
      });
  RoundTrip<Contact>(
      *store_, T("contact"), Contact{0, "c", "i", true}, [](Contact& r) { r.Notify = false; },
      [](const Contact& a, const Contact& b) {
        EXPECT_EQ(a.Name, b.Name);
        EXPECT_EQ(a.Notify, b.Notify);
      });
  RoundTrip<Address>(
      *store_, T("address"),
      Address{0, std::make_shared<db::HasOne>(4), "a@b", "f", binary, "l", true},
      [](Address& r) { r.Subscribed = false; },
      [&](const Address& a, const Address& b) {
        EXPECT_EQ(a.Alias, b.Alias);
        EXPECT_EQ(b.EncryptionKey, binary);
        EXPECT_EQ(a.Subscribed, b.Subscribed);
        EXPECT_EQ(b.Contact->Value, 4);
      });
  RoundTrip<List>(
      *store_, T("list"), List{0, "friends", std::make_shared<db::HasOne>(1)},
      [](List& r) { r.Name = "family"; },
      [](const List& a, const List& b) { EXPECT_EQ(a.Name, b.Name); });
  // The update moves the membership from list 6 to list 7; reading back compares the list ids and
  // checks contact 5 is unchanged.
  RoundTrip<ContactMembership>(
      *store_, T("contact_membership"),
      ContactMembership{0, std::make_shared<db::HasOne>(5), std::make_shared<db::HasOne>(6)},
      [](ContactMembership& r) { r.List = std::make_shared<db::HasOne>(7); },
      [](const ContactMembership& a, const ContactMembership& b) {
        EXPECT_EQ(a.List->Value, b.List->Value);
        EXPECT_EQ(b.Contact->Value, 5);
      });
  // Date is 1 << 40, that is 1099511627776, beyond 32 bits, so the date column must keep a 64-bit
  // value.
  RoundTrip<Message>(
      *store_, T("message"), Message{0, "m", "A,B", "ff", true, false, int64_t{1} << 40},
      [](Message& r) { r.Incoming = true; },
      [](const Message& a, const Message& b) {
        EXPECT_EQ(a.To, b.To);
        EXPECT_EQ(a.Date, b.Date);
        EXPECT_EQ(a.Incoming, b.Incoming);
      });
  RoundTrip<Component>(
      *store_, T("component"), Component{0, std::make_shared<db::HasOne>(8), "body", binary},
      [](Component& r) { r.Name = "title"; },
      [&](const Component& a, const Component& b) {
        EXPECT_EQ(a.Name, b.Name);
        EXPECT_EQ(b.Data, binary);
      });
}

TEST_F(RowsTest, ReferencesBetweenRows) {
  Profile profile{0, "Bob", "", ""};
  ASSERT_TRUE(T("profile").Insert(&profile).Exec(*store_).has_value());
  Identity identity;
  identity.Fingerprint = "fp";
  // ForeignKey takes the profile after Insert has set its Id, so the identity stores 1.
  identity.Profile = db::ForeignKey(&profile);
  ASSERT_TRUE(T("identity").Insert(&identity).Exec(*store_).has_value());
  for (const char* user : {"bob", "robert"}) {
    Alias alias{0, db::ForeignKey(&identity), "example.com", user};
    ASSERT_TRUE(T("alias").Insert(&alias).Exec(*store_).has_value());
  }

  Identity read;
  ASSERT_TRUE(T("identity").Get().Where("fingerprint", "fp").One(*store_, &read).has_value());
  std::vector<Alias> aliases;
  // Read with One, Aliases is a select by this identity's id and returns both aliases inserted
  // above.
  ASSERT_TRUE(read.Aliases->All(*store_, &aliases).has_value());
  EXPECT_EQ(aliases.size(), 2u);
  Profile p;
  ASSERT_TRUE(read.Profile->One(*store_, &p).has_value());
  EXPECT_EQ(p.Name, "Bob");
  Identity back;
  ASSERT_TRUE(
      aliases[0].Identity == nullptr ||
      T("identity").Get().Where("id", aliases[0].Identity->Value).One(*store_, &back).has_value());
  EXPECT_EQ(back.Fingerprint, "fp");

  // The JSON of a listed identity: references as scanned.
  std::vector<Identity> listed;
  ASSERT_TRUE(T("identity").Get().All(*store_, &listed).has_value());
  // A row listed with All has no select in Aliases, so it dumps as null and Profile as its bare
  // Value; Id and Data do not appear in the JSON.
  json::Json j = db::RowToJSON(&listed.at(0));
  EXPECT_EQ(
      json::Dump(j),
      R"({"Nickname":"","Fingerprint":"fp","Server":"","ServerKey":"","ServerFingerprint":"",)"
      R"("ServerAlias":"","Protected":false,"Aliases":null,"Profile":{"Value":1},"Current":false})");
  // Read with One, the references carry their selects.
  json::Json loaded = db::RowToJSON(&read);
  // Read with One, Aliases serializes as the select itself: table alias, identity equal to 1, with
  // no limit or order.
  EXPECT_EQ(
      json::Dump(loaded["Aliases"]),
      R"({"Table":"alias","WhereClause":[{"Name":"identity","Value":1}],"LimitClause":null,"OrderClause":null})");
  EXPECT_EQ(loaded["Profile"]["Value"], 1);
  EXPECT_EQ(loaded["Profile"]["Table"], "profile");

  // Contacts, their addresses and lists.
  Contact contact{0, "Carol", "", true};
  ASSERT_TRUE(T("contact").Insert(&contact).Exec(*store_).has_value());
  Address address{0, db::ForeignKey(&contact), "carol@example.com", "", {}, "", true};
  ASSERT_TRUE(T("address").Insert(&address).Exec(*store_).has_value());
  List parent{0, "all"};
  ASSERT_TRUE(T("list").Insert(&parent).Exec(*store_).has_value());
  List child{0, "close", db::ForeignKey(&parent)};
  ASSERT_TRUE(T("list").Insert(&child).Exec(*store_).has_value());
  ContactMembership m{0, db::ForeignKey(&contact), db::ForeignKey(&child)};
  ASSERT_TRUE(T("contact_membership").Insert(&m).Exec(*store_).has_value());

  Contact c;
  ASSERT_TRUE(T("contact").Get().Where("id", contact.Id).One(*store_, &c).has_value());
  // LoadIdentities reads the contact's address rows into Identities, here the single address.
  ASSERT_TRUE(c.LoadIdentities(*store_, tables_).has_value());
  ASSERT_EQ(c.Identities->size(), 1u);
  EXPECT_EQ((*c.Identities)[0].Alias, "carol@example.com");
  std::vector<ContactMembership> memberships;
  // The contact's List reference selects its membership rows, not list rows.
  ASSERT_TRUE(c.List->All(*store_, &memberships).has_value());
  ASSERT_EQ(memberships.size(), 1u);
  std::vector<List> children;
  List p2;
  ASSERT_TRUE(T("list").Get().Where("id", parent.Id).One(*store_, &p2).has_value());
  ASSERT_TRUE(p2.Children->All(*store_, &children).has_value());
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].Name, "close");
  // A Contact dumps with lowercase keys, Notify under favorite, its loaded addresses without
  // contact or encryption_key, and null for profile and lists, which were never filled.
  EXPECT_EQ(json::Dump(db::RowToJSON(&c)),
            R"({"id":1,"name":"Carol","image":"","favorite":true,"addresses":[{"id":1,)"
            R"("alias":"carol@example.com","fingerprint":"","location":"","subscribed":true}],)"
            R"("profile":null,"lists":null})");

  // Reopening the store keeps every row.
  Reopen();
  // Rows written before Reopen are still there after the file is opened again.
  EXPECT_EQ(Query("SELECT count(*) FROM alias")[0][0], sql::Value(2));
  EXPECT_EQ(Query("SELECT count(*) FROM contact_membership")[0][0], sql::Value(1));
}

TEST_F(RowsTest, ContactJsonReadsBack) {
  Contact c;
  auto j = json::Parse(R"({"ID":4,"Name":"x","favorite":true,"addresses":[{"alias":"a@b"}],)"
                       R"("profile":{"name":"P"},"lists":[],"unknown":1})");
  // ID is accepted for Id, favorite sets Notify, nested objects fill addresses and profile, an
  // empty lists array gives a present but empty vector, and the unknown key is ignored.
  ASSERT_TRUE(db::RowFromJSON(*j, &c).has_value());
  EXPECT_EQ(c.Id, 4);
  EXPECT_TRUE(c.Notify);
  ASSERT_TRUE(c.Identities.has_value());
  EXPECT_EQ(c.Identities->at(0).Alias, "a@b");
  EXPECT_EQ(c.Profile->Name, "P");
  EXPECT_TRUE(c.Lists.has_value() && c.Lists->empty());
  // addresses must be an array; an object makes the whole read fail.
  EXPECT_FALSE(db::RowFromJSON(*json::Parse(R"({"addresses":{}})"), &c).has_value());
}

TEST(AliasTest, TextForm) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"_namecoin", "bob", "/bob"}, {"example.com", "bob", "bob@example.com"}, {"", "", "@"}};
  // The _namecoin location is replaced by a leading slash; with both fields empty the text is a
  // lone "@".
  for (auto [location, user, text] : cases) {
    Alias a;
    a.Location = location;
    a.Username = user;
    EXPECT_EQ(a.String(), text);
  }
}

TEST_F(RowsTest, IdentitiesToAndFromTheProtocol) {
  auto id = TestIdentity();
  // The password only decides Protected; the fingerprint is the protocol address in text form.
  EXPECT_FALSE(CreateIdentityFromDispatch(*id, "").value().Protected);
  Identity row = CreateIdentityFromDispatch(*id, "secret").value();
  EXPECT_TRUE(row.Protected);
  EXPECT_EQ(row.Fingerprint, id->Address->String());
  row.Server = "server.example:1234";
  ASSERT_TRUE(T("identity").Insert(&row).Exec(*store_).has_value());

  // Any non-empty password is refused with this exact text.
  auto refused = row.ToDispatch(*store_, "pw");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "We don't support encryption yet.");

  auto none = row.ToDispatch(*store_, "").value();
  EXPECT_EQ(none->Address->String(), id->Address->String());
  EXPECT_EQ(none->Address->Location, "server.example:1234");
  // With no alias row, the alias equals the text of an empty Alias, and the location comes from
  // the row's Server.
  EXPECT_EQ(none->Address->Alias, "@");

  Alias alias{0, db::ForeignKey(&row), "example.com", "bob"};
  ASSERT_TRUE(T("alias").Insert(&alias).Exec(*store_).has_value());
  Identity read;
  ASSERT_TRUE(T("identity").Get().Where("id", row.Id).One(*store_, &read).has_value());
  // Once an alias exists and the row is read with One, that alias is used.
  EXPECT_EQ(read.ToDispatch(*store_, "").value()->Address->Alias, "bob@example.com");

  // A row read with All has no alias select: a clear error, no crash.
  std::vector<Identity> all;
  ASSERT_TRUE(T("identity").Get().All(*store_, &all).has_value());
  EXPECT_FALSE(all[0].ToDispatch(*store_, "").has_value());

  // Data that is not a private-key record makes the conversion fail.
  read.Data = "garbage";
  EXPECT_FALSE(read.ToDispatch(*store_, "").has_value());
}

TEST(ServerAddressTest, FromTheIdentityRow) {
  auto server = TestIdentity();
  Identity row;
  row.Server = "dispatch.example:1999";
  // The server key is stored as the hexadecimal of the RSA key bytes and the fingerprint as the
  // address text; the address built back must match both and take Location and Alias from the row.
  row.ServerKey = HexEncode(tarnpost::crypto::RSAToBytes(server->Address->EncryptionKey));
  row.ServerFingerprint = server->Address->String();
  row.ServerAlias = "srv@example";
  auto address = row.CreateServerFromIdentity();
  ASSERT_TRUE(address.has_value()) << address.error().text;
  EXPECT_EQ((*address)->String(), server->Address->String());
  EXPECT_EQ((*address)->Location, "dispatch.example:1999");
  EXPECT_EQ((*address)->Alias, "srv@example");
  EXPECT_EQ(tarnpost::crypto::RSAToBytes((*address)->EncryptionKey),
            tarnpost::crypto::RSAToBytes(server->Address->EncryptionKey));

  // Three failing cases: a key that is not hexadecimal, a hexadecimal key that is not an RSA key,
  // and a valid key with a fingerprint that is not hexadecimal.
  for (auto [key, fingerprint] :
       {std::pair{"zz", "00"}, std::pair{"0011", "00"}, std::pair{row.ServerKey.c_str(), "0g"}}) {
    Identity bad = row;
    bad.ServerKey = key;
    bad.ServerFingerprint = fingerprint;
    EXPECT_FALSE(bad.CreateServerFromIdentity().has_value()) << key << " " << fingerprint;
  }
}

}  // namespace
}  // namespace orvella::models
