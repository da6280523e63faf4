/*
 * Unpacks a ZIP archive that is read through a ReaderAt. SourceCallback turns a Source into a
 * seekable libzip source, and ExtractZip opens the archive from it. ExtractZip runs CheckEntry
 * over every name before WriteEntry writes any entry. WriteEntry creates each file through
 * CreateFresh and takes the decompressed bytes out of one budget shared by all entries. src is
 * declared before za, so za is discarded first and the callback never sees a Source that has
 * already been destroyed.
 */
#include "updater/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/base/stream.h"
#include "lib/paths/path.h"

namespace orvella::updater {

namespace {

// The archive as libzip reads it: a seekable source over the ReaderAt.
struct Source {
  // Not owned: the caller's reader must outlive the extraction.
  ReaderAt* reader;
  // The total length of the archive, which bounds every read and seek.
  int64_t size;
  // The offset that READ advances, that SEEK sets and that TELL reports.
  int64_t pos = 0;
  // Holds the last failure, which libzip fetches through ZIP_SOURCE_ERROR.
  zip_error_t error;
  Source(ReaderAt* r, int64_t n) : reader(r), size(n) { zip_error_init(&error); }
  ~Source() { zip_error_fini(&error); }
};

// Each libzip command returns 0 or a count on success, or -1 with s->error set.
zip_int64_t SourceCallback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<Source*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // The request is clipped to what is left: with size 100, pos 90 and len 64, want is 10.
      zip_uint64_t want = std::min<zip_uint64_t>(len, static_cast<zip_uint64_t>(s->size - s->pos));
      size_t done = 0;
      // A reader may return fewer bytes than asked, so reads repeat until want is met or the end
      // comes.
      while (done < want) {
        auto n = s->reader->ReadAt(std::span<char>(static_cast<char*>(data) + done, want - done),
                                   s->pos + static_cast<int64_t>(done));
        if (!n) {
          zip_error_set(&s->error, ZIP_ER_READ, EIO);
          return -1;
        }
        // A zero read means the end, so fewer bytes than want are returned.
        if (*n == 0) break;
        done += *n;
      }
      s->pos += static_cast<int64_t>(done);
      return static_cast<zip_int64_t>(done);
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    // Only the size is marked valid in the stat.
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = static_cast<zip_uint64_t>(s->size);
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    // The new offset is computed from the seek arguments in data, relative to pos or size, and is
    // refused when it falls outside the source.
    case ZIP_SOURCE_SEEK: {
      zip_int64_t pos =
          zip_source_seek_compute_offset(static_cast<zip_uint64_t>(s->pos),
                                         static_cast<zip_uint64_t>(s->size), data, len, &s->error);
      if (pos < 0) return -1;
      s->pos = pos;
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return s->pos;
    // Listing SEEK and TELL marks the source as seekable.
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_SEEK,
                                            ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
                                            // Without it libzip 1.7 leaks what each
                                            // opened entry layers on the source.
                                            ZIP_SOURCE_FREE, -1);
    // Any other command, such as a write command, fails.
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

std::string ZipErrorText(zip_error_t* e) { return std::string("zip: ") + zip_error_strerror(e); }

// directory comes from a trailing '/' or from a Unix mode; executable is set when the Unix mode
// has any execute bit.
struct Entry {
  zip_uint64_t index;
  std::string name;
  std::string path;  // dest joined with the name
  bool directory;
  bool executable;
};

// Checks one entry before anything is written.
Result<Entry> CheckEntry(zip_t* za, zip_uint64_t i, const std::string& name,
                         const std::string& dest, const ExtractOptions& options) {
  Entry e{i, name, "", name.ends_with('/'), false};
  // Refused before joining: an empty name, a leading '/', any backslash, or ':' in second place as
  // in "C:evil.txt".
  if (name.empty() || name.starts_with('/') || name.find('\\') != std::string::npos ||
      name.find(':') == 1) {
    return Fail("zip: insecure file name " + name);
  }
  e.path = paths::JoinPath(dest, name);
  // The joined path must stay inside dest: "top/../../evil.txt" is refused, while "top/x/../a.txt"
  // passes.
  if (!paths::WithinPath(e.path, dest)) return Fail("zip: insecure file name " + name);
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  // Only entries made on Unix carry a mode, in the upper 16 bits. Others, or entries whose
  // attributes cannot be read, keep the slash rule and get no execute bit.
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
    // For example, attr 0100755 << 16 gives mode 0100755, a regular file with executable set.
    mode_t mode = attr >> 16;
    if (S_ISLNK(mode)) {
      if (!options.links_as_files) return Fail("zip: symbolic link entry refused " + name);
      // Its data is the target's text, and a file is what it becomes; the
      // link's own 0777 says nothing about running anything.
      e.directory = false;
      return e;
    }
    if (S_ISDIR(mode)) e.directory = true;
    e.executable = (mode & 0111) != 0;
  }
  return e;
}

// A new file at path, created by this call: whatever was there before (a
// file of an earlier entry with the same name, or a link) is removed first,
// never written through or followed.
Result<int> CreateFresh(const std::string& path, mode_t mode) {
  // Runs at most twice: again is true only on the first pass.
  for (bool again = true;; again = false) {
    // With O_EXCL and O_NOFOLLOW, anything already at path, a dangling link included, makes the
    // open fail instead of being followed.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return fd;
    int err = errno;
    // lstat looks at the path itself. A directory is refused as EISDIR, anything else is unlinked
    // and the open is retried once.
    if (err == EEXIST && again) {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) {
        err = errno;
      } else if (S_ISDIR(st.st_mode)) {
        err = EISDIR;
      } else if (::unlink(path.c_str()) == 0) {
        continue;
      } else {
        err = errno;
      }
    }
    return Fail(SystemError("open " + path, err));
  }
}

Status WriteEntry(zip_t* za, const Entry& e, const ExtractOptions& options, int64_t& budget) {
  // The parent is made first, so entries whose folders have no entry of their own still land.
  std::string parent = paths::CleanPath(e.path.substr(0, e.path.rfind('/')));
  ORV_CHECK(paths::MakeDirectories(parent));
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(za, e.index, 0),
                                                          zip_fclose);
  if (!file) return Fail(ZipErrorText(zip_get_error(za)));
  if (e.directory) return paths::MakeDirectories(e.path);
  // These modes are reduced by the process umask.
  mode_t mode = options.keep_executable && e.executable ? 0777 : 0666;
  FdStream out(ORV_TRY(CreateFresh(e.path, mode)), /*owned=*/true);
  char buf[64 * 1024];
  while (true) {
    zip_int64_t n = zip_fread(file.get(), buf, sizeof buf);
    if (n < 0) return Fail(ZipErrorText(zip_file_get_error(file.get())));
    if (n == 0) break;
    // budget counts decompressed bytes across all entries. It is checked before the chunk is
    // written, so the chunk that crosses the limit is not written.
    budget -= n;
    if (budget < 0) {
      return Fail("The archive unpacks to more than " + std::to_string(options.max_bytes) +
                  " bytes.");
    }
    ORV_CHECK(out.Write(BytesView(buf, static_cast<size_t>(n))));
  }
  return Ok();
}

}  // namespace

// Retries after EINTR. A zero return means the offset is at or past the end of the file.
Result<size_t> FileReaderAt::ReadAt(std::span<char> buf, int64_t offset) {
  while (true) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), offset);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(SystemError("read", errno));
  }
}

Result<size_t> BytesReaderAt::ReadAt(std::span<char> buf, int64_t offset) {
  if (offset < 0) return Fail("read: negative offset");
  // An offset at or past the end reads as end, not as an error.
  if (static_cast<size_t>(offset) >= data_.size()) return 0;
  size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(offset));
  std::memcpy(buf.data(), data_.data() + offset, n);
  return n;
}

Result<std::string> ExtractZip(ReaderAt& reader, int64_t size, const std::string& dest_dir,
                               const ExtractOptions& options) {
  Source src(&reader, size);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* zs = zip_source_function_create(SourceCallback, &src, &err);
  if (!zs) {
    std::string text = ZipErrorText(&err);
    zip_error_fini(&err);
    return Fail(text);
  }
  // Until the open succeeds the source is still this function's to free; after it, za owns the
  // source.
  zip_t* raw = zip_open_from_source(zs, ZIP_RDONLY, &err);
  if (!raw) {
    zip_source_free(zs);
    std::string text = ZipErrorText(&err);
    zip_error_fini(&err);
    return Fail(text);
  }
  zip_error_fini(&err);
  std::unique_ptr<zip_t, decltype(&zip_discard)> za(raw, zip_discard);

  // Every name is checked first, so that a refused archive writes nothing.
  std::string dest = paths::CleanPath(dest_dir);
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  std::string first;
  std::vector<Entry> entries;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* n = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), 0);
    if (!n) return Fail(ZipErrorText(zip_get_error(za.get())));
    std::string name = n;
    // Recorded before the __MACOSX skip, so a skipped entry can still be returned.
    if (i == 0) first = name;
    if (name.starts_with("__MACOSX")) continue;
    // ORV_TRY returns the first refusal before any WriteEntry has run.
    entries.push_back(
        ORV_TRY(CheckEntry(za.get(), static_cast<zip_uint64_t>(i), name, dest, options)));
  }
  int64_t budget = options.max_bytes;
  // The first failing entry stops the loop, and entries written before it stay on disk.
  for (const auto& e : entries) ORV_CHECK(WriteEntry(za.get(), e, options, budget));
  return first;
}

}  // namespace orvella::updater
