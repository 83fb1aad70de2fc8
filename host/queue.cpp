/*
 * Implements SimpleQueue over a datagram socket pair. put frames each record with a one-byte tag
 * and sends small records inline, while large ones go as a descriptor to a file that holds the
 * body; get undoes that framing. Both sides share send_message, which builds one sendmsg call with
 * an optional SCM_RIGHTS descriptor, and fail, which turns errno into OSError. get waits with
 * signals::wait_fd and then receives without blocking, so readers that race do not hang. After
 * close, put and get raise ValueError because both descriptors are -1.
 */
#include "host/queue.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/error.h"
#include "host/signals.h"

// Each record is one datagram on a local socket pair, so the kernel keeps
// records whole and in order whatever the number of writers. A record too big
// for one datagram is written into an anonymous file first and only the
// file's descriptor travels: a writer that dies before sending leaves nothing.

namespace plindo::queue {

namespace {

// Largest record sent inline, and get sizes its receive buffer from it, so put and get must agree
// on it: a 16384-byte record goes inline, a 16385-byte one goes through a file.
constexpr size_t kInlineMax = 16 * 1024;
// Tag byte that starts every datagram and tells get which of the two framings follows.
constexpr char kInline = 'I';
constexpr char kFile = 'F';

[[noreturn]] void fail(const std::string& what) { throw OSError(what + ": " + std::strerror(errno)); }

// Returns a close-on-exec descriptor to an unnamed file. When memfd_create fails it falls back to
// tmpfile and duplicates that descriptor, so closing the FILE leaves the copy open.
int make_record_file() {
  int fd = memfd_create("queue-record", MFD_CLOEXEC);
  if (fd >= 0) return fd;
  std::FILE* f = std::tmpfile();
  if (!f) fail("cannot create a queue record file");
  fd = fcntl(fileno(f), F_DUPFD_CLOEXEC, 0);
  std::fclose(f);
  if (fd < 0) fail("cannot create a queue record file");
  return fd;
}

// Loops because write may take only part of the data; EINTR retries, and any other error raises.
void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write a queue record");
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Sends header and body as one datagram, so tag and payload cannot be separated; an empty body is
// left out, so an empty inline record is a one-byte datagram. A non-negative pass_fd travels as
// SCM_RIGHTS ancillary data.
void send_message(int sock, const char* header, size_t header_size, const char* body, size_t body_size,
                  int pass_fd) {
  struct iovec iov[2];
  iov[0].iov_base = const_cast<char*>(header);
  iov[0].iov_len = header_size;
  iov[1].iov_base = const_cast<char*>(body);
  iov[1].iov_len = body_size;
  struct msghdr msg;
  std::memset(&msg, 0, sizeof msg);
  msg.msg_iov = iov;
  msg.msg_iovlen = body_size > 0 ? 2 : 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (pass_fd >= 0) {
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
  }
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; EINTR repeats the whole
    // send.
    if (::sendmsg(sock, &msg, MSG_NOSIGNAL) >= 0) return;
    if (errno != EINTR) fail("cannot send a queue record");
  }
}

}  // namespace

SimpleQueue::SimpleQueue() {
  int fds[2];
  // SOCK_DGRAM keeps record boundaries, and SOCK_CLOEXEC keeps both ends out of programs started
  // by exec.
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0) fail("cannot create a queue");
  read_fd_ = fds[0];
  write_fd_ = fds[1];
}

SimpleQueue::~SimpleQueue() { close(); }

// Sets both descriptors to -1, so a second call, such as the destructor's, does nothing.
void SimpleQueue::close() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
  read_fd_ = write_fd_ = -1;
}

void SimpleQueue::put(const std::string& record) {
  if (write_fd_ < 0) throw ValueError("queue is closed");
  if (record.size() <= kInlineMax) {
    send_message(write_fd_, &kInline, 1, record.data(), record.size(), -1);
    return;
  }
  // The body goes into the file first, then only the tag and length are sent: a 70000-byte record
  // becomes a 9-byte datagram plus the descriptor.
  int fd = make_record_file();
  try {
    write_all(fd, record.data(), record.size());
    char header[1 + sizeof(uint64_t)];
    header[0] = kFile;
    uint64_t size = record.size();
    std::memcpy(header + 1, &size, sizeof size);
    send_message(write_fd_, header, sizeof header, nullptr, 0, fd);
  } catch (...) {
    ::close(fd);
    // The local descriptor is closed on both paths; once sent, the reader holds its own copy.
    throw;
  }
  ::close(fd);
}

std::optional<std::string> SimpleQueue::get(std::optional<double> timeout) {
  if (read_fd_ < 0) throw ValueError("queue is closed");
  for (;;) {
    if (!signals::wait_fd(read_fd_, timeout)) return std::nullopt;
    // The buffer fits the largest inline datagram (1 + 16384 bytes) and the 9-byte file header
    // alike.
    std::vector<char> buf(kInlineMax + 1 + sizeof(uint64_t));
    struct iovec iov = {buf.data(), buf.size()};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    struct msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_DONTWAIT turns a race lost after wait_fd into EAGAIN and another wait; MSG_CMSG_CLOEXEC
    // marks a received descriptor close-on-exec.
    ssize_t n = ::recvmsg(read_fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;  // another reader was faster
      fail("cannot read a queue record");
    }
    // Keeps the descriptor from the last SCM_RIGHTS message; -1 means none came.
    int passed = -1;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
        std::memcpy(&passed, CMSG_DATA(c), sizeof(int));
    // An inline record drops its tag, so n bytes yield n-1 and a bare tag yields the empty string;
    // a stray descriptor is closed rather than kept.
    if (n >= 1 && buf[0] == kInline) {
      if (passed >= 0) ::close(passed);
      return std::string(buf.data() + 1, static_cast<size_t>(n) - 1);
    }
    // A file record must be exactly the 9-byte header with a descriptor. The body is read with
    // pread from offset 0 because the file's position sits at the end after write_all.
    if (n == 1 + static_cast<ssize_t>(sizeof(uint64_t)) && buf[0] == kFile && passed >= 0) {
      uint64_t size = 0;
      std::memcpy(&size, buf.data() + 1, sizeof size);
      std::string out(size, '\0');
      size_t done = 0;
      while (done < size) {
        ssize_t r = ::pread(passed, out.data() + done, size - done, static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        // A zero read before size bytes means the file is shorter than its header says and is
        // reported as EIO; otherwise the read's errno is kept past the close.
        if (r <= 0) {
          int err = errno;
          ::close(passed);
          errno = r == 0 ? EIO : err;
          fail("cannot read a queue record");
        }
        done += static_cast<size_t>(r);
      }
      ::close(passed);
      return out;
    }
    // Any other datagram, such as an empty one or an unknown tag, closes its descriptor and
    // raises.
    if (passed >= 0) ::close(passed);
    throw OSError("malformed queue record");
  }
}

// Polls with a zero timeout; a poll error and a missing POLLIN both count as empty, so the answer
// holds only for that moment.
bool SimpleQueue::empty() const {
  if (read_fd_ < 0) return true;
  struct pollfd p = {read_fd_, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n <= 0 || !(p.revents & POLLIN);
}

}  // namespace plindo::queue
