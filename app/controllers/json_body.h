// Request bodies of the API: one JSON value. Into a record, keys match its
// field names without regard to case, unknown keys are ignored and absent
// ones leave fields as they were; into a map of texts, keys stay exactly as
// sent.
#pragma once

#include <concepts>
#include <map>
#include <string>

#include "app/framework/request.h"
#include "lib/base/result.h"
#include "lib/json/json.h"

namespace orvella::controllers {

// The body as one JSON value; an empty body is an error ("EOF").
Result<json::Json> ReadJSONBody(const framework::Request& request);

Status DecodeJSONBody(const framework::Request& request, std::map<std::string, std::string>& out);

// A record decodes itself with MergeJSON, which sets the fields present.
template <typename Record>
requires requires(Record r, const json::Json& j) {
  { r.MergeJSON(j) } -> std::same_as<Status>;
}
Status DecodeJSONBody(const framework::Request& request, Record& out) {
  json::Json j = ORV_TRY(ReadJSONBody(request));
  return out.MergeJSON(j);
}

}  // namespace orvella::controllers
