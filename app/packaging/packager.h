// The client's manager of outside offerings: the account servers and
// trackers a new user may choose from, the plugin store, and the plugins
// installed in the plugin directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/hosts/hosts.h"
#include "lib/json/json.h"
#include "tarnpost/identity/identity.h"

namespace orvella::db {
class RowType;
}  // namespace orvella::db

namespace orvella::packaging {

struct PluginUpdate;

// The records below map to and from JSON by their descriptions (Describe,
// db/row_json.h): keys in field order, matched without regard to case when
// read, unknown keys ignored, absent lists and maps null.

// The product web API's own base URL, which $ORVAPI overrides.
inline constexpr const char* kDefaultAPI = "http://www.orvella.app/api";

// An account server or tracker offered by the web API.
struct Provider {
  std::string Id;
  std::string Name;
  std::string Description;
  std::string Image;
  std::string URL;
  std::string Alias;
  std::string Fingerprint;
  std::string EncryptionKey;
  std::string Proof;
  int64_t Users = 0;
  // Not in JSON: the server's fingerprint, location and encryption key.
  tarnpost::identity::Address Key;

  // Completes a provider read from the web API: its own Id, the default
  // image and Key. Fails when the fingerprint or key is not valid.
  Status LoadDefaults();

  static const db::RowType& Describe();
  json::Json ToJSON() const;
  static Result<Provider> FromJSON(const json::Json& j);
};

// A plugin store entry.
struct SimplePlugin {
  std::string Id;
  std::string Name;
  std::string Description;
  std::string Username;
  std::string Repository;
  bool Installed = false;

  static const db::RowType& Describe();
  json::Json ToJSON() const;
  static Result<SimplePlugin> FromJSON(const json::Json& j);
};

struct Notification {
  std::string Title;
  std::string Body;
  static const db::RowType& Describe();
};

struct Author {
  std::string Name;
  std::string Email;
  std::string Homepage;
  static const db::RowType& Describe();
};

struct Tile {
  std::string Name;
  std::string Description;
  std::string View;
  std::string Size;
  bool Click = false;
  static const db::RowType& Describe();
};

struct Viewer {
  std::optional<std::vector<std::string>> Type;
  std::string View;
  bool Hidden = false;
  static const db::RowType& Describe();
};

// A plugin's manifest, "package.json" at the top of its directory. Absent
// objects and lists stay empty (null in JSON).
struct Plugin {
  std::string Id;
  std::string Name;
  std::string Version;
  std::string Description;
  std::optional<std::map<std::string, std::optional<std::vector<std::string>>>> Permissions;
  std::optional<std::map<std::string, Notification>> Notifications;
  packaging::Author Author;
  std::string Homepage;
  bool HideSidebar = false;
  std::optional<std::map<std::string, Tile>> Tiles;
  std::optional<std::map<std::string, Viewer>> Viewers;

  static const db::RowType& Describe();
  json::Json ToJSON() const;
  static Result<Plugin> FromJSON(const json::Json& j);
};

// A manifest is a few KiB of names, rules and tiles; a larger one is refused,
// whether fetched from GitHub, unpacked from an archive or found installed.
inline constexpr size_t kMaxManifestBytes = size_t{1} << 20;

// A manifest's text decoded into its record.
Result<Plugin> DecodeManifest(std::string_view text);
// The manifest file at path, a regular file of at most kMaxManifestBytes.
Result<Plugin> ReadManifestFile(const std::string& path);

// Built for each API request; its provider cache lives as long as it does.
// The installed manifests are read once per change of their files and kept
// for the whole process, since every request and every fetched message
// lists them.
class Packager {
 public:
  std::string API;     // base URL of the product web API
  std::string Plugin;  // the plugin directory
  bool Debug = false;  // look providers up in the debug lists
  hosts::Hosts Hosts;  // where plugins are installed from
  std::string TempDirectory = "/tmp";  // where archives are downloaded

  Result<std::vector<Provider>> DecodeProviders(const std::string& url);
  Result<std::vector<Provider>> GetServers() { return DecodeProviders(API + "/servers"); }
  Result<std::vector<Provider>> GetTrackers() { return DecodeProviders(API + "/trackers"); }
  Result<Provider> ServerFromId(const std::string& id) { return FromId("/servers", id); }
  Result<Provider> TrackerFromId(const std::string& id) { return FromId("/trackers", id); }

  Status CreatePluginDirectory() const;
  // The store list; nothing when the web API sent null.
  Result<std::optional<std::vector<SimplePlugin>>> DecodeStore() const;
  // Each manifest is read again only when its file's size, modification time
  // or inode has changed.
  Result<std::vector<packaging::Plugin>> AllPlugins() const;
  // The installed plugins as the browser reads them: a JSON array of
  // manifests, [] when none. The controller makes the answer of it.
  Result<json::Json> LoadPlugins() const;

  // Installing, removing and updating plugins from GitHub (install.cpp).
  // Each changes the plugin directory in one rename: a plugin is listed
  // and served whole, the old version or the new, or not at all.
  Status InstallPlugin(const std::string& repository) const;
  Status UninstallPlugin(const std::string& id) const;
  Result<std::vector<PluginUpdate>> CheckForPluginUpdates() const;
  // Installs the new version beside the old one and swaps the two; a
  // failure leaves the old one in place.
  Status ExecuteUpdate(const PluginUpdate& update) const;
  // What an install, update or removal cut short left behind: its unpack
  // or removal directory in the plugin directory and its archive in the
  // temporary directory. For the start, before anything is installed.
  Status RemoveLeftovers() const;

 private:
  Result<Provider> FromId(const std::string& list, const std::string& id);

  // List URL -> provider id -> provider; absent until first used.
  std::optional<std::map<std::string, std::map<std::string, Provider>>> cache_;
};

// (present, error): absent is no error.
Result<bool> Exists(const std::string& path);

}  // namespace orvella::packaging
