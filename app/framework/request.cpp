/*
 * Looks headers up by case-insensitive linear scan; Header gives the first match or empty, so
 * HasHeader tells an empty value from none.
 */
#include "app/framework/request.h"

namespace orvella::framework {

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& h : headers)
    if (EqualFold(h.first, name)) return true;
  return false;
}

}  // namespace orvella::framework
