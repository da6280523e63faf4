// A self-update through the real orvella program in a temporary directory:
// a stand-in update feed and download host, a stand-in controlling host on
// ORVPORT and a stand-in launcher, with bundles signed by orvella-sign.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/http/test_server.h"
#include "lib/json/json.h"
#include "lib/s3/testing.h"
#include "tests/backend.h"
#include "updater/zip_testing.h"

namespace {

namespace fs = std::filesystem;
using orvella::s3::testing::ReadFile;
using orvella::s3::testing::WriteFile;
using namespace std::chrono_literals;
using orvella::Bytes;
using orvella::e2e::Api;
using orvella::http::testing::Answer;
using orvella::http::testing::SeenRequest;
using orvella::http::testing::StandIn;
using orvella::json::Json;
using orvella::s3::testing::Child;
using orvella::s3::testing::TempDir;
using orvella::updater::testing::ZipEntry;

// A new P-256 release key in PEM form.
void NewKey(const fs::path& pem) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  FILE* f = fopen(pem.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  fclose(f);
  EVP_PKEY_free(key);
}

// Signs a bundle with the project's own command.
void Sign(const fs::path& bundle, const fs::path& key, const fs::path& log) {
  auto c =
      Child::Start(ORVELLA_SIGN_BIN, {"--key", key.string(), "--bundle", bundle.string()}, {}, log);
  ASSERT_TRUE(c);
  auto code = (*c)->Wait(20s);
  ASSERT_TRUE(code);
  ASSERT_EQ(*code, 0) << (*c)->Output();
}

// The bundle's files as archive entries below "Orvella.app/".
std::vector<ZipEntry> Entries(const fs::path& bundle) {
  std::vector<ZipEntry> out = {{"Orvella.app/", ""}};
  for (const auto& e : fs::recursive_directory_iterator(bundle)) {
    std::string name = "Orvella.app/" + fs::relative(e.path(), bundle).string();
    if (e.is_directory()) {
      out.push_back({name + "/", ""});
    } else {
      bool exec = (e.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
      out.push_back({name, ReadFile(e.path()), exec ? 0755u : 0644u});
    }
  }
  return out;
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!orvella::e2e::PortFree()) GTEST_SKIP() << "127.0.0.1:7776 is in use by another program";
    NewKey(key_);
    NewKey(other_key_);
    WriteFile(launcher_, "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + launched_.string() + "'\n");
    fs::permissions(launcher_, fs::perms::owner_all);

    // The running bundle.
    WriteFile(app_ / "version", "1.0.0");
    fs::copy_file(ORVELLA_UPDATER_BIN, app_ / "updater");
    Sign(app_, key_, tmp_.path() / "sign.log");

    // The new bundle, as the feed offers it.
    fs::path stage = tmp_.path() / "stage" / "Orvella.app";
    MakeBundle(stage, "1.1.0", key_);
    auto zip = orvella::updater::testing::MakeZip(Entries(stage));
    ASSERT_TRUE(zip);
    zip_ = *zip;

    auto web = StandIn::Start([this](const SeenRequest& r) -> Answer {
      if (r.target == "/api/updates/1.0.0/linux") {
        return {200,
                {},
                Json{{"Version", "1.1.0"},
                     {"Changelog", "New things."},
                     {"Download", web_->URL() + "/Orvella-1.1.0.zip"}}
                    .dump()};
      }
      if (r.target == "/Orvella-1.1.0.zip") return {200, {}, zip_};
      return {404, {}, ""};
    });
    ASSERT_TRUE(web);
    web_ = std::move(*web);
    auto host = StandIn::Start([](const SeenRequest&) { return Answer{200, {}, ""}; });
    ASSERT_TRUE(host);
    host_ = std::move(*host);

    fs::create_directories(tmp_.path() / "tmp");
    bool port_taken = false;
    auto p = orvella::e2e::StartBackend(ORVELLA_BIN,
                                        {{"ORVDATA", (tmp_.path() / "data").string()},
                                         {"ORVPORT", std::to_string(host_->Port())},
                                         {"ORVVERSION", "1.0.0"},
                                         {"ORVPLATFORM", "linux"},
                                         {"ORVAPP", app_.string()},
                                         {"ORVUPDATES", web_->URL()},
                                         {"ORVOPEN", launcher_.string()},
                                         {"TMPDIR", (tmp_.path() / "tmp").string()}},
                                        tmp_.path() / "out.txt", &port_taken);
    if (port_taken) GTEST_SKIP() << p.error().text;
    ASSERT_TRUE(p) << p.error().text;
    program_ = std::move(*p);
  }

  void MakeBundle(const fs::path& bundle, const std::string& version, const fs::path& key) {
    WriteFile(bundle / "version", version);
    WriteFile(bundle / "Resources" / "client.js", "// " + version);
    fs::copy_file(ORVELLA_UPDATER_BIN, bundle / "updater");
    Sign(bundle, key, tmp_.path() / "sign.log");
  }

  std::pair<long, std::string> Post(const std::string& path, const std::string& body = "") {
    auto res = Api(path, body);
    EXPECT_TRUE(res) << res.error().text;
    if (!res) return {0, ""};
    return {res->status, res->body};
  }

  TempDir tmp_;
  fs::path key_ = tmp_.path() / "release.pem";
  fs::path other_key_ = tmp_.path() / "other.pem";
  fs::path app_ = tmp_.path() / "Applications" / "Orvella.app";
  fs::path old_ = tmp_.path() / "Applications" / ".orvella.old";
  fs::path launcher_ = tmp_.path() / "launcher";
  fs::path launched_ = tmp_.path() / "launched";
  Bytes zip_;
  std::unique_ptr<StandIn> web_;
  std::unique_ptr<StandIn> host_;
  std::unique_ptr<Child> program_;
};

TEST_F(SelfUpdateTest, OfferDownloadInstallAndRelaunch) {
  auto [code, offer] = Post("/update");
  ASSERT_EQ(code, 200) << program_->Output();
  Json update = *orvella::json::Parse(offer);
  EXPECT_EQ(update["Version"], "1.1.0");
  EXPECT_EQ(update["Changelog"], "New things.");

  EXPECT_EQ(Post("/update/download/progress"),
            std::make_pair(409L, std::string("No download in progress.")));
  ASSERT_EQ(Post("/update/download", offer), std::make_pair(200L, std::string("OK")));

  std::string dir;
  double last = 0;
  for (int i = 0; i < 2000 && dir.empty(); ++i) {
    auto [status, body] = Post("/update/download/progress");
    ASSERT_EQ(status, 200) << body << program_->Output();
    Json j = *orvella::json::Parse(body);
    if (j.contains("dir")) {
      dir = j["dir"].get<std::string>();
    } else {
      double f = j["progress"].get<double>();
      EXPECT_GE(f, last);
      last = f;
      std::this_thread::sleep_for(5ms);
    }
  }
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(fs::path(dir).filename().string().starts_with("orvella_update_extract"));
  EXPECT_EQ(Post("/update/download/progress").first, 409);

  // The install ends the process; no answer comes.
  (void)Api("/update/install", Json{{"dir", dir}}.dump(), 10'000);
  auto exit = program_->Wait(20s);
  ASSERT_TRUE(exit) << program_->Output();
  EXPECT_EQ(*exit, 0);
  std::string out = program_->Output();
  EXPECT_NE(out.find("Going to install update\nAbout to install update.\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("Going down for update.\n"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(app_ / "version"), "1.1.0");
  ASSERT_TRUE(host_->WaitForRequests(2, 10s));
  EXPECT_EQ(host_->Requests()[0].target, "/startup");
  EXPECT_EQ(host_->Requests()[1].target, "/kill");

  // The new bundle's relauncher removes the old bundle after its pause and
  // opens the application again.
  for (int i = 0; i < 1000 && ReadFile(launched_).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ReadFile(launched_), app_.string() + "\n");
  EXPECT_FALSE(fs::exists(old_));
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(SelfUpdateTest, BundlesThatFailTheSignatureCheckMoveNothing) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"another key", [&](const fs::path& b) { MakeBundle(b, "6.6.6", other_key_); }},
      {"unsigned",
       [&](const fs::path& b) {
         MakeBundle(b, "6.6.6", key_);
         fs::remove(b / "orvella.sig");
       }},
      {"changed file",
       [&](const fs::path& b) {
         MakeBundle(b, "6.6.6", key_);
         WriteFile(b / "Resources" / "client.js", "// changed");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path dir = tmp_.path() / "tmp" / c.what;
    c.make(dir / "Orvella.app");
    size_t before = program_->Output().size();
    auto [code, body] = Post("/update/install", Json{{"dir", dir.string()}}.dump());
    EXPECT_EQ(code, 500);
    EXPECT_EQ(body, "Internal service error.");
    EXPECT_NE(program_->Output().find(
                  "Error installing update The update's code signature was refused. ", before),
              std::string::npos)
        << program_->Output();
    EXPECT_TRUE(program_->Running());
    EXPECT_EQ(ReadFile(app_ / "version"), "1.0.0");
    EXPECT_FALSE(fs::exists(old_));
    EXPECT_EQ(ReadFile(dir / "Orvella.app" / "version"), "6.6.6");
  }
  EXPECT_EQ(Post("/update/install", "{}"), std::make_pair(400L, std::string("Need dir.")));
  EXPECT_TRUE(orvella::e2e::WaitServing());
  EXPECT_EQ(host_->Requests().size(), 1u);  // "/startup" only
  EXPECT_EQ(ReadFile(launched_), "");
}

}  // namespace
