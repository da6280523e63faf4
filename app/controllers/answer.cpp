/*
 * Builds the answer views declared in the header: plain text and the 422 account failure both go
 * out as HTTPError views, and the no-error answer goes out as a JSON view.
 */
#include "app/controllers/answer.h"

#include "lib/json/json.h"

namespace orvella::controllers {

framework::ViewPtr Text(int code, const char* text) {
  return std::make_shared<framework::HTTPError>(code, text);
}

framework::ViewPtr NoError() {
  return std::make_shared<framework::JSONView>(json::Json{{"error", false}});
}

framework::ViewPtr AccountFailure(const Error& error) {
  if (error.IsNotFound()) return std::make_shared<framework::HTTPError>(422, error.text);
  return framework::Error500();
}

}  // namespace orvella::controllers
