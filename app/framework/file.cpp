#include "app/framework/file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "lib/log/diag.h"

namespace orvella::framework {

namespace {

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// What a failure to reach a path means for file serving: a missing
// component, a file where a directory is needed and a name too long for the
// file system all say that no such file exists.
bool NoSuchFile(int err) { return err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG; }

Result<std::string> RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return Fail(SystemError("lstat " + path, errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Closes fd, keeping errno.
void CloseKeepingErrno(int fd) {
  int err = errno;
  ::close(fd);
  errno = err;
}

// The same as OpenWithoutLinks, one component at a time, each opened below
// the one before without following it.
int WalkWithoutLinks(const std::string& path) {
  int dir = ::open(path.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  size_t start = 0;
  while (dir >= 0) {
    while (start < path.size() && path[start] == '/') ++start;
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    size_t next = end;
    while (next < path.size() && path[next] == '/') ++next;
    // An empty component: the path names the directory itself.
    std::string component = end > start ? path.substr(start, end - start) : std::string(".");
    if (next == path.size()) {
      int fd = ::openat(dir, component.c_str(), kOpenFlags | O_NOFOLLOW);
      CloseKeepingErrno(dir);
      return fd;
    }
    int below = ::openat(dir, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    CloseKeepingErrno(dir);
    dir = below;
    start = next;
  }
  return -1;
}

// Opens path for reading when none of its components is a symbolic link;
// fails otherwise (ELOOP, or ENOTDIR for a link in a directory's place).
int OpenWithoutLinks(const std::string& path) {
  // A kernel (or a system-call filter) without openat2 answers ENOSYS once.
  static std::atomic<bool> walk{false};
  if (!walk.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = kOpenFlags;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    if (fd >= 0 || errno != ENOSYS) return fd;
    walk.store(true, std::memory_order_relaxed);
  }
  return WalkWithoutLinks(path);
}

// The view of an open descriptor: a regular file is served as name, anything
// else (a directory, a FIFO, a device) is not found.
Result<std::shared_ptr<FileView>> ViewOf(int fd, std::string name) {
  struct stat opened;
  if (::fstat(fd, &opened) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(SystemError("stat " + name, err));
  }
  if (!S_ISREG(opened.st_mode)) {
    ::close(fd);
    if (S_ISDIR(opened.st_mode)) log::Println("Turns out it's a directory!");
    return Fail(ErrNoFile());
  }
  return std::make_shared<FileView>(fd, std::move(name), static_cast<int64_t>(opened.st_size));
}

}  // namespace

const Error& ErrNoFile() {
  static const Error e = Error::NotFound("Couldn't find that file.");
  return e;
}

std::string BaseDirectory(const std::string& base) {
  return base.empty() ? "" : paths::CleanPath(base);
}

// What is served is always what was checked: every file is opened without
// following a single link, so a link put in a directory's place between a
// check and the open cannot lead the open elsewhere.
Result<std::shared_ptr<FileView>> GetFile(const std::string& base_dir, const std::string& name) {
  std::string base = BaseDirectory(base_dir);
  std::string full = paths::JoinPath(base, name);
  log::Println("Opening File", full);

  if (!paths::WithinPath(full, base)) {
    log::Println("File has incorrect prefix", base);
    return Fail(ErrNoFile());
  }

  // An absolute, cleaned path without a single link is its own resolved
  // path, and so is its base: it lies where its text says, and one open
  // serves it. A link, a failure or a relative path takes the full walk
  // below, as does an empty base, which every absolute path would lie within.
  if (!base.empty() && full.starts_with('/')) {
    if (int fd = OpenWithoutLinks(full); fd >= 0) return ViewOf(fd, std::move(full));
  }

  struct stat st;
  if (::stat(full.c_str(), &st) != 0) {
    int err = errno;
    Error e = SystemError("stat " + full, err);
    if (NoSuchFile(err)) {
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
  if (!paths::WithinPath(*resolved, *resolved_base)) {
    log::Println("File has incorrect prefix", base);
    return Fail(ErrNoFile());
  }

  // A FIFO would block this task in open or read, a device could be endless:
  // only regular files are served. O_NONBLOCK keeps a FIFO put in the file's
  // place after the check above from blocking the open.
  if (!S_ISREG(st.st_mode)) return Fail(ErrNoFile());
  // The resolved path has no links: opened without following any, it reaches
  // the file checked, or nothing when a link has taken a directory's place
  // since.
  int fd = OpenWithoutLinks(*resolved);
  if (fd < 0) {
    int err = errno;
    if (NoSuchFile(err) || err == ELOOP) return Fail(ErrNoFile());
    return Fail(SystemError("open " + *resolved, err));
  }
  return ViewOf(fd, std::move(*resolved));
}

ViewPtr ServeFile(const std::string& base, const std::string& name) {
  auto file = GetFile(base, name);
  if (file) return *file;
  if (file.error().IsNotFound()) return Error404();
  log::Println("Unexpected Error Serving File", file.error().text);
  return Error500();
}

}  // namespace orvella::framework
