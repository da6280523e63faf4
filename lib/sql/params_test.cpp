/*
 * Checks RewriteNamedParameters against inputs where ":name" appears both as a parameter and
 * inside quoted text, E-strings, casts, array slices, dollar quotes and nested comments. Expected
 * output text and name lists are compared exactly. A second test requires an error for each
 * unclosed construct and for a positional "$1".
 */
#include <gtest/gtest.h>

#include "lib/sql/sql.h"

namespace orvella::sql {
namespace {

TEST(RewriteTest, PlacesNamesOutsideQuotedText) {
  struct Case {
    std::string in, out;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"SELECT * FROM t WHERE (\"a\" = :variable_a)",
       "SELECT * FROM t WHERE (\"a\" = $1)",
       {"variable_a"}},
      {"INSERT INTO t (\"to\", \"from\") VALUES (:to, :from)",
       "INSERT INTO t (\"to\", \"from\") VALUES ($1, $2)",
       {"to", "from"}},
      {"x = :a OR y = :a OR z = :b", "x = $1 OR y = $1 OR z = $2", {"a", "b"}},
      {"SELECT ':a', 'it''s :b', \":c\" FROM t WHERE d = :d",
       "SELECT ':a', 'it''s :b', \":c\" FROM t WHERE d = $1",
       {"d"}},
      {"SELECT E'\\' :x' , :y", "SELECT E'\\' :x' , $1", {"y"}},
      {"SELECT :v::text, a[1:2]", "SELECT $1::text, a[1:2]", {"v"}},
      {"SELECT $$ :no $$, $tag$ :no $tag$ -- :no\n, :yes /* :no /* :no */ */",
       "SELECT $$ :no $$, $tag$ :no $tag$ -- :no\n, $1 /* :no /* :no */ */",
       {"yes"}},
      {"SELECT a$b, :p", "SELECT a$b, $1", {"p"}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = RewriteNamedParameters(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->text, c.out);
    EXPECT_EQ(r->names, c.names);
  }
}

TEST(RewriteTest, RefusesWhatItCannotReadSafely) {
  for (std::string q :
       {"SELECT 'open", "SELECT \"open", "SELECT /* open", "SELECT $q$ open", "SELECT $1"}) {
    SCOPED_TRACE(q);
    EXPECT_FALSE(RewriteNamedParameters(q).has_value());
  }
}

}  // namespace
}  // namespace orvella::sql
