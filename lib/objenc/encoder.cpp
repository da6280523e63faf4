/*
 * Serializes a value against its type as length-prefixed messages, each a signed type number
 * followed by a body. Encoder::Encode first numbers every defined type the stream has not carried
 * yet. It then builds the value body with PutValue and PutRecordBody, and writes one definition
 * message per new type, under the negated number, ahead of the value message, all in a single
 * write. Record bodies go out through RecordWriter as field-number deltas ending in 0, and
 * zero-valued fields are left out. ids_ and next_id_ change only after the write succeeds, so a
 * failed call leaves the numbering as it was.
 */
#include "lib/objenc/encoder.h"

#include "lib/objenc/wire.h"

namespace orvella::objenc {
namespace {

// Field numbers in a record body go out as differences from the previous
// field written, starting from -1; a 0 ends the record.
class RecordWriter {
 public:
  explicit RecordWriter(Bytes& out) : out_(out) {}
  // Callers must pass strictly increasing field numbers, because the delta is written unsigned.
  // Example: on a fresh writer Field(2) writes 3, and a following Field(4) writes 2.
  void Field(int n) {
    PutUint(out_, static_cast<uint64_t>(n - last_));
    last_ = n;
  }
  // A delta of 0 can never name a field, since every field number exceeds the one before it, so it
  // serves as the end mark.
  void End() { PutUint(out_, 0); }

 private:
  Bytes& out_;
  int last_ = -1;
};

// Kinds with a fixed number need no definition. 0 means the type must be defined in the stream,
// and it can serve that way because the decoder refuses type number 0.
int64_t PredefinedId(Kind kind) {
  switch (kind) {
    case Kind::kFlag:
      return 1;
    case Kind::kInt:
      return 2;
    case Kind::kUint:
      return 3;
    case Kind::kBytes:
      return 5;
    case Kind::kText:
      return 6;
    default:
      return 0;
  }
}

// Definition record fields: 1 list, 2 record, 4 own byte encoding.
constexpr int kDefList = 1;
constexpr int kDefRecord = 2;
constexpr int kDefOwnEncoding = 4;

// Writes the name/number record that opens every definition: field 0 holds the name and is left
// out when the name is empty, field 1 holds the type number, and then comes the end mark. For
// "Int" with number 67 this gives 01 03 "Int" 01 ff86 00.
void PutCommon(Bytes& out, const std::string& name, int64_t id) {
  RecordWriter w(out);
  if (!name.empty()) {
    w.Field(0);
    PutBytes(out, name);
  }
  w.Field(1);
  PutInt(out, id);
  w.End();
}

Error Misfit(const Type& type) {
  return Error::Text("objenc: value does not fit type " +
                     (type.name.empty() ? std::string("of a predefined kind") : type.name));
}

// Runs on every type reached, before any number is assigned, so a list without an element type or
// a field without a type fails before a byte is built.
Status Validate(const Type& type) {
  if (type.kind == Kind::kList && !type.elem) return Fail("objenc: list type without element type");
  if (type.kind == Kind::kRecord) {
    for (const Field& f : type.fields) {
      if (!f.type) return Fail("objenc: record field " + f.name + " without type");
    }
  }
  return Ok();
}

// Text values are held as bytes, so empty text counts as zero as well.
bool IsZero(const Value& v) {
  if (v.IsAbsent()) return true;
  if (auto* b = v.AsFlag()) return !*b;
  if (auto* i = v.AsInt()) return *i == 0;
  if (auto* u = v.AsUint()) return *u == 0;
  if (auto* s = v.AsBytes()) return s->empty();
  if (auto* l = v.AsList()) return l->items.empty();
  return false;  // a present big integer or record is always written
}

Status PutValue(Bytes& out, const Type& type, const Value& v);

// Fields pair with the type's fields by index. A value with fewer fields than the type leaves the
// rest out, and one with more is refused. Indices rise in order, which RecordWriter needs.
Status PutRecordBody(Bytes& out, const Type& type, const RecordValue& rec) {
  if (rec.fields.size() > type.fields.size()) return Fail(Misfit(type));
  RecordWriter w(out);
  for (size_t i = 0; i < rec.fields.size(); ++i) {
    if (IsZero(rec.fields[i])) continue;
    w.Field(static_cast<int>(i));
    ORV_CHECK(PutValue(out, *type.fields[i].type, rec.fields[i]));
  }
  w.End();
  return Ok();
}

Status PutValue(Bytes& out, const Type& type, const Value& v) {
  switch (type.kind) {
    case Kind::kFlag:
      if (!v.AsFlag()) return Fail(Misfit(type));
      PutUint(out, *v.AsFlag() ? 1 : 0);
      return Ok();
    case Kind::kInt:
      if (!v.AsInt()) return Fail(Misfit(type));
      PutInt(out, *v.AsInt());
      return Ok();
    case Kind::kUint:
      if (!v.AsUint()) return Fail(Misfit(type));
      PutUint(out, *v.AsUint());
      return Ok();
    case Kind::kBytes:
    case Kind::kText:
      if (!v.AsBytes()) return Fail(Misfit(type));
      PutBytes(out, *v.AsBytes());
      return Ok();
    case Kind::kBigInt: {
      const BigInt* b = v.AsBig();
      if (!b) return Fail(Misfit(type));
      // The magnitude is rebuilt through FromUnsigned. It is written as one byte string whose
      // first byte is 2 for a positive value and 3 for a negative one, so zero becomes the single
      // byte 02.
      BigInt norm = BigInt::FromUnsigned(b->magnitude, b->negative);
      Bytes enc(1, norm.negative ? '\x03' : '\x02');
      enc += norm.magnitude;
      PutBytes(out, enc);
      return Ok();
    }
    case Kind::kList: {
      const ListValue* l = v.AsList();
      if (!l) return Fail(Misfit(type));
      // Lists write their count and then every item, zero items included; only record fields are
      // skipped when zero.
      PutUint(out, l->items.size());
      for (const Value& item : l->items) {
        if (item.IsAbsent()) return Fail("objenc: absent element in a list of " + type.name);
        ORV_CHECK(PutValue(out, *type.elem, item));
      }
      return Ok();
    }
    case Kind::kRecord: {
      const RecordValue* r = v.AsRecord();
      if (!r) return Fail(Misfit(type));
      return PutRecordBody(out, type, *r);
    }
  }
  return Fail(Misfit(type));
}

// The length prefix counts the type number and the body together. The key record's first
// definition has length 46, giving 47 bytes with its prefix.
Bytes Message(int64_t id, BytesView body) {
  Bytes msg;
  PutInt(msg, id);
  msg.append(body);
  Bytes out;
  PutUint(out, msg.size());
  out += msg;
  return out;
}

}  // namespace

Status Encoder::Encode(const TypePtr& type, const Value& value) {
  if (!type) return Fail("objenc: no type given");
  if (value.IsAbsent()) return Fail("objenc: cannot write an absent value");

  // Number the types this stream has not defined yet, depth first in field
  // order, so that a definition can name types whose definitions follow it.
  std::unordered_map<const Type*, int64_t> fresh;
  std::vector<TypePtr> order;
  int64_t next = next_id_;
  // Searches predefined numbers first, then types written by earlier calls, then types numbered in
  // this call.
  auto id_of = [&](const Type* t) -> int64_t {
    if (int64_t p = PredefinedId(t->kind)) return p;
    if (auto it = ids_.find(t); it != ids_.end()) return it->second;
    return fresh.at(t);
  };
  // Recursion stops at predefined or already numbered types, which also ends cycles such as a
  // record holding a list of itself.
  auto assign = [&](auto& self, const TypePtr& t) -> Status {
    ORV_CHECK(Validate(*t));
    if (PredefinedId(t->kind) || ids_.contains(t.get()) || fresh.contains(t.get())) return Ok();
    fresh[t.get()] = next++;
    order.push_back(t);
    if (t->kind == Kind::kList) ORV_CHECK(self(self, t->elem));
    for (const Field& f : t->fields) ORV_CHECK(self(self, f.type));
    return Ok();
  };
  ORV_CHECK(assign(assign, type));

  // The body is built before any definition, so a value that does not fit returns before out_ is
  // touched.
  Bytes body;
  if (type->kind == Kind::kRecord) {
    const RecordValue* r = value.AsRecord();
    if (!r) return Fail(Misfit(*type));
    ORV_CHECK(PutRecordBody(body, *type, *r));
  } else {
    PutUint(body, 0);  // a value outside a record is framed as its field 0
    ORV_CHECK(PutValue(body, *type, value));
  }

  Bytes out;
  // Each definition is a record with a single field. That field is 1 for a list, 2 for a record or
  // 4 for its own byte encoding, and it holds the name/number record followed by any details of
  // the kind.
  for (const TypePtr& t : order) {
    int64_t id = fresh.at(t.get());
    Bytes def;
    RecordWriter w(def);
    switch (t->kind) {
      case Kind::kRecord: {
        w.Field(kDefRecord);
        RecordWriter rw(def);
        rw.Field(0);
        PutCommon(def, t->name, id);
        if (!t->fields.empty()) {
          rw.Field(1);
          PutUint(def, t->fields.size());
          for (const Field& f : t->fields) {
            RecordWriter fw(def);
            if (!f.name.empty()) {
              fw.Field(0);
              PutBytes(def, f.name);
            }
            fw.Field(1);
            PutInt(def, id_of(f.type.get()));
            fw.End();
          }
        }
        rw.End();
        break;
      }
      case Kind::kList: {
        w.Field(kDefList);
        RecordWriter lw(def);
        lw.Field(0);
        PutCommon(def, t->name, id);
        lw.Field(1);
        PutInt(def, id_of(t->elem.get()));
        lw.End();
        break;
      }
      default: {  // big integer
        w.Field(kDefOwnEncoding);
        RecordWriter bw(def);
        bw.Field(0);
        PutCommon(def, t->name, id);
        bw.End();
        break;
      }
    }
    w.End();
    out += Message(-id, def);
  }
  out += Message(id_of(type.get()), body);

  // The new numbers are committed only after a successful write. If the write fails, the next call
  // numbers and defines the same types again.
  ORV_CHECK(out_.Write(out));
  for (const TypePtr& t : order) {
    ids_[t.get()] = fresh.at(t.get());
    defined_.push_back(t);
  }
  next_id_ = next;
  return Ok();
}

Result<Bytes> EncodeToBytes(const TypePtr& type, const Value& value) {
  StringWriter w;
  Encoder enc(w);
  ORV_CHECK(enc.Encode(type, value));
  return std::move(w.data());
}

}  // namespace orvella::objenc
