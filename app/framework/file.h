// File serving for the static sites: a request path resolved under a base
// directory, refusing anything that lands outside it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/framework/view.h"
#include "lib/base/result.h"

namespace orvella::framework {

// The not-found error of file serving, "Couldn't find that file.".
const Error& ErrNoFile();
bool IsNoFile(const Error& e);

// Lexical cleaning: "." dropped, ".." removes the element before it,
// repeated separators collapsed, no trailing separator; "" becomes ".".
std::string CleanPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result.
std::string JoinPath(std::string_view a, std::string_view b);

// Creates a directory with its missing parents, mode 0777 before the umask.
// An existing directory is no error; an empty path is.
Status MakeDirectories(const std::string& path);

// Opens name under base. A relative base is taken below $ORVBASE.
Result<std::shared_ptr<FileView>> GetFile(const std::string& base, const std::string& name);

// The file as a view; 404 for anything missing or outside, 500 otherwise.
ViewPtr ServeFile(const std::string& base, const std::string& name);

}  // namespace orvella::framework
