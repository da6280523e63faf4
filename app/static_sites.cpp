#include "app/static_sites.h"

#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <system_error>

#include "app/framework/file.h"
#include "app/server.h"
#include "lib/log/diag.h"

namespace orvella::app {

namespace {

namespace fs = std::filesystem;

// A public wildcard-DNS name that resolves "<anything>.127.0.0.1.nip.io" to
// the loopback address, for browsers that cannot resolve the local zone.
constexpr std::string_view kWildcardDNS = "127.0.0.1.nip.io";

std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (true) {
    size_t j = s.find('/', pos);
    out.push_back(s.substr(pos, j == std::string_view::npos ? std::string_view::npos : j - pos));
    if (j == std::string_view::npos) return out;
    pos = j + 1;
  }
}

// True when path, with every link resolved, lies inside dir's own resolved
// path; also when path does not exist (file serving then finds nothing).
// Relative paths are taken as file serving takes them.
bool ResolvesInside(const std::string& path, const std::string& dir) {
  std::error_code ec;
  fs::path real = fs::canonical(framework::BaseDirectory(path), ec);
  if (ec) return !fs::exists(fs::symlink_status(framework::BaseDirectory(path), ec));
  fs::path real_dir = fs::canonical(framework::BaseDirectory(dir), ec);
  if (ec) return false;
  return paths::WithinPath(real.string(), real_dir.string());
}

// Answers with view; the lines held for the request go out first, before
// the answer may wait on the client.
void Answer(framework::View& view, framework::ResponseWriter& w) {
  log::WriteHeldLines();
  framework::WriteView(view, w);
}

}  // namespace

framework::Headers* CORSFile::Headers() {
  headers_ = {{"Access-Control-Allow-Origin", "*"},
              {"Access-Control-Allow-Headers", "Content-Type"}};
  return &headers_;
}

std::string AppPolicy(const Server& s) {
  // Built for every answer of the app site: in one string, without a
  // temporary per piece.
  std::string out;
  out.reserve(512);
  const auto add = [&out](std::initializer_list<std::string_view> pieces) {
    for (std::string_view p : pieces) out += p;
  };
  const std::string_view local = "localhost:7776";
  const auto common = {std::string_view("http://"), std::string_view(s.Common),
                       std::string_view(s.Suffix)};
  add({"default-src 'self' "});
  add(common);
  add({";img-src *;script-src 'self' "});
  add(common);
  add({" 'unsafe-eval';frame-src 'self' http://", s.Plugins, s.Suffix,
       ";style-src 'self' "});
  add(common);
  add({" ", local, " 'unsafe-inline';connect-src 'self' "});
  add(common);
  add({" http://", s.API, s.Suffix, " ws://", s.API, s.Suffix, " ws://", s.API, ".", kWildcardDNS,
       s.Suffix, ";font-src 'self' "});
  add(common);
  add({" ", local, ";"});
  return out;
}

std::string PluginPolicy(const Server& s) {
  const std::string c = s.CommonURL();
  return "default-src 'self';img-src *;font-src 'self' " + c + ";script-src 'self' 'unsafe-eval' " +
         c + ";style-src 'self' 'unsafe-inline' " + c;
}

std::string PluginIdFromLabel(std::string_view label) {
  std::string_view id = label;
  if (id.ends_with(".plugins")) id.remove_suffix(std::string_view(".plugins").size());
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos) return {};
  return std::string(id);
}

void Server::HandleApp(framework::ResponseWriter& w, framework::Request& r) const {
  auto view = framework::ServeFile(paths::JoinPath(AssetDirectory, "client"), r.path);
  framework::CSPWrapper csp(AppPolicy(*this), view);
  // Its policy lets it frame the plugins; nobody else may frame it.
  w.AddHeader("X-Frame-Options", "SAMEORIGIN");
  Answer(csp, w);
}

void Server::HandlePlugins(std::string_view label, framework::ResponseWriter& w,
                           framework::Request& r) const {
  std::string id = PluginIdFromLabel(label);
  if (id.empty()) {
    Answer(*framework::Error404(), w);
    return;
  }
  std::string plugins = paths::JoinPath(DataDirectory, "plugins");
  std::string base = paths::JoinPath(plugins, id);
  // A plugin's directory that is a link to elsewhere would serve that
  // place: it must resolve inside the plugin directory.
  framework::ViewPtr view =
      ResolvesInside(base, plugins) ? framework::ServeFile(base, r.path) : framework::Error404();
  framework::CSPWrapper csp(PluginPolicy(*this), view);
  Answer(csp, w);
}

void Server::HandleCommon(framework::ResponseWriter& w, framework::Request& r) const {
  std::string lib = paths::JoinPath(AssetDirectory, "lib");
  if (r.path == "/main/theme") {
    Answer(*framework::ServeFile(lib, "bootswatch-yeti/3.1.1.css"), w);
    return;
  }
  auto pieces = SplitSlash(r.path);
  if (pieces.size() != 4 || !pieces[0].empty()) {
    Answer(*framework::Error404(), w);
    return;
  }
  std::string file =
      paths::JoinPath(pieces[2], std::string(pieces[3]) + "." + std::string(pieces[1]));
  CORSFile view(framework::ServeFile(lib, file));
  Answer(view, w);
}

}  // namespace orvella::app
