/*
 * Builds SQL text and named arguments for select, insert, update, delete, create-index and
 * create-table statements, and runs them through an sql::Executor. Each Compile concatenates its
 * clauses' compiled text and merges their argument maps with mapUnion. Two clauses binding the
 * same parameter name therefore abort the task instead of one silently winning. Exec and the query
 * helpers always compile first and then hand text and args to NamedExec or NamedQuery. Insert and
 * update run their optional postExec callback only after the executor succeeded.
 */
#include "db/statement.h"

#include "db/refs.h"
#include "lib/log/diag.h"

namespace orvella::db {

namespace {
// A missing clause becomes JSON null, which is how ToJSON shows an unset WHERE, LIMIT or ORDER BY.
json::Json ClauseJSON(const ClausePtr& c) { return c ? c->ToJSON() : json::Json(nullptr); }
}  // namespace

SelectStatement& SelectStatement::Where(std::string column, sql::Value value) {
  return WhereClauseAnd(std::make_shared<NamedEquality>(std::move(column), std::move(value)));
}

SelectStatement& SelectStatement::WhereClauseAnd(ClausePtr clause) {
  // The first condition starts a fresh one-element AND list, so every WHERE built through this
  // method is an AND list that later calls can extend.
  if (!WhereClause) {
    WhereClause = std::make_shared<AndClauses>(std::vector<ClausePtr>{std::move(clause)});
    return *this;
  }
  // A WHERE clause assigned directly as another clause type cannot be extended; SelectTest.Aborts
  // covers this path.
  auto* list = dynamic_cast<AndClauses*>(WhereClause.get());
  if (!list) throw TaskAbort("Cannot and to something that isn't an AND Clause.");
  // A copy, so that statements sharing the list are not changed behind their back.
  auto grown = std::make_shared<AndClauses>(list->Clauses);
  grown->Clauses.push_back(std::move(clause));
  WhereClause = std::move(grown);
  return *this;
}

SelectStatement& SelectStatement::Order(std::string key, bool ascending) {
  // Each call replaces the earlier ordering rather than adding a second key: Order("a").Order("b")
  // compiles to ORDER BY b ASC.
  OrderClause = std::make_shared<db::OrderClause>(std::move(key), ascending);
  return *this;
}

SelectStatement& SelectStatement::Limit(int64_t number) {
  // Replaces any earlier limit; only the last value set is compiled.
  LimitClause = std::make_shared<db::LimitClause>(number);
  return *this;
}

Compiled SelectStatement::Compile() const {
  // The table name is spliced in as is, while clauses quote their column names.
  Compiled out{"SELECT * FROM " + Table, {}};
  if (WhereClause) {
    Compiled c = WhereClause->Compile();
    out.text += " WHERE (" + c.text + ")";
    // mapUnion aborts on a repeated key, so Where("a",1).Where("a",2) fails here because both
    // conditions want :variable_a.
    out.args = mapUnion(out.args, c.args);
  }
  if (OrderClause) {
    Compiled c = OrderClause->Compile();
    out.text += " ORDER BY " + c.text;
    out.args = mapUnion(out.args, c.args);
  }
  if (LimitClause) {
    Compiled c = LimitClause->Compile();
    out.text += " LIMIT " + c.text;
    out.args = mapUnion(out.args, c.args);
  }
  return out;
}

Status SelectStatement::One(sql::Executor& ex, RowRef dest) {
  // Overwrites any limit the caller set, and the change stays on the statement: a later Compile
  // shows LIMIT 1.
  LimitClause = std::make_shared<db::LimitClause>(1);
  Compiled c = Compile();
  auto rows = ORV_TRY(ex.NamedQuery(c.text, c.args));
  if (!rows->Next()) {
    // Nothing found is no error; a failure while reading is.
    Status err = rows->Err();
    rows->Close();
    return err;
  }
  // The rows are closed before the scan status is checked, so a scan error does not leave the
  // cursor open.
  Status scanned = ScanRow(*rows, dest);
  rows->Close();
  ORV_CHECK(scanned);
  // References are built from the row's own key, whereas Insert's post-step passes the id the
  // database reported.
  loadRelationships(dest, KeyOf(dest));
  return Ok();
}

Status SelectStatement::ForEachRow(sql::Executor& ex,
                                   const std::function<Status(const sql::Rows&)>& fn) const {
  Compiled c = Compile();
  return db::ForEachRow(ex, c.text, c.args, fn);
}

Status ForEachRow(sql::Executor& ex, std::string_view query, const sql::Args& args,
                  const std::function<Status(const sql::Rows&)>& fn) {
  auto rows = ORV_TRY(ex.NamedQuery(query, args));
  while (rows->Next()) {
    Status s = fn(*rows);
    // fn's failure ends the loop early and is returned unchanged, after the rows are closed.
    if (!s) {
      rows->Close();
      return s;
    }
  }
  // After the loop ends, Err reports whether stepping stopped because of a failure rather than
  // running out of rows.
  Status err = rows->Err();
  rows->Close();
  return err;
}

Result<sql::ExecResult> SelectStatement::Exec(sql::Executor& ex) const {
  Compiled c = Compile();
  return ex.NamedExec(c.text, c.args);
}

json::Json SelectStatement::ToJSON() const {
  return json::Json{{"Table", Table},
                    {"WhereClause", ClauseJSON(WhereClause)},
                    {"LimitClause", ClauseJSON(LimitClause)},
                    {"OrderClause", ClauseJSON(OrderClause)}};
}

InsertStatement& InsertStatement::Set(std::string column, sql::Value value) {
  // A linear search keeps columns in first-set order; a repeated Set replaces the value in place,
  // so no column is listed twice.
  for (auto& [name, v] : Values) {
    if (name == column) {
      v = std::move(value);
      return *this;
    }
  }
  Values.emplace_back(std::move(column), std::move(value));
  return *this;
}

Compiled InsertStatement::Compile() const {
  std::string columns, params;
  Compiled out;
  for (size_t i = 0; i < Values.size(); ++i) {
    const auto& [name, value] = Values[i];
    if (i > 0) {
      columns += ", ";
      params += ", ";
    }
    columns += sql::QuoteIdentifier(name);
    // Parameters use the bare column name rather than the variable_ prefix that clauses use;
    // distinct columns give distinct names.
    params += ":" + name;
    out.args.emplace(name, value);
  }
  out.text = "INSERT INTO " + Table + " (" + columns + ") VALUES (" + params + ")";
  // Only the single column named in Returning is returned.
  if (!Returning.empty()) out.text += " RETURNING " + sql::QuoteIdentifier(Returning);
  return out;
}

Result<sql::ExecResult> InsertStatement::Exec(sql::Executor& ex) const {
  Compiled c = Compile();
  auto result = ORV_TRY(ex.NamedExec(c.text, c.args));
  // A database that cannot report the new id only skips the post-step.
  if (auto id = result.LastInsertId(); id && postExec) postExec(*id);
  return result;
}

Compiled UpdateStatement::Compile() const {
  // Checked before either clause is compiled, so a default-built statement aborts instead of
  // dereferencing a null clause.
  if (!Where || !Columns) throw TaskAbort("An update needs both a WHERE and a SET clause.");
  Compiled where = Where->Compile();
  Compiled columns = Columns->Compile();
  // WHERE and SET share one parameter namespace: setting id while selecting by id needs
  // :variable_id twice, and mapUnion aborts.
  return {"UPDATE " + Table + " SET " + columns.text + " WHERE " + where.text,
          mapUnion(where.args, columns.args)};
}

Result<sql::ExecResult> UpdateStatement::Exec(sql::Executor& ex) const {
  Compiled c = Compile();
  auto result = ORV_TRY(ex.NamedExec(c.text, c.args));
  // The callback gets no id; BasicTable::Update's callback rebuilds references with -1.
  if (postExec) postExec();
  return result;
}

Compiled DeleteStatement::Compile() const {
  // As with update, a null Where aborts before it is dereferenced.
  if (!Where) throw TaskAbort("A delete needs a WHERE clause.");
  Compiled where = Where->Compile();
  return {"DELETE FROM " + Table + " WHERE " + where.text, std::move(where.args)};
}

Result<sql::ExecResult> DeleteStatement::Exec(sql::Executor& ex) const {
  Compiled c = Compile();
  return ex.NamedExec(c.text, c.args);
}

Compiled CreateIndexStatement::Compile() const {
  std::string columns;
  for (size_t i = 0; i < Columns.size(); ++i) {
    if (i > 0) columns += ", ";
    columns += sql::QuoteIdentifier(Columns[i]);
  }
  // The index name and table are written unquoted and column names quoted; with Unique left at
  // true the index is UNIQUE.
  return {std::string(Unique ? "CREATE UNIQUE INDEX" : "CREATE INDEX") + " IF NOT EXISTS " + Name +
              " ON " + Table + " (" + columns + ")",
          {}};
}

Result<sql::ExecResult> CreateIndexStatement::Exec(sql::Executor& ex) const {
  Compiled c = Compile();
  return ex.NamedExec(c.text, c.args);
}

Status CreateUniqueIndex(sql::Executor& ex, const std::string& table,
                         const std::vector<std::string>& columns) {
  // Name starts as the table name and grows by _<column> per column plus _unique: table s with
  // owner and key gives s_owner_key_unique.
  CreateIndexStatement index{table, table, columns};
  std::string list;
  for (const auto& c : columns) {
    index.Name += "_" + c;
    list += (list.empty() ? "" : ", ") + sql::QuoteIdentifier(c);
  }
  index.Name += "_unique";
  auto made = index.Exec(ex);
  // made keeps the executor's error, which is returned only if the duplicate check below finds no
  // repeated rows.
  if (made) return Ok();
  // Refused: find out whether for rows that repeat, which are kept.
  auto dup = ORV_TRY(ex.NamedQuery(
      "SELECT count(*) FROM " + table + " GROUP BY " + list + " HAVING count(*) > 1 LIMIT 1", {}));
  bool duplicates = dup->Next();
  ORV_CHECK(dup->Err());
  dup->Close();
  // Without duplicates the index failed for some other reason, so that error is passed on.
  if (!duplicates) return Fail(made.error());
  log::Println("Table", table, "holds rows with equal", list, "and gets no unique index on them");
  return Ok();
}

Compiled CreateTableStatement::Compile() const {
  // Force drops IF NOT EXISTS, so creating an existing table fails; the empty prefix leaves two
  // spaces after TABLE.
  std::string prefix = Force ? "" : "IF NOT EXISTS";
  std::string columns;
  for (size_t i = 0; i < Fields.size(); ++i) {
    if (i > 0) columns += ", ";
    columns += sql::QuoteIdentifier(Fields[i].Name) + " " + Fields[i].Type;
  }
  // The key column inside the constraint is written unquoted, unlike the quoted column list.
  if (!Key.empty()) columns += ", CONSTRAINT " + Name + "_pk PRIMARY KEY (" + Key + ")";
  return {"CREATE TABLE " + prefix + " " + Name + " (" + columns + ")", {}};
}

Result<sql::ExecResult> CreateTableStatement::Exec(sql::Executor& ex) const {
  Compiled c = Compile();
  return ex.NamedExec(c.text, c.args);
}

}  // namespace orvella::db
