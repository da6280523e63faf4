// orvella: the local back end. Its settings come from the environment that
// the controlling host application sets (ORVDATA, ORVPORT, ...), read here
// once and handed down.
#include <csignal>

#include "app/config.h"
#include "app/messages/cache.h"
#include "app/messages/fetcher.h"
#include "app/notifications/desktop.h"
#include "app/server.h"
#include "lib/log/diag.h"

int main() {
  // A client that goes away fails that write; it never ends the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto config = orvella::app::ReadConfig(orvella::ProcessEnvironment());
  if (!config) {
    orvella::log::Println("Error Starting Server", config.error());
    return 0;
  }
  // The process-wide message store, fetcher and notifier exist, with their
  // timer tasks running, before anything is served.
  orvella::messages::majorStore();
  orvella::messages::majorFetcher();
  orvella::notifications::StartDesktopNotifier(config->notifier);

  orvella::app::Orvella program;
  try {
    auto st = program.Run(*config);
    if (!st) orvella::log::Println("Error Starting Server", st.error());
  } catch (const std::exception& e) {
    orvella::log::Println("Error Starting Server", e.what());
  }
  return 0;
}
