// orvella: the local back end. Its settings come from the environment that
// the controlling host application sets (ORVDATA, ORVPORT, ...).
#include <cstdio>

#include "app/framework/diag.h"
#include "app/server.h"

int main() {
  orvella::app::Orvella program;
  try {
    auto st = program.Run(7776);
    if (!st) orvella::framework::LogLine({"Error Starting Server", st.error().text});
  } catch (const std::exception& e) {
    orvella::framework::LogLine({"Error Starting Server", e.what()});
  }
  return 0;
}
