// Shared pieces of the dispatcher's tests: a server record on a fresh
// database (PostgreSQL or an SQLite file), a few identities, and messages
// encrypted for them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "dispatcher/server.h"
#include "lib/base/mutex.h"
#include "lib/log/diag.h"
#include "lib/log/diag_capture.h"
#include "tarnpost/message/mail.h"
#include "testing/pg_fixture.h"

namespace orvella::dispatcher::testing {

using tarnpost::identity::Identity;

// Identities are slow to make: a few, shared by the whole test program.
inline const std::shared_ptr<Identity>& Person(int i) {
  static std::vector<std::shared_ptr<Identity>> people = [] {
    std::vector<std::shared_ptr<Identity>> v;
    for (int k = 0; k < 4; ++k) {
      auto id = tarnpost::identity::CreateIdentity();
      if (!id) throw std::runtime_error(id.error().text);
      (*id)->SetLocation("127.0.0.1:1");
      v.push_back(*id);
    }
    return v;
  }();
  return people.at(static_cast<size_t>(i));
}

// A mail from `from`, encrypted for `to` (plain when there is nobody).
inline EncryptedMessage Sealed(const Identity& from, const std::vector<AddressPtr>& to,
                               const std::string& name = "mail") {
  auto mail = tarnpost::message::CreateMail(from.Address, tarnpost::message::UnixNow(), name, to);
  mail.Components.AddComponent({"body", "hello " + name});
  auto s = tarnpost::message::SignMessage(mail, from);
  if (!s) throw std::runtime_error(s.error().text);
  if (to.empty()) return *s->UnencryptedMessage();
  auto e = s->EncryptWithKey(to[0]);
  if (!e) throw std::runtime_error(e.error().text);
  for (size_t i = 1; i < to.size(); ++i) (void)e->AddRecipient(to[i]);
  return std::move(*e);
}

// A server that keeps what it reports to its error sink.
class RecordingServer : public Server {
 public:
  void HandleError(const tarnpost::server::ServerError& e) override {
    MutexLock g(mu_);
    errors_.emplace_back(e.Location, e.Error.text);
  }
  void LogMessage(const std::vector<std::string>&) override {}
  std::vector<std::pair<std::string, std::string>> TakeErrors() {
    MutexLock g(mu_);
    return std::exchange(errors_, {});
  }

 private:
  Mutex mu_;
  std::vector<std::pair<std::string, std::string>> errors_ GUARDED_BY(mu_);
};

// A fresh database for the dialect: a new PostgreSQL database, or a new
// SQLite file under dir.
inline Result<std::string> FreshDatabase(const std::string& dialect,
                                         const std::filesystem::path& dir) {
  if (dialect == "postgres") return sql::testing::FreshPostgresDatabase("disp");
  static int n = 0;
  return (dir / ("dispatcher" + std::to_string(getpid()) + "_" + std::to_string(n++) + ".db"))
      .string();
}

// Test suites run for both database dialects.
class OnEachDatabase : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("dispatcher-test-" + std::to_string(getpid()) + "-" +
            std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
    auto conn = FreshDatabase(GetParam(), dir_);
    ASSERT_TRUE(conn) << conn.error().text;
    server_ = std::make_shared<RecordingServer>();
    server_->DBType = GetParam();
    server_->DBConn = *conn;
    auto st = server_->OpenDatabase();
    ASSERT_TRUE(st) << st.error().text;
    auto key = std::make_shared<Identity>(*Person(3));
    key->SetLocation("127.0.0.1:2");
    server_->Key = key;
  }
  void TearDown() override {
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Registers the person's address and returns its text form.
  std::string Account(int i, const std::string& name = "") {
    std::string user = Person(i)->Address->String();
    std::map<std::string, Bytes> keys;
    if (!name.empty()) keys["name"] = name;
    EXPECT_TRUE(server_->Register(user, keys));
    return user;
  }

  int64_t Count(const std::string& table) {
    auto rows = server_->storage().Db().NamedQuery("select count(*) from " + table, {});
    EXPECT_TRUE(rows);
    if (!rows || !(*rows)->Next()) return -1;
    return *sql::ToInt((*rows)->Row()[0]);
  }

  std::filesystem::path dir_;
  std::shared_ptr<RecordingServer> server_;
};

}  // namespace orvella::dispatcher::testing
