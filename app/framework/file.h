// File serving for the static sites: a request path resolved under a base
// directory, refusing anything that lands outside it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/paths/path.h"
#include "app/framework/view.h"
#include "lib/base/result.h"

namespace orvella::framework {

// The not-found error of file serving, "Couldn't find that file.", of kind
// not-found (Error::IsNotFound).
const Error& ErrNoFile();

// The directory a base names, cleaned; a relative one stays relative to the
// working directory.
std::string BaseDirectory(const std::string& base);

// Opens name under base. Only regular files are opened: a FIFO or device is
// not found.
Result<std::shared_ptr<FileView>> GetFile(const std::string& base, const std::string& name);

// The file as a view; 404 for anything missing or outside, 500 otherwise.
ViewPtr ServeFile(const std::string& base, const std::string& name);

}  // namespace orvella::framework
