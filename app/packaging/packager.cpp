/*
 * Loads the provider lists and the plugin store from the web API, reads the manifests of installed
 * plugins, and describes each record's JSON mapping for db/row_json.h. DecodeProviders fetches a
 * provider list, completes each entry with Provider::LoadDefaults and files it by list URL in the
 * Packager's cache_, which FromId checks before fetching. AllPlugins scans the plugin directory
 * and reads each manifest through OpenManifest and DecodeManifestFile. It keeps the results in a
 * process-wide cache guarded by manifest_mu, keyed by directory and entry name and checked against
 * each file's stat version. LoadPlugins turns that list into the JSON array the browser receives.
 */
#include "app/packaging/packager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <span>

#include "db/row_json.h"
#include "lib/base/mutex.h"
#include "lib/http/http.h"
#include "lib/log/diag.h"
#include "lib/paths/path.h"

namespace orvella::packaging {

namespace {

using json::Json;

constexpr const char* kDefaultProviderImage = "https://placehold.co/400x400";

std::string Lower(std::string s) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127, which would
  // otherwise reach it as negative values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Error TypeError(const char* what, const Json& got) {
  return Error::Text(std::string("json: cannot unmarshal ") + got.type_name() + " into " + what);
}

// Fetches a URL and parses its body as JSON; the status is not looked at.
Result<Json> FetchJSON(const std::string& url) {
  // ORV_TRY returns early with the transport error; only a response that arrived goes on to
  // parsing.
  auto res = ORV_TRY(http::Get(url));
  return json::Parse(res.body);
}

}  // namespace

Status Provider::LoadDefaults() {
  // The Id joins the three lowercased fields with dashes, so Name "Alpha", URL "Srv" and
  // Fingerprint "AB" give "alpha-srv-ab". It is set before either hex check, so a provider that
  // fails below still has its Id and image filled in.
  Id = Lower(Name) + "-" + Lower(URL) + "-" + Lower(Fingerprint);
  Image = kDefaultProviderImage;
  auto fingerprint = HexDecode(Fingerprint);
  if (!fingerprint) return Fail("The provider's fingerprint is not hexadecimal.");
  auto blob = HexDecode(EncryptionKey);
  if (!blob) return Fail("The provider's encryption key is not hexadecimal.");
  // A blob that is not a valid RSA key ends the call here with the conversion's error, before Key
  // is touched.
  auto key = ORV_TRY(tarnpost::crypto::BytesToRSA(*blob));
  // Key is reset first, so no field from an earlier call survives; only Fingerprint, EncryptionKey
  // and Location are then filled.
  Key = tarnpost::identity::Address{};
  Key.Fingerprint = std::move(*fingerprint);
  Key.EncryptionKey = std::move(key);
  Key.Location = URL;
  return Ok();
}

const db::RowType& Provider::Describe() {
  // The description is built once, on first call, and C++ makes that initialisation thread-safe.
  // The third argument of each field names its JSON key.
  static const db::RowType type = db::RowType::Record<Provider>(
      "a provider", {
                        db::Text("Id", &Provider::Id, "json:id"),
                        db::Text("Name", &Provider::Name, "json:name"),
                        db::Text("Description", &Provider::Description, "json:description"),
                        db::Text("Image", &Provider::Image, "json:image"),
                        db::Text("URL", &Provider::URL, "json:url"),
                        db::Text("Alias", &Provider::Alias, "json:alias"),
                        db::Text("Fingerprint", &Provider::Fingerprint, "json:fingerprint"),
                        db::Text("EncryptionKey", &Provider::EncryptionKey, "json:encryption_key"),
                        db::Text("Proof", &Provider::Proof, "json:proof"),
                        db::Int("Users", &Provider::Users, "json:users"),
                    });
  return type;
}

const db::RowType& SimplePlugin::Describe() {
  static const db::RowType type = db::RowType::Record<SimplePlugin>(
      "a store entry", {
                           db::Text("Id", &SimplePlugin::Id),
                           db::Text("Name", &SimplePlugin::Name),
                           db::Text("Description", &SimplePlugin::Description),
                           db::Text("Username", &SimplePlugin::Username),
                           db::Text("Repository", &SimplePlugin::Repository),
                           db::Bool("Installed", &SimplePlugin::Installed),
                       });
  return type;
}

const db::RowType& Notification::Describe() {
  static const db::RowType type = db::RowType::Record<Notification>(
      "a notification", {
                            db::Text("Title", &Notification::Title, "json:title"),
                            db::Text("Body", &Notification::Body, "json:body"),
                        });
  return type;
}

const db::RowType& Author::Describe() {
  static const db::RowType type = db::RowType::Record<Author>(
      "an author", {
                       db::Text("Name", &Author::Name, "json:name"),
                       db::Text("Email", &Author::Email, "json:email"),
                       db::Text("Homepage", &Author::Homepage, "json:homepage"),
                   });
  return type;
}

const db::RowType& Tile::Describe() {
  static const db::RowType type = db::RowType::Record<Tile>(
      "a tile", {
                    db::Text("Name", &Tile::Name, "json:name"),
                    db::Text("Description", &Tile::Description, "json:description"),
                    db::Text("View", &Tile::View, "json:view"),
                    db::Text("Size", &Tile::Size, "json:size"),
                    db::Bool("Click", &Tile::Click, "json:click"),
                });
  return type;
}

const db::RowType& Viewer::Describe() {
  static const db::RowType type = db::RowType::Record<Viewer>(
      "a viewer", {
                      db::Other("Type", &Viewer::Type, "json:type"),
                      db::Text("View", &Viewer::View, "json:view"),
                      db::Bool("Hidden", &Viewer::Hidden, "json:hidden"),
                  });
  return type;
}

const db::RowType& Plugin::Describe() {
  static const db::RowType type = db::RowType::Record<Plugin>(
      "a plugin manifest",
      {
          db::Text("Id", &Plugin::Id, "json:id"),
          db::Text("Name", &Plugin::Name, "json:name"),
          db::Text("Version", &Plugin::Version, "json:version"),
          db::Text("Description", &Plugin::Description, "json:description"),
          db::Other("Permissions", &Plugin::Permissions, "json:permissions"),
          db::Other("Notifications", &Plugin::Notifications, "json:notifications"),
          db::Other("Author", &Plugin::Author, "json:author"),
          db::Text("Homepage", &Plugin::Homepage, "json:homepage"),
          db::Bool("HideSidebar", &Plugin::HideSidebar, "json:hideSidebar"),
          db::Other("Tiles", &Plugin::Tiles, "json:tiles"),
          db::Other("Viewers", &Plugin::Viewers, "json:viewers"),
      });
  return type;
}

namespace {

// A record read from a whole document: its defaults where keys are absent.
template <db::Row R>
Result<R> Decode(const Json& j) {
  R out;
  // ORV_CHECK returns the decoding error, so a record of the wrong shape fails the whole call
  // rather than yielding a partial R.
  ORV_CHECK(db::FromJSON(j, out));
  return out;
}

}  // namespace

Json Provider::ToJSON() const { return db::ToJSON(*this); }
Result<Provider> Provider::FromJSON(const Json& j) { return Decode<Provider>(j); }
Json SimplePlugin::ToJSON() const { return db::ToJSON(*this); }
Result<SimplePlugin> SimplePlugin::FromJSON(const Json& j) { return Decode<SimplePlugin>(j); }
Json Plugin::ToJSON() const { return db::ToJSON(*this); }
Result<Plugin> Plugin::FromJSON(const Json& j) { return Decode<Plugin>(j); }

Result<std::vector<Provider>> Packager::DecodeProviders(const std::string& url) {
  // cache_ stays absent until the first list is requested, and it then lives as long as this
  // Packager.
  if (!cache_) cache_.emplace();
  if (auto it = cache_->find(url); it != cache_->end()) {
    std::vector<Provider> out;
    // A cached list comes back in provider Id order, the map's order, not in the order the web API
    // sent it.
    for (const auto& [id, p] : it->second) out.push_back(p);
    return out;
  }
  // Filed before the request: a failed fetch is not retried by this Packager.
  auto& entry = (*cache_)[url];
  auto body = ORV_TRY(FetchJSON(url));
  if (!body.is_array()) return Fail(TypeError("a list of providers", body));
  std::vector<Provider> decoded;
  // One entry that does not decode fails the whole list. The cache entry filed above then stays
  // empty.
  for (const auto& item : body) decoded.push_back(ORV_TRY(Provider::FromJSON(item)));
  std::vector<Provider> out;
  for (auto& p : decoded) {
    // Providers whose fingerprint or key is not valid are dropped without error. If two providers
    // share an Id, the later one replaces the earlier in the cache, but both are returned.
    if (!p.LoadDefaults()) continue;
    entry[p.Id] = p;
    out.push_back(std::move(p));
  }
  return out;
}

Result<Provider> Packager::FromId(const std::string& list, const std::string& id) {
  // The cache is keyed by the full URL, query included, so the debug and normal lists are fetched
  // and kept apart.
  std::string url = API + list + (Debug ? "?debug=true" : "");
  // The list is fetched only on the first lookup; after that, at() below always finds the URL,
  // because DecodeProviders files it before fetching.
  if (!cache_ || !cache_->contains(url)) ORV_TRY(DecodeProviders(url));
  const auto& entry = cache_->at(url);
  auto it = entry.find(id);
  if (it == entry.end()) return Fail("That id doesn't exist.");
  return it->second;
}

Status Packager::CreatePluginDirectory() const { return paths::MakeDirectories(Plugin); }

Result<bool> Exists(const std::string& path) {
  struct stat st;
  // stat follows symlinks, so a link whose target is gone counts as absent.
  if (::stat(path.c_str(), &st) == 0) return true;
  Error e = SystemError("stat " + path, errno);
  // Only a not-found error means absence; any other failure, such as a permission error, is
  // reported to the caller.
  if (e.IsNotFound()) return false;
  return Fail(std::move(e));
}

Result<std::optional<std::vector<SimplePlugin>>> Packager::DecodeStore() const {
  auto body = ORV_TRY(FetchJSON(API + "/applications"));
  if (body.is_null()) return std::nullopt;
  if (!body.is_array()) return Fail(TypeError("a list of store entries", body));
  std::vector<SimplePlugin> out;
  for (const auto& item : body) {
    SimplePlugin p = ORV_TRY(SimplePlugin::FromJSON(item));
    auto present = Exists(paths::JoinPath(Plugin, p.Id));
    // A path whose check failed counts as not installed, the same as a missing one.
    p.Installed = present && *present;
    out.push_back(std::move(p));
  }
  return out;
}

namespace {

Error TooLarge(const std::string& path) {
  return Error::Text(path + " is larger than " + std::to_string(kMaxManifestBytes) + " bytes.");
}

// Reads at most one byte past the bound, so that a file grown since it was
// examined is refused too.
Result<std::string> ReadBounded(FdStream& file, const std::string& path) {
  std::string text;
  char buf[64 << 10];
  for (;;) {
    size_t n = ORV_TRY(file.Read(std::span<char>(buf, sizeof buf)));
    if (n == 0) return text;
    // text.size() never exceeds kMaxManifestBytes, so the subtraction cannot wrap. With 1 MiB less
    // 10 bytes already read, a 64 KiB chunk is refused.
    if (n > kMaxManifestBytes - text.size()) return Fail(TooLarge(path));
    text.append(buf, n);
  }
}

// The manifest open on fd (owned): a regular file within the bound, decoded.
Result<Plugin> DecodeManifestFile(int fd, const std::string& path) {
  // The stream owns fd from here, so each return below closes it.
  FdStream file(fd, /*owned=*/true);
  struct stat st;
  // fstat examines the file actually opened, not whatever the path names by now.
  if (::fstat(fd, &st) != 0) return Fail(SystemError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(path + " is not a regular file.");
  if (static_cast<uint64_t>(st.st_size) > kMaxManifestBytes) return Fail(TooLarge(path));
  std::string text = ORV_TRY(ReadBounded(file, path));
  return DecodeManifest(text);
}

// Without waiting on a FIFO put in a manifest's place.
int OpenManifest(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of any child process started while it is open.
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

// What identifies one version of a manifest file.
struct FileVersion {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  // Any change in device, inode, size or modification time makes a version unequal, and AllPlugins
  // then reads the manifest again.
  bool operator==(const FileVersion&) const = default;
};

FileVersion VersionOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// A manifest as last read: its record, or the error that its line reports.
struct CachedManifest {
  FileVersion version;
  // Shared and const, so a cached result moves into the next listing without copying the Plugin,
  // and failed decodes are kept as well.
  std::shared_ptr<const Result<Plugin>> plugin;
};
using DirectoryCache = std::map<std::string, CachedManifest>;  // by entry name

// Plugin directory -> its manifests. Tests list many directories; the
// program one: a directory not listed lately is dropped past this many.
constexpr size_t kMaxCachedDirectories = 8;

Mutex manifest_mu;
std::map<std::string, DirectoryCache>& ManifestCache() REQUIRES(manifest_mu) {
  // Allocated once and never freed, so no destructor runs on it at exit.
  static auto* cache = new std::map<std::string, DirectoryCache>;
  return *cache;
}

}  // namespace

Result<Plugin> DecodeManifest(std::string_view text) {
  Json j = ORV_TRY(json::Parse(text));
  return Plugin::FromJSON(j);
}

Result<Plugin> ReadManifestFile(const std::string& path) {
  int fd = OpenManifest(path);
  if (fd < 0) return Fail(SystemError("open " + path, errno));
  return DecodeManifestFile(fd, path);
}

Result<std::vector<Plugin>> Packager::AllPlugins() const {
  DIR* dir = ::opendir(Plugin.c_str());
  if (!dir) return Fail(SystemError("open " + Plugin, errno));
  std::vector<std::string> names;
  // errno is cleared because readdir returns null both at the end and on error; only errno tells
  // the two apart.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    // Dot names are no plugins: the installer's unpack and removal folders.
    if (!n.starts_with(".")) names.push_back(std::move(n));
  }
  int err = errno;
  ::closedir(dir);
  if (err) return Fail(SystemError("readdirent " + Plugin, err));
  // Sorting makes the output order follow the entry names, whatever order readdir gave them in.
  std::sort(names.begin(), names.end());

  DirectoryCache before;
  {
    MutexLock lock(manifest_mu);
    auto& all = ManifestCache();
    // The previous listing is copied out under the lock, so the file reads below run without
    // holding manifest_mu.
    if (auto it = all.find(Plugin); it != all.end()) before = it->second;
  }
  DirectoryCache now;
  std::vector<packaging::Plugin> out;
  for (const auto& name : names) {
    std::string entry = paths::JoinPath(Plugin, name);
    std::string manifest = paths::JoinPath(entry, "package.json");
    struct stat st;
    // stat follows a symlinked package.json, while the lstat below requires the entry itself to be
    // a real directory, not a link to one.
    if (::stat(manifest.c_str(), &st) != 0) continue;
    FileVersion version = VersionOf(st);
    struct stat dst;
    if (::lstat(entry.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) continue;

    std::shared_ptr<const Result<packaging::Plugin>> plugin;
    if (auto hit = before.find(name); hit != before.end() && hit->second.version == version) {
      plugin = hit->second.plugin;
    } else {
      int fd = OpenManifest(manifest);
      if (fd < 0) {
        // A failed open is not cached, so the entry is tried again on the next call.
        log::Println(name, "package.json file open error:", SystemError("open " + manifest, errno));
        continue;
      }
      plugin = std::make_shared<const Result<packaging::Plugin>>(DecodeManifestFile(fd, manifest));
    }
    // Only entries seen in this pass go into now, so removed plugins leave the cache when it is
    // replaced below.
    now.insert_or_assign(name, CachedManifest{version, plugin});
    if (!*plugin) {
      // A parse error is cached with its version, so it is logged again on every listing until the
      // file changes.
      log::Println(name, "package.json parse error:", plugin->error());
      continue;
    }
    // A manifest whose Id differs from its directory name is skipped silently, though it stays
    // cached.
    if ((*plugin)->Id != name) continue;
    out.push_back(**plugin);
  }

  MutexLock lock(manifest_mu);
  auto& all = ManifestCache();
  // With eight other directories already cached, listing a ninth clears them all, leaving only
  // this one.
  if (!all.contains(Plugin) && all.size() >= kMaxCachedDirectories) all.clear();
  all.insert_or_assign(Plugin, std::move(now));
  return out;
}

Result<Json> Packager::LoadPlugins() const {
  auto plugins = ORV_TRY(AllPlugins());
  // Starting from an empty array makes the answer [] rather than null when no plugin is listed.
  Json list = Json::array();
  for (const auto& p : plugins) list.push_back(p.ToJSON());
  return list;
}

}  // namespace orvella::packaging
