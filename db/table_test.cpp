/*
 * Exercises the row-to-table mapping on SQLite. It covers snake-case names, column types per
 * driver, the schema a row type creates, the statements built for a row, a full
 * insert/read/update/delete cycle, scan errors, rows without a key, references and the JSON form.
 * Each TableTest gets its own temporary directory and database file with a fresh thing table,
 * removed in TearDown.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "db/db.h"

namespace orvella::db {
namespace {

using sql::Value;

// A row with every kind of field the mapper handles.
struct Thing {
  PrimaryKey Id = 0;
  std::string Name;
  OneRef Owner;
  ManyRef Items;
  std::string Secret;
  int64_t Count = 0;
  int64_t Stamp = 0;
  bool Flag = false;
  double Ratio = 0;
  Bytes Data;
  OneRef Parent;  // excluded by tag, but still a reference

  static const RowType& Describe() {
    // Secret gets no column and no JSON entry, Count is named count in JSON, and Items gets no
    // column, as the schema test below shows.
    static const RowType type = RowType::Make<Thing>(
        "Thing", {
                     Key("Id", &Thing::Id),
                     Text("Name", &Thing::Name),
                     One("Owner", &Thing::Owner, "table:owner"),
                     Many("Items", &Thing::Items, "table:item on:thing"),
                     Text("Secret", &Thing::Secret, "db:- json:-"),
                     Int("Count", &Thing::Count, "json:count"),
                     Int64("Stamp", &Thing::Stamp),
                     Bool("Flag", &Thing::Flag),
                     Float64("Ratio", &Thing::Ratio),
                     Blob("Data", &Thing::Data),
                     One("Parent", &Thing::Parent, "db:- table:ContactMembership on:ParentId"),
                 });
    return type;
  }
};

// No key at all.
struct Pair {
  std::string Key;
  Bytes Value;
  static const RowType& Describe() {
    static const RowType type =
        RowType::Make<Pair>("Pair", {Text("Key", &Pair::Key), Blob("Value", &Pair::Value)});
    return type;
  }
};

class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Memory-backed when possible: these tests are about SQL, not the disk.
    std::string tmpl = (std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") +
                       std::string("/orvella-db-XXXXXX");
    // mkdtemp fills in the XXXXXX in place, inside tmpl's buffer.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // mode=rwc creates the database file when it is absent.
    db_ = sql::Open("sqlite3", "file:" + dir_ + "/t.db?cache=shared&mode=rwc").value();
    Thing fresh;
    // Recreated before every test; err holds a value on success.
    auto [table, err] = CreateTableFromStruct("thing", *db_, false, &fresh);
    ASSERT_TRUE(err.has_value()) << err.error().text;
    table_ = table;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string SchemaOf(const std::string& table) {
    auto rows =
        db_->NamedQuery("SELECT sql FROM sqlite_master WHERE name = :n", {{"n", table}}).value();
    // A table that does not exist yields empty text.
    if (!rows->Next()) return "";
    return rows->Row()[0].str();
  }

  std::string dir_;
  std::shared_ptr<sql::Database> db_;
  std::shared_ptr<BasicTable> table_;
};

TEST(SnakeCaseTest, Names) {
  const std::pair<const char*, const char*> cases[] = {
      {"ServerKey", "server_key"},
      {"EncryptionKey", "encryption_key"},
      {"ServerFingerprint", "server_fingerprint"},
      {"Id", "id"},
      {"Identity", "identity"},
      {"contact_membership", "contact_membership"},
      {"Address2", "address"},
      {"ID", "i_d"},
      {"", ""},
      {"ContactMembership", "contact_membership"},
  };
  // As the cases show, digits are dropped, each capital starts a new word so ID becomes i_d, and
  // snake-case input is kept.
  for (auto [in, out] : cases) EXPECT_EQ(toSnakeCase(in), out) << in;
}

TEST(ColumnTypeTest, ByKindAndDriver) {
  auto lite = sql::Open("sqlite3", ":memory:").value();
  // Only the driver name is used by ConvertKindToDB.
  auto pg = sql::Open("postgres", "host=127.0.0.1 port=1").value();  // never connects
  struct Case {
    Kind kind;
    bool key;
    const char* sqlite;
    const char* postgres;
  };
  // kInt64 has no mapping and yields unknown for both drivers.
  const Case cases[] = {
      {Kind::kInt, true, "integer", "serial"},     {Kind::kInt, false, "integer", "integer"},
      {Kind::kBool, false, "numeric", "numeric"},  {Kind::kFloat64, false, "real", "real"},
      {Kind::kBytes, false, "blob", "bytea"},      {Kind::kText, false, "text", "text"},
      {Kind::kInt64, false, "unknown", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConvertKindToDB(*lite, c.kind, c.key), c.sqlite);
    EXPECT_EQ(ConvertKindToDB(*pg, c.kind, c.key), c.postgres);
  }
}

TEST_F(TableTest, CreatesColumnsInFieldOrder) {
  EXPECT_EQ(table_->TableName, "thing");
  EXPECT_EQ(table_->Key, "id");
  // SQLite stores the text without IF NOT EXISTS; Items and Secret get no column, stamp is
  // unknown, and parent is still an integer column.
  EXPECT_EQ(SchemaOf("thing"),
            "CREATE TABLE thing (\"id\" integer, \"name\" text, \"owner\" integer, \"count\" "
            "integer, \"stamp\" unknown, \"flag\" numeric, \"ratio\" real, \"data\" blob, "
            "\"parent\" integer, CONSTRAINT thing_pk PRIMARY KEY (id))");
  // Again: IF NOT EXISTS, nothing changes.
  Thing fresh;
  auto [again, err] = CreateTableFromStruct("thing", *db_, false, &fresh);
  EXPECT_TRUE(err.has_value());
  // Forced on an existing table: the error comes back with the table.
  auto [forced, ferr] = CreateTableFromStruct("thing", *db_, true, &fresh);
  // Force drops IF NOT EXISTS, so the existing table refuses, yet the table object comes back with
  // all nine fields.
  ASSERT_FALSE(ferr.has_value());
  EXPECT_NE(ferr.error().text.find("already exists"), std::string::npos);
  ASSERT_NE(forced, nullptr);
  EXPECT_EQ(forced->Fieldset.size(), 9u);
}

TEST_F(TableTest, WalkSkipsKeysWithoutAHandler) {
  Thing t;
  std::vector<std::string> seen;
  examineObject(&t,
                {.other = [&](const Value&, Kind, const FieldDesc& f) { seen.push_back(f.name); }});
  // Only the other handler is set, so Id, Owner, Items, Secret and Parent never reach it.
  EXPECT_EQ(seen, (std::vector<std::string>{"Name", "Count", "Stamp", "Flag", "Ratio", "Data"}));
}

TEST_F(TableTest, StatementsForARow) {
  Thing t;
  t.Id = 4;
  t.Name = "n";
  t.Owner = std::make_shared<HasOne>(9);
  // The key is left out of SET and used only in WHERE; zero values and the unset Parent are still
  // written.
  EXPECT_EQ(table_->Update(&t).Compile().text,
            "UPDATE thing SET \"name\" = :variable_name, \"owner\" = :variable_owner, \"count\" = "
            ":variable_count, \"stamp\" = :variable_stamp, \"flag\" = :variable_flag, \"ratio\" = "
            ":variable_ratio, \"data\" = :variable_data, \"parent\" = :variable_parent WHERE "
            "\"id\" = :variable_id");
  EXPECT_EQ(table_->Delete(&t).Compile().text, "DELETE FROM thing WHERE \"id\" = :variable_id");
  EXPECT_EQ(table_->Delete(&t).Compile().args, (Args{{"variable_id", 4}}));
  Compiled ins = table_->Insert(&t).Compile();
  EXPECT_EQ(ins.text,
            "INSERT INTO thing (\"name\", \"owner\", \"count\", \"stamp\", \"flag\", \"ratio\", "
            "\"data\", \"parent\") VALUES (:name, :owner, :count, :stamp, :flag, :ratio, :data, "
            ":parent)");
  EXPECT_EQ(ins.args.at("owner"), Value(9));
  EXPECT_EQ(ins.args.at("parent"), Value(0));  // no reference: 0
  EXPECT_EQ(ins.args.at("data").type(), sql::Type::kBytes);
  EXPECT_EQ(ins.args.at("name").type(), sql::Type::kText);
  // Secret's db:- tag keeps it out of the insert.
  EXPECT_EQ(ins.args.count("secret"), 0u);
}

TEST_F(TableTest, InsertReadUpdateDelete) {
  Thing t;
  t.Name = "first";
  t.Secret = "never stored";
  t.Stamp = int64_t{1} << 50;
  t.Flag = true;
  t.Ratio = 0.5;
  t.Data = std::string("\x00\xff", 2);
  // The post-step sets Id to the new id and rebuilds the references.
  ASSERT_TRUE(table_->Insert(&t).Exec(*db_).has_value());
  // The key is the new id and the references select by it.
  EXPECT_EQ(t.Id, 1);
  ASSERT_NE(t.Items, nullptr);
  EXPECT_EQ(t.Items->Compile().value().text,
            "SELECT * FROM item WHERE (\"thing\" = :variable_thing)");
  EXPECT_EQ(t.Items->Compile().value().args, (Args{{"variable_thing", 1}}));
  ASSERT_NE(t.Owner, nullptr);
  // Owner was unset before the insert, so afterwards it refers to id 0.
  EXPECT_EQ(t.Owner->Value, 0);
  EXPECT_EQ(t.Owner->Compile().value().text, "SELECT * FROM owner WHERE (\"id\" = :variable_id)");
  EXPECT_EQ(t.Parent->Compile().value().text,
            "SELECT * FROM contact_membership WHERE (\"parent_id\" = :variable_parent_id)");

  // Changed directly in the database, so the read below shows the stored value rather than the one
  // in memory.
  ASSERT_TRUE(db_->NamedExec("UPDATE thing SET owner = 7", {}).has_value());
  Thing read;
  // One replaces the limit of 10 with 1.
  ASSERT_TRUE(table_->Get().Where("id", 1).Limit(10).One(*db_, &read).has_value());
  EXPECT_EQ(read.Id, 1);
  EXPECT_EQ(read.Name, "first");
  // Secret was never stored, so the read leaves it empty.
  EXPECT_EQ(read.Secret, "");
  EXPECT_EQ(read.Stamp, int64_t{1} << 50);
  EXPECT_TRUE(read.Flag);
  EXPECT_EQ(read.Ratio, 0.5);
  EXPECT_EQ(read.Data, std::string("\x00\xff", 2));
  ASSERT_NE(read.Owner, nullptr);
  EXPECT_EQ(read.Owner->Value, 7);
  EXPECT_EQ(read.Owner->Compile().value().text,
            "SELECT * FROM owner WHERE (\"id\" = :variable_id)");
  EXPECT_EQ(read.Owner->Compile().value().args, (Args{{"variable_id", 7}}));

  read.Name = "second";
  auto upd = table_->Update(&read).Exec(*db_);
  ASSERT_TRUE(upd.has_value());
  EXPECT_EQ(upd->RowsAffected().value(), 1);
  std::vector<Thing> all;
  ASSERT_TRUE(table_->Get().All(*db_, &all).has_value());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Name, "second");
  // All leaves references as scanned: the id without a select, no many-refs.
  ASSERT_NE(all[0].Owner, nullptr);
  EXPECT_EQ(all[0].Owner->select, nullptr);
  EXPECT_EQ(all[0].Items, nullptr);
  // A reference without a select has nothing to compile.
  EXPECT_FALSE(all[0].Items ? true : all[0].Owner->Compile().has_value());

  auto del = table_->Delete(&read).Exec(*db_);
  // Delete matches the key read back, so one row goes.
  EXPECT_EQ(del->RowsAffected().value(), 1);
  all.clear();
  ASSERT_TRUE(table_->Get().All(*db_, &all).has_value());
  EXPECT_TRUE(all.empty());
}

TEST_F(TableTest, OneWithoutAMatchLeavesTheRowAlone) {
  Thing t;
  t.Name = "kept";
  auto s = table_->Get();
  s.Where("id", 99).Limit(10);
  ASSERT_TRUE(s.One(*db_, &t).has_value());
  EXPECT_EQ(t.Id, 0);
  EXPECT_EQ(t.Name, "kept");
  EXPECT_EQ(t.Owner, nullptr);
  // The limit of 10 set above is gone after One.
  EXPECT_EQ(s.Compile().text, "SELECT * FROM thing WHERE (\"id\" = :variable_id) LIMIT 1");
}

// A failure while reading the first row must not pass for "nothing found".
struct Overflow : Clause {
  Compiled Compile() const override {
    // abs of the smallest int64 has no int64 result, so SQLite fails while stepping to the first
    // row.
    return {"abs(:minimum) > 0", {{"minimum", std::numeric_limits<int64_t>::min()}}};
  }
  json::Json ToJSON() const override { return nullptr; }
};

TEST_F(TableTest, OneReportsFailuresWhileReading) {
  Thing t;
  ASSERT_TRUE(table_->Insert(&t).Exec(*db_).has_value());
  Thing dest;
  auto s = table_->Get();
  s.WhereClauseAnd(std::make_shared<Overflow>());
  auto st = s.One(*db_, &dest);
  // One must report Err's failure rather than treat the failed first step as no row.
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text.find("overflow"), std::string::npos) << st.error().text;
  std::vector<Thing> all;
  // All goes through ForEachRow, which reports the same failure.
  EXPECT_FALSE(s.All(*db_, &all).has_value());
}

TEST_F(TableTest, ScanErrors) {
  struct Case {
    std::string update;
    std::string error_part;
  };
  const Case cases[] = {
      {"UPDATE thing SET owner = 'seven'", "Cannot scan non-integer into HasOne field."},
      {"UPDATE thing SET flag = 2", "boolean"},
      {"UPDATE thing SET name = NULL", "NULL"},
  };
  for (const auto& c : cases) {
    // Each case starts from a single row with a valid owner.
    ASSERT_TRUE(db_->NamedExec("DELETE FROM thing", {}).has_value());
    Thing row;
    row.Owner = std::make_shared<HasOne>(1);
    ASSERT_TRUE(table_->Insert(&row).Exec(*db_).has_value());
    ASSERT_TRUE(db_->NamedExec(c.update, {}).has_value());
    Thing dest;
    auto st = table_->Get().One(*db_, &dest);
    ASSERT_FALSE(st.has_value()) << c.update;
    EXPECT_NE(st.error().text.find(c.error_part), std::string::npos) << st.error().text;
  }
  // A NULL reference column leaves the field without a reference.
  ASSERT_TRUE(db_->NamedExec("UPDATE thing SET owner = NULL, name = 'x'", {}).has_value());
  std::vector<Thing> all;
  ASSERT_TRUE(table_->Get().All(*db_, &all).has_value());
  EXPECT_EQ(all.at(0).Owner, nullptr);

  // A column no field takes.
  ASSERT_TRUE(db_->NamedExec("ALTER TABLE thing ADD COLUMN extra text", {}).has_value());
  Thing dest;
  auto st = table_->Get().One(*db_, &dest);
  ASSERT_FALSE(st.has_value());
  // A column with no matching field fails the scan.
  EXPECT_NE(st.error().text.find("missing destination name extra"), std::string::npos);
}

TEST_F(TableTest, RowsWithoutAKey) {
  Pair fresh;
  auto [pairs, err] = CreateTableFromStruct("pairs", *db_, false, &fresh);
  ASSERT_TRUE(err.has_value()) << err.error().text;
  // No key field, so Key stays empty and no constraint is added.
  EXPECT_EQ(pairs->Key, "");
  EXPECT_EQ(SchemaOf("pairs"), "CREATE TABLE pairs (\"key\" text, \"value\" blob)");
  Pair p{"k", "v"};
  ASSERT_TRUE(pairs->Insert(&p).Exec(*db_).has_value());
  // With no key the WHERE names an empty column.
  EXPECT_EQ(pairs->Update(&p).Compile().text,
            "UPDATE pairs SET \"key\" = :variable_key, \"value\" = :variable_value WHERE \"\" = "
            ":variable_");
  EXPECT_EQ(pairs->Delete(&p).Compile().text, "DELETE FROM pairs WHERE \"\" = :variable_");
  // A row without a key gives a foreign key of -1.
  EXPECT_EQ(ForeignKey(&p)->Value, -1);
  Pair read;
  // GetBy reads through Where plus One on the table's own executor.
  ASSERT_TRUE(pairs->GetBy(&read, "key", "k").has_value());
  EXPECT_EQ(read.Value, "v");
}

TEST_F(TableTest, References) {
  Thing t;
  t.Id = 12;
  OneRef fk = ForeignKey(&t);
  EXPECT_EQ(fk->Value, 12);
  EXPECT_EQ(fk->select, nullptr);
  // A foreign key built on its own has no select, so One fails instead of running.
  EXPECT_FALSE(fk->One(*db_, &t).has_value());  // nothing to run, no crash

  Thing other;
  other.Id = 30;
  // Builds t's references so that Owner exists before Set.
  loadRelationships(&t, -1);
  // Set takes other's key as the reference's value and its select argument.
  t.Owner->Set(&other);
  EXPECT_EQ(t.Owner->Value, 30);
  EXPECT_EQ(t.Owner->Compile().value().args, (Args{{"variable_id", 30}}));

  try {
    // An empty RowRef aborts the task.
    loadRelationships(RowRef(), 1);
    FAIL() << "no abort";
  } catch (const TaskAbort& e) {
    EXPECT_STREQ(e.what(), "Can't load relationships on non-pointer object.");
  }
}

TEST_F(TableTest, JsonForm) {
  Thing t;
  t.Name = "n";
  t.Data = "\x01\x02";
  ASSERT_TRUE(table_->Insert(&t).Exec(*db_).has_value());
  Thing one;
  ASSERT_TRUE(table_->Get().Where("id", t.Id).One(*db_, &one).has_value());
  json::Json j = RowToJSON(&one);
  // Data is base64, Count appears as count, Secret is absent, and one-references add their Value
  // next to the select.
  EXPECT_EQ(
      json::Dump(j),
      R"({"Id":1,"Name":"n","Owner":{"Table":"owner","WhereClause":[{"Name":"id","Value":0}],)"
      R"("LimitClause":null,"OrderClause":null,"Value":0},"Items":{"Table":"item","WhereClause":)"
      R"([{"Name":"thing","Value":1}],"LimitClause":null,"OrderClause":null},"count":0,"Stamp":0,)"
      R"("Flag":false,"Ratio":0.0,"Data":"AQI=","Parent":{"Table":"contact_membership",)"
      R"("WhereClause":[{"Name":"parent_id","Value":0}],"LimitClause":null,"OrderClause":null,"Value":0}})");

  std::vector<Thing> all;
  ASSERT_TRUE(table_->Get().All(*db_, &all).has_value());
  json::Json listed = RowToJSON(&all[0]);
  // Rows from All have references without a select: Owner shows only its Value and Items is null.
  EXPECT_EQ(listed["Owner"], json::Json({{"Value", 0}}));
  EXPECT_TRUE(listed["Items"].is_null());

  // Reading: keys in any case, unknown keys ignored, wrong types refused.
  Thing back;
  auto parsed =
      json::Parse(R"({"NAME":"m","COUNT":3,"data":"AQI=","owner":{"value":5},"x":1,"secret":"s"})");
  ASSERT_TRUE(RowFromJSON(*parsed, &back).has_value());
  EXPECT_EQ(back.Name, "m");
  EXPECT_EQ(back.Count, 3);
  EXPECT_EQ(back.Data, "\x01\x02");
  EXPECT_EQ(back.Owner->Value, 5);
  EXPECT_EQ(back.Secret, "");
  for (const char* bad : {R"({"Name":5})", R"({"count":1.5})", R"({"Data":"***"})",
                          R"({"Owner":"x"})", R"([1])", R"({"count":18446744073709551615})"}) {
    Thing b;
    EXPECT_FALSE(RowFromJSON(*json::Parse(bad), &b).has_value()) << bad;
  }
}

}  // namespace
}  // namespace orvella::db
