#include "testing/github_stand_in.h"

#include "lib/json/json.h"
#include "testing/zip_archives.h"

namespace orvella::packaging::testing {

using http::testing::Answer;
using http::testing::SeenRequest;
using json::Json;

// The handler calls back through raw, which points at the object that owns server_.
Result<std::unique_ptr<FakeGitHub>> FakeGitHub::Start() {
  std::unique_ptr<FakeGitHub> g(new FakeGitHub);
  auto* raw = g.get();
  g->server_ =
      ORV_TRY(http::testing::StandIn::Start([raw](const SeenRequest& r) { return raw->Serve(r); }));
  return g;
}

void FakeGitHub::SetTags(const std::string& user, const std::string& repo,
                         std::vector<FakeTag> tags) {
  MutexLock lock(mu_);
  repos_[user + "/" + repo] = std::move(tags);
}

FakeTag FakeGitHub::ReleaseTag(const std::string& user, const std::string& repo,
                               const std::string& tag, const std::string& sha,
                               const std::string& extra_file) {
  // Drops the first character: "v1.2.0" gives version "1.2.0". An empty tag throws
  // std::out_of_range.
  std::string version = tag.substr(1);
  Json manifest{{"id", "com.github." + user + "." + repo},
                {"name", repo},
                {"version", version},
                {"description", "A plugin."}};
  // User "a", repo "b" and sha "1234567abc" give "a-b-1234567/".
  std::string folder = user + "-" + repo + "-" + sha.substr(0, 7) + "/";
  auto zip = updater::testing::MakeZip({{folder, ""},
                                        {folder + "package.json", manifest.dump()},
                                        {folder + extra_file, "<p>" + version + "</p>"}});
  // If MakeZip fails, the tag gets an empty archive.
  return FakeTag{
      tag, sha, std::nullopt, "Release " + version + ".", manifest.dump(), zip ? *zip : Bytes()};
}

Answer FakeGitHub::Serve(const SeenRequest& r) {
  MutexLock lock(mu_);
  std::string base = URL();
  for (const auto& [name, tags] : repos_) {
    // Repositories are checked in map order, and the first matching path answers.
    if (r.target == "/repos/" + name + "/tags") {
      Json list = Json::array();
      for (const auto& t : tags) {
        Json commit{{"sha", t.sha}, {"url", base + "/repos/" + name + "/commits/" + t.sha}};
        if (t.list_message) commit["message"] = *t.list_message;
        list.push_back(Json{{"name", t.name},
                            {"zipball_url", base + "/zip/" + name + "/" + t.name},
                            {"tarball_url", base + "/tar/" + name + "/" + t.name},
                            {"commit", commit}});
      }
      return {200, {{"Content-Type", "application/json"}}, list.dump()};
    }
    for (const auto& t : tags) {
      if (r.target == "/repos/" + name + "/git/commits/" + t.sha)
        return {200, {}, Json{{"sha", t.sha}, {"message", t.commit_message}}.dump()};
      // Raw files have no "/repos/" prefix; a tag without a manifest gets a 404 page.
      if (r.target == "/" + name + "/" + t.name + "/package.json") {
        if (t.manifest) return {200, {}, *t.manifest};
        return {404, {}, "404: Not Found"};
      }
      if (r.target == "/zip/" + name + "/" + t.name)
        return {200, {{"Content-Type", "application/zip"}}, t.zip};
    }
  }
  // Unknown API paths get a JSON 404, any other path a plain-text one.
  if (r.target.starts_with("/repos/")) return {404, {}, R"({"message":"Not Found"})"};
  return {404, {}, "404: Not Found"};
}

}  // namespace orvella::packaging::testing
