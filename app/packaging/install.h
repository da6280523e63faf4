// Plugins from GitHub repositories: a release is a tag whose name begins
// with "v"; its "package.json" is checked against the repository before its
// zip archive is unpacked, and the archive's own "package.json" once more
// before the folder moves into the plugin directory. The Packager operations
// are declared with the class; the steps they share are here.
#pragma once

#include <string>
#include <string_view>

#include "app/packaging/github.h"
#include "app/packaging/packager.h"
#include "lib/semver/semver.h"
#include "lib/base/result.h"
#include "lib/hosts/hosts.h"
#include "lib/json/json.h"

namespace orvella::packaging {

using semver::SemVer;

// A newer release of an installed plugin.
struct PluginUpdate {
  std::string Id;
  SemVer Version;
  std::string Changelog;
  std::string Repository;

  // Read with db/row_json.h: the fields whose keys are present are set,
  // matched without regard to case.
  static const db::RowType& Describe();
  json::Json ToJSON() const;
};

// One directory name: not empty, ".", "..", and without separators or
// control characters.
bool SingleName(std::string_view name);

// The first tag, in the API's order, whose name begins with "v".
Result<Tag> GetLatestPluginVersion(const GitHubClient& client, const std::string& user,
                                   const std::string& repo);

// A manifest of the release at tag: its id names the repository and its
// version is the tag's.
Status CheckManifest(const Plugin& manifest, const Tag& tag, const std::string& user,
                     const std::string& repo);

// The manifest at the tag (at most kMaxManifestBytes), checked as above.
Result<Plugin> VerifyPlugin(const hosts::Hosts& hosts, const Tag& tag, const std::string& user,
                            const std::string& repo);

// The newest release of an installed plugin, with its changelog.
Result<PluginUpdate> PluginUpdates(const hosts::Hosts& hosts, const Plugin& installed);

}  // namespace orvella::packaging
