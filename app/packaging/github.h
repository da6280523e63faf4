// What the plugin installation uses of GitHub's REST API (version 3),
// unauthenticated: a repository's tags and a commit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/base/result.h"
#include "lib/json/json.h"

namespace orvella::packaging {

struct Tag {
  std::string Name;
  std::string SHA;                     // its commit
  std::optional<std::string> Message;  // its commit's message, when the list gives one
  std::string ZipballURL;
};

class GitHubClient {
 public:
  // base: the API's base URL (hosts::Hosts::github_api); every request may
  // take timeout_ms.
  GitHubClient(std::string base, long timeout_ms)
      : base_(std::move(base)), timeout_ms_(timeout_ms) {}

  // The first page of the repository's tags, in the API's order.
  Result<std::vector<Tag>> ListTags(const std::string& user, const std::string& repo) const;
  // The commit object of the repository's commit sha.
  Result<json::Json> GetCommit(const std::string& user, const std::string& repo,
                               const std::string& sha) const;

 private:
  Result<json::Json> GetJSON(const std::string& path) const;
  std::string base_;
  long timeout_ms_;
};

}  // namespace orvella::packaging
