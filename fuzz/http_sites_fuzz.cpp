// The local web server as any local process or web page reaches it: the
// bytes of one connection go through the HTTP parser to the host dispatch
// and every site (application, plugins, common files, API, data), over a
// temporary data directory. Outside services (product API, GitHub, tracker,
// avatars) point at a loopback port that refuses connections.
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "app/controllers/realtime.h"
#include "app/messages/retrieval.h"
#include "app/server.h"
#include "app/settings.h"
#include "lib/http/server.h"
#include "lib/log/diag.h"

namespace {

namespace fs = std::filesystem;
namespace app = orvella::app;
namespace http = orvella::http;

fs::path root;
std::unique_ptr<app::Router> router;

[[noreturn]] void Broken(const std::string& what) {
  std::fprintf(stderr, "http_sites: %s\n", what.c_str());
  std::abort();
}

void Put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

const fs::path kPlugin = "com.github.alice.notes";

// The plugin a request may uninstall comes back for the next input.
void RestorePlugin() {
  fs::path dir = root / "data" / "plugins" / kPlugin;
  if (fs::exists(dir / "index.html")) return;
  Put(dir / "index.html", "<p>notes</p>");
  Put(dir / "package.json", R"({"id":"com.github.alice.notes","name":"Notes","version":"1.0.0",)"
                            R"("notifications":{"chat/text":{"title":"{{from}}","body":"x"}}})");
}

// A loopback port bound but never listened on: connecting to it is refused
// at once, so no request leaves the machine or waits for a time-out.
std::string RefusingAddress() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    Broken("cannot reserve a loopback port");
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));  // fd stays open for good
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvella::log::SetDiagnosticSink([](std::string_view) {});
  const char* t = std::getenv("TMPDIR");
  std::string templ = std::string(t && *t ? t : "/tmp") + "/http_sites_fuzz_XXXXXX";
  if (!::mkdtemp(templ.data())) Broken("cannot make a temporary directory");
  root = templ;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(root, ec);
  });

  std::string dead = RefusingAddress();
  std::string dead_url = "http://" + dead;
  orvella::messages::UseAvatarHost(dead);

  fs::path base = root / "base", client = base / "client";
  Put(client / "index.html", "<html>app</html>");
  Put(client / "js" / "app.js", "var x;");
  Put(base / "client2" / "secret.txt", "secret");
  Put(base / "outside.txt", "outside");
  fs::create_symlink(base / "outside.txt", client / "escape");
  fs::create_symlink("loop", client / "loop");
  (void)::mkfifo((client / "pipe.html").c_str(), 0644);
  Put(base / "lib" / "jquery" / "2.1.0.js", "jQuery");
  Put(base / "lib" / "bootswatch-yeti" / "3.1.1.css", "body{}");
  Put(root / "elsewhere" / "index.html", "<p>elsewhere</p>");
  fs::create_directories(root / "data" / "plugins");
  fs::create_symlink(root / "elsewhere", root / "data" / "plugins" / "com.github.eve.link");
  RestorePlugin();

  auto s = std::make_shared<app::Server>(app::MakeServer(7776));
  s->DataDirectory = (root / "data").string();
  s->AssetDirectory = base.string();
  s->Version = "0.0.1";
  s->Platform = "linux";
  s->AppLocation = (root / "no-such-app").string();
  s->ProductAPI = dead_url;
  s->Tracker = dead;
  s->Hosts = {.github_web = dead_url,
              .github_api = dead_url,
              .github_raw = dead_url,
              .update_feed = dead_url,
              .request_timeout_ms = 1000};
  s->TempDirectory = root.string();
  auto store = app::OpenSettings((root / "data" / "settings.db").string());
  if (!store) Broken("cannot open the settings store: " + store.error().text);
  s->Settings = *store;
  router = std::make_unique<app::Router>(s);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RestorePlugin();
  auto handler = [](orvella::framework::ResponseWriter& w, orvella::framework::Request& r) {
    // Not served here: a new identity costs an RSA key pair each time, and a
    // download would fetch whatever URL the body names.
    if (r.path == "/identity/new" || r.path == "/update/download") return;
    router->ServeHTTP(w, r);
  };
  http::HttpSettings settings = app::SiteSettings(*router);
  std::string answer = http::HttpServer::ServeBytes(
      handler, settings, std::string_view(reinterpret_cast<const char*>(data), size));
  // A WebSocket upgrade leaves the connection's tasks ending on their own
  // once the client has gone: wait for them, so that nothing of this input
  // is still running during the next one.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (orvella::controllers::RealtimeConnections() > 0) {
    if (std::chrono::steady_clock::now() > until)
      Broken("a WebSocket connection outlived its client");
    std::this_thread::yield();
  }
  // Whatever came in, what goes out is HTTP (or nothing, for a client that
  // sent too little).
  if (!answer.empty() && !answer.starts_with("HTTP/1."))
    Broken("an answer that is not HTTP: " + answer.substr(0, 64));
  return 0;
}
