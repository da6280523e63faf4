// The data site's piece that is worth testing apart from a server: the
// Content-Disposition of a downloaded attachment.
#pragma once

#include <string>
#include <string_view>

namespace orvella::app {

// "attachment; filename=" and the name as a quoted string in which quotes and
// backslashes are escaped and every control character and non-ASCII byte is
// replaced by "_", so no name can end the header or add another. A name with
// bytes outside plain ASCII is also given whole, percent-encoded as UTF-8, in
// the "filename*" form that current browsers prefer.
std::string ContentDisposition(std::string_view filename);

}  // namespace orvella::app
