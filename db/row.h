// Row types: records whose fields are the columns of one table. Each row type
// describes its fields explicitly, in declaration order, with name, kind,
// tags and an accessor, and the mapper walks that description:
//
//   struct Alias {
//     db::PrimaryKey Id = 0;
//     db::OneRef Identity;
//     std::string Location;
//     static const db::RowType& Describe();
//   };
//   const db::RowType& Alias::Describe() {
//     static const db::RowType type = db::RowType::Make<Alias>("Alias", {
//         db::Key("Id", &Alias::Id),
//         db::One("Identity", &Alias::Identity, "table:identity"),
//         db::Text("Location", &Alias::Location),
//     });
//     return type;
//   }
//
// Tags are written "key:value" separated by blanks: db:- keeps an ordinary
// field out of the table, table:<name> and on:<column> describe a reference,
// json:<key> (or json:-) names the field in the JSON form.
//
// Records that are never a table's row (request bodies, manifests, the web
// API's lists) are described the same way, with RowType::Record, and only
// their JSON form is used (db/row_json.h).
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/bytes.h"
#include "lib/base/result.h"
#include "lib/json/json.h"
#include "lib/sql/sql.h"

namespace orvella::db {

class HasOne;
class HasMany;
class JSONField;

// The primary-key field type. Only fields declared with Key() are keys; an
// integer declared with Int() is an ordinary column.
using PrimaryKey = int64_t;
// Reference fields; empty when the row holds no reference.
using OneRef = std::shared_ptr<HasOne>;
using ManyRef = std::shared_ptr<HasMany>;

enum class Kind {
  kBool,
  kInt,    // the machine integer: column type "integer"
  kInt64,  // a 64-bit integer: column type "unknown"
  kFloat64,
  kBytes,
  kText,
  kKey,      // PrimaryKey
  kHasOne,   // OneRef
  kHasMany,  // ManyRef
  kOther,    // anything else; never a column, only JSON
};

struct FieldDesc {
  std::string name;
  Kind kind;
  std::vector<std::pair<std::string, std::string>> tags;
  // The address of the field inside a row of the type.
  std::function<void*(void*)> address;
  // kOther only.
  std::function<json::Json(const void*)> to_json;
  std::function<Status(void*, const json::Json&, const JSONField&)> from_json;

  // The tag's value; empty when absent.
  std::string_view Tag(std::string_view key) const;
  // Ordinary fields tagged db:- (and every kOther field) have no column.
  bool Excluded() const;
};

template <class T>
struct FieldOf {
  FieldDesc desc;
};

// How a row type's field names become column names: the db library's own
// snake case (ServerKey: server_key), or the field name in lower case
// (RegisteredOn: registeredon), which the account server's tables use and
// which PostgreSQL's folding of unquoted names matches.
enum class ColumnNaming { kSnakeCase, kLowerCase };

class RowType {
 public:
  template <class T>
  static RowType Make(std::string name, std::initializer_list<FieldOf<T>> fields,
                      ColumnNaming naming = ColumnNaming::kSnakeCase) {
    std::vector<FieldDesc> out;
    for (const auto& f : fields) out.push_back(f.desc);
    return RowType(std::move(name), std::move(out), naming, false);
  }
  // A record without a table. Its name is the noun that decoding errors use
  // ("a plugin manifest"), an error in a field names the field's JSON key,
  // and an integer past the range of int64 wraps, as the records of the API
  // have always been read.
  template <class T>
  static RowType Record(std::string noun, std::initializer_list<FieldOf<T>> fields) {
    std::vector<FieldDesc> out;
    for (const auto& f : fields) out.push_back(f.desc);
    return RowType(std::move(noun), std::move(out), ColumnNaming::kSnakeCase, true);
  }

  const std::string& name() const { return name_; }
  const std::vector<FieldDesc>& fields() const { return fields_; }
  ColumnNaming naming() const { return naming_; }
  // Made by Record: no table, JSON only.
  bool record() const { return record_; }
  // The column of a field, by the type's naming.
  std::string ColumnName(const FieldDesc& f) const;
  // The field that a result column is read into, by the column-name mapping
  // (toSnakeCase of the field name; with lower-case naming the column is
  // matched without regard to case); null when there is none.
  const FieldDesc* FieldForColumn(std::string_view column) const;

 private:
  RowType(std::string name, std::vector<FieldDesc> fields, ColumnNaming naming, bool record);
  std::string name_;
  std::vector<FieldDesc> fields_;
  ColumnNaming naming_;
  bool record_;
  std::map<std::string, size_t, std::less<>> columns_;
};

template <class T>
concept Row = requires {
  { T::Describe() } -> std::same_as<const RowType&>;
};

// A row passed by reference, with its description.
class RowRef {
 public:
  RowRef() = default;
  template <Row T>
  RowRef(T* row) : ptr_(row), type_(&T::Describe()) {}
  RowRef(void* ptr, const RowType* type) : ptr_(ptr), type_(type) {}

  void* get() const { return ptr_; }
  const RowType& type() const { return *type_; }
  explicit operator bool() const { return ptr_ != nullptr && type_ != nullptr; }

  template <class M>
  M& At(const FieldDesc& f) const {
    return *static_cast<M*>(f.address(ptr_));
  }

 private:
  void* ptr_ = nullptr;
  const RowType* type_ = nullptr;
};

// Field builders, one per kind.
namespace internal {
template <class T, class M>
FieldOf<T> Make(std::string name, Kind kind, M T::*member, std::string_view tags);
std::vector<std::pair<std::string, std::string>> ParseTags(std::string_view tags);
}  // namespace internal

template <class T>
FieldOf<T> Key(std::string name, PrimaryKey T::*m, std::string_view tags = {}) {
  return internal::Make(std::move(name), Kind::kKey, m, tags);
}
template <class T>
FieldOf<T> Bool(std::string name, bool T::*m, std::string_view tags = {}) {
  return internal::Make(std::move(name), Kind::kBool, m, tags);
}
template <class T>
FieldOf<T> Int(std::string name, int64_t T::*m, std::string_view tags = {}) {
  return internal::Make(std::move(name), Kind::kInt, m, tags);
}
template <class T>
FieldOf<T> Int64(std::string name, int64_t T::*m, std::string_view tags = {}) {
  return internal::Make(std::move(name), Kind::kInt64, m, tags);
}
template <class T>
FieldOf<T> Float64(std::string name, double T::*m, std::string_view tags = {}) {
  return internal::Make(std::move(name), Kind::kFloat64, m, tags);
}
template <class T>
FieldOf<T> Text(std::string name, std::string T::*m, std::string_view tags = {}) {
  return internal::Make(std::move(name), Kind::kText, m, tags);
}
template <class T>
FieldOf<T> Blob(std::string name, Bytes T::*m, std::string_view tags = {}) {
  return internal::Make(std::move(name), Kind::kBytes, m, tags);
}
template <class T>
FieldOf<T> One(std::string name, OneRef T::*m, std::string_view tags = {}) {
  return internal::Make(std::move(name), Kind::kHasOne, m, tags);
}
template <class T>
FieldOf<T> Many(std::string name, ManyRef T::*m, std::string_view tags = {}) {
  return internal::Make(std::move(name), Kind::kHasMany, m, tags);
}
// Other(name, member, tags) and Custom(...), for fields the database never
// sees: db/row_json.h.

// The field walk. A handler that is not set skips its fields; key and
// reference fields never reach the default handler.
struct FieldHandlers {
  std::function<void(PrimaryKey& key, const FieldDesc&)> primary_key = nullptr;
  std::function<void(OneRef& ref, const FieldDesc&)> has_one = nullptr;
  std::function<void(ManyRef& ref, const FieldDesc&)> has_many = nullptr;
  std::function<void(const sql::Value& value, Kind kind, const FieldDesc&)> other = nullptr;
};
void examineObject(RowRef row, const FieldHandlers& handlers);

// The value of an ordinary field, as it is bound.
sql::Value FieldValue(RowRef row, const FieldDesc& f);

// Column names: capitals become "_" and the lower-case letter ("_" not before
// the first capital); lower-case letters and "_" stay; everything else goes.
std::string toSnakeCase(std::string_view name);

// Reads the current row of a cursor into a row record, column by column.
Status ScanRow(const sql::Rows& rows, RowRef dest);

// The row's primary key; -1 when the type has none (the last key field wins).
PrimaryKey KeyOf(RowRef row);

// --- implementation of the templates ---

namespace internal {
template <class T, class M>
FieldOf<T> Make(std::string name, Kind kind, M T::*member, std::string_view tags) {
  FieldDesc d{std::move(name),
              kind,
              ParseTags(tags),
              [member](void* row) -> void* { return &(static_cast<T*>(row)->*member); },
              {},
              {}};
  return FieldOf<T>{std::move(d)};
}
}  // namespace internal

}  // namespace orvella::db
