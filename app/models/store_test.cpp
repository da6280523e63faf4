/*
 * Exercises the Store against a real SQLite file, in a fresh temporary directory for each test.
 * The tests cover the table's schema, update-or-insert, empty and missing values, arbitrary bytes,
 * reopening, awkward paths and an unopenable path. They also cover many threads sharing the store,
 * and a file holding duplicate keys without the unique index. RowsFor counts rows with plain SQL,
 * so duplicates show where Get would not reveal them.
 */
#include "app/models/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

namespace orvella::models {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Memory-backed when possible: these tests are about SQL, not the disk.
    std::string tmpl = (std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") +
                       std::string("/orvella-store-XXXXXX");
    // mkdtemp fills in the XXXXXX inside the buffer, so dir_ is taken from tmpl only after it
    // succeeds; a failed assertion here ends the test before its body runs.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto store = CreateStore(dir_ + "/settings.db");
    ASSERT_TRUE(store.has_value()) << store.error().text;
    store_ = *store;
  }
  void TearDown() override {
    // The test's reference to the store is dropped before its directory and file are removed.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  int64_t RowsFor(const std::string& key) {
    auto rows =
        store_->NamedQuery("SELECT count(*) FROM records WHERE key = :k", {{"k", key}}).value();
    EXPECT_TRUE(rows->Next());
    return rows->Row()[0].int_value();
  }

  std::string dir_;
  std::shared_ptr<Store> store_;
};

TEST_F(StoreTest, TheSettingsTable) {
  EXPECT_EQ(store_->DriverName(), "sqlite3");
  EXPECT_EQ(store_->TableName(), "records");
  auto rows =
      store_->NamedQuery("SELECT sql FROM sqlite_master WHERE name = 'records'", {}).value();
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->Row()[0].str(), "CREATE TABLE records (\"key\" text, \"value\" blob)");
  // A second call on the existing table must succeed, which is the path every reopening of the
  // file takes.
  EXPECT_TRUE(store_->CreateTables().has_value());  // again: no change, no error
}

TEST_F(StoreTest, SetInsertsOnceThenUpdates) {
  ASSERT_TRUE(store_->Set("current_identity", "aa").has_value());
  EXPECT_EQ(RowsFor("current_identity"), 1);
  ASSERT_TRUE(store_->Set("current_identity", "bb").has_value());
  EXPECT_EQ(RowsFor("current_identity"), 1);
  EXPECT_EQ(store_->Get("current_identity").value(), "bb");
}

TEST_F(StoreTest, MissingAndEmptyValuesReadAsEmpty) {
  EXPECT_EQ(store_->Get("never").value(), "");
  EXPECT_EQ(store_->GetBytes("never").value(), "");
  EXPECT_EQ(store_->GetDefault("never", "dflt").value(), "dflt");
  ASSERT_TRUE(store_->Set("tiles_current", "").has_value());
  EXPECT_EQ(store_->GetDefault("tiles_current", "dflt").value(), "dflt");
  ASSERT_TRUE(store_->Set("tiles_current", "a,b").has_value());
  EXPECT_EQ(store_->GetDefault("tiles_current", "dflt").value(), "a,b");
}

TEST_F(StoreTest, BytesRoundTrip) {
  Bytes all;
  // All 256 byte values, including NUL and bytes above 0x7F, must come back unchanged from the
  // blob column.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  ASSERT_TRUE(store_->SetBytes("blob", all).has_value());
  EXPECT_EQ(store_->GetBytes("blob").value(), all);
  // A one-byte NUL value needs its explicit length, and this shorter value must fully replace the
  // 256-byte one.
  ASSERT_TRUE(store_->SetBytes("blob", std::string("\x00", 1)).has_value());
  EXPECT_EQ(store_->GetBytes("blob").value(), std::string("\x00", 1));
}

TEST_F(StoreTest, ReopeningKeepsSettings) {
  ASSERT_TRUE(store_->Set("current_identity", "abc").has_value());
  store_.reset();
  auto again = CreateStore(dir_ + "/settings.db");
  ASSERT_TRUE(again.has_value()) << again.error().text;
  EXPECT_EQ((*again)->Get("current_identity").value(), "abc");
}

TEST_F(StoreTest, PathsWithUriCharacters) {
  // Unescaped, "?" would start the URI's query, "#" its fragment, and "%41" would decode to "A";
  // the exists check shows the file landed at the literal path.
  std::string odd = dir_ + "/a?b#c%41";
  std::filesystem::create_directory(odd);
  auto store = CreateStore(odd + "/settings.db");
  ASSERT_TRUE(store.has_value()) << store.error().text;
  ASSERT_TRUE((*store)->Set("k", "v").has_value());
  EXPECT_TRUE(std::filesystem::exists(odd + "/settings.db"));
}

TEST_F(StoreTest, UnusablePathFails) {
  // Opening the file does not create the missing directory, so CreateStore fails in GetConnection
  // with the driver's message.
  auto store = CreateStore(dir_ + "/missing/settings.db");
  ASSERT_FALSE(store.has_value());
  EXPECT_NE(store.error().text.find("unable to open"), std::string::npos) << store.error().text;
}

// All request tasks share the one store.
TEST_F(StoreTest, ConcurrentSetAndGet) {
  constexpr int kThreads = 16, kRounds = 40;
  std::atomic<int> failures{0};
  std::mutex mu;
  std::string first_error;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto note = [&](const Error& e) {
        std::lock_guard lock(mu);
        // Only the first error's text is kept for the final message; later errors only add to the
        // count.
        if (failures++ == 0) first_error = e.text;
      };
      // Only this thread writes its own key, so reading back anything but the value just written
      // means a write was lost; every thread writes "shared".
      std::string own = "key" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        if (auto s = store_->Set(own, std::to_string(i)); !s) note(s.error());
        if (auto s = store_->Set("shared", own); !s) note(s.error());
        auto got = store_->Get(own);
        if (!got) {
          note(got.error());
        } else if (*got != std::to_string(i)) {
          note(Error::Text("read " + *got + " after writing " + std::to_string(i)));
        }
        if (auto g = store_->GetDefault("shared", "none"); !g) note(g.error());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << first_error;
  // After all threads finish, each key, including the contended "shared" one, must still have a
  // single row.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(RowsFor("key" + std::to_string(t)), 1);
  EXPECT_EQ(RowsFor("shared"), 1);
}

// Sixteen first writes of one new key at once leave one row, holding one of
// the values written.
TEST_F(StoreTest, ConcurrentFirstSetsOfOneKeyLeaveOneRow) {
  constexpr int kThreads = 16;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      if (!store_->Set("fresh", "v" + std::to_string(t))) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Every write that finds no row tries to insert, yet all calls must succeed and exactly one row
  // must remain.
  EXPECT_EQ(RowsFor("fresh"), 1);
  auto got = store_->Get("fresh");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  bool one_of_them = false;
  for (int t = 0; t < kThreads; ++t) one_of_them |= *got == "v" + std::to_string(t);
  EXPECT_TRUE(one_of_them) << *got;
}

// A file written before the unique index, with two rows for one key, opens
// without the index and loses no row; a Set writes both, a Get reads it.
TEST_F(StoreTest, AFileWithDuplicateKeysStillOpensAndWorks) {
  // The index is dropped so that the two rows below can share one key, as in a file made before
  // the index existed.
  ASSERT_TRUE(store_->NamedExec("DROP INDEX records_key_unique", {}));
  for (const char* v : {"old", "older"}) {
    ASSERT_TRUE(
        store_->NamedExec("INSERT INTO records VALUES ('dup', :v)", {{"v", sql::Value::Blob(v)}}));
  }
  store_.reset();
  auto again = CreateStore(dir_ + "/settings.db");
  ASSERT_TRUE(again.has_value()) << again.error().text;
  store_ = *again;
  EXPECT_EQ(RowsFor("dup"), 2);
  // The update matches both rows, so nothing is inserted and the count stays at two.
  ASSERT_TRUE(store_->Set("dup", "new"));
  EXPECT_EQ(RowsFor("dup"), 2);
  EXPECT_EQ(store_->Get("dup").value(), "new");
  // Other keys still get one row each: the transaction sees to it.
  ASSERT_TRUE(store_->Set("other", "x"));
  ASSERT_TRUE(store_->Set("other", "y"));
  EXPECT_EQ(RowsFor("other"), 1);
  auto index = store_->NamedQuery(
      "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'records'", {});
  ASSERT_TRUE(index.has_value());
  ASSERT_TRUE((*index)->Next());
  // Reopening did not rebuild the index over the duplicate rows.
  EXPECT_EQ((*index)->Row()[0].int_value(), 0);
}

}  // namespace
}  // namespace orvella::models
