#include "app/framework/file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "lib/log/diag.h"

namespace orvella::framework {

namespace {

Result<std::string> RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return Fail(SystemError("lstat " + path, errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Opens path for reading when none of its components is a symbolic link;
// fails otherwise (ELOOP for a link, ENOSYS on a kernel without openat2).
int OpenWithoutLinks(const std::string& path) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

}  // namespace

const Error& ErrNoFile() {
  static const Error e = Error::NotFound("Couldn't find that file.");
  return e;
}

bool WithinPath(const std::string& path, const std::string& base) {
  if (path == base) return true;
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
  if (path.empty()) return Fail(SystemError("mkdir " + path, ENOENT));
  std::string clean = CleanPath(path);
  size_t pos = clean.starts_with('/') ? 1 : 0;
  while (true) {
    size_t slash = clean.find('/', pos);
    std::string part = clean.substr(0, slash);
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

std::string BaseDirectory(const std::string& base) {
  if (base.starts_with('/')) return CleanPath(base);
  const char* env = std::getenv("ORVBASE");
  return JoinPath(env ? env : "", base);
}

Result<std::shared_ptr<FileView>> GetFile(const std::string& base_dir, const std::string& name) {
  std::string base = BaseDirectory(base_dir);
  std::string full = JoinPath(base, name);
  log::Println("Opening File", full);

  if (!WithinPath(full, base)) {
    log::Println("File has incorrect prefix", base);
    return Fail(ErrNoFile());
  }

  // An absolute, cleaned path without a single link is its own resolved
  // path, and so is its base: it lies where its text says, and one open
  // serves it. A link, a failure or an old kernel takes the full walk below.
  if (full.starts_with('/')) {
    if (int fd = OpenWithoutLinks(full); fd >= 0) {
      struct stat opened;
      if (::fstat(fd, &opened) == 0) {
        if (S_ISREG(opened.st_mode))
          return std::make_shared<FileView>(fd, full, static_cast<int64_t>(opened.st_size));
        ::close(fd);
        if (S_ISDIR(opened.st_mode)) log::Println("Turns out it's a directory!");
        return Fail(ErrNoFile());
      }
      ::close(fd);
    }
  }

  struct stat st;
  if (::stat(full.c_str(), &st) != 0) {
    int err = errno;
    Error e = SystemError("stat " + full, err);
    if (e.IsNotFound() || err == ENOTDIR) {
      log::Println("Got an error getting the file", e.text);
      return Fail(ErrNoFile());
    }
    log::Println("Error checking file:", e.text);
    return Fail(e);
  }
  if (S_ISDIR(st.st_mode)) {
    log::Println("Turns out it's a directory!");
    return Fail(ErrNoFile());
  }

  // Links may lead out of the base: compare where both really are.
  auto resolved = RealPath(full);
  if (!resolved) {
    log::Println("Error evaling symlinks:", resolved.error().text);
    return Fail(resolved.error());
  }
  auto resolved_base = RealPath(base);
  if (!resolved_base) {
    log::Println("Error evaling symlinks:", resolved_base.error().text);
    return Fail(resolved_base.error());
  }
  if (!WithinPath(*resolved, *resolved_base)) {
    log::Println("File has incorrect prefix", base);
    return Fail(ErrNoFile());
  }

  // A FIFO would block this task in open or read, a device could be endless:
  // only regular files are served. O_NONBLOCK keeps a FIFO put in the file's
  // place after the check above from blocking the open.
  if (!S_ISREG(st.st_mode)) return Fail(ErrNoFile());
  int fd = ::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    Error e = SystemError("open " + *resolved, errno);
    if (e.IsNotFound()) return Fail(ErrNoFile());
    return Fail(e);
  }
  struct stat opened;
  if (::fstat(fd, &opened) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(SystemError("stat " + *resolved, err));
  }
  if (!S_ISREG(opened.st_mode)) {
    ::close(fd);
    return Fail(ErrNoFile());
  }
  return std::make_shared<FileView>(fd, std::move(*resolved), static_cast<int64_t>(opened.st_size));
}

ViewPtr ServeFile(const std::string& base, const std::string& name) {
  auto file = GetFile(base, name);
  if (file) return *file;
  if (file.error().IsNotFound()) return Error404();
  log::Println("Unexpected Error Serving File", file.error().text);
  return Error500();
}

}  // namespace orvella::framework
