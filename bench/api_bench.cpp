// "/messages" of an identity that has sent n messages of five components
// each: the controller as the API site runs it (message manager, the
// summary and the one select of the sent messages, each written as it is
// read, the reply's JSON text), on a real settings file,
// beside the least SQL that lists that page: one select of the messages
// joined with their components, every value read. They run in turns, the
// order alternating, on the process's CPU clock. One line per history size,
// so that the cost per message can be compared across them: the median CPU
// time of each, and the median of the turns' ratios over the select's with
// the least and most, for the whole request and for the message manager's
// listing alone (the request less its JSON text).
//
//   api_bench [requests] [messages...]     (default: 5 1000 10000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/controllers/account.h"
#include "app/controllers/messages.h"
#include "app/models/rows.h"
#include "app/models/store.h"
#include "bench/turns.h"
#include "lib/base/bytes.h"
#include "lib/base/stream.h"
#include "lib/log/diag.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/identity/identity.h"
#include "testing/child_process.h"

namespace {

namespace models = orvella::models;
namespace db = orvella::db;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "api_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T Must(orvella::Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().text);
  return std::move(*r);
}

void Must(orvella::Status s, const char* what) {
  if (!s) Die(std::string(what) + ": " + s.error().text);
}

// What the server's socket does with a reply: every byte copied once into
// a send buffer of its own that is used again as it drains, never a second
// copy of the whole reply.
class SendBuffer : public orvella::Writer {
 public:
  orvella::Status Write(orvella::BytesView data) override {
    while (!data.empty()) {
      const size_t n = std::min(data.size(), sizeof buffer_);
      std::memcpy(buffer_, data.data(), n);
      data.remove_prefix(n);
      bytes += n;
    }
    return orvella::Ok();
  }
  size_t bytes = 0;

 private:
  char buffer_[256 << 10];
};

struct Figures {
  double api = 0;  // seconds per request
  double list = 0;
  double sql = 0;
  size_t bytes = 0;
  bench::Spread ratio;       // of each turn's controller time over its SQL time
  bench::Spread list_ratio;  // of each turn's listing time over its SQL time
};

Figures Measure(int count, int requests) {
  Figures f;
  orvella::s3::testing::TempDir dir;
  auto store = Must(models::CreateStore((dir.path() / "settings.db").string()), "settings");
  auto [tables_map, made] = models::CreateTables(*store);
  Must(made, "tables");
  auto tables = std::make_shared<db::TableMap>(std::move(tables_map));

  // An identity whose account server is itself: nothing here dials it.
  auto id = Must(tarnpost::identity::CreateIdentity(), "identity");
  id->SetLocation("127.0.0.1:1");
  auto row = Must(models::CreateIdentityFromDispatch(*id, ""), "identity row");
  row.Server = "127.0.0.1:1";
  row.ServerKey = orvella::HexEncode(tarnpost::crypto::RSAToBytes(id->Address->EncryptionKey));
  row.ServerFingerprint = id->Address->String();
  row.ServerAlias = "self@127.0.0.1:1";
  Must((*tables)["identity"]->Insert(db::RowRef(&row)).Exec(*store), "insert identity");
  models::Alias alias{0, db::ForeignKey(db::RowRef(&row)), "127.0.0.1:1", "bench"};
  Must((*tables)["alias"]->Insert(db::RowRef(&alias)).Exec(*store), "insert alias");
  Must(store->Set("current_identity", id->Address->String()), "current identity");

  const std::string from = id->Address->String();
  Must(store->Transaction([&](orvella::sql::Executor& ex) -> orvella::Status {
    for (int i = 0; i < count; ++i) {
      models::Message m;
      m.Name = "message-" + std::to_string(i);
      m.From = from;
      m.Date = 1700000000 + i;
      ORV_CHECK((*tables)["message"]->Insert(db::RowRef(&m)).Exec(ex));
      for (int c = 0; c < 5; ++c) {
        models::Component part;
        part.Message = db::ForeignKey(db::RowRef(&m));
        part.Name = "part/" + std::to_string(c);
        part.Data = orvella::Bytes(200, static_cast<char>('a' + c));
        ORV_CHECK((*tables)["component"]->Insert(db::RowRef(&part)).Exec(ex));
      }
    }
    return orvella::Ok();
  }),
       "insert messages");

  // The controller, as one "/messages" request asking for sent messages,
  // the listing alone and the floor, in turns, each on the process's CPU
  // clock.
  auto accounts = std::make_shared<orvella::controllers::Accounts>(store, "127.0.0.1:1");
  auto api = [&] {
    orvella::framework::Request req;
    req.method = "POST";
    req.body = R"({"self":true})";
    orvella::controllers::Messages c(tables, store, accounts);
    auto view = c.Handle(req);
    if (view->Code() != 200) Die("/messages answered " + std::to_string(view->Code()));
    SendBuffer out;
    view->Write(out);
    f.bytes = out.bytes;
  };
  // The message manager's listing alone, as the controller builds and asks
  // it: the request less its JSON text (every message read and handed over,
  // none written).
  auto list = [&] {
    auto manager = Must(orvella::controllers::constructManager(*accounts, *tables, nullptr),
                        "manager");
    size_t seen = 0;
    Must(manager.ForEachSentMessage([&](const orvella::messages::MessageManager::SentMessage& m) {
      seen += m.Row.Components.size();
      return orvella::Ok();
    }),
         "sent messages");
    if (seen != static_cast<size_t>(count) * 5) Die("the listing misses messages");
  };
  // The least SQL that lists the page: one select of the sent messages
  // joined with their components, every value of every row read.
  const std::string floor_query =
      "SELECT * FROM message JOIN component ON component.\"message\" = message.\"id\" "
      "WHERE message.\"from\" = :from";
  auto sql = [&] {
    auto rows = Must(store->NamedQuery(floor_query, {{"from", from}}), "select page");
    size_t seen = 0;
    while (rows->Next()) {
      for (const auto& v : rows->Row()) seen += v.str().size();
    }
    Must(rows->Err(), "read page");
    rows->Close();
    if (seen == 0) Die("the page is empty");
  };
  auto cpu = [](auto&& work) {
    const double start = bench::ProcessCpuSeconds();
    work();
    return bench::ProcessCpuSeconds() - start;
  };
  api();  // the file's pages in the cache for both
  sql();
  std::vector<double> apis, lists, sqls, ratios, list_ratios;
  // The order turns about every turn, so that no side always follows the same one.
  for (int r = 0; r < requests; ++r) {
    if (r % 2) {
      sqls.push_back(cpu(sql));
      lists.push_back(cpu(list));
      apis.push_back(cpu(api));
    } else {
      apis.push_back(cpu(api));
      lists.push_back(cpu(list));
      sqls.push_back(cpu(sql));
    }
    ratios.push_back(apis.back() / sqls.back());
    list_ratios.push_back(lists.back() / sqls.back());
  }
  f.api = bench::SpreadOf(apis).median;
  f.list = bench::SpreadOf(lists).median;
  f.sql = bench::SpreadOf(sqls).median;
  f.ratio = bench::SpreadOf(ratios);
  f.list_ratio = bench::SpreadOf(list_ratios);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 5;
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1000, 10000};
  if (requests < 1) Die("requests must be at least 1");
  for (int n : counts) {
    if (n < 1) Die("a message count must be at least 1");
  }
  orvella::log::SetDiagnosticSink([](std::string_view) {});

  std::printf("sent messages of 5 components each, %d requests per size\n", requests);
  std::printf("%9s %13s %13s %9s %14s %13s %11s %20s %20s %12s\n", "messages", "/messages ms",
              "listing ms", "SQL ms", "/messages us/m", "listing us/m", "SQL us/m",
              "ratio (least-most)", "listing ratio", "reply bytes");
  for (int n : counts) {
    Figures f = Measure(n, requests);
    std::printf("%9d %13.2f %13.2f %9.2f %14.1f %13.1f %11.1f %20s %20s %12zu\n", n, f.api * 1e3,
                f.list * 1e3, f.sql * 1e3, f.api * 1e6 / n, f.list * 1e6 / n, f.sql * 1e6 / n,
                bench::Show(f.ratio).c_str(), bench::Show(f.list_ratio).c_str(), f.bytes);
    std::fflush(stdout);
  }
  return 0;
}
