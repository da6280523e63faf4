/*
 * Implements the field walk behind row types: tag parsing, the per-type column map, column naming,
 * reading field values for binding and writing scanned column values back into a row. A RowType's
 * constructor indexes each column-bearing field by its column name, and FieldForColumn looks that
 * map up when ScanRow feeds a cursor's columns through FieldSink into SetField. examineObject
 * dispatches each field by kind to the handlers that are set; KeyOf uses it to find the key, and
 * FieldValue gives an ordinary field's bound value.
 */
#include "db/row.h"

#include "db/refs.h"

namespace orvella::db {

namespace internal {

// Items are split at blanks, and runs of blanks are skipped. Each item is split at its first colon
// only, so "table:a:b" gives ("table", "a:b") and "db" gives ("db", ""). For example, "db:-
// json:x" yields ("db","-") and ("json","x"). Duplicate keys are all kept.
std::vector<std::pair<std::string, std::string>> ParseTags(std::string_view tags) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < tags.size()) {
    while (i < tags.size() && tags[i] == ' ') ++i;
    size_t end = tags.find(' ', i);
    if (end == std::string_view::npos) end = tags.size();
    std::string_view item = tags.substr(i, end - i);
    if (!item.empty()) {
      size_t colon = item.find(':');
      if (colon == std::string_view::npos) {
        out.emplace_back(std::string(item), "");
      } else {
        out.emplace_back(std::string(item.substr(0, colon)), std::string(item.substr(colon + 1)));
      }
    }
    i = end;
  }
  return out;
}

}  // namespace internal

// Returns the first matching tag, so a duplicate key later in the list is never seen. An absent
// tag and a tag with an empty value both give an empty view.
std::string_view FieldDesc::Tag(std::string_view key) const {
  for (const auto& [k, v] : tags) {
    if (k == key) return v;
  }
  return {};
}

// Key and reference fields keep a column whatever their tags. kOther never has one. Every other
// kind is excluded only when its db tag is exactly "-".
bool FieldDesc::Excluded() const {
  switch (kind) {
    case Kind::kKey:
    case Kind::kHasOne:
    case Kind::kHasMany:
      return false;
    case Kind::kOther:
      return true;
    default:
      return Tag("db") == "-";
  }
}

namespace {

// Folds ASCII capitals only; every other byte is copied unchanged.
std::string LowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

RowType::RowType(std::string name, std::vector<FieldDesc> fields, ColumnNaming naming, bool record)
    : name_(std::move(name)), fields_(std::move(fields)), naming_(naming), record_(record) {
  // Records have no table, so their column map stays empty and FieldForColumn finds nothing for
  // them.
  if (record_) return;
  for (size_t i = 0; i < fields_.size(); ++i) {
    const FieldDesc& f = fields_[i];
    if (f.kind == Kind::kHasMany || f.Excluded()) continue;
    // If two fields map to the same column name, the later field's index overwrites the earlier
    // one.
    columns_[ColumnName(f)] = i;
  }
}

std::string RowType::ColumnName(const FieldDesc& f) const {
  return naming_ == ColumnNaming::kLowerCase ? LowerCase(f.name) : toSnakeCase(f.name);
}

// With lower-case naming the map keys were stored lowered, so the result column is lowered as
// well: "RegisteredOn" finds registeredon. With snake case the match is exact, so a column
// "ServerKey" does not find a field stored as server_key.
const FieldDesc* RowType::FieldForColumn(std::string_view column) const {
  auto it = naming_ == ColumnNaming::kLowerCase ? columns_.find(LowerCase(column))
                                                : columns_.find(column);
  return it == columns_.end() ? nullptr : &fields_[it->second];
}

// Traced on "ServerKey": S becomes "s" and sets seen_upper, "erv" is copied, K becomes "_k", and
// "ey" is copied, giving "server_key". Digits are dropped, so "Ip4Addr" gives "ip_addr".
std::string toSnakeCase(std::string_view name) {
  std::string out;
  bool seen_upper = false;
  for (char c : name) {
    if (c == '_' || (c >= 'a' && c <= 'z')) {
      out += c;
    } else if (c >= 'A' && c <= 'Z') {
      if (seen_upper) out += '_';
      seen_upper = true;
      out += static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

sql::Value FieldValue(RowRef row, const FieldDesc& f) {
  switch (f.kind) {
    case Kind::kBool:
      return sql::Value(row.At<bool>(f));
    case Kind::kInt:
    case Kind::kInt64:
    case Kind::kKey:
      return sql::Value(row.At<int64_t>(f));
    case Kind::kFloat64:
      return sql::Value(row.At<double>(f));
    case Kind::kText:
      return sql::Value::Text(row.At<std::string>(f));
    case Kind::kBytes:
      return sql::Value::Blob(row.At<Bytes>(f));
    // An empty reference binds 0 rather than a null value.
    case Kind::kHasOne: {
      const OneRef& ref = row.At<OneRef>(f);
      return sql::Value(ref ? ref->Value : 0);
    }
    case Kind::kHasMany:
    case Kind::kOther:
      break;
  }
  // Reached only for HasMany and kOther fields, which get a default-constructed value.
  return sql::Value();
}

void examineObject(RowRef row, const FieldHandlers& h) {
  for (const FieldDesc& f : row.type().fields()) {
    switch (f.kind) {
      case Kind::kKey:
        if (h.primary_key) h.primary_key(row.At<PrimaryKey>(f), f);
        break;
      case Kind::kHasOne:
        if (h.has_one) h.has_one(row.At<OneRef>(f), f);
        break;
      case Kind::kHasMany:
        if (h.has_many) h.has_many(row.At<ManyRef>(f), f);
        break;
      default:
        // The exclusion check applies only here; key and reference fields reach their handlers
        // even when tagged db:-.
        if (!f.Excluded() && h.other) h.other(FieldValue(row, f), f.kind, f);
    }
  }
}

PrimaryKey KeyOf(RowRef row) {
  PrimaryKey id = -1;
  // Each key field overwrites id, so with several key fields the last one wins; with none, id
  // keeps -1.
  examineObject(row, {.primary_key = [&](PrimaryKey& key, const FieldDesc&) { id = key; }});
  return id;
}

namespace {

Status SetField(RowRef row, const FieldDesc& f, const sql::Value& v) {
  switch (f.kind) {
    case Kind::kKey:
    case Kind::kInt:
    case Kind::kInt64:
      // Conversion errors from sql::To* return early and leave the field unchanged.
      row.At<int64_t>(f) = ORV_TRY(sql::ToInt(v));
      break;
    case Kind::kBool:
      row.At<bool>(f) = ORV_TRY(sql::ToBool(v));
      break;
    case Kind::kFloat64:
      row.At<double>(f) = ORV_TRY(sql::ToFloat(v));
      break;
    case Kind::kText:
      row.At<std::string>(f) = ORV_TRY(sql::ToText(v));
      break;
    case Kind::kBytes:
      row.At<Bytes>(f) = ORV_TRY(sql::ToBytes(v));
      break;
    case Kind::kHasOne: {
      OneRef& ref = row.At<OneRef>(f);
      if (v.is_null()) {
        ref.reset();
        break;
      }
      // A fresh HasOne is scanned and swapped in only on success, so a failed Scan leaves the
      // previous reference in place.
      auto scanned = std::make_shared<HasOne>();
      ORV_CHECK(scanned->Scan(v));
      ref = std::move(scanned);
      break;
    }
    case Kind::kHasMany:
    case Kind::kOther:
      // Not reached through FieldForColumn, whose map holds neither kind.
      return Fail("field " + f.name + " has no column");
  }
  return Ok();
}

class FieldSink : public sql::RowSink {
 public:
  explicit FieldSink(RowRef row) : row_(row) {}
  Status SetColumn(std::string_view column, const sql::Value& value) override {
    const FieldDesc* f = row_.type().FieldForColumn(column);
    // A result column with no matching field fails the whole scan instead of being skipped.
    if (!f) {
      return Fail("missing destination name " + std::string(column) + " in " + row_.type().name());
    }
    auto set = SetField(row_, *f, value);
    if (!set) {
      // Wraps the conversion error with the column name so the failing column can be found.
      return Fail("Scan error on column " + std::string(column) + ": " + set.error().text);
    }
    return Ok();
  }

 private:
  RowRef row_;
};

}  // namespace

Status ScanRow(const sql::Rows& rows, RowRef dest) {
  // A default RowRef fails here, before the cursor is read.
  if (!dest) return Fail("Scan needs a row to read into");
  FieldSink sink(dest);
  return rows.Scan(sink);
}

}  // namespace orvella::db
