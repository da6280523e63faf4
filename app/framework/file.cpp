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

std::string BaseDirectory(const std::string& base) {
  return base.empty() ? "" : paths::CleanPath(base);
}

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
  // serves it. A link, a failure or an old kernel takes the full walk below,
  // as does an empty base, which every absolute path would lie within.
  if (!base.empty() && full.starts_with('/')) {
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
  if (!paths::WithinPath(*resolved, *resolved_base)) {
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
