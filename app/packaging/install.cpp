#include "app/packaging/install.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "app/framework/file.h"
#include "db/row_json.h"
#include "lib/base/strings.h"
#include "lib/http/http.h"
#include "lib/log/diag.h"
#include "lib/log/format.h"
#include "updater/zip.h"

namespace orvella::packaging {

namespace {

// A tag archive is a plugin's whole site; larger than the default reply bound.
constexpr uint64_t kMaxArchiveBytes = uint64_t{256} << 20;

using json::Json;

constexpr const char* kNotARepo = "Not a valid github repo url.";
constexpr const char* kTempFilePrefix = "orvella_plugin_download_";
// Archives are unpacked below the plugin directory, beside the plugins, in a
// folder whose name is never a plugin id.
constexpr const char* kUnpackPrefix = ".orvella_plugin_extract_";

// A GitHub user or repository name that can go into URLs and an id as it is.
bool RepoName(std::string_view name) {
  return SingleName(name) && name.find_first_of("?#%\\ ") == std::string_view::npos;
}

// A new file in the temporary directory, readable and writable by the user
// only; removed (and closed) with this object.
class TempFile {
 public:
  static Result<TempFile> Create(const std::string& dir) {
    std::string path = dir + "/" + kTempFilePrefix + "XXXXXX";
    int fd = ::mkstemp(path.data());
    if (fd < 0) return Fail(SystemError("open " + path, errno));
    return TempFile(fd, path);
  }
  TempFile(TempFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  ~TempFile() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }

 private:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace

bool SingleName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

const db::RowType& PluginUpdate::Describe() {
  // A version is its text.
  auto version = [](const Json& j, SemVer& out, const db::JSONField& field) -> Status {
    if (!j.is_string()) return Fail(field.WrongType(j, "string"));
    out = SemVer(j.get<std::string>());
    return Ok();
  };
  static const db::RowType type = db::RowType::Record<PluginUpdate>(
      "a plugin update", {
                             db::Text("Id", &PluginUpdate::Id),
                             db::Custom(
                                 "Version", &PluginUpdate::Version, "",
                                 [](const SemVer& v) { return Json(v.str()); }, version),
                             db::Text("Changelog", &PluginUpdate::Changelog),
                             db::Text("Repository", &PluginUpdate::Repository),
                         });
  return type;
}

Json PluginUpdate::ToJSON() const { return db::ToJSON(*this); }

Result<Tag> GetLatestPluginVersion(const GitHubClient& client, const std::string& user,
                                   const std::string& repo) {
  auto tags = ORV_TRY(client.ListTags(user, repo));
  for (auto& t : tags) {
    if (t.Name.starts_with("v")) return std::move(t);
  }
  return Fail("Can't install a repository without a release.");
}

Status CheckManifest(const Plugin& manifest, const Tag& tag, const std::string& user,
                     const std::string& repo) {
  std::string expected = "com.github." + user + "." + repo;
  if (manifest.Id != expected) {
    return Fail("Couldn't get plugin as ids didn't match. Expected " + expected + ", got " +
                manifest.Id);
  }
  std::string version = tag.Name.substr(tag.Name.starts_with("v") ? 1 : 0);
  if (manifest.Version != version) {
    return Fail("Plugin doesn't have correct version (" + version + ") in the manifest file (" +
                manifest.Version + ").");
  }
  return Ok();
}

Result<Plugin> VerifyPlugin(const hosts::Hosts& hosts, const Tag& tag, const std::string& user,
                            const std::string& repo) {
  std::string url = hosts.github_raw + "/" + user + "/" + repo + "/" + tag.Name + "/package.json";
  log::Println(url);
  http::Request req;
  req.url = url;
  req.timeout_ms = hosts.request_timeout_ms;
  req.max_reply_bytes = kMaxManifestBytes;
  auto res = ORV_TRY(http::Do(req));
  auto manifest = DecodeManifest(res.body);
  if (!manifest) {
    log::Println("Error decoding body");
    return Fail(manifest.error());
  }
  ORV_CHECK(CheckManifest(*manifest, tag, user, repo));
  return manifest;
}

Result<PluginUpdate> PluginUpdates(const hosts::Hosts& hosts, const Plugin& installed) {
  auto pieces = Split(installed.Id, '.');
  if (pieces.size() != 4 || pieces[0] != "com" || pieces[1] != "github" || !RepoName(pieces[2]) ||
      !RepoName(pieces[3])) {
    std::string list;
    log::AppendItem(list, pieces);
    return Fail("Unable to get plugin with malformed id (" + list + ").");
  }
  const std::string& user = pieces[2];
  const std::string& repo = pieces[3];
  GitHubClient client(hosts.github_api, hosts.request_timeout_ms);
  Tag tag = ORV_TRY(GetLatestPluginVersion(client, user, repo));
  Plugin manifest = ORV_TRY(VerifyPlugin(hosts, tag, user, repo));
  std::string changelog;
  if (tag.Message) {
    changelog = *tag.Message;
  } else if (auto commit = client.GetCommit(user, repo, tag.SHA); !commit) {
    log::Println("Couldn't get commit.", commit.error().text);
  } else if (const Json* m = json::Find(*commit, "message"); m && m->is_string()) {
    changelog = m->get<std::string>();
  }
  return PluginUpdate{manifest.Id, SemVer(manifest.Version), changelog,
                      hosts.github_web + "/" + user + "/" + repo};
}

Status Packager::InstallPlugin(const std::string& repository) const {
  std::string prefix = Hosts.github_web + "/";
  auto pieces = Split(repository, '/');
  if (!repository.starts_with(prefix) || pieces.size() < 2) return Fail(kNotARepo);
  std::string user = pieces[pieces.size() - 2];
  std::string repo = pieces[pieces.size() - 1];
  // Both become parts of URLs and of the plugin's directory name.
  if (!RepoName(user) || !RepoName(repo)) return Fail(kNotARepo);

  GitHubClient client(Hosts.github_api, Hosts.request_timeout_ms);
  Tag tag = ORV_TRY(GetLatestPluginVersion(client, user, repo));
  packaging::Plugin manifest = ORV_TRY(VerifyPlugin(Hosts, tag, user, repo));

  TempFile file = ORV_TRY(TempFile::Create(TempDirectory));
  FdStream out(file.fd(), /*owned=*/false);
  int64_t count = 0;
  http::Request req;
  req.url = tag.ZipballURL;
  req.timeout_ms = Hosts.request_timeout_ms;
  req.max_reply_bytes = kMaxArchiveBytes;
  ORV_TRY(http::Do(req, [&](BytesView piece) -> Status {
    ORV_CHECK(out.Write(piece));
    count += static_cast<int64_t>(piece.size());
    return Ok();
  }));

  std::string target = paths::JoinPath(Plugin, manifest.Id);
  std::string unpack = paths::JoinPath(Plugin, kUnpackPrefix) + "XXXXXX";
  if (!::mkdtemp(unpack.data())) return Fail(SystemError("mkdir " + unpack, errno));
  struct RemoveTree {
    std::string path;
    ~RemoveTree() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } cleanup{unpack};

  updater::FileReaderAt reader(file.fd());
  // A repository's links come as link entries; each becomes a plain file
  // holding its target, so that nothing in a plugin points elsewhere.
  updater::ExtractOptions options;
  options.links_as_files = true;
  std::string first = ORV_TRY(updater::ExtractZip(reader, count, unpack, options));
  // A tag archive holds one folder; its name is the first entry's.
  while (first.ends_with('/')) first.pop_back();
  std::string folder = paths::JoinPath(unpack, first);
  struct stat st;
  if (!SingleName(first) || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Fail("The plugin archive does not begin with its folder.");
  // What gets installed is the archive's manifest, not the one verified above:
  // it must pass the same checks.
  std::string unpacked = paths::JoinPath(folder, "package.json");
  if (::lstat(unpacked.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Fail("The plugin archive has no package.json in its folder.");
  auto archived = ReadManifestFile(unpacked);
  if (!archived) return Fail("The plugin archive's package.json: " + archived.error().text);
  if (Status ok = CheckManifest(*archived, tag, user, repo); !ok)
    return Fail("The plugin archive's package.json: " + ok.error().text);
  if (::rename(folder.c_str(), target.c_str()) != 0)
    return Fail(SystemError("rename " + folder + " " + target, errno));
  return Ok();
}

Status Packager::UninstallPlugin(const std::string& id) const {
  if (!SingleName(id)) return Fail("The plugin id \"" + id + "\" is not a directory name.");
  std::error_code ec;
  std::filesystem::remove_all(paths::JoinPath(Plugin, id), ec);
  if (ec) return Fail("unlinkat " + paths::JoinPath(Plugin, id) + ": " + ec.message());
  return Ok();
}

Status Packager::ExecuteUpdate(const PluginUpdate& update) const {
  ORV_CHECK(UninstallPlugin(update.Id));
  return InstallPlugin(update.Repository);
}

Result<std::vector<PluginUpdate>> Packager::CheckForPluginUpdates() const {
  auto plugins = ORV_TRY(AllPlugins());
  std::vector<PluginUpdate> out;
  for (const auto& p : plugins) {
    auto update = PluginUpdates(Hosts, p);
    if (!update) {
      log::Println("Error checking for updates on plugin", p.Id, update.error().text);
      continue;
    }
    if (update->Version.After(SemVer(p.Version))) out.push_back(std::move(*update));
  }
  return out;
}

}  // namespace orvella::packaging
