#include "app/framework/view.h"
#include "app/server.h"

namespace orvella::app {

void Server::HandleData(framework::ResponseWriter& w, framework::Request&) const {
  // The attachment site is not served yet.
  framework::WriteView(*framework::Error404(), w);
}

}  // namespace orvella::app
