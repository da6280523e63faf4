/*
 * Compiles clauses to SQL text with ":name" parameters and a map of their values, and renders them
 * as JSON. AND and SET clauses compile each member in order through JoinClausesOn. JoinClausesOn
 * merges the members' maps with mapUnion, which aborts the task on a repeated parameter name.
 */
#include "db/clause.h"

#include "lib/base/bytes.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"

namespace orvella::db {

Args mapUnion(const Args& first, const Args& second) {
  Args out = first;
  for (const auto& [name, value] : second) {
    // emplace leaves an existing entry as it is and reports false; a repeated name is treated as a
    // programming error, not a value to replace.
    if (!out.emplace(name, value).second) throw TaskAbort("mapUnion will overwrite.");
  }
  return out;
}

// For example, equalities on "a" and "b" joined by " AND " give "\"a\" = :variable_a AND \"b\" =
// :variable_b" with both values; two equalities on the same column would abort.
Compiled JoinClausesOn(const std::vector<ClausePtr>& clauses, std::string_view joiner) {
  Compiled out;
  for (size_t i = 0; i < clauses.size(); ++i) {
    if (i > 0) out.text += joiner;
    Compiled c = clauses[i]->Compile();
    out.text += c.text;
    out.args = mapUnion(out.args, c.args);
  }
  return out;
}

// The number goes straight into the text, so a limit binds no parameter.
Compiled LimitClause::Compile() const { return {std::to_string(Number), {}}; }
json::Json LimitClause::ToJSON() const { return json::Json{{"Number", Number}}; }

Compiled OrderClause::Compile() const { return {Key + (Ascending ? " ASC" : " DESC"), {}}; }
json::Json OrderClause::ToJSON() const {
  return json::Json{{"Key", Key}, {"Ascending", Ascending}};
}

Compiled AndClauses::Compile() const { return JoinClausesOn(Clauses, " AND "); }
json::Json AndClauses::ToJSON() const {
  json::Json out = json::Json::array();
  for (const auto& c : Clauses) out.push_back(c->ToJSON());
  return out;
}

Compiled SetClause::Compile() const { return JoinClausesOn(Clauses, ", "); }
json::Json SetClause::ToJSON() const {
  json::Json out = json::Json::array();
  for (const auto& c : Clauses) out.push_back(c->ToJSON());
  return out;
}

Compiled NamedEquality::Compile() const {
  // The parameter name comes from the column name, so each column can be bound only once within
  // one compiled clause tree.
  std::string param = "variable_" + Name;
  Compiled out{sql::QuoteIdentifier(Name) + " = :" + param, {}};
  out.args.emplace(std::move(param), Value);
  return out;
}
json::Json NamedEquality::ToJSON() const {
  return json::Json{{"Name", Name}, {"Value", ValueToJSON(Value)}};
}

json::Json ValueToJSON(const sql::Value& v) {
  switch (v.type()) {
    case sql::Type::kNull:
      return nullptr;
    case sql::Type::kInt:
      return v.int_value();
    case sql::Type::kBool:
      return v.bool_value();
    case sql::Type::kFloat:
      return v.float_value();
    case sql::Type::kText:
      return v.str();
    case sql::Type::kBytes:
      // Byte strings go out as Base64 text, since JSON has no byte type.
      return Base64Encode(v.str());
  }
  // Reached only for a type the switch does not list, which gives null.
  return nullptr;
}

}  // namespace orvella::db
