// The PostgreSQL driver over libpq. ":name" parameters are rewritten to
// "$n"; byte strings travel as binary bytea, everything else as text of
// unspecified type so that the server takes the type from the context.
//
// PostgreSQL reports the id of a new row only when the statement returns it
// ("INSERT ... RETURNING id"): LastInsertId is then the first cell of the
// first row returned, and an error otherwise.

#include <libpq-fe.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <list>
#include <unordered_map>
#include <utility>

#include "lib/sql/drivers.h"
#include "lib/sql/pool.h"

namespace orvella::sql::internal {

namespace {

// Type oids from pg_type.h.
constexpr Oid kBoolOid = 16, kByteaOid = 17, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23,
              kOidOid = 26, kFloat4Oid = 700, kFloat8Oid = 701, kNumericOid = 1700;

std::string Trimmed(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

// bytea in text form: "\x" and hex digits, or the older escape format.
Result<Bytes> DecodeBytea(std::string_view s) {
  Bytes out;
  if (s.size() >= 2 && s[0] == '\\' && s[1] == 'x') {
    auto hex = HexDecode(s.substr(2));
    if (!hex) return Fail("pq: malformed bytea value");
    return std::move(*hex);
  }
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
    } else if (i + 1 < s.size() && s[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
    } else if (i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
               s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') << 6 | (s[i + 2] - '0') << 3 | (s[i + 3] - '0')));
      i += 3;
    } else {
      return Fail("pq: malformed bytea value");
    }
  }
  return out;
}

Result<Value> DecodeCell(Oid type, std::string_view s) {
  switch (type) {
    case kBoolOid:
      return Value(s == "t");
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid: {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec != std::errc() || end != s.data() + s.size()) return Fail("pq: malformed integer");
      return Value(v);
    }
    case kNumericOid: {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc() && end == s.data() + s.size()) return Value(v);
      [[fallthrough]];
    }
    case kFloat4Oid:
    case kFloat8Oid: {
      if (s == "NaN") return Value(std::nan(""));
      if (s == "Infinity") return Value(HUGE_VAL);
      if (s == "-Infinity") return Value(-HUGE_VAL);
      double d = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
      if (ec != std::errc() || end != s.data() + s.size()) return Value::Text(std::string(s));
      return Value(d);
    }
    case kByteaOid:
      return Value::Blob(ORV_TRY(DecodeBytea(s)));
    default:
      return Value::Text(std::string(s));
  }
}

std::string FormatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, end);
}

class PgRows : public DriverRows {
 public:
  explicit PgRows(PgResult res) : res_(std::move(res)) {
    int n = PQnfields(res_.get());
    for (int i = 0; i < n; ++i) columns_.emplace_back(PQfname(res_.get(), i));
    count_ = PQntuples(res_.get());
  }
  bool Next() override {
    row_.clear();
    if (!res_ || next_ >= count_) {
      Close();
      return false;
    }
    for (int i = 0; i < static_cast<int>(columns_.size()); ++i) {
      if (PQgetisnull(res_.get(), next_, i)) {
        row_.emplace_back();
        continue;
      }
      std::string_view s(PQgetvalue(res_.get(), next_, i),
                         static_cast<size_t>(PQgetlength(res_.get(), next_, i)));
      auto v = DecodeCell(PQftype(res_.get(), i), s);
      if (!v) {
        err_ = std::unexpected(v.error());
        row_.clear();
        Close();
        return false;
      }
      row_.push_back(std::move(*v));
    }
    ++next_;
    return true;
  }
  void Close() override { res_.reset(); }

 private:
  PgResult res_;
  int count_ = 0;
  int next_ = 0;
};

class PgConn : public Conn {
 public:
  explicit PgConn(PGconn* c) : c_(c) {}
  ~PgConn() override { PQfinish(c_); }
  bool Healthy() const override { return PQstatus(c_) == CONNECTION_OK; }

  static Result<std::unique_ptr<Conn>> Open(const std::string& dsn) {
    PGconn* c = PQconnectdb(dsn.c_str());
    if (!c) return Fail("pq: out of memory");
    if (PQstatus(c) != CONNECTION_OK) {
      std::string msg = Trimmed(PQerrorMessage(c));
      PQfinish(c);
      return Fail("pq: " + msg);
    }
    // Notices ("relation already exists, skipping") are not errors; keep
    // them off standard error.
    PQsetNoticeProcessor(
        c, [](void*, const char*) {}, nullptr);
    return std::unique_ptr<Conn>(new PgConn(c));
  }

  Result<PgResult> Run(std::string_view query, const Args& args) {
    Statement* st = Cached(query);
    Rewritten fresh;
    if (!st) fresh = ORV_TRY(RewriteNamedParameters(query));
    const Rewritten& rw = st ? st->rw : fresh;
    size_t n = rw.names.size();
    std::vector<std::string> texts(n);
    std::vector<const char*> values(n);
    std::vector<int> lengths(n), formats(n);
    std::vector<Oid> types(n);
    for (size_t i = 0; i < n; ++i) {
      auto it = args.find(rw.names[i]);
      if (it == args.end()) return Fail("sql: no value for parameter :" + rw.names[i]);
      const Value& v = it->second;
      switch (v.type()) {
        case Type::kNull:
          values[i] = nullptr;
          continue;
        case Type::kInt:
          texts[i] = std::to_string(v.int_value());
          break;
        // "1" and "0" read as boolean, integer and numeric alike; booleans
        // sit in numeric columns here.
        case Type::kBool:
          texts[i] = v.bool_value() ? "1" : "0";
          break;
        case Type::kFloat:
          texts[i] = FormatDouble(v.float_value());
          break;
        case Type::kText:
          // Text parameters end at the first zero byte; refuse rather than cut.
          if (v.str().find('\0') != std::string::npos) {
            return Fail("pq: text parameter :" + rw.names[i] + " holds a zero byte");
          }
          texts[i] = v.str();
          break;
        case Type::kBytes:
          if (v.str().size() > static_cast<size_t>(INT32_MAX))
            return Fail("pq: parameter too large");
          values[i] = v.str().data();  // never null, also when empty
          lengths[i] = static_cast<int>(v.str().size());
          formats[i] = 1;
          types[i] = kByteaOid;
          continue;
      }
      values[i] = texts[i].c_str();
      lengths[i] = static_cast<int>(texts[i].size());
    }
    // A statement run again is parsed once per connection: prepared the
    // second time it comes, for the types its values have then.
    std::string* name = nullptr;
    if (st && std::exchange(st->seen, true)) name = ORV_TRY(PreparedName(*st, types));
    PgResult res;
    if (!begin_.empty()) {
      // The transaction's opening travels with its first statement.
      res = ORV_TRY(AfterBegin(name, rw.text, types, values, lengths, formats));
    } else {
      res.reset(name ? PQexecPrepared(c_, name->c_str(), static_cast<int>(n), values.data(),
                                      lengths.data(), formats.data(), 0)
                     : PQexecParams(c_, rw.text.c_str(), static_cast<int>(n), types.data(),
                                    values.data(), lengths.data(), formats.data(), 0));
    }
    if (!res) return Fail("pq: " + Trimmed(PQerrorMessage(c_)));
    auto status = PQresultStatus(res.get());
    if (name && status == PGRES_FATAL_ERROR && StateIs(res.get(), "0A000")) {
      // A table changed under a prepared "select *" ("cached plan must not
      // change result type"): prepared afresh when it comes again. Outside
      // a transaction the statement runs again at once; in one, the whole
      // transaction does.
      const std::string text = rw.text;
      Forget(query);
      if (!Idle()) {
        retryable_ = true;
      } else {
        res.reset(PQexecParams(c_, text.c_str(), static_cast<int>(n), types.data(), values.data(),
                               lengths.data(), formats.data(), 0));
        if (!res) return Fail("pq: " + Trimmed(PQerrorMessage(c_)));
        status = PQresultStatus(res.get());
      }
    }
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      const char* state = PQresultErrorField(res.get(), PG_DIAG_SQLSTATE);
      if (state && Retryable(state)) retryable_ = true;
      const char* primary = PQresultErrorField(res.get(), PG_DIAG_MESSAGE_PRIMARY);
      return Fail("pq: " + Trimmed(primary ? primary : PQresultErrorMessage(res.get())));
    }
    return res;
  }

  Result<ExecResult> Exec(std::string_view query, const Args& args) override {
    if (!begin_.empty() && (query == "COMMIT" || query == "ROLLBACK")) {
      // A transaction that ran no statement never began.
      begin_.clear();
      return ExecResult(NoNewRowId(), int64_t{0});
    }
    PgResult res = ORV_TRY(Run(query, args));
    int64_t affected = 0;
    const char* tuples = PQcmdTuples(res.get());
    if (tuples && *tuples) std::from_chars(tuples, tuples + std::strlen(tuples), affected);
    Result<int64_t> last = NoNewRowId();
    if (PQresultStatus(res.get()) == PGRES_TUPLES_OK && PQntuples(res.get()) > 0 &&
        PQnfields(res.get()) > 0 && !PQgetisnull(res.get(), 0, 0)) {
      std::string_view s(PQgetvalue(res.get(), 0, 0),
                         static_cast<size_t>(PQgetlength(res.get(), 0, 0)));
      auto cell = DecodeCell(PQftype(res.get(), 0), s);
      last = cell ? ToInt(*cell) : Result<int64_t>(std::unexpected(cell.error()));
    }
    return ExecResult(std::move(last), affected);
  }

  // The whole result is read into memory.
  Result<std::unique_ptr<Rows>> Query(std::string_view query, const Args& args) override {
    PgResult res = ORV_TRY(Run(query, args));
    return std::unique_ptr<Rows>(new PgRows(std::move(res)));
  }

  bool TakeRetryable() override { return std::exchange(retryable_, false); }
  bool Idle() const override { return begin_.empty() && PQtransactionStatus(c_) == PQTRANS_IDLE; }

  // Kept until the first statement, and sent with it: one round trip less
  // for every transaction.
  Status Begin(std::string_view begin) override {
    begin_ = begin;
    return Ok();
  }

 private:
  // The opening statement and then the first one, in one pipeline: the
  // server skips the second when the first fails.
  Result<PgResult> AfterBegin(const std::string* name, const std::string& text,
                              const std::vector<Oid>& types, const std::vector<const char*>& values,
                              const std::vector<int>& lengths, const std::vector<int>& formats) {
    const std::string begin = std::exchange(begin_, std::string());
    const int n = static_cast<int>(values.size());
    if (!PQenterPipelineMode(c_)) return Fail("pq: " + Trimmed(PQerrorMessage(c_)));
    bool sent = PQsendQueryParams(c_, begin.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) &&
                (name ? PQsendQueryPrepared(c_, name->c_str(), n, values.data(), lengths.data(),
                                            formats.data(), 0)
                      : PQsendQueryParams(c_, text.c_str(), n, types.data(), values.data(),
                                          lengths.data(), formats.data(), 0)) &&
                PQpipelineSync(c_);
    std::string failure = sent ? "" : Trimmed(PQerrorMessage(c_));
    PgResult opened, res;
    // Every result up to the sync, so that the connection leaves the mode.
    for (int query = 0; query < 3 && sent;) {
      PGresult* r = PQgetResult(c_);
      if (!r) {
        if (PQstatus(c_) != CONNECTION_OK) {
          failure = Trimmed(PQerrorMessage(c_));
          break;
        }
        ++query;  // the end of one statement's results
        continue;
      }
      if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) {
        PQclear(r);
        break;
      }
      PgResult& into = query == 0 ? opened : res;
      if (!into) {
        into.reset(r);
      } else {
        PQclear(r);
      }
    }
    if (!PQexitPipelineMode(c_) && failure.empty()) failure = Trimmed(PQerrorMessage(c_));
    if (!failure.empty()) return Fail("pq: " + failure);
    if (!opened || PQresultStatus(opened.get()) != PGRES_COMMAND_OK) return opened;
    return res;
  }

  static Result<int64_t> NoNewRowId() {
    return Fail("pq: the id of a new row is known only from a RETURNING clause");
  }

  static bool StateIs(const PGresult* res, std::string_view want) {
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    return state && want == state;
  }

  // serialization_failure, deadlock_detected, unique_violation.
  static bool Retryable(std::string_view state) {
    return state == "40001" || state == "40P01" || state == "23505";
  }

  // What the connection knows of a statement text it ran: its parameters,
  // whether it came before, and the names it is prepared under (by the types of
  // its values: a byte string is sent as bytea, anything else untyped).
  struct Statement {
    Rewritten rw;
    bool seen = false;
    std::vector<std::pair<std::vector<Oid>, std::string>> prepared;
  };
  using Recent = std::list<std::pair<std::string, Statement>>;

  // Only what a prepared statement can hold; texts that change with their
  // values (lists written inline) come once and are never prepared.
  static bool Preparable(std::string_view q) {
    size_t i = q.find_first_not_of(" \t\r\n(");
    if (i == std::string_view::npos) return false;
    auto starts = [&](std::string_view word) {
      if (q.size() - i < word.size()) return false;
      for (size_t k = 0; k < word.size(); ++k) {
        if (std::tolower(static_cast<unsigned char>(q[i + k])) != word[k]) return false;
      }
      return true;
    };
    return starts("select") || starts("insert") || starts("update") || starts("delete") ||
           starts("with");
  }

  Statement* Cached(std::string_view query) {
    if (!Preparable(query)) return nullptr;
    auto it = index_.find(query);
    if (it != index_.end()) {
      recent_.splice(recent_.begin(), recent_, it->second);
      return &it->second->second;
    }
    auto rw = RewriteNamedParameters(query);
    if (!rw) return nullptr;  // Run reports it
    if (index_.size() >= kMaxStatements) {
      // The statement used longest ago makes room.
      for (const auto& [types, name] : recent_.back().second.prepared) Deallocate(name);
      index_.erase(recent_.back().first);
      recent_.pop_back();
    }
    recent_.emplace_front(std::string(query), Statement{std::move(*rw), false, {}});
    index_.emplace(recent_.front().first, recent_.begin());
    return &recent_.front().second;
  }

  Result<std::string*> PreparedName(Statement& st, const std::vector<Oid>& types) {
    for (auto& [t, name] : st.prepared) {
      if (t == types) return &name;
    }
    std::string name = "orv" + std::to_string(++prepared_count_);
    PgResult res(PQprepare(c_, name.c_str(), st.rw.text.c_str(), static_cast<int>(types.size()),
                           types.data()));
    if (!res) return Fail("pq: " + Trimmed(PQerrorMessage(c_)));
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
      const char* state = PQresultErrorField(res.get(), PG_DIAG_SQLSTATE);
      if (state && Retryable(state)) retryable_ = true;
      const char* primary = PQresultErrorField(res.get(), PG_DIAG_MESSAGE_PRIMARY);
      return Fail("pq: " + Trimmed(primary ? primary : PQresultErrorMessage(res.get())));
    }
    st.prepared.emplace_back(types, std::move(name));
    return &st.prepared.back().second;
  }

  void Forget(std::string_view query) {
    auto it = index_.find(query);
    if (it == index_.end()) return;
    for (const auto& [types, name] : it->second->second.prepared) Deallocate(name);
    recent_.erase(it->second);
    index_.erase(it);
  }

  // In a failed transaction this fails too; the statement then stays on
  // the server under its name, which is never used again.
  void Deallocate(const std::string& name) {
    PgResult res(PQexec(c_, ("DEALLOCATE " + name).c_str()));
  }

  static constexpr size_t kMaxStatements = 128;

  PGconn* c_;
  bool retryable_ = false;
  std::string begin_;  // a transaction's opening, not yet sent
  Recent recent_;
  std::unordered_map<std::string_view, Recent::iterator> index_;  // keys live in recent_
  uint64_t prepared_count_ = 0;
};

}  // namespace

std::shared_ptr<Database> OpenPostgres(std::string dsn, const PoolOptions& options) {
  // Bounded: every connection is a server process, and the server refuses
  // clients past its own limit. All of them are kept once made, so that a
  // busy server does not start and end a process per statement.
  const size_t most = options.max_connections ? options.max_connections : kDefaultMaxConnections;
  return OpenPooled({
      // The server refuses what collides with another writer; the pooled
      // Database runs such a transaction again (TakeRetryable).
      .name = "postgres",
      .begin = "BEGIN ISOLATION LEVEL SERIALIZABLE",
      .begin_taking_turns = "BEGIN ISOLATION LEVEL READ COMMITTED",
      .cursors_hold_connection = false,
      .max_idle = most,
      .max_open = most,
      .wait = options.wait.count() > 0 ? options.wait : kDefaultConnectionWait,
      .connect = [dsn = std::move(dsn)] { return PgConn::Open(dsn); },
  });
}

}  // namespace orvella::sql::internal
