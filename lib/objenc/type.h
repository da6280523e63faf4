// Type descriptions for the self-describing object encoding. A writer sends
// each defined type (record, list, big integer) once per stream, before its
// first value; readers match record fields by name.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvella::objenc {

enum class Kind {
  kFlag,    // predefined type 1
  kInt,     // predefined type 2, signed
  kUint,    // predefined type 3
  kBytes,   // predefined type 5
  kText,    // predefined type 6
  kBigInt,  // defined: a type with its own byte encoding
  kList,    // defined: element type in `elem`
  kRecord,  // defined: named fields in `fields`
};

struct Type;
// Types are shared and immutable; an encoder tells defined types apart by
// their address, so build each one once and reuse it.
using TypePtr = std::shared_ptr<const Type>;

struct Field {
  std::string name;
  TypePtr type;
};

struct Type {
  Kind kind;
  std::string name;           // sent in definitions; readers ignore it
  std::vector<Field> fields;  // kRecord
  TypePtr elem;               // kList

  // Position of the field called `name`, or -1.
  int FieldIndex(std::string_view field_name) const;
};

TypePtr FlagType();
TypePtr IntType();
TypePtr UintType();
TypePtr BytesType();
TypePtr TextType();
// "Int" is the name existing stored streams carry for big integers.
TypePtr BigIntType(std::string name = "Int");
TypePtr ListType(std::string name, TypePtr elem);
TypePtr RecordType(std::string name, std::vector<Field> fields);

}  // namespace orvella::objenc
