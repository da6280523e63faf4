#include "app/models/sent.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

namespace orvella::models {

namespace {

// Each message joined with its components, a message without any once with
// nulls in their place. The index on ("from", "date" DESC, "id", ...) and the one
// on component."message" hand the rows over in this order as they are, so
// that nothing is sorted and nothing waits for the last row.
constexpr char kSentQuery[] =
    "SELECT m.\"id\", m.\"name\", m.\"to\", m.\"from\", m.\"alert\", m.\"incoming\", m.\"date\", "
    "c.\"id\", c.\"name\", c.\"data\" "
    "FROM message AS m LEFT JOIN component AS c ON c.\"message\" = m.\"id\" "
    "WHERE m.\"from\" = :from ORDER BY m.\"date\" DESC, m.\"id\", c.\"id\"";

enum Column : size_t {
  kId,
  kName,
  kTo,
  kFrom,
  kAlert,
  kIncoming,
  kDate,
  kPartId,
  kPartName,
  kPartData,
  kColumns
};
constexpr const char* kColumnNames[kColumns] = {"id",       "name", "to", "from", "alert",
                                                "incoming", "date", "id", "name", "data"};

std::unexpected<Error> ScanError(Column c, const Error& e) {
  return Fail("Scan error on column " + std::string(kColumnNames[c]) + ": " + e.text);
}

bool IsString(const sql::Value& v) {
  return v.type() == sql::Type::kText || v.type() == sql::Type::kBytes;
}

// A text field's value copied into a buffer that keeps its room.
Status CopyText(const sql::Value& v, Column c, std::string& out) {
  if (IsString(v)) {
    out.assign(v.str());
    return Ok();
  }
  auto text = sql::ToText(v);
  if (!text) return ScanError(c, text.error());
  out = std::move(*text);
  return Ok();
}

template <typename T>
Result<T> Read(const std::vector<sql::Value>& row, Column c,
               Result<T> (*convert)(const sql::Value&)) {
  auto v = convert(row[c]);
  if (!v) return ScanError(c, v.error());
  return *v;
}

struct PartBuffer {
  std::string name;
  std::string data;
};

// The message being read: its fields and its components so far, in
// buffers used again for the next.
class Reader {
 public:
  explicit Reader(const std::function<Status(const SentMessageRow&)>& fn) : fn_(fn) {}

  Status Take(const std::vector<sql::Value>& row) {
    if (row.size() != kColumns) return Fail("sql: the sent messages' select gave another row");
    const int64_t id = ORV_TRY(Read<int64_t>(row, kId, sql::ToInt));
    if (!open_ || id != message_.Id) {
      ORV_CHECK(Flush());
      ORV_CHECK(Begin(row, id));
    }
    if (row[kPartId].is_null()) return Ok();  // no component
    ORV_CHECK(Read<int64_t>(row, kPartId, sql::ToInt));
    if (parts_used_ == parts_.size()) parts_.emplace_back();
    PartBuffer& part = parts_[parts_used_];
    ORV_CHECK(CopyText(row[kPartName], kPartName, part.name));
    if (row[kPartData].is_null()) {
      part.data.clear();  // null reads as no bytes
    } else {
      ORV_CHECK(CopyText(row[kPartData], kPartData, part.data));
    }
    ++parts_used_;
    return Ok();
  }

  // Hands the message read so far over, if any.
  Status Flush() {
    if (!open_) return Ok();
    open_ = false;
    // By name, stably, then the last of each name: what a map by name that
    // each component is assigned into in turn holds.
    order_.resize(parts_used_);
    std::iota(order_.begin(), order_.end(), size_t{0});
    std::stable_sort(order_.begin(), order_.end(),
                     [&](size_t a, size_t b) { return parts_[a].name < parts_[b].name; });
    views_.clear();
    for (size_t i : order_) {
      SentMessageRow::Part part{parts_[i].name, parts_[i].data};
      if (!views_.empty() && views_.back().Name == part.Name) {
        views_.back() = part;
      } else {
        views_.push_back(part);
      }
    }
    message_.Name = name_;
    message_.To = to_;
    message_.Components = views_;
    return fn_(message_);
  }

 private:
  Status Begin(const std::vector<sql::Value>& row, int64_t id) {
    message_ = SentMessageRow{};
    message_.Id = id;
    ORV_CHECK(CopyText(row[kName], kName, name_));
    ORV_CHECK(CopyText(row[kTo], kTo, to_));
    if (!IsString(row[kFrom])) ORV_CHECK(Read<std::string>(row, kFrom, sql::ToText));
    message_.Alert = ORV_TRY(Read<bool>(row, kAlert, sql::ToBool));
    ORV_CHECK(Read<bool>(row, kIncoming, sql::ToBool));
    message_.Date = ORV_TRY(Read<int64_t>(row, kDate, sql::ToInt));
    parts_used_ = 0;
    open_ = true;
    return Ok();
  }

  const std::function<Status(const SentMessageRow&)>& fn_;
  bool open_ = false;
  SentMessageRow message_;
  std::string name_, to_;
  std::vector<PartBuffer> parts_;
  size_t parts_used_ = 0;
  std::vector<size_t> order_;
  std::vector<SentMessageRow::Part> views_;
};

}  // namespace

Status ForEachSentMessage(sql::Executor& ex, std::string_view from,
                          const std::function<Status(const SentMessageRow&)>& fn) {
  auto rows = ORV_TRY(ex.NamedQuery(kSentQuery, {{"from", sql::Value(from)}}));
  Reader reader(fn);
  while (rows->Next()) {
    if (Status st = reader.Take(rows->Row()); !st) {
      rows->Close();
      return st;
    }
  }
  ORV_CHECK(rows->Err());
  rows->Close();
  return reader.Flush();
}

std::string_view SentMessagesQuery() { return kSentQuery; }

Result<SentSummary> SummarizeSentMessages(sql::Executor& ex, std::string_view from) {
  // From the index alone, which holds "to" for this.
  auto rows = ORV_TRY(
      ex.NamedQuery("SELECT \"to\", count(*) FROM message WHERE \"from\" = :from GROUP BY \"to\"",
                    {{"from", sql::Value(from)}}));
  SentSummary out;
  while (rows->Next()) {
    const auto& row = rows->Row();
    if (row.size() != 2) return Fail("sql: the sent messages' summary gave another row");
    out.Count += static_cast<size_t>(ORV_TRY(sql::ToInt(row[1])));
    std::string to;
    ORV_CHECK(CopyText(row[0], kTo, to));
    if (!to.empty()) out.Recipients.push_back(std::move(to));
  }
  ORV_CHECK(rows->Err());
  rows->Close();
  return out;
}

}  // namespace orvella::models
