// Media types by file-name extension.
#pragma once

#include <string>
#include <string_view>

namespace orvella::framework {

// The media type of an extension such as ".css" (exact, then in lower case);
// empty when unknown. Built-in entries, with the system's mime.types files
// filling in the rest.
std::string TypeByExtension(std::string_view ext);

// The extension of a path: from the last "." of its last element; empty when
// there is none.
std::string_view Ext(std::string_view path);

}  // namespace orvella::framework
