// Bounded waits for tests: every wait a test makes on another process (a
// child ending, bytes on a pipe, a file saying something) ends by a limit far
// above the time the event takes on a busy machine, so that a fault shows as
// a failure that says what was awaited, never as a hang until ctest's limit.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace glimmet_test {

// The limit of a wait for something the machine does (a process starting or
// ending, a signal arriving, a line written): generous enough for a machine
// many times slower than a loaded one.
inline constexpr double kEventLimitSec = 60;

// Polls `done` every 10 ms until it holds or `seconds` have passed; whether it held.
template <class F>
bool eventually(F done, double seconds = kEventLimitSec) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Reads exactly `n` bytes from `fd` within `seconds`; false when the limit
// passed, the writers all closed or the read failed first.
inline bool read_within(int fd, void* buf, size_t n, double seconds = kEventLimitSec) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  size_t got = 0;
  while (got < n) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t r = ::read(fd, static_cast<char*>(buf) + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// What a writer of the FIFO at `path` sends, read as another process would
// until the writer closes it or `max_bytes` have come; gives up after
// `seconds`, so a writer that never comes cannot hang the test.
inline std::string read_fifo(const std::string& path, size_t max_bytes = SIZE_MAX,
                             double seconds = kEventLimitSec) {
  std::string got;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return got;
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (got.size() < max_bytes && std::chrono::steady_clock::now() < until) {
    // A FIFO that never had a writer shows no hang-up, only no data.
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max_bytes - got.size()));
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
  }
  ::close(fd);
  return got;
}

// Waits at most `seconds` for child `pid` to end and reaps it, its wait
// status in `*status`; a child still running then is killed and reaped, and
// the answer is false.
inline bool wait_child(pid_t pid, int* status = nullptr, double seconds = kEventLimitSec) {
  int st = 0;
  bool ended = eventually(
      [&] {
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        return r == pid || (r < 0 && errno != EINTR);
      },
      seconds);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
  if (status) *status = st;
  return ended;
}

// Joins a started process object (plindo::process::Process or alike) within
// `seconds`; one still running then is killed and reaped, and the answer is false.
template <class P>
bool join_within(P& process, double seconds = kEventLimitSec) {
  if (process.join(seconds)) return true;
  process.kill();
  process.join();
  return false;
}

// join_within for destructors: the wait runs no signal handler, since an
// error a handler raised there (a Control-C still pending) could only end
// the program.
template <class P>
bool reap_within(P& process, double seconds = kEventLimitSec) {
  if (eventually([&] { return !process.is_alive(); }, seconds)) return true;
  process.kill();
  eventually([&] { return !process.is_alive(); });
  return false;
}

// Whether process `pid` has ended: gone, or a zombie its parent has not
// reaped yet.
inline bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() &&
         (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

// Waits at most `seconds` for process `pid` to end; whether it did.
inline bool ends_within(pid_t pid, double seconds = kEventLimitSec) {
  return eventually([pid] { return ended(pid); }, seconds);
}

// Whether the file at `path` holds `text`.
inline bool file_holds(const std::string& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str().find(text) != std::string::npos;
}

}  // namespace glimmet_test
