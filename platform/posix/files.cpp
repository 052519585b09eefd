/*
 * POSIX implementations of the file helpers. Errors read "op path: cause", with the system's
 * message starting in lowercase. writeFileAtomic names its temporary "<path>.tmp-" plus the six
 * characters mkstemp picks, and removeStaleTempFiles clears leftovers by matching exactly that
 * shape of name. Reads open without blocking and refuse anything that is not a regular file.
 */
#include "platform/files.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// "open /x: no such file or directory": the operation, the path and the cause.
std::string err(const std::string& op, const std::string& path, int e) {
  std::string cause = std::strerror(e);
  if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  return op + " " + path + ": " + cause;
}

// Loops because write may store fewer bytes than asked. A call interrupted by a signal is retried;
// any other failure leaves errno for the caller to report.
bool writeAll(int fd, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

std::expected<void, std::string> appendFile(const std::string& path, const std::string& data,
                                            unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(err("open", path, errno));
  // One write call: with O_APPEND the kernel places the whole buffer at the end
  // in one piece, so a crash cannot leave half of it behind another writer's.
  ssize_t w = ::write(fd, data.data(), data.size());
  // errno is saved before close, which may overwrite it.
  int e = errno;
  ::close(fd);
  if (w < 0) return std::unexpected(err("write", path, e));
  if (static_cast<size_t>(w) != data.size()) return std::unexpected("write " + path + ": short write");
  return {};
}

std::expected<void, std::string> writeFileAtomic(const std::string& path, const std::string& data,
                                                 unsigned mode) {
  // mkstemp replaces the six X's in place and creates the file with owner-only access, so fchmod
  // then applies the requested mode.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return std::unexpected(err("open", tmp, errno));
  ::fchmod(fd, mode);
  // fsync comes before rename: otherwise a crash after the rename could leave the name pointing at
  // data not yet on disk. On any failure the temporary is removed.
  if (!writeAll(fd, data) || ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(err("write", tmp, e));
  }
  ::close(fd);
  // A rename within one folder replaces path in one step, so readers see either the old content or
  // all of the new.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(err("rename", path, e));
  }
  return {};
}

std::expected<void, std::string> writeFile(const std::string& path, const std::string& data,
                                           unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(err("open", path, errno));
  bool ok = writeAll(fd, data);
  int e = errno;
  ::close(fd);
  if (!ok) return std::unexpected(err("write", path, e));
  return {};
}

std::expected<std::string, std::string> readFilePrefix(const std::string& path, size_t maxBytes, bool& more) {
  more = false;
  // Without O_NONBLOCK opening a FIFO would wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(err("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    bool dir = S_ISDIR(st.st_mode);
    ::close(fd);
    return std::unexpected("read " + path + (dir ? ": is a directory" : ": not a regular file"));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    // One byte past the limit tells whether the file goes on.
    size_t want = sizeof buf;
    // Example: with maxBytes 10 the first read asks for 11 bytes; getting 11 means the file goes
    // on, so out is cut to 10 and more is set. A 10-byte file reads 10, then asks for 1 more and
    // meets the end. SIZE_MAX skips this so the +1 cannot overflow.
    if (maxBytes != SIZE_MAX) want = std::min(want, maxBytes - out.size() + 1);
    ssize_t r = ::read(fd, buf, want);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(err("read", path, e));
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
    if (out.size() > maxBytes) {
      out.resize(maxBytes);
      more = true;
      break;
    }
  }
  ::close(fd);
  return out;
}

std::expected<std::string, std::string> readFile(const std::string& path) {
  bool more = false;
  return readFilePrefix(path, SIZE_MAX, more);
}

}  // namespace platform

namespace platform {

int removeStaleTempFiles(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  int removed = 0;
  // Files changed within the last 60 seconds are left alone.
  const time_t cutoff = ::time(nullptr) - 60;
  while (dirent* e = ::readdir(dir)) {
    // mkstemp's pattern: "<name>.tmp-" and six characters.
    std::string name = e->d_name;
    size_t at = name.rfind(".tmp-");
    // A match has some name, then ".tmp-" and exactly six characters (5 + 6 = 11 from the dot to
    // the end).
    if (at == std::string::npos || at == 0 || name.size() - at != 11) continue;
    std::string path = folder + "/" + name;
    struct stat st{};
    // lstat judges a symbolic link itself and never follows it; only regular files older than the
    // cutoff are removed. An unreadable folder counts as nothing removed.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_mtime > cutoff) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace platform
