// For tests: a stand-in for GitHub's API, raw-file and archive hosts on
// loopback, serving repositories that a test builds.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/mutex.h"
#include "testing/http_stand_in.h"

namespace orvella::packaging::testing {

struct FakeTag {
  std::string name;
  std::string sha;
  std::optional<std::string> list_message;  // a message in the tag list itself
  std::string commit_message;               // what the commit answer holds
  std::optional<std::string> manifest;      // "package.json" at the tag; none: a 404 page
  Bytes zip;                                // the tag's archive
};

class FakeGitHub {
 public:
  static Result<std::unique_ptr<FakeGitHub>> Start();

  // Base URL of all three hosts.
  std::string URL() const { return server_->URL(); }
  // Replaces the repository's tags (in the API's order).
  void SetTags(const std::string& user, const std::string& repo, std::vector<FakeTag> tags);
  std::vector<http::testing::SeenRequest> Requests() const { return server_->Requests(); }

  // A tag whose manifest and archive fit: "package.json" with the id
  // com.github.user.repo and the tag's version, in a folder like GitHub's.
  static FakeTag ReleaseTag(const std::string& user, const std::string& repo,
                            const std::string& tag, const std::string& sha,
                            const std::string& extra_file = "index.html");

 private:
  http::testing::Answer Serve(const http::testing::SeenRequest& r);
  std::unique_ptr<http::testing::StandIn> server_;
  mutable Mutex mu_;
  std::map<std::string, std::vector<FakeTag>> repos_ GUARDED_BY(mu_);  // "user/repo"
};

}  // namespace orvella::packaging::testing
