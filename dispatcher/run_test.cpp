// Start-up of the account server: dialects, keys and the tracker registration.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/net/tcp.h"
#include "tarnpost/errors/errors.h"
#include "tarnpost/message/exchange.h"
#include "testing/dispatcher_fixtures.h"
#include "testing/memory_tracker.h"

namespace orvella::dispatcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Person;

// A server record that keeps its log lines.
class LoggingServer : public testing::RecordingServer {
 public:
  // Each call's texts are kept in order, so tests can count and inspect the start-up lines.
  void LogMessage(const std::vector<std::string>& texts) override { logs.push_back(texts); }
  std::vector<std::vector<std::string>> logs;
};

// A port that nothing listens on right now.
uint16_t FreePort() {
  // Port 0 lets the system choose; 0 is returned when listening fails.
  auto l = net::Listener::Listen("127.0.0.1", 0);
  return l ? (*l)->Port() : 0;
}

bool Listening(uint16_t port) {
  // A successful dial means something accepts connections on that port.
  return static_cast<bool>(net::Dial("127.0.0.1:" + std::to_string(port)));
}

// A tracker that answers every registration with an "ERR".
class RefusingTracker {
 public:
  RefusingTracker() : key_(Person(2)) {
    listener_ = std::move(*net::Listener::Listen("127.0.0.1", 0));
    thread_ = std::thread([this] {
      while (auto conn = listener_->Accept()) {
        (void)(*conn)->SetTimeout(10s);
        (void)tarnpost::message::ReadMessageFromConnection(**conn);
        // Every request, readable or not, gets an "ERR" with code 6 signed with Person(2)'s key.
        auto e = tarnpost::errors::CreateError(6, "Unable to read message.", key_->Address);
        (void)e.Send(*key_, **conn);
        (*conn)->Close();
      }
    });
  }
  ~RefusingTracker() {
    // Closing the listener makes Accept fail, which ends the loop in the thread before join waits
    // for it.
    listener_->Close();
    thread_.join();
  }
  std::string URL() const { return "127.0.0.1:" + std::to_string(listener_->Port()); }

 private:
  std::shared_ptr<tarnpost::identity::Identity> key_;
  std::unique_ptr<net::Listener> listener_;
  std::thread thread_;
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps concurrent test processes out of each other's directories.
    dir_ = fs::temp_directory_path() / ("dispatcher-run-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<LoggingServer> NewServer(std::string type, std::string conn) {
    auto s = std::make_shared<LoggingServer>();
    s->DBType = std::move(type);
    s->DBConn = std::move(conn);
    s->Me = "127.0.0.1:9";
    s->Alias = "dispatcher";
    return s;
  }

  fs::path dir_;
  tarnpost::tracker::testing::Watchdog watchdog_{120s};
};

TEST_F(RunTest, TheDialectMustBeOneOfTheFourNames) {
  struct Case {
    std::string type, text;
  } cases[] = {
      {"Postgres", "Unable to determine DB dialect."},
      {"", "Unable to determine DB dialect."},
      {"sqlite3", "Unable to determine DB dialect."},
      {"mysql", "sql: the mysql driver is not available in this build"},
      {"mssql", "sql: the mssql driver is not available in this build"},
  };
  // Each name fails before any key is loaded, so Key stays empty; "Postgres" and "sqlite3" are not
  // accepted spellings, while "mysql" and "mssql" are known but have no driver.
  for (const auto& c : cases) {
    auto s = NewServer(c.type, "whatever");
    auto st = s->Run(0);
    ASSERT_FALSE(st) << c.type;
    EXPECT_EQ(st.error().text, c.text) << c.type;
    EXPECT_FALSE(s->Key) << c.type;
  }
  // A PostgreSQL server that cannot be reached fails at the tables.
  auto s = NewServer("postgres", "host=127.0.0.1 port=1 user=nobody connect_timeout=5");
  EXPECT_FALSE(s->Run(0));
  // No log lines means the failure came at the database, before the identity was loaded.
  EXPECT_TRUE(s->logs.empty());
}

TEST_F(RunTest, ARefusedRegistrationEndsRunBeforeListening) {
  RefusingTracker refusing;
  // Two ways to fail registering: a tracker that answers "ERR", and a port where nothing listens.
  for (const std::string& url : {refusing.URL(), "127.0.0.1:" + std::to_string(FreePort())}) {
    auto s = NewServer("sqlite", (dir_ / "d.db").string());
    s->TrackerURL = url;
    uint16_t port = FreePort();
    auto st = s->Run(port);
    ASSERT_FALSE(st) << url;
    // Nothing listens on the port, so Run returned before starting the protocol server.
    EXPECT_FALSE(Listening(port)) << url;
    EXPECT_FALSE(s->Key);
    // The keys were loaded and announced first.
    ASSERT_EQ(s->logs.size(), 2u);
    EXPECT_EQ(s->logs[0].at(0), "Loaded Address");
    EXPECT_EQ(s->logs[0].at(1).size(), 48u);
    EXPECT_EQ(s->logs[1].at(0), "Loaded Encryption Key");
    // The key bytes begin with "TP-RSA", six bytes that hex-encode to twelve characters.
    EXPECT_EQ(s->logs[1].at(1).substr(0, 12), HexEncode("TP-RSA"));
  }
  auto s = NewServer("sqlite", (dir_ / "d.db").string());
  s->TrackerURL = refusing.URL();
  auto st = s->Run(0);
  ASSERT_FALSE(st);
  // The tracker's "ERR" code 6 comes back as the code of Run's error.
  EXPECT_EQ(st.error().code, 6);
}

TEST_F(RunTest, KeyFilesAreLoadedMadeOrRefused) {
  auto s = NewServer("sqlite", "");
  // Without a KeyFile each call makes a new identity, and the test directory stays empty.
  auto a = s->LoadIdentity(), b = s->LoadIdentity();
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->Address->String(), (*b)->Address->String());
  EXPECT_TRUE(fs::is_empty(dir_));

  s->KeyFile = (dir_ / "server.key").string();
  auto made = s->LoadIdentity();
  ASSERT_TRUE(made) << made.error().text;
  // The created key file may be read and written only by its owner.
  EXPECT_EQ(fs::status(s->KeyFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto loaded = s->LoadIdentity();
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->Address->String(), (*made)->Address->String());

  // Refused, and left as it is: it may be the only copy of the server's key.
  for (const std::string& content : {std::string("not a key"), std::string()}) {
    s->KeyFile = (dir_ / "damaged.key").string();
    std::ofstream(s->KeyFile) << content;
    auto refused = s->LoadIdentity();
    ASSERT_FALSE(refused);
    // The error text names the file, so the operator knows which key was refused.
    EXPECT_NE(refused.error().text.find(s->KeyFile), std::string::npos);
    std::ifstream in(s->KeyFile);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  }
  auto run = NewServer("sqlite", (dir_ / "d.db").string());
  run->KeyFile = s->KeyFile;
  // A key file that does not load stops Run before any log line.
  EXPECT_FALSE(run->Run(0));
  EXPECT_TRUE(run->logs.empty());
}

}  // namespace
}  // namespace orvella::dispatcher
