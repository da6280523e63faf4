/*
 * CleanPath does the lexical work. JoinPath concatenates with '/' and then cleans, while
 * WithinPath only compares prefixes, so callers clean both arguments first. MakeDirectories cleans
 * the path and then creates each prefix in turn.
 */
#include "lib/paths/path.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "lib/base/stream.h"

namespace orvella::paths {

bool WithinPath(const std::string& path, const std::string& base) {
  if (path == base) return true;
  // The added '/' keeps /srv/ab from counting as within /srv/a, and a base of "/" covers every
  // rooted path.
  std::string prefix = base.ends_with('/') ? base : base + "/";
  return path.starts_with(prefix);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A '..' pops a real element. At a rooted top it is dropped, so /../x becomes /x, but a
      // relative path keeps it: a/../../x gives ../x.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

Status MakeDirectories(const std::string& path) {
  // CleanPath would turn an empty path into ".", so it is rejected first.
  if (path.empty()) return Fail(SystemError("mkdir " + path, ENOENT));
  std::string clean = CleanPath(path);
  size_t pos = clean.starts_with('/') ? 1 : 0;
  while (true) {
    size_t slash = clean.find('/', pos);
    std::string part = clean.substr(0, slash);
    // EEXIST is accepted at every level, so the closing stat decides whether the result is really
    // a directory.
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
      return Fail(SystemError("mkdir " + part, errno));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  struct stat st;
  if (::stat(clean.c_str(), &st) != 0) return Fail(SystemError("stat " + clean, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(SystemError("mkdir " + clean, ENOTDIR));
  return Ok();
}

}  // namespace orvella::paths
