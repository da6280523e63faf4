// Uploads over the "/realtime" channel without an account server: the file
// source's passes and progress offers, the attachment's address, and the
// checks of an upload request answered over a real WebSocket connection.
#include "app/controllers/realtime_upload.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/controllers/realtime.h"
#include "lib/log/diag_capture.h"
#include "testing/child_process.h"
#include "testing/realtime_serving.h"
#include "testing/ws_client.h"

namespace orvella::controllers {
namespace {

namespace fs = std::filesystem;
using json::Json;
using s3::testing::TempDir;

// Reads a pass the way an upload does: to the end, or exactly total bytes.
void ReadPass(FileUploader& f, bool to_end, size_t chunk) {
  // Reads in chunks and then rewinds. With to_end it keeps reading until a read returns 0.
  // Otherwise it asks for no more than the bytes left, so with total 10000 and chunk 3000 the
  // reads are 3000, 3000, 3000 and 1000, and the pass ends exactly at total without a zero-length
  // read.
  std::vector<char> buf(chunk);
  int64_t left = f.total;
  while (to_end || left > 0) {
    size_t want = to_end ? chunk : std::min<size_t>(chunk, static_cast<size_t>(left));
    auto got = f.Read(std::span<char>(buf.data(), want));
    ASSERT_TRUE(got) << got.error().text;
    if (*got == 0) break;
    left -= static_cast<int64_t>(*got);
  }
  ASSERT_TRUE(f.Rewind());
}

// On the third pass, reads ending at 3000, 6000, 9000 and 10000 bytes offer 0.3, 0.6, 0.9 and 1.0.
// Reaching total then makes timesRead 3 and closes the notifier.
TEST(FileUploaderTest, OffersProgressOnlyWhileSendingAndNeverWaits) {
  TempDir dir;
  const fs::path file = dir.path() / "f";
  s3::testing::WriteFile(file, std::string(10000, 'x'));
  struct Case {
    const char* name;
    // With capacity 0, TrySend finds no room, so every fraction is dropped and Read still returns
    // its bytes.
    size_t capacity;  // room in the progress hand-over: 0 means nobody is ready
    std::vector<double> offered;
  };
  const Case cases[] = {
      {"a ready relay takes each fraction", 100, {0.3, 0.6, 0.9, 1.0}},
      {"a busy relay misses them all, and the read goes on", 0, {}},
  };
  for (const Case& c : cases) {
    channel::Channel<double> progress(c.capacity);
    auto f = FileUploader::Open(file.string(), progress);
    ASSERT_TRUE(f) << f.error().text;
    EXPECT_EQ((*f)->total, 10000);
    // The to_end pass ends with one extra zero-byte read. It leaves read at 0, since 0 is below
    // total, so the pass count stays at 1.
    ReadPass(**f, /*to_end=*/true, 3000);   // the plaintext's digest
    ReadPass(**f, /*to_end=*/false, 3000);  // the stream's digest
    // The first two passes offer nothing, and the channel stays open for the sending pass.
    EXPECT_EQ(progress.Size(), 0u) << c.name;
    EXPECT_FALSE(progress.IsClosed()) << c.name;
    EXPECT_EQ((*f)->timesRead, 2) << c.name;
    ReadPass(**f, /*to_end=*/false, 3000);  // sending
    EXPECT_TRUE(progress.IsClosed()) << c.name;
    // CloseNotifier swaps in an empty channel, which tests false.
    EXPECT_FALSE((*f)->notifier) << c.name;
    std::vector<double> got;
    while (auto v = progress.TryRecv()) got.push_back(*v);
    EXPECT_EQ(got, c.offered) << c.name;
    (*f)->CloseNotifier();  // harmless once closed
  }
}

TEST(FileUploaderTest, OpensOnlyRegularFiles) {
  TempDir dir;
  const fs::path fifo = dir.path() / "pipe";
  // Both the missing path and the pipe get an empty notifier channel.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto missing = FileUploader::Open((dir.path() / "none").string(), {});
  ASSERT_FALSE(missing);
  // ENOENT from open is reported as kNotFound.
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
  // Neither waits for a writer nor reads a directory.
  for (const fs::path& p : {fifo, dir.path()}) {
    auto f = FileUploader::Open(p.string(), {});
    ASSERT_FALSE(f) << p;
    EXPECT_EQ(f.error().text, "Filename must name a regular file.") << p;
  }
}

TEST(AttachmentURLTest, EscapesWhatAPathCannotHold) {
  struct Case {
    std::string alias, name, url;
  };
  // '@', ':' and '/' are kept, so a leading '/' in the alias yields a double slash. Space, '?',
  // '#', '%', quotes, CR and LF become %XX. Each byte of a multi-byte character is escaped on its
  // own, in upper-case hex.
  const Case cases[] = {
      {"bob@127.0.0.1:2048", "files/report:0a1b",
       "http://data.orvella:7776/bob@127.0.0.1:2048/files/report:0a1b"},
      {"/bob", "a b?c#d%e", "http://data.orvella:7776//bob/a%20b%3Fc%23d%25e"},
      {"b\xc3\xa9", "\"x\"\r\n", "http://data.orvella:7776/b%C3%A9/%22x%22%0D%0A"},
  };
  for (const Case& c : cases) EXPECT_EQ(AttachmentURL("orvella", ":7776", c.alias, c.name), c.url);
}

// "/realtime" on a free loopback port, with no identity.
class RealtimeUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The channel is served with no identity, so a request that passes every field check fails at
    // the account lookup.
    auto sites = testing::ServedChannel::Start(dir_.path(), {});
    ASSERT_TRUE(sites) << sites.error().text;
    sites_ = std::move(*sites);
    file_ = dir_.path() / "upload.txt";
    s3::testing::WriteFile(file_, "some bytes");
  }
  void TearDown() override {
    // Connection and upload tasks end on their own after Close. The loop polls every millisecond
    // for up to 10 s, so a task that never ends fails the test instead of hanging it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((RealtimeConnections() > 0 || RealtimeUploads() > 0) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(RealtimeConnections(), 0u) << "a connection's tasks never ended";
    EXPECT_EQ(RealtimeUploads(), 0u) << "an upload's tasks never ended";
    sites_.reset();
  }

  TempDir dir_;
  fs::path file_;
  std::unique_ptr<testing::ServedChannel> sites_;
};

TEST_F(RealtimeUploadTest, ARequestWithoutATextIdIsRefusedAndStartsNothing) {
  auto b = app::testing::Browser::Connect(sites_->Port());
  // None of these is an object with a string id, so uploadFile replies at once with null data and
  // returns no start step.
  const Json datas[] = {nullptr,
                        "x",
                        Json::array({"id"}),
                        Json::object(),
                        {{"id", 7}, {"filename", file_.string()}},
                        {{"id", nullptr}, {"to", Json::array()}}};
  for (const Json& data : datas) {
    b->Send("uploadFile", data);
    EXPECT_EQ(b->Read(), "{\"data\":null,\"type\":\"uploadError\"}\n") << data.dump();
  }
  EXPECT_EQ(RealtimeUploads(), 0u);
  // Nothing else was pushed.
  b->Send("hello", nullptr);
  EXPECT_EQ(b->Read(), "{\"data\":null,\"type\":\"gotIt\"}\n");
  b->Close();
}

TEST_F(RealtimeUploadTest, EachFieldIsCheckedInTurnAndItsFailurePushedOnce) {
  const Json full = {{"id", "u1"},
                     {"filename", file_.string()},
                     {"to", Json::array()},
                     {"type", "text/plain"},
                     {"name", "files/n"}};
  struct Case {
    const char* field;
    Json value;  // null: left out
    std::string error;
  };
  const std::vector<Case> cases = {
      {"filename", nullptr, "Data must include filename."},
      {"filename", 3, "Filename must be string."},
      // The file named before the NUL exists, and is not the one asked for.
      {"filename", file_.string() + std::string("\0x", 2), "Filename must not hold a NUL character."},
      {"to", nullptr, "Data must include to."},
      {"to", "ab", "To must be an array of strings."},
      {"to", Json::array({"ab", 1}), "To must be an array of strings."},
      {"to", Json::array({"zz"}), "To must hold hexadecimal addresses."},
      {"type", nullptr, "Data must include type."},
      {"type", false, "Type of data must be string."},
      {"name", nullptr, "Data must include name."},
      {"name", Json::object(), "Name of data must be string."},
      // All there, but nobody to upload as.
      {"", nullptr, "Couldn't get current Identity."},
  };
  log::DiagnosticLines lines;
  auto b = app::testing::Browser::Connect(sites_->Port());
  for (const Case& c : cases) {
    Json data = full;
    // An empty field name leaves the request complete.
    if (*c.field) {
      data.erase(c.field);
      // A null value only removes the field.
      if (!c.value.is_null()) data[c.field] = c.value;
    }
    b->Send("uploadFile", data);
    // The reply comes first, then the task's one event.
    EXPECT_EQ(b->Read(), "{\"data\":{\"id\":\"u1\"},\"type\":\"uploadingFile\"}\n") << c.error;
    EXPECT_EQ(b->Read(), "{\"data\":{\"id\":\"u1\",\"error\":" + Json(c.error).dump() +
                             "},\"type\":\"uploadError\"}\n");
  }
  b->Send("hello", nullptr);
  EXPECT_EQ(b->Read(), "{\"data\":null,\"type\":\"gotIt\"}\n");
  b->Close();
  // Each failure is also logged, with the error after "Unable to upload file." and a space.
  std::string out = lines.TakeText();
  for (const Case& c : cases)
    EXPECT_NE(out.find("Unable to upload file. " + c.error), std::string::npos) << c.error;
}

}  // namespace
}  // namespace orvella::controllers
