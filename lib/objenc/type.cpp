/*
 * Builds the immutable Type descriptions. The five predefined kinds each live in a function-local
 * static, so every call returns the same pointer. BigIntType, ListType and RecordType allocate a
 * new Type on each call, so callers must keep and reuse the result to keep one identity.
 */
#include "lib/objenc/type.h"

namespace orvella::objenc {

int Type::FieldIndex(std::string_view field_name) const {
  for (size_t i = 0; i < fields.size(); ++i) {
    // When names repeat, the first match wins; no match yields -1.
    if (fields[i].name == field_name) return static_cast<int>(i);
  }
  return -1;
}

namespace {
TypePtr Basic(Kind kind) { return std::make_shared<const Type>(Type{kind, {}, {}, nullptr}); }
}  // namespace

TypePtr FlagType() {
  static const TypePtr t = Basic(Kind::kFlag);
  return t;
}
TypePtr IntType() {
  static const TypePtr t = Basic(Kind::kInt);
  return t;
}
TypePtr UintType() {
  static const TypePtr t = Basic(Kind::kUint);
  return t;
}
TypePtr BytesType() {
  static const TypePtr t = Basic(Kind::kBytes);
  return t;
}
TypePtr TextType() {
  static const TypePtr t = Basic(Kind::kText);
  return t;
}

TypePtr BigIntType(std::string name) {
  return std::make_shared<const Type>(Type{Kind::kBigInt, std::move(name), {}, nullptr});
}

TypePtr ListType(std::string name, TypePtr elem) {
  return std::make_shared<const Type>(Type{Kind::kList, std::move(name), {}, std::move(elem)});
}

TypePtr RecordType(std::string name, std::vector<Field> fields) {
  return std::make_shared<const Type>(
      Type{Kind::kRecord, std::move(name), std::move(fields), nullptr});
}

}  // namespace orvella::objenc
