// Request bodies of the API: one JSON value. Into a record (described for
// db/row_json.h), keys match its fields' JSON names without regard to case,
// unknown keys are ignored and absent ones leave fields as they were; into a
// map of texts, keys stay exactly as sent.
#pragma once

#include <map>
#include <string>

#include "app/framework/request.h"
#include "db/row_json.h"
#include "lib/base/result.h"
#include "lib/json/json.h"

namespace orvella::controllers {

// The body as one JSON value; an empty body is an error ("EOF").
Result<json::Json> ReadJSONBody(const framework::Request& request);

Status DecodeJSONBody(const framework::Request& request, std::map<std::string, std::string>& out);

template <db::Row Record>
Status DecodeJSONBody(const framework::Request& request, Record& out) {
  json::Json j = ORV_TRY(ReadJSONBody(request));
  return db::FromJSON(j, out);
}

}  // namespace orvella::controllers
