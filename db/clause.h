// Pieces of SQL with their named arguments. Every piece compiles to text
// with ":name" parameters and the map of values for them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/json.h"
#include "lib/sql/value.h"

namespace orvella::db {

using sql::Args;

struct Compiled {
  std::string text;
  Args args;
};

class Clause {
 public:
  virtual ~Clause() = default;
  virtual Compiled Compile() const = 0;
  // The form a clause takes inside a reference written as JSON.
  virtual json::Json ToJSON() const = 0;
};
using ClausePtr = std::shared_ptr<Clause>;

// "%d"; no arguments.
struct LimitClause : Clause {
  int64_t Number = 0;
  explicit LimitClause(int64_t number) : Number(number) {}
  Compiled Compile() const override;
  json::Json ToJSON() const override;
};

// "<key> ASC" or "<key> DESC", the key unquoted; no arguments.
struct OrderClause : Clause {
  std::string Key;
  bool Ascending = false;
  OrderClause(std::string key, bool ascending) : Key(std::move(key)), Ascending(ascending) {}
  Compiled Compile() const override;
  json::Json ToJSON() const override;
};

// Members joined by " AND ".
struct AndClauses : Clause {
  std::vector<ClausePtr> Clauses;
  AndClauses() = default;
  explicit AndClauses(std::vector<ClausePtr> clauses) : Clauses(std::move(clauses)) {}
  Compiled Compile() const override;
  json::Json ToJSON() const override;
};

// Members joined by ", ".
struct SetClause : Clause {
  std::vector<ClausePtr> Clauses;
  SetClause() = default;
  explicit SetClause(std::vector<ClausePtr> clauses) : Clauses(std::move(clauses)) {}
  Compiled Compile() const override;
  json::Json ToJSON() const override;
};

// "\"<name>\" = :variable_<name>" with {variable_<name>: value}.
struct NamedEquality : Clause {
  std::string Name;
  sql::Value Value;
  NamedEquality(std::string name, sql::Value value)
      : Name(std::move(name)), Value(std::move(value)) {}
  Compiled Compile() const override;
  json::Json ToJSON() const override;
};

// Compiles the clauses in order, joining their texts and uniting their maps.
Compiled JoinClausesOn(const std::vector<ClausePtr>& clauses, std::string_view joiner);

// A new map with the entries of both. A name present in both is a
// programming error: it aborts the task with "mapUnion will overwrite.".
Args mapUnion(const Args& first, const Args& second);

// A bound value as JSON: numbers, text, booleans, null; byte strings in Base64.
json::Json ValueToJSON(const sql::Value& v);

}  // namespace orvella::db
