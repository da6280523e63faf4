// The raw HTTP test client under the names the app's tests use.
#pragma once

#include "lib/http/test_client.h"

namespace orvella::app::testing {

using Answer = http::testing::RawAnswer;
using http::testing::Exchange;
using http::testing::RawClient;

}  // namespace orvella::app::testing
