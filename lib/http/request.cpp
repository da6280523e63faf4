#include "lib/http/request.h"

namespace orvella::http {

std::string ServerRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

bool ServerRequest::HasHeader(std::string_view name) const {
  for (const auto& h : headers)
    if (EqualFold(h.first, name)) return true;
  return false;
}

}  // namespace orvella::http
