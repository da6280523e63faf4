/*
 * Reads a request body as one JSON value and decodes it into a map of texts. A body that is empty
 * or holds only whitespace fails with the end-of-data error before the parser sees it.
 */
#include "app/controllers/json_body.h"

#include <cctype>

namespace orvella::controllers {

Result<json::Json> ReadJSONBody(const framework::Request& request) {
  const Bytes& body = request.body;
  bool blank = true;
  for (char c : body) {
    if (!std::isspace(static_cast<unsigned char>(c))) {
      blank = false;
      break;
    }
  }
  if (blank) return Fail(Error::EndOfData());
  return json::Parse(body, json::kRequestLimits);
}

Status DecodeJSONBody(const framework::Request& request, std::map<std::string, std::string>& out) {
  json::Json j = ORV_TRY(ReadJSONBody(request));
  // A literal null succeeds and leaves out as it was, so the caller's defaults stand.
  if (j.is_null()) return Ok();
  if (!j.is_object())
    return Fail(std::string("json: cannot unmarshal ") + j.type_name() + " into a map of texts");
  for (auto it = j.begin(); it != j.end(); ++it) {
    // The first value that is not a string fails the whole decode, naming its key.
    if (!it.value().is_string()) {
      return Fail(std::string("json: cannot unmarshal ") + it.value().type_name() +
                  " into a text of key \"" + it.key() + "\"");
    }
    out[it.key()] = it.value().get<std::string>();
  }
  return Ok();
}

}  // namespace orvella::controllers
