/*
 * Decodes a stream of length-prefixed messages into Values shaped by a wanted Type. Each message
 * starts with a type number: a negative one carries a type definition, which State::Define stores
 * under the positive number, and a positive one carries a value. Decode reads definition messages
 * until it meets a value message, then State::Read matches the stream's type against the wanted
 * Kind. Read recurses into lists and records, hands fields the wanted record lacks to Skip, and
 * charges a per-message memory budget. Definitions stay in State across Decode calls on one
 * Decoder, so a later value may use a type defined in an earlier call.
 */
#include "lib/objenc/decoder.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/objenc/wire.h"

namespace orvella::objenc {
namespace {

// Predefined type numbers.
constexpr int64_t kFlagId = 1, kIntId = 2, kUintId = 3, kFloatId = 4, kBytesId = 5, kTextId = 6,
                  kComplexId = 7, kInterfaceId = 8;
// Define rejects numbers below this, and Read treats a list, record or big integer whose type
// number is below it as a mismatch.
constexpr int64_t kFirstDefinedId = 65;
// Bounds the recursion of both Read and Skip, so deeply nested input fails instead of exhausting
// the stack.
constexpr int kMaxDepth = 100;
// A decoded value may take this many bytes of memory per byte of its message
// (plus kDecodedFloor): an element of one byte in the stream is a whole
// Value here, so without a bound a list of empty values multiplies the input.
constexpr size_t kDecodedPerInputByte = 4;
// Example: a 1000-byte message gives a value the budget 1048576 + 4 * 1000 = 1052576 bytes.
constexpr size_t kDecodedFloor = 1 << 20;

// kOwnEncoding stands for definition fields 4 to 6; def_field tells them apart.
enum class WireKind { kArray, kList, kRecord, kMap, kOwnEncoding };

struct WireField {
  std::string name;
  int64_t id = 0;
};

// A type as a definition in the stream describes it.
struct WireType {
  WireKind kind = WireKind::kRecord;
  // Read accepts a big integer only from an own-encoding type whose definition used field 4.
  int def_field = 0;  // which field of the definition record was present
  int64_t elem = 0;   // array, list, map
  int64_t key = 0;    // map
  std::vector<WireField> fields;
};

// Gives every format error the same "objenc: " prefix.
Error Corrupt(const std::string& what) { return Error::Text("objenc: " + what); }

// Walks a record body: calls on_field(n) for every field present, which must
// consume that field's value. max_fields bounds the field numbers.
template <typename F>
Status ReadRecord(Cursor& c, size_t max_fields, F&& on_field) {
  // Starting one below zero lets a first delta of 1 name field 0. Example: deltas 1, 2, 0 visit
  // fields 0 and 2, then end the record.
  uint64_t field = std::numeric_limits<uint64_t>::max();  // -1
  while (true) {
    uint64_t delta = ORV_TRY(c.Uint());
    if (delta == 0) return Ok();
    uint64_t next = field + delta;  // wraps from -1 as intended
    // The check on delta catches a huge delta that wraps next back to a small number, so field
    // numbers only grow and stay below max_fields, which callers use as an index bound.
    if (delta > max_fields || next >= max_fields) return Fail(Corrupt("field number out of range"));
    field = next;
    ORV_CHECK(on_field(static_cast<int>(field)));
  }
}

Result<int64_t> ReadTypeId(Cursor& c) {
  int64_t id = ORV_TRY(c.Int());
  // Keeping numbers within the int32 range means the -id in Decode never overflows.
  if (id < std::numeric_limits<int32_t>::min() || id > std::numeric_limits<int32_t>::max()) {
    return Fail(Corrupt("type number out of range"));
  }
  return id;
}

struct Common {
  std::string name;
  int64_t id = 0;
};

Status ReadCommon(Cursor& c, Common& out) {
  // With max_fields 2, field 0 is the name and field 1 the type number; nothing else can arrive.
  return ReadRecord(c, 2, [&](int f) -> Status {
    if (f == 0) {
      out.name = std::string(ORV_TRY(c.Bytes()));
    } else {
      out.id = ORV_TRY(ReadTypeId(c));
    }
    return Ok();
  });
}

Result<WireType> ReadDefinition(Cursor& c) {
  WireType t;
  // Counts the definition's fields so that a definition naming no kind, or two, fails below.
  int kinds = 0;
  ORV_CHECK(ReadRecord(c, 7, [&](int f) -> Status {
    ++kinds;
    t.def_field = f;
    Common common;
    switch (f) {
      case 0:  // array {common, element, length}
        t.kind = WireKind::kArray;
        return ReadRecord(c, 3, [&](int g) -> Status {
          if (g == 0) return ReadCommon(c, common);
          if (g == 1) {
            t.elem = ORV_TRY(ReadTypeId(c));
          } else {
            // The array length is read and dropped; Skip takes each array's count from the value
            // itself.
            ORV_TRY(c.Int());
          }
          return Ok();
        });
      case 1:  // list {common, element}
        t.kind = WireKind::kList;
        return ReadRecord(c, 2, [&](int g) -> Status {
          if (g == 0) return ReadCommon(c, common);
          t.elem = ORV_TRY(ReadTypeId(c));
          return Ok();
        });
      case 2:  // record {common, [field {name, type}]}
        t.kind = WireKind::kRecord;
        return ReadRecord(c, 2, [&](int g) -> Status {
          if (g == 0) return ReadCommon(c, common);
          uint64_t n = ORV_TRY(c.Count());
          for (uint64_t i = 0; i < n; ++i) {
            WireField wf;
            ORV_CHECK(ReadRecord(c, 2, [&](int h) -> Status {
              if (h == 0) {
                wf.name = std::string(ORV_TRY(c.Bytes()));
              } else {
                wf.id = ORV_TRY(ReadTypeId(c));
              }
              return Ok();
            }));
            // Zero is never a valid type number, so a field whose type number is 0 or missing
            // cannot be read later.
            if (wf.id == 0) return Fail(Corrupt("record field without a type number"));
            t.fields.push_back(std::move(wf));
          }
          return Ok();
        });
      case 3:  // map {common, key, element}
        t.kind = WireKind::kMap;
        return ReadRecord(c, 3, [&](int g) -> Status {
          if (g == 0) return ReadCommon(c, common);
          int64_t id = ORV_TRY(ReadTypeId(c));
          (g == 1 ? t.key : t.elem) = id;
          return Ok();
        });
      default:  // 4 to 6: types that carry their own byte encoding {common}
        t.kind = WireKind::kOwnEncoding;
        // max_fields 1 admits only the common field.
        return ReadRecord(c, 1, [&](int) { return ReadCommon(c, common); });
    }
  }));
  if (kinds != 1) return Fail(Corrupt("type definition without exactly one kind"));
  if ((t.kind == WireKind::kArray || t.kind == WireKind::kList || t.kind == WireKind::kMap) &&
      t.elem == 0) {
    return Fail(Corrupt("type definition without an element type"));
  }
  if (t.kind == WireKind::kMap && t.key == 0)
    return Fail(Corrupt("map definition without a key type"));
  return t;
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kFlag:
      return "flag";
    case Kind::kInt:
      return "signed integer";
    case Kind::kUint:
      return "unsigned integer";
    case Kind::kBytes:
      return "byte string";
    case Kind::kText:
      return "text";
    case Kind::kBigInt:
      return "big integer";
    case Kind::kList:
      return "list";
    case Kind::kRecord:
      return "record";
  }
  return "value";
}

Result<BigInt> ParseBigInt(BytesView enc) {
  // Empty bytes give a default BigInt. Otherwise the head byte must be 2 or 3, and its low bit
  // goes to FromUnsigned as its second argument; a head of 4 fails.
  if (enc.empty()) return BigInt{};
  uint8_t head = static_cast<uint8_t>(enc[0]);
  if ((head >> 1) != 1) return Fail(Corrupt("big integer of an unknown encoding version"));
  return BigInt::FromUnsigned(enc.substr(1), head & 1);
}

}  // namespace

// types outlives a single Decode; budget is set again for each value message.
struct Decoder::State {
  std::map<int64_t, WireType> types;
  // What the value being decoded may still take, in bytes.
  size_t budget = 0;

  Status Charge(size_t bytes) {
    // Fails before subtracting, so budget never wraps below zero.
    if (bytes > budget) return Fail(Corrupt("decoded value too large for its message"));
    budget -= bytes;
    return Ok();
  }

  Result<const WireType*> Defined(int64_t id) const {
    auto it = types.find(id);
    if (it == types.end()) return Fail(Corrupt("unknown type number " + std::to_string(id)));
    return &it->second;
  }

  // The number must be new and at least kFirstDefinedId, and the definition must use the whole
  // message.
  Status Define(int64_t id, Cursor& c) {
    if (id < kFirstDefinedId) {
      return Fail(Corrupt("definition of predefined type number " + std::to_string(id)));
    }
    if (types.contains(id)) return Fail(Corrupt("type " + std::to_string(id) + " defined twice"));
    WireType t = ORV_TRY(ReadDefinition(c));
    if (c.remaining() != 0) return Fail(Corrupt("extra bytes after a type definition"));
    types.emplace(id, std::move(t));
    return Ok();
  }

  // Consumes a value of type id without building it, for record fields the wanted Type does not
  // have. Predefined numbers use their fixed wire forms; defined ones follow their definition
  // recursively.
  Status Skip(Cursor& c, int64_t id, int depth) const {
    if (depth > kMaxDepth) return Fail(Corrupt("values nested too deeply"));
    switch (id) {
      case kFlagId:
      case kIntId:
      case kUintId:
      case kFloatId:
        ORV_TRY(c.Uint());
        return Ok();
      case kBytesId:
      case kTextId:
        ORV_TRY(c.Bytes());
        return Ok();
      case kComplexId:
        ORV_TRY(c.Uint());
        ORV_TRY(c.Uint());
        return Ok();
      case kInterfaceId: {
        BytesView name = ORV_TRY(c.Bytes());
        // An empty interface name is a nil value and ends there; otherwise a positive concrete
        // type number and a byte count follow, and that many bytes are skipped unread.
        if (name.empty()) return Ok();  // nil
        int64_t concrete = ORV_TRY(ReadTypeId(c));
        if (concrete <= 0) return Fail(Corrupt("interface value with inline type definitions"));
        return c.Skip(ORV_TRY(c.Uint()));
      }
      default:
        break;
    }
    const WireType* t = ORV_TRY(Defined(id));
    switch (t->kind) {
      case WireKind::kOwnEncoding:
        ORV_TRY(c.Bytes());
        return Ok();
      case WireKind::kArray:
      case WireKind::kList: {
        uint64_t n = ORV_TRY(c.Count());
        for (uint64_t i = 0; i < n; ++i) ORV_CHECK(Skip(c, t->elem, depth + 1));
        return Ok();
      }
      case WireKind::kMap: {
        uint64_t n = ORV_TRY(c.Count(2));
        for (uint64_t i = 0; i < n; ++i) {
          ORV_CHECK(Skip(c, t->key, depth + 1));
          ORV_CHECK(Skip(c, t->elem, depth + 1));
        }
        return Ok();
      }
      case WireKind::kRecord:
        // Bounding the field numbers by the type's own field count keeps t->fields[f] in range.
        return ReadRecord(c, t->fields.size(),
                          [&](int f) { return Skip(c, t->fields[f].id, depth + 1); });
    }
    return Ok();
  }

  // field names the record field being read, for errors; empty at the top.
  Result<Value> Read(Cursor& c, int64_t id, const Type& want, std::string_view field, int depth) {
    // The depth check comes first, so it applies to every kind.
    if (depth > kMaxDepth) return Fail(Corrupt("values nested too deeply"));
    auto mismatch = [&]() {
      std::string where = field.empty() ? "value" : "field " + std::string(field);
      return Fail(Corrupt(where + " is not a " + KindName(want.kind) + " in the stream"));
    };
    switch (want.kind) {
      case Kind::kFlag:
        if (id != kFlagId) return mismatch();
        return Value::Flag(ORV_TRY(c.Uint()) != 0);
      case Kind::kInt:
        if (id != kIntId) return mismatch();
        return Value::Int(ORV_TRY(c.Int()));
      case Kind::kUint:
        if (id != kUintId) return mismatch();
        return Value::Uint(ORV_TRY(c.Uint()));
      case Kind::kBytes:
      case Kind::kText: {
        if (id != (want.kind == Kind::kBytes ? kBytesId : kTextId)) return mismatch();
        BytesView b = ORV_TRY(c.Bytes());
        ORV_CHECK(Charge(b.size()));
        return Value::Bytes(b);
      }
      default:
        break;
    }
    // The kinds left (big integer, list, record) need a defined type, so a predefined number
    // cannot match them.
    if (id < kFirstDefinedId) return mismatch();
    const WireType* t = ORV_TRY(Defined(id));
    switch (want.kind) {
      case Kind::kBigInt: {
        if (t->kind != WireKind::kOwnEncoding || t->def_field != 4) return mismatch();
        BytesView b = ORV_TRY(c.Bytes());
        ORV_CHECK(Charge(b.size()));
        return Value::Big(ORV_TRY(ParseBigInt(b)));
      }
      case Kind::kList: {
        if (t->kind != WireKind::kList || !want.elem) return mismatch();
        uint64_t n = ORV_TRY(c.Count());
        std::vector<Value> items;
        for (uint64_t i = 0; i < n; ++i) {
          // Charging for each element before reading it means a long list of tiny values runs out
          // of budget, even though each costs only a byte of input.
          ORV_CHECK(Charge(sizeof(Value)));
          items.push_back(ORV_TRY(Read(c, t->elem, *want.elem, field, depth + 1)));
        }
        return Value::List(std::move(items));
      }
      case Kind::kRecord: {
        if (t->kind != WireKind::kRecord) return mismatch();
        // The whole record is charged at once, since it allocates one Value per wanted field
        // whether or not the stream sends it.
        ORV_CHECK(Charge(want.fields.size() * sizeof(Value)));
        std::vector<Value> fields(want.fields.size());
        ORV_CHECK(ReadRecord(c, t->fields.size(), [&](int f) -> Status {
          const WireField& wf = t->fields[f];
          int mine = want.FieldIndex(wf.name);
          // Stream fields the wanted record lacks, or has without a type, are skipped, so extra
          // fields do not make a mismatch.
          if (mine < 0 || !want.fields[mine].type) return Skip(c, wf.id, depth + 1);
          fields[mine] =
              ORV_TRY(Read(c, wf.id, *want.fields[mine].type, "field " + wf.name, depth + 1));
          return Ok();
        }));
        return Value::Record(std::move(fields));
      }
      default:
        return mismatch();
    }
  }
};

Decoder::Decoder(Reader& in) : in_(in), state_(std::make_unique<State>()) {}
Decoder::~Decoder() = default;

namespace {

Error StreamEnded() {
  return Error{ErrorKind::kUnexpectedEnd, "objenc: stream ends inside a message", 0};
}

// Reads one message: its byte count, then exactly that many bytes.
Result<Bytes> ReadMessage(Reader& in) {
  // A head byte below 0x80 is the size itself; otherwise 256 - head is the number of big-endian
  // size bytes that follow. Example: 0xFE then 0x01 0x00 gives a size of 256; 0x80 would ask for
  // 128 bytes and fails.
  char head;
  // The end of data before the first byte is passed on unchanged, so a caller can tell a clean end
  // between messages.
  ORV_CHECK(ReadFull(in, std::span<char>(&head, 1)));  // end of data passes through
  uint64_t size = static_cast<uint8_t>(head);
  if (size >= 0x80) {
    size_t n = 256 - size;
    if (n > 8) return Fail(Corrupt("unsigned integer longer than eight bytes"));
    char be[8];
    auto st = ReadFull(in, std::span<char>(be, n));
    // Once the head byte was read, the end of data is a truncated message.
    if (!st) return Fail(st.error().IsEndOfData() ? StreamEnded() : st.error());
    size = 0;
    for (size_t i = 0; i < n; ++i) size = (size << 8) | static_cast<uint8_t>(be[i]);
  }
  if (size == 0) return Fail(Corrupt("empty message"));
  if (size > kMaxMessageSize) {
    return Fail(Corrupt("message of " + std::to_string(size) + " bytes exceeds the limit"));
  }
  // Grow as the bytes arrive, so a false byte count costs no more than the
  // bytes actually sent.
  Bytes msg;
  while (msg.size() < size) {
    size_t old = msg.size();
    // At most 1 MiB per step: a 3 MiB + 5 byte message takes four reads.
    size_t chunk = std::min<uint64_t>(size - old, 1 << 20);
    msg.resize(old + chunk);
    auto st = ReadFull(in, std::span<char>(msg.data() + old, chunk));
    if (!st) {
      if (st.error().IsEndOfData() || st.error().IsUnexpectedEnd()) return Fail(StreamEnded());
      return Fail(st.error());
    }
  }
  return msg;
}

}  // namespace

Result<Value> Decoder::Decode(const Type& want) {
  // After a definition message, the end of data means the value never came, so it reports a
  // truncated stream instead of a clean end.
  bool first = true;
  while (true) {
    auto msg = ReadMessage(in_);
    if (!msg) {
      if (!first && msg.error().IsEndOfData()) return Fail(StreamEnded());
      return Fail(msg.error());
    }
    first = false;
    Cursor c(*msg);
    int64_t id = ORV_TRY(ReadTypeId(c));
    // A definition message adds a type to the table and the loop reads the next message.
    if (id < 0) {
      ORV_CHECK(state_->Define(-id, c));
      continue;
    }
    if (id == 0) return Fail(Corrupt("value of type number 0"));
    // Catches an unknown defined number before any budget is set or bytes are read.
    if (id >= kFirstDefinedId && !state_->types.contains(id)) {
      return Fail(Corrupt("value of type " + std::to_string(id) + " that was never defined"));
    }
    // The budget scales with the size of the value's message.
    state_->budget = kDecodedFloor + kDecodedPerInputByte * msg->size();
    Value v;
    if (want.kind == Kind::kRecord) {
      v = ORV_TRY(state_->Read(c, id, want, "", 0));
    } else {
      // A value outside a record is framed as field 0.
      if (ORV_TRY(c.Uint()) != 0) return Fail(Corrupt("value outside a record without its frame"));
      v = ORV_TRY(state_->Read(c, id, want, "", 0));
    }
    // The value must fill its message exactly; leftover bytes are an error.
    if (c.remaining() != 0) return Fail(Corrupt("extra bytes after a value"));
    return v;
  }
}

// Makes a fresh Decoder each call, so every type the value uses must be defined inside data.
Result<Value> DecodeFromBytes(BytesView data, const Type& want) {
  MemoryReader r(data);
  Decoder d(r);
  return d.Decode(want);
}

}  // namespace orvella::objenc
