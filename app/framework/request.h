// The request and response types that sites, views and controllers see,
// under the framework's names; the HTTP server behind them stays out of
// their sight.
#pragma once

#include "lib/http/request.h"

namespace orvella::framework {

using HeaderList = http::HeaderPairs;
using Request = http::ServerRequest;
using ResponseWriter = http::ResponseWriter;

using orvella::EqualFold;

}  // namespace orvella::framework
