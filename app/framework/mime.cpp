/*
 * Maps file-name extensions to media types through one table built on first use. LoadFile reads
 * each system mime.types file in turn, WithCharset adds a UTF-8 charset to text types, and the
 * fixed entries then overwrite whatever the files gave. TypeByExtension tries an exact match and
 * then a lower-case one, and Ext cuts the extension from a path for it.
 */
#include "app/framework/mime.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace orvella::framework {

namespace {

using Table = std::unordered_map<std::string, std::string>;

// Text types get an explicit charset, so that browsers do not guess.
std::string WithCharset(std::string type) {
  // "text/plain" becomes "text/plain; charset=utf-8"; a type that already names a charset is kept
  // as it is.
  if (type.starts_with("text/") && type.find("charset") == std::string::npos)
    type += "; charset=utf-8";
  return type;
}

void LoadFile(const char* path, Table& table) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string type, ext;
    // A blank line fails the extraction and is skipped; a first field starting with '#' marks a
    // comment line.
    if (!(fields >> type) || type[0] == '#') continue;
    while (fields >> ext) {
      if (ext[0] == '#') break;
      // Assignment replaces earlier entries, so for the same extension a later file wins over an
      // earlier one.
      table["." + ext] = WithCharset(type);
    }
  }
}

const Table& TheTable() {
  // A static local is initialized once, even when the first callers run at the same time.
  static const Table table = [] {
    Table t;
    for (const char* f : {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types"})
      LoadFile(f, t);
    // These win over the files.
    t[".css"] = "text/css; charset=utf-8";
    t[".gif"] = "image/gif";
    t[".htm"] = "text/html; charset=utf-8";
    t[".html"] = "text/html; charset=utf-8";
    t[".jpg"] = "image/jpeg";
    t[".js"] = "application/x-javascript";
    t[".pdf"] = "application/pdf";
    t[".png"] = "image/png";
    t[".xml"] = "text/xml; charset=utf-8";
    return t;
  }();
  return table;
}

}  // namespace

std::string TypeByExtension(std::string_view ext) {
  const Table& t = TheTable();
  std::string key(ext);
  if (auto it = t.find(key); it != t.end()) return it->second;
  // For example, ".JS" misses the exact lookup and then matches ".js".
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto it = t.find(key); it != t.end()) return it->second;
  return {};
}

std::string_view Ext(std::string_view path) {
  // The scan runs backwards and stops at '/'. So "/a.b/c" gives empty, and "/a/c.tar.gz" gives
  // ".gz".
  for (size_t i = path.size(); i > 0; --i) {
    if (path[i - 1] == '/') break;
    if (path[i - 1] == '.') return path.substr(i - 1);
  }
  return {};
}

}  // namespace orvella::framework
