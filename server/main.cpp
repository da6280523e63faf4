// orvella: the local back end. Its settings come from the environment that
// the controlling host application sets (ORVDATA, ORVPORT, ...).
#include "app/messages/cache.h"
#include "app/messages/fetcher.h"
#include "app/notifications/desktop.h"
#include "app/server.h"
#include "lib/log/diag.h"

int main() {
  // The process-wide message store, fetcher and notifier exist, with their
  // timer tasks running, before anything is served.
  orvella::messages::majorStore();
  orvella::messages::majorFetcher();
  orvella::notifications::DesktopNotifier();

  orvella::app::Orvella program;
  try {
    auto st = program.Run(7776);
    if (!st) orvella::log::Println("Error Starting Server", st.error());
  } catch (const std::exception& e) {
    orvella::log::Println("Error Starting Server", e.what());
  }
  return 0;
}
