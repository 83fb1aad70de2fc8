#include "host/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "host/error.h"
#include "host/signals.h"

namespace plindo::utils::files {

namespace {

// The kernel's own bound on a chain of links.
constexpr int kMaxLinkHops = 40;

[[noreturn]] void raise_os_error(int err, const std::string& path) {
  throw OSError(fmt::format("[Errno {}] {}: {}", err, std::strerror(err), py_repr_str(path)));
}

std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path with its last component's links followed: a missing path (a
// dangling link's target among them) is where the file will be made.
std::string follow_links(const std::string& path) {
  std::string p = path;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    if (hops == kMaxLinkHops) raise_os_error(ELOOP, path);
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n < 0) raise_os_error(errno, path);
    target.resize(static_cast<size_t>(n));
    p = target.starts_with('/') ? target : folder_of(p) + "/" + target;
  }
}

// ".<name>.XXXXXX" within the folder's file-name limit: a long name is cut
// (at a character boundary), since the random part alone keeps it unique.
std::string temporary_template(const std::string& folder, const std::string& name) {
  long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  if (limit <= 0) limit = NAME_MAX;
  const std::string suffix = ".XXXXXX";
  size_t room = static_cast<size_t>(limit) - 1 - suffix.size();
  std::string stem = name;
  if (stem.size() > room) {
    stem.resize(room);
    while (!stem.empty() && (static_cast<unsigned char>(stem.back()) & 0xC0) == 0x80) stem.pop_back();
    if (!stem.empty() && static_cast<unsigned char>(stem.back()) >= 0xC0) stem.pop_back();
  }
  return folder + "/." + stem + suffix;
}

// Closes on every way out; close() reports what a plain close would.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  int close() {
    int rc = ::close(fd);
    fd = -1;
    return rc == 0 || errno == EINTR ? 0 : errno;
  }
};

double seconds_until(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
}

// Writes all bytes to a descriptor; on a non-blocking one, waits for room
// until `deadline` (none: the descriptor never blocks for long).
void write_all(int fd, std::string_view bytes, const std::string& path,
               std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
               double wait_sec = 0) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && deadline) {
      double left = seconds_until(*deadline);
      if (left <= 0 || !plindo::signals::wait_fd(fd, left, POLLOUT))
        throw TimeoutError(
            fmt::format("Nothing read what was written to {} within {} s", py_repr_str(path), wait_sec));
      continue;
    }
    raise_os_error(errno, path);
  }
}

// SIGPIPE held back while a FIFO is written: a reader that goes away is the
// write's EPIPE, and the signal it raised is taken back unless it was already
// pending for someone else.
class HeldSigpipe {
 public:
  HeldSigpipe() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~HeldSigpipe() {
    if (!was_pending_) {
      const struct timespec now = {0, 0};
      while (sigtimedwait(&set_, nullptr, &now) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  HeldSigpipe(const HeldSigpipe&) = delete;
  HeldSigpipe& operator=(const HeldSigpipe&) = delete;

 private:
  sigset_t set_, old_;
  bool was_pending_ = false;
};

// A FIFO, a device node or anything else that is not a regular file: written
// through, never created, truncated or replaced.
void write_through(const std::string& target, bool fifo, std::string_view bytes, const std::string& path,
                   double wait_sec) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(wait_sec));
  Descriptor d;
  while ((d.fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) < 0) {
    if (errno == EINTR) continue;
    // A FIFO without a reader: wait for one, but not for ever.
    if (errno == ENXIO && fifo) {
      double left = seconds_until(deadline);
      if (left <= 0)
        throw TimeoutError(fmt::format("No process opened the FIFO {} for reading within {} s",
                                       py_repr_str(path), wait_sec));
      plindo::signals::sleep(std::min(left, 0.05));
      continue;
    }
    raise_os_error(errno, path);
  }
  {
    HeldSigpipe held;
    write_all(d.fd, bytes, path, deadline, wait_sec);
  }
  if (int err = d.close()) raise_os_error(err, path);
}

// A regular file that cannot be replaced: truncated and written.
void write_in_place(const std::string& target, std::string_view bytes, const std::string& path) {
  Descriptor d;
  d.fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
  if (d.fd < 0) raise_os_error(errno, path);
  write_all(d.fd, bytes, path);
  if (int err = d.close()) raise_os_error(err, path);
}

}  // namespace

void write_file_atomically(const std::string& path, std::string_view bytes, double wait_sec) {
  const std::string target = follow_links(path);
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    write_through(target, S_ISFIFO(st.st_mode), bytes, path, wait_sec);
    return;
  }

  // A file the user may not write stays as it is, although the folder would
  // let a rename replace it.
  if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) raise_os_error(errno, path);

  std::string temp = temporary_template(folder_of(target), name_of(target));
  Descriptor d;
  d.fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (d.fd < 0) {
    int err = errno;
    // The folder takes no new file, but the file itself may be writable.
    if (exists && (err == EACCES || err == EPERM || err == EROFS)) {
      write_in_place(target, bytes, path);
      return;
    }
    raise_os_error(err, path);
  }
  // From here on the temporary file goes on every way out but the rename.
  struct Unlink {
    const std::string& name;
    bool placed = false;
    ~Unlink() {
      if (!placed) ::unlink(name.c_str());
    }
  } unlink_temp{temp};

  if (exists) {
    // Only root may give the file to its owner, and a member the group; the
    // mode comes after, since a change of owner clears set-id bits.
    if (::fchown(d.fd, st.st_uid, st.st_gid) != 0) (void)!::fchown(d.fd, static_cast<uid_t>(-1), st.st_gid);
    ::fchmod(d.fd, st.st_mode & 07777);
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(d.fd, 0666 & ~mask);
  }
  write_all(d.fd, bytes, path);
  if (::fsync(d.fd) != 0 && errno != EINVAL) raise_os_error(errno, path);
  if (int err = d.close()) raise_os_error(err, path);
  if (::rename(temp.c_str(), target.c_str()) != 0) raise_os_error(errno, path);
  unlink_temp.placed = true;
}

}  // namespace plindo::utils::files
