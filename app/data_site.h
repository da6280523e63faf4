// The data site's pieces that are worth testing apart from a server: the
// Content-Disposition of a downloaded attachment, and the policy every
// answer of the site carries.
#pragma once

#include <string>
#include <string_view>

namespace orvella::app {

// An attachment's name as it may be offered for saving: control characters
// (and bytes that are not UTF-8) become "_", invisible format characters
// (bidirectional overrides and isolates, zero-width characters) are dropped
// so that the name reads as it is, and a name past kMaxFilenameBytes is
// shortened in its stem, keeping its extension.
std::string CleanFilename(std::string_view filename);

// The longest name given, in bytes of UTF-8: what file systems take for one
// name, and more than any real file needs.
inline constexpr size_t kMaxFilenameBytes = 255;

// "attachment; filename=" and the cleaned name as a quoted string in which
// quotes and backslashes are escaped and every character outside ASCII is
// written as one plain letter ("é" as "e") or "_", so no name can end the
// header or add another. A name with characters outside plain ASCII is also
// given whole, percent-encoded as UTF-8, in the "filename*" form that
// current browsers prefer.
std::string ContentDisposition(std::string_view filename);

// Every answer of the data site: an attachment opened on its own renders
// on an opaque origin, runs no script and loads nothing but its own pictures
// and media, so it cannot read the user's other attachments.
inline constexpr std::string_view kDataPolicy =
    "sandbox; default-src 'none'; img-src data: blob: 'self'; media-src 'self'; "
    "style-src 'unsafe-inline'";

}  // namespace orvella::app
