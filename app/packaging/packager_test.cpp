#include "app/packaging/packager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "lib/log/diag_capture.h"
#include "testing/http_stand_in.h"

namespace orvella::packaging {
namespace {

namespace fs = std::filesystem;
using http::testing::Answer;
using http::testing::SeenRequest;
using http::testing::StandIn;
using json::Json;

// One public key, made on the first call and kept in a function-local static, is shared by every
// provider entry, so a test can compare a decoded key with it.
const std::string& KeyHex() {
  static const std::string hex = [] {
    auto key = tarnpost::crypto::GenerateRsaKey(2048);
    EXPECT_TRUE(key);
    return HexEncode(tarnpost::crypto::RSAToBytes(key->Public()));
  }();
  return hex;
}

// Only id, fingerprint and key vary, so entries with fingerprints that differ only in letter case
// end up with the same derived Id. For example, "Main Server", "Mail.Example:1999" and
// "ABCDEF0123" give "main server-mail.example:1999-abcdef0123", and the "id" member plays no part
// in it.
Json ProviderJSON(const std::string& id, const std::string& fingerprint, const std::string& key) {
  return Json{{"id", id},
              {"name", "Main Server"},
              {"description", "d"},
              {"image", "ignored"},
              {"url", "Mail.Example:1999"},
              {"alias", "srv"},
              {"fingerprint", fingerprint},
              {"encryption_key", key},
              {"proof", "p"},
              {"users", 12}};
}

class PackagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp needs a writable array ending in XXXXXX, which it rewrites in place with the created
    // directory's name.
    char tmpl[] = "/tmp/orvella-pkg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto s = StandIn::Start([this](const SeenRequest& r) { return Route(r); });
    ASSERT_TRUE(s);
    web_ = std::move(*s);
    // The plugins directory is only named here, not created; the tests that list plugins call
    // CreatePluginDirectory first, and UnreadablePluginDirectoryIsAnError relies on its absence.
    packager_.API = web_->URL() + "/api";
    packager_.Plugin = (dir_ / "plugins").string();
  }
  // Removes the temporary directory with every plugin and manifest a test wrote.
  void TearDown() override { fs::remove_all(dir_); }

  // Of the five provider entries, the tests expect only "a" and "b" to survive GetServers; "c",
  // "d" and "e" each carry a fingerprint or key the Packager must reject.
  Answer Route(const SeenRequest& r) {
    if (r.target == "/api/servers" || r.target == "/api/servers?debug=true") {
      Json list = Json::array({
          ProviderJSON("a", "ABCDEF0123", KeyHex()),
          ProviderJSON("b", "abcdef0123", KeyHex()),  // same Id as the first
          ProviderJSON("c", "not-hex", KeyHex()), ProviderJSON("d", "00", "zz"),
          ProviderJSON("e", "01", "54502d525341"),  // "TP-RSA" and nothing more
      });
      // The debug target gets a one-entry list instead, whose fingerprint "02" gives the Id that
      // LookupByIdUsesTheDebugListWhenAsked looks up.
      if (r.target.ends_with("debug=true")) list = Json::array({ProviderJSON("x", "02", KeyHex())});
      return Answer{200, {}, list.dump()};
    }
    // A 500 with an HTML body makes the first GetTrackers call fail.
    if (r.target == "/api/trackers") return Answer{500, {}, "<html>down</html>"};
    // The second entry uses capitalized keys and claims to be installed;
    // StoreMarksPluginsWhoseDirectoryExists expects that claim to be overridden.
    if (r.target == "/api/applications")
      return Answer{200, {}, R"([{"id":"com.github.a.one","name":"One","repository":"r"},
                                 {"Id":"com.github.b.two","Installed":true}])"};
    // Any other target gets an empty 404.
    return Answer{404, {}, ""};
  }

  // Creates missing parent directories; std::ofstream truncates an existing file in place rather
  // than replacing it, which the same-size rewrite in ManifestsAreReadOncePerChangeAndBounded
  // depends on.
  static void Put(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << s;
  }

  fs::path dir_;
  std::unique_ptr<StandIn> web_;
  Packager packager_;
};

TEST_F(PackagerTest, ProvidersAreCompletedAndInvalidOnesLeftOut) {
  auto list = packager_.GetServers();
  ASSERT_TRUE(list) << list.error().text;
  // Two of the five entries remain: the ones with valid hex fingerprints and full keys.
  ASSERT_EQ(list->size(), 2u);
  const Provider& p = (*list)[0];
  EXPECT_EQ(p.Id, "main server-mail.example:1999-abcdef0123");
  EXPECT_EQ((*list)[1].Id, p.Id);
  // The given "ignored" image is replaced by a placeholder address.
  EXPECT_EQ(p.Image, "https://placehold.co/400x400");
  // The fingerprint is kept as decoded bytes, so "ABCDEF0123" and "abcdef0123" compare equal.
  EXPECT_EQ(p.Key.Fingerprint, *HexDecode("abcdef0123"));
  EXPECT_EQ(p.Key.Location, "Mail.Example:1999");
  EXPECT_EQ(HexEncode(tarnpost::crypto::RSAToBytes(p.Key.EncryptionKey)), KeyHex());
  Json j = p.ToJSON();
  std::vector<std::string> keys;
  // The key order of ToJSON is checked by iterating, so the form keeps its fields in this fixed
  // order.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "image", "url", "alias",
                                            "fingerprint", "encryption_key", "proof", "users"}));
  EXPECT_EQ(j["users"], 12);

  // Answered from this Packager's cache: no second request.
  auto again = packager_.GetServers();
  ASSERT_TRUE(again);
  // The cache is keyed by Id, so the two entries sharing one Id collapse into one on the second
  // call.
  EXPECT_EQ(again->size(), 1u);  // one entry per Id in the cache
  EXPECT_EQ(web_->Requests().size(), 1u);
}

TEST_F(PackagerTest, AFailedListStaysEmptyForThisPackager) {
  auto first = packager_.GetTrackers();
  // The 500 answer makes this call fail.
  ASSERT_FALSE(first);
  auto second = packager_.GetTrackers();
  // After the failure, the list is cached as empty: the second call succeeds with no entries and
  // makes no new request.
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_TRUE(second->empty());
  EXPECT_EQ(web_->Requests().size(), 1u);

  // A fresh Packager has its own cache, and nothing listens on port 1, so its fetch fails.
  Packager unreachable;
  unreachable.API = "http://127.0.0.1:1/api";
  EXPECT_FALSE(unreachable.GetServers());
}

TEST_F(PackagerTest, LookupByIdUsesTheDebugListWhenAsked) {
  // With Debug set, the list comes from "/api/servers?debug=true".
  packager_.Debug = true;
  auto p = packager_.ServerFromId("main server-mail.example:1999-02");
  ASSERT_TRUE(p) << p.error().text;
  auto missing = packager_.ServerFromId("nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "That id doesn't exist.");
  auto seen = web_->Requests();
  // The failed lookup of "nobody" reused the list already fetched, so only one request was made.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/servers?debug=true");
}

TEST_F(PackagerTest, StoreMarksPluginsWhoseDirectoryExists) {
  // The entry whose directory exists counts as installed even though the directory has no
  // manifest.
  fs::create_directories(dir_ / "plugins" / "com.github.a.one");  // no manifest: still installed
  auto decoded = packager_.DecodeStore();
  ASSERT_TRUE(decoded) << decoded.error().text;
  ASSERT_TRUE(*decoded);
  const auto& store = **decoded;
  ASSERT_EQ(store.size(), 2u);
  EXPECT_EQ(store[0].Id, "com.github.a.one");
  EXPECT_EQ(store[0].Name, "One");
  EXPECT_TRUE(store[0].Installed);
  EXPECT_FALSE(store[1].Installed);  // set locally, whatever the list says
  // The store entry's form uses capitalized keys, unlike the lowercase keys of Provider and
  // Plugin.
  EXPECT_EQ(
      store[0].ToJSON().dump(),
      R"({"Id":"com.github.a.one","Name":"One","Description":"","Username":"","Repository":"r","Installed":true})");
}

TEST_F(PackagerTest, InstalledPluginsAreListedFromTheirManifests) {
  fs::path plugins = dir_ / "plugins";
  // Creates the directory so that LoadPlugins can read it; without this it fails with not-found.
  ASSERT_TRUE(packager_.CreatePluginDirectory());
  auto empty = packager_.LoadPlugins();
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_EQ(json::Dump(*empty), "[]");

  // The uppercase "ID" key is accepted, and "extra" is ignored.
  Put(plugins / "com.b.notes" / "package.json",
      R"({"ID":"com.b.notes","name":"Notes","version":"1.2.3","extra":1,
          "permissions":{"net":["a"]},"author":{"name":"B"},
          "tiles":{"t":{"name":"T","click":true}}})");
  // The directory name "x" differs from the manifest id "y", so this plugin is left out.
  Put(plugins / "x" / "package.json", R"({"id":"y"})");
  Put(plugins / "broken" / "package.json", "{nope");
  // A version given as a number is a parse error, the same as broken JSON.
  Put(plugins / "wrongtype" / "package.json", R"({"id":"wrongtype","version":3})");
  // A directory without package.json and a plain file are both skipped without an error line.
  fs::create_directories(plugins / "empty");
  Put(plugins / "stray-file", "x");
  Put(plugins / "a.first" / "package.json", R"({"id":"a.first"})");

  // Captures the diagnostic lines written while it is alive; TakeText returns them as one text.
  log::DiagnosticLines lines;
  auto all = packager_.AllPlugins();
  std::string out = lines.TakeText();
  ASSERT_TRUE(all) << all.error().text;
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Id, "a.first");
  EXPECT_EQ((*all)[1].Id, "com.b.notes");
  EXPECT_NE(out.find("broken package.json parse error:"), std::string::npos) << out;
  EXPECT_NE(out.find("wrongtype package.json parse error:"), std::string::npos) << out;
  EXPECT_EQ(out.find("\nx "), std::string::npos) << out;  // a foreign id is left out silently

  // Missing fields take defaults: empty texts, false flags, null for absent maps, and a fully
  // filled author.
  Json notes = (*all)[1].ToJSON();
  EXPECT_EQ(notes.dump(),
            R"({"id":"com.b.notes","name":"Notes","version":"1.2.3","description":"",)"
            R"("permissions":{"net":["a"]},"notifications":null,)"
            R"("author":{"name":"B","email":"","homepage":""},"homepage":"","hideSidebar":false,)"
            R"("tiles":{"t":{"name":"T","description":"","view":"","size":"","click":true}},)"
            R"("viewers":null})");

  auto listed = packager_.LoadPlugins();
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed->size(), 2u);
  // LoadPlugins gives each plugin's ToJSON form, the same one AllPlugins' records produce.
  EXPECT_EQ((*listed)[1], notes);
}

// Every fetched message and every "/plugins" lists the manifests: a file is
// read again only when it changed, and one past the bound is never read.
TEST_F(PackagerTest, ManifestsAreReadOncePerChangeAndBounded) {
  fs::path plugins = dir_ / "plugins";
  ASSERT_TRUE(packager_.CreatePluginDirectory());
  fs::path manifest = plugins / "p" / "package.json";
  // Each call lists the directory again and reduces each plugin to "id:name".
  auto names = [&] {
    std::vector<std::string> out;
    auto all = packager_.AllPlugins();
    EXPECT_TRUE(all) << all.error().text;
    if (all) {
      for (const auto& p : *all) out.push_back(p.Id + ":" + p.Name);
    }
    return out;
  };
  using Names = std::vector<std::string>;

  Put(manifest, R"({"id":"p","name":"AAAA"})");
  ASSERT_EQ(names(), Names{"p:AAAA"});
  // Rewritten in place with the same size and modification time: the file
  // is not read again.
  auto mtime = fs::last_write_time(manifest);
  Put(manifest, R"({"id":"p","name":"BBBB"})");
  fs::last_write_time(manifest, mtime);
  EXPECT_EQ(names(), Names{"p:AAAA"});
  // Any of size, time or inode changed: read again.
  fs::last_write_time(manifest, mtime + std::chrono::seconds(1));
  EXPECT_EQ(names(), Names{"p:BBBB"});
  // "CCCCC" is one byte longer than "BBBB", so the size change alone forces a new read.
  Put(manifest, R"({"id":"p","name":"CCCCC"})");
  EXPECT_EQ(names(), Names{"p:CCCCC"});
  mtime = fs::last_write_time(manifest);
  // The rename keeps size and modification time but gives the manifest a new inode, which is
  // enough to force a new read.
  Put(plugins / "new.json", R"({"id":"p","name":"DDDDD"})");
  fs::last_write_time(plugins / "new.json", mtime);
  fs::rename(plugins / "new.json", manifest);
  EXPECT_EQ(names(), Names{"p:DDDDD"});

  // A broken manifest keeps its line at every listing, without a new read.
  Put(plugins / "broken" / "package.json", "{nope");
  // Run twice to show that the second, cached listing still writes the same single error line for
  // the broken manifest.
  for (int i = 0; i < 2; i++) {
    log::DiagnosticLines lines;
    EXPECT_EQ(names(), Names{"p:DDDDD"});
    auto got = lines.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].starts_with("broken package.json parse error: ")) << got[0];
  }
  fs::remove_all(plugins / "broken");

  // Up to the bound a manifest is listed; a byte more and it is refused.
  auto padded = [](const std::string& id, size_t size) {
    std::string head = R"({"id":")" + id + R"(","description":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  // A manifest exactly at kMaxManifestBytes is accepted; one byte more is refused with the message
  // checked below.
  Put(plugins / "full" / "package.json", padded("full", kMaxManifestBytes));
  Put(plugins / "huge" / "package.json", padded("huge", kMaxManifestBytes + 1));
  log::DiagnosticLines lines;
  // "full:" has an empty name because its manifest sets only id and description.
  EXPECT_EQ(names(), (Names{"full:", "p:DDDDD"}));
  EXPECT_EQ(lines.Take(),
            std::vector<std::string>{
                "huge package.json parse error: " + (plugins / "huge" / "package.json").string() +
                " is larger than " + std::to_string(kMaxManifestBytes) + " bytes."});
}

TEST_F(PackagerTest, UnreadablePluginDirectoryIsAnError) {
  // The fixture never created the plugins directory.
  auto listed = packager_.LoadPlugins();  // never created
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().IsNotFound()) << listed.error().text;
}

// The records' JSON forms as the browser, the web API and manifests have
// them: what each document decodes to (dumped again), or the decoding error.
TEST(RecordJSONTest, DecodedDocumentsAndTheirForms) {
  // The form of a manifest that sets nothing.
  const std::string defaults =
      R"({"id":"","name":"","version":"","description":"","permissions":null,)"
      R"("notifications":null,"author":{"name":"","email":"","homepage":""},"homepage":"",)"
      R"("hideSidebar":false,"tiles":null,"viewers":null})";
  // Every field set; decoding it and dumping it again must give the same text back.
  const std::string full =
      R"({"id":"com.github.a.p","name":"P","version":"1.0.0","description":"d",)"
      R"("permissions":{"a":["x","y"],"b":[],"c":null},)"
      R"("notifications":{"n":{"title":"T","body":"B"}},)"
      R"("author":{"name":"A","email":"a@b","homepage":"h"},"homepage":"hp","hideSidebar":true,)"
      R"("tiles":{"1":{"name":"one","description":"","view":"v","size":"s","click":true},)"
      R"("2":{"name":"","description":"","view":"","size":"","click":false}},)"
      R"("viewers":{"v":{"type":["image/png"],"view":"w","hidden":true},)"
      R"("w":{"type":null,"view":"","hidden":false}}})";
  struct Case {
    const char* name;
    std::string manifest;
    std::string want;  // the record's form, or the error's text
  };
  // In the case-insensitive case, "id":"y" wins over "ID":"x" even though "ID" comes first: an
  // exact key takes precedence. Null members keep their defaults, while null map entries become
  // empty records.
  const Case cases[] = {
      {"every field, round trip", full, full},
      {"null document", "null", defaults},
      {"empty object", "{}", defaults},
      {"keys in any case, the exact one first",
       R"({"ID":"x","id":"y","HIDESIDEBAR":true,"Tiles":{"t":{"CLICK":true,"Name":"n"}},)"
       R"("AUTHOR":{"EMAIL":"e"}})",
       R"({"id":"y","name":"","version":"","description":"","permissions":null,)"
       R"("notifications":null,"author":{"name":"","email":"e","homepage":""},"homepage":"",)"
       R"("hideSidebar":true,"tiles":{"t":{"name":"n","description":"","view":"","size":"",)"
       R"("click":true}},"viewers":null})"},
      {"unknown keys, nested too, ignored",
       R"({"extra":[1,{"x":2}],"viewers":{"v":{"kind":"k","type":["t"]}},"id":"i"})",
       R"({"id":"i","name":"","version":"","description":"","permissions":null,)"
       R"("notifications":null,"author":{"name":"","email":"","homepage":""},"homepage":"",)"
       R"("hideSidebar":false,"tiles":null,"viewers":{"v":{"type":["t"],"view":"",)"
       R"("hidden":false}}})"},
      {"null members leave defaults, null entries are empty",
       R"({"id":null,"author":null,"tiles":{"b":null,"a":{}},"notifications":{},"viewers":null})",
       R"({"id":"","name":"","version":"","description":"","permissions":null,)"
       R"("notifications":{},"author":{"name":"","email":"","homepage":""},"homepage":"",)"
       R"("hideSidebar":false,"tiles":{"a":{"name":"","description":"","view":"","size":"",)"
       R"("click":false},"b":{"name":"","description":"","view":"","size":"","click":false}},)"
       R"("viewers":null})"},
      {"not an object", "[]", "json: cannot unmarshal array into a plugin manifest"},
      {"text of the wrong type", R"({"version":3})",
       R"(json: cannot unmarshal number into field "version" of type string)"},
      {"flag of the wrong type", R"({"HideSidebar":"yes"})",
       R"(json: cannot unmarshal string into field "hideSidebar" of type bool)"},
      {"map not an object", R"({"tiles":[]})", "json: cannot unmarshal array into an object"},
      {"entry not an object", R"({"tiles":{"t":1}})", "json: cannot unmarshal number into a tile"},
      {"nested record not an object", R"({"author":"me"})",
       "json: cannot unmarshal string into an author"},
      {"list not a list", R"({"permissions":{"a":"x"}})",
       "json: cannot unmarshal string into a list of texts"},
      {"list entry not a text", R"({"viewers":{"v":{"type":["a",null]}}})",
       "json: cannot unmarshal null into a text"},
      {"nested field of the wrong type", R"({"notifications":{"n":{"body":false}}})",
       R"(json: cannot unmarshal boolean into field "body" of type string)"},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeManifest(c.manifest);
    // got is either the dumped form or the error text, so a single want covers both outcomes.
    std::string got = decoded ? json::Dump(decoded->ToJSON()) : decoded.error().text;
    EXPECT_EQ(got, c.want) << c.name;
    if (decoded) {
      // The record's own form must decode again to the same form.
      auto again = Plugin::FromJSON(decoded->ToJSON());
      ASSERT_TRUE(again) << c.name;
      EXPECT_EQ(json::Dump(again->ToJSON()), c.want) << c.name;
    }
  }
}

TEST(RecordJSONTest, ProviderAndStoreEntryKeysAndNumbers) {
  struct Case {
    const char* name;
    std::string text;
    std::string provider;  // the form, or the error's text
    std::string entry;
  };
  // The store entry's form when the document names none of its keys.
  const std::string no_entry =
      R"({"Id":"","Name":"","Description":"","Username":"","Repository":"","Installed":false})";
  // A users count past int64 wraps to -1, and 1.5 is refused; both leave the store entry, which
  // has no users field, at no_entry.
  const Case cases[] = {
      {"keys in any case",
       R"({"ENCRYPTION_KEY":"k","Users":3,"URL":"u","id":"i","INSTALLED":true,"username":"n"})",
       R"({"id":"i","name":"","description":"","image":"","url":"u","alias":"",)"
       R"("fingerprint":"","encryption_key":"k","proof":"","users":3})",
       R"({"Id":"i","Name":"","Description":"","Username":"n","Repository":"","Installed":true})"},
      {"a count past int64 wraps", R"({"users":18446744073709551615})",
       R"({"id":"","name":"","description":"","image":"","url":"","alias":"",)"
       R"("fingerprint":"","encryption_key":"","proof":"","users":-1})",
       no_entry},
      {"a count that is not whole", R"({"users":1.5})",
       R"(json: cannot unmarshal number into field "users" of type int)", no_entry},
      {"not an object", R"("x")", "json: cannot unmarshal string into a provider",
       "json: cannot unmarshal string into a store entry"},
  };
  for (const Case& c : cases) {
    auto j = json::Parse(c.text);
    ASSERT_TRUE(j) << c.name;
    // The same parsed document goes to both decoders, each judged on its own.
    auto p = Provider::FromJSON(*j);
    EXPECT_EQ(p ? json::Dump(p->ToJSON()) : p.error().text, c.provider) << c.name;
    auto e = SimplePlugin::FromJSON(*j);
    EXPECT_EQ(e ? json::Dump(e->ToJSON()) : e.error().text, c.entry) << c.name;
  }
}

}  // namespace
}  // namespace orvella::packaging
