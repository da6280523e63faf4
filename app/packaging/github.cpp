/*
 * Fetches JSON from GitHub's REST API below base_ with the set time-out. GetJSON builds each
 * request and turns a non-2xx reply or an unparsable body into a failure. ListTags maps the tag
 * list onto Tag records, and GetCommit checks the SHA before asking for one commit.
 */
#include "app/packaging/github.h"

#include <algorithm>
#include <cctype>

#include "lib/http/http.h"

namespace orvella::packaging {

using json::Json;

Result<Json> GitHubClient::GetJSON(const std::string& path) const {
  http::Request req;
  req.url = base_ + path;
  req.headers = {{"Accept", "application/vnd.github.v3+json"}};
  req.timeout_ms = timeout_ms_;
  auto res = ORV_TRY(http::Do(req));
  // The body is parsed before the status check so that a failing reply's "message" can go into the
  // error; if that body is not JSON, the reason is just left empty.
  auto body = json::Parse(res.body);
  if (res.status < 200 || res.status > 299) {
    std::string why;
    if (body) (void)json::ReadString(*body, "message", why);
    return Fail("GET " + req.url + ": " + std::to_string(res.status) + " " + why);
  }
  if (!body) return Fail(body.error());
  return *body;
}

Result<std::vector<Tag>> GitHubClient::ListTags(const std::string& user,
                                                const std::string& repo) const {
  Json list = ORV_TRY(GetJSON("/repos/" + user + "/" + repo + "/tags"));
  if (!list.is_array()) return Fail("GitHub's tag list is not a list.");
  std::vector<Tag> tags;
  for (const auto& t : list) {
    Tag tag;
    // A tag without a string name or zipball_url fails the whole list, not only that entry.
    ORV_CHECK(json::ReadString(t, "name", tag.Name));
    ORV_CHECK(json::ReadString(t, "zipball_url", tag.ZipballURL));
    // The commit object is optional; when it is present its sha is required, and its message is
    // kept only if it is a string.
    if (const Json* c = json::Find(t, "commit"); c && c->is_object()) {
      ORV_CHECK(json::ReadString(*c, "sha", tag.SHA));
      if (const Json* m = json::Find(*c, "message"); m && m->is_string())
        tag.Message = m->get<std::string>();
    }
    tags.push_back(std::move(tag));
  }
  return tags;
}

Result<Json> GitHubClient::GetCommit(const std::string& user, const std::string& repo,
                                     const std::string& sha) const {
  // The SHA comes from GitHub's answer: it must stay one path element.
  if (sha.empty() ||
      !std::all_of(sha.begin(), sha.end(), [](unsigned char c) { return std::isxdigit(c); })) {
    return Fail("The commit SHA " + sha + " is not hexadecimal.");
  }
  return GetJSON("/repos/" + user + "/" + repo + "/git/commits/" + sha);
}

}  // namespace orvella::packaging
