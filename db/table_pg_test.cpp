/*
 * Runs a table round trip against a fresh PostgreSQL database. It creates the table from a row
 * type, checks the column types in information_schema, then inserts, selects, updates, lists and
 * deletes. It confirms the serial key and bytea mapping and that every byte value survives
 * storage.
 */
#include <gtest/gtest.h>

#include "db/db.h"
#include "testing/pg_fixture.h"

namespace orvella::db {
namespace {

struct Record {
  PrimaryKey Id = 0;
  std::string Address;
  Bytes Message;
  static const RowType& Describe() {
    static const RowType type =
        RowType::Make<Record>("Record", {Key("Id", &Record::Id), Text("Address", &Record::Address),
                                         Blob("Message", &Record::Message)});
    return type;
  }
};

TEST(PostgresTableTest, SerialKeyAndByteaRoundTrip) {
  // The test needs a database from the fixture; without one it stops here with the fixture's
  // message.
  auto dsn = sql::testing::FreshPostgresDatabase("db");
  ASSERT_TRUE(dsn.has_value()) << dsn.error().text;
  auto db = sql::Open("postgres", *dsn).value();
  Record fresh;
  auto [table, err] = CreateTableFromStruct("record", *db, false, &fresh);
  ASSERT_TRUE(err.has_value()) << err.error().text;
  // Fieldset follows field order: Id, Address, Message.
  EXPECT_EQ(table->Fieldset[0].Type, "serial");
  EXPECT_EQ(table->Fieldset[2].Type, "bytea");
  // A second create hits IF NOT EXISTS and still succeeds.
  EXPECT_TRUE(CreateTableFromStruct("record", *db, false, &fresh).second.has_value());

  auto rows = db->NamedQuery(
                    "SELECT column_name, data_type, column_default FROM information_schema.columns "
                    "WHERE table_name = 'record' ORDER BY ordinal_position",
                    {})
                  .value();
  std::vector<std::string> seen;
  while (rows->Next()) seen.push_back(rows->Row()[0].str() + " " + rows->Row()[1].str());
  // The serial key appears in the schema as an integer column.
  EXPECT_EQ(seen, (std::vector<std::string>{"id integer", "address text", "message bytea"}));

  Bytes all;
  // All 256 byte values, zero included, to check the bytea round trip.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  Record r{0, "addr", all};
  auto ins = table->Insert(&r).Exec(*db);
  ASSERT_TRUE(ins.has_value()) << ins.error().text;
  // PostgreSQL reports no id for a plain insert: the post-step is skipped.
  EXPECT_EQ(r.Id, 0);

  Record read;
  ASSERT_TRUE(table->Get().Where("address", "addr").One(*db, &read).has_value());
  // The database assigned 1, though the row in memory still held 0.
  EXPECT_EQ(read.Id, 1);
  EXPECT_EQ(read.Message, all);

  read.Message = std::string("\x00\xff", 2);
  ASSERT_TRUE(table->Update(&read).Exec(*db).has_value());
  std::vector<Record> listed;
  ASSERT_TRUE(table->Get().All(*db, &listed).has_value());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Message, std::string("\x00\xff", 2));
  // Delete matches by the key read back, so exactly one row goes.
  EXPECT_EQ(table->Delete(&read).Exec(*db)->RowsAffected().value(), 1);
}

}  // namespace
}  // namespace orvella::db
