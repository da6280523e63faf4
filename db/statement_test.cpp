/*
 * Checks the exact SQL text and argument maps that clauses and statements compile to, along with
 * the abort paths of argument merging and WHERE chaining. The cases are tables of expected
 * strings, so any change to quoting, spacing or parameter naming shows up here. No database is
 * opened; every test works on Compile output alone.
 */
#include <gtest/gtest.h>

#include "db/db.h"

namespace orvella::db {
namespace {

using sql::Value;

TEST(ClauseTest, CompiledTexts) {
  struct Case {
    ClausePtr clause;
    std::string text;
    Args args;
  };
  // NamedEquality quotes the column and binds variable_<column>; an empty AND list compiles to
  // empty text; SetClause joins its parts with commas.
  const Case cases[] = {
      {std::make_shared<LimitClause>(5), "5", {}},
      {std::make_shared<OrderClause>("date", true), "date ASC", {}},
      {std::make_shared<OrderClause>("date", false), "date DESC", {}},
      {std::make_shared<NamedEquality>("fingerprint", "ab"),
       "\"fingerprint\" = :variable_fingerprint",
       {{"variable_fingerprint", "ab"}}},
      {std::make_shared<AndClauses>(), "", {}},
      {std::make_shared<SetClause>(std::vector<ClausePtr>{std::make_shared<NamedEquality>("a", 1),
                                                          std::make_shared<NamedEquality>("b", 2)}),
       "\"a\" = :variable_a, \"b\" = :variable_b",
       {{"variable_a", 1}, {"variable_b", 2}}},
  };
  for (const auto& c : cases) {
    Compiled got = c.clause->Compile();
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.args, c.args) << c.text;
  }
}

TEST(ClauseTest, MapUnionRefusesToOverwrite) {
  Args a{{"x", 1}}, b{{"y", 2}};
  // Disjoint maps merge into one holding both keys, and a still has its single entry afterwards.
  EXPECT_EQ(mapUnion(a, b), (Args{{"x", 1}, {"y", 2}}));
  EXPECT_EQ(mapUnion({}, b), b);
  EXPECT_EQ(a.size(), 1u);  // inputs unchanged
  try {
    // The same key x with a different value aborts rather than keeping either value.
    mapUnion(a, Args{{"x", 3}});
    FAIL() << "no abort";
  } catch (const TaskAbort& e) {
    EXPECT_STREQ(e.what(), "mapUnion will overwrite.");
  }
}

TEST(SelectTest, CompiledTexts) {
  struct Case {
    SelectStatement stmt;
    std::string text;
    Args args;
  };
  std::vector<Case> cases;
  cases.push_back({SelectStatement("contact"), "SELECT * FROM contact", {}});
  // The chain returns a reference into the temporary, hence the std::move into the case.
  cases.push_back({std::move(SelectStatement("records").Where("key", "k").Limit(1)),
                   "SELECT * FROM records WHERE (\"key\" = :variable_key) LIMIT 1",
                   {{"variable_key", "k"}}});
  // Set as Limit then Order, yet compiled as ORDER BY before LIMIT.
  cases.push_back({std::move(SelectStatement("message").Limit(5).Order("date", false)),
                   "SELECT * FROM message ORDER BY date DESC LIMIT 5",
                   {}});
  cases.push_back({std::move(SelectStatement("address").Where("contact", 5).Where("name", "x")),
                   "SELECT * FROM address WHERE (\"contact\" = :variable_contact AND \"name\" = "
                   ":variable_name)",
                   {{"variable_contact", 5}, {"variable_name", "x"}}});
  // Repeated Order and Limit calls keep only the last value of each.
  cases.push_back(
      {std::move(SelectStatement("t").Order("a", true).Order("b", true).Limit(2).Limit(3)),
       "SELECT * FROM t ORDER BY b ASC LIMIT 3",
       {}});
  for (const auto& c : cases) {
    Compiled got = c.stmt.Compile();
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.args, c.args) << c.text;
  }
}

TEST(SelectTest, Aborts) {
  SelectStatement same("t");
  // Both conditions bind :variable_a, so the abort comes at Compile, not at the second Where.
  same.Where("a", 1).Where("a", 2);
  try {
    same.Compile();
    FAIL() << "no abort";
  } catch (const TaskAbort& e) {
    EXPECT_STREQ(e.what(), "mapUnion will overwrite.");
  }

  SelectStatement not_and("t");
  // A bare clause assigned directly is not an AND list, so the next Where aborts.
  not_and.WhereClause = std::make_shared<NamedEquality>("a", 1);
  try {
    not_and.Where("b", 2);
    FAIL() << "no abort";
  } catch (const TaskAbort& e) {
    EXPECT_STREQ(e.what(), "Cannot and to something that isn't an AND Clause.");
  }
}

TEST(SelectTest, CopiesDoNotShareTheirWhereList) {
  SelectStatement base("t");
  base.Where("a", 1);
  // The copy shares base's AND list until WhereClauseAnd gives the copy a new, grown list.
  SelectStatement copy = base;
  copy.Where("b", 2);
  EXPECT_EQ(base.Compile().text, "SELECT * FROM t WHERE (\"a\" = :variable_a)");
}

TEST(StatementTest, CompiledTexts) {
  InsertStatement insert;
  insert.Table = "contact";
  // Columns keep their Set order in both the column and parameter lists; args use the bare names.
  insert.Set("name", "a").Set("image", "b");
  Compiled ins = insert.Compile();
  EXPECT_EQ(ins.text, "INSERT INTO contact (\"name\", \"image\") VALUES (:name, :image)");
  EXPECT_EQ(ins.args, (Args{{"name", "a"}, {"image", "b"}}));
  insert.Returning = "id";
  EXPECT_EQ(insert.Compile().text,
            "INSERT INTO contact (\"name\", \"image\") VALUES (:name, :image) RETURNING \"id\"");

  // A name is quoted the one way, a quote inside it doubled.
  EXPECT_EQ((CreateIndexStatement{"s_owner_key_unique", "s", {"owner", "ke\"y"}}.Compile().text),
            "CREATE UNIQUE INDEX IF NOT EXISTS s_owner_key_unique ON s (\"owner\", \"ke\"\"y\")");
  // Unique false drops UNIQUE; the name is used exactly as given.
  EXPECT_EQ((CreateIndexStatement{"m_owner_name", "m", {"owner", "name"}, false}.Compile().text),
            "CREATE INDEX IF NOT EXISTS m_owner_name ON m (\"owner\", \"name\")");

  UpdateStatement update;
  update.Table = "t";
  update.Where = std::make_shared<NamedEquality>("id", 3);
  update.Columns = std::make_shared<SetClause>(
      std::vector<ClausePtr>{std::make_shared<NamedEquality>("name", "n")});
  Compiled upd = update.Compile();
  EXPECT_EQ(upd.text, "UPDATE t SET \"name\" = :variable_name WHERE \"id\" = :variable_id");
  EXPECT_EQ(upd.args, (Args{{"variable_id", 3}, {"variable_name", "n"}}));

  // WHERE id and SET id both bind :variable_id, so Compile aborts in mapUnion.
  update.Columns =
      std::make_shared<SetClause>(std::vector<ClausePtr>{std::make_shared<NamedEquality>("id", 4)});
  EXPECT_THROW(update.Compile(), TaskAbort);

  // Aggregate order: Table, then Where.
  DeleteStatement del{"identity", std::make_shared<NamedEquality>("fingerprint", "f")};
  EXPECT_EQ(del.Compile().text,
            "DELETE FROM identity WHERE \"fingerprint\" = :variable_fingerprint");
  EXPECT_EQ(del.Compile().args, (Args{{"variable_fingerprint", "f"}}));

  std::vector<Field> fields{{"id", "integer"}, {"name", "text"}};
  // Force false adds IF NOT EXISTS, and a non-empty Key adds the <name>_pk constraint.
  EXPECT_EQ((CreateTableStatement{"t", fields, false, "id"}.Compile().text),
            "CREATE TABLE IF NOT EXISTS t (\"id\" integer, \"name\" text, CONSTRAINT t_pk PRIMARY "
            "KEY (id))");
  // Force true leaves the empty prefix, hence the two spaces after TABLE.
  EXPECT_EQ((CreateTableStatement{"t", fields, true, "id"}.Compile().text),
            "CREATE TABLE  t (\"id\" integer, \"name\" text, CONSTRAINT t_pk PRIMARY KEY (id))");
  // An empty Key adds no constraint at all.
  EXPECT_EQ((CreateTableStatement{"records", {{"key", "text"}, {"value", "blob"}}, false, ""}
                 .Compile()
                 .text),
            "CREATE TABLE IF NOT EXISTS records (\"key\" text, \"value\" blob)");
}

TEST(StatementTest, IncompleteUpdateAndDeleteAbortInsteadOfCrashing) {
  // Default-built statements have null clauses, which Compile checks before using them.
  EXPECT_THROW(UpdateStatement{}.Compile(), TaskAbort);
  EXPECT_THROW(DeleteStatement{}.Compile(), TaskAbort);
}

}  // namespace
}  // namespace orvella::db
