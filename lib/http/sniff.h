// Content sniffing: a media type guessed from the first 512 bytes of a body,
// by the standard table that browsers use.
#pragma once

#include <string>
#include <string_view>

namespace orvella::http {

// Always gives a type: "application/octet-stream" when nothing matches.
std::string DetectContentType(std::string_view data);

}  // namespace orvella::http
