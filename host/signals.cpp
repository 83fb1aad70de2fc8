/*
 * Defers signal handling to safe points in the main flow. The asynchronous handler record_signal
 * only sets atomic flags and writes a byte to a non-blocking pipe; check_signals later runs the
 * registered Handler of each pending signal, passing one captured frame. The blocking waits
 * wait_fd and sleep poll the pipe's read end beside their own work, so a signal wakes them and its
 * handler runs before they go on. A fault the kernel raises for running code is not deferred but
 * gets the default action. A fork child starts with cleared flags and a new pipe, and HandlerGuard
 * restores a signal's disposition and Handler when it goes out of scope.
 */
#include "host/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>

#include "host/error.h"

namespace plindo::signals {

namespace {

// Arrays are indexed by signal number, so valid numbers run from 1 to 64 and slot 0 is unused.
constexpr int kMaxSignal = 65;  // NSIG on Linux; real-time signals included

// Written by the asynchronous handler: only lock-free atomics.
std::array<std::atomic<bool>, kMaxSignal> g_pending{};
std::atomic<bool> g_any{false};
std::atomic<int> g_pipe_read{-1};
std::atomic<int> g_pipe_write{-1};
// A signal handler may only touch lock-free atomics. The build fails where these are not
// lock-free.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// Read and written on the main flow only.
std::array<Handler, kMaxSignal>& handlers() {
  // Indexed by signal number. An empty Handler means no deferred handler.
  static std::array<Handler, kMaxSignal> table;
  return table;
}

void check_signum(int signum) {
  if (signum <= 0 || signum >= kMaxSignal)
    throw ValueError("signal number out of range: " + std::to_string(signum));
}

void make_pipe() {
  int fds[2];
  // O_NONBLOCK keeps the handler's write from blocking when the pipe is full, and lets draining
  // stop once it is empty. O_CLOEXEC keeps the pipe out of programs started with exec.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    throw OSError(std::string("cannot create the signal pipe: ") + std::strerror(errno));
  g_pipe_read.store(fds[0]);
  g_pipe_write.store(fds[1]);
}

void ensure_pipe() {
  // The pipe is made on first use, by install_handler or wakeup_fd.
  if (g_pipe_read.load() < 0) make_pipe();
}

void drain_pipe() {
  int fd = g_pipe_read.load();
  if (fd < 0) return;
  char buf[256];
  // The loop ends when read returns 0 or fails, which includes EAGAIN once the pipe is empty. Byte
  // values are ignored, because the flags say which signals arrived.
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

// A fault the kernel raised for the running code: it cannot wait.
bool is_kernel_fault(int sig, const siginfo_t* info) {
  switch (sig) {
    case SIGBUS:
    case SIGSYS:
    case SIGSEGV:
    case SIGILL:
    case SIGFPE:
    case SIGTRAP:
      // A positive si_code marks a signal generated by the kernel. A SIGSEGV sent with kill has no
      // positive code and is deferred like any other signal.
      return info != nullptr && info->si_code > 0;
    default:
      return false;
  }
}

extern "C" void record_signal(int sig, siginfo_t* info, void*) {
  // The write and sigaction calls below may change errno, which belongs to the code this signal
  // interrupted.
  int saved_errno = errno;
  if (is_kernel_fault(sig, info)) {
    // Default action: the signal is blocked while this runs, so the raise
    // lands as soon as we return.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    raise(sig);
    errno = saved_errno;
    return;
  }
  // The flags are set before the byte is written, so a reader woken by the pipe finds them set.
  if (sig > 0 && sig < kMaxSignal) g_pending[sig].store(true);
  g_any.store(true);
  int fd = g_pipe_write.load();
  if (fd >= 0) {
    char byte = static_cast<char>(sig);
    ssize_t ignored = write(fd, &byte, 1);  // a full pipe already wakes the reader
    (void)ignored;
  }
  errno = saved_errno;
}

void set_disposition(int signum, void (*plain)(int)) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = plain;
  // A plain handler without SA_SIGINFO, used for SIG_DFL and SIG_IGN.
  sigemptyset(&sa.sa_mask);
  if (sigaction(signum, &sa, nullptr) != 0)
    throw OSError("cannot set the handling of signal " + std::to_string(signum) + ": " +
                  std::strerror(errno));
}

// A fork child must not share its parent's pipe (its bytes would wake the
// parent) nor inherit what was pending there.
void reset_in_child() {
  // Runs in the child after fork. If pipe2 fails, both ends stay at -1 and ensure_pipe makes the
  // pipe on next use.
  for (auto& p : g_pending) p.store(false);
  g_any.store(false);
  int r = g_pipe_read.exchange(-1);
  int w = g_pipe_write.exchange(-1);
  if (r >= 0) ::close(r);
  if (w >= 0) ::close(w);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    g_pipe_read.store(fds[0]);
    g_pipe_write.store(fds[1]);
  }
}

// Registers the fork hook once, during static initialisation.
[[maybe_unused]] const int g_atfork_registered = [] {
  pthread_atfork(nullptr, nullptr, &reset_in_child);
  return 0;
}();

double remaining_seconds(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
}

// nullopt gives -1 (wait without limit) and a value of zero or less gives 0. The rest rounds up so
// poll does not return before the deadline, e.g. 0.0011 s gives 2 ms. Values are capped at the int
// maximum.
int to_poll_ms(std::optional<double> seconds) {
  if (!seconds) return -1;
  if (*seconds <= 0) return 0;
  double ms = std::ceil(*seconds * 1000.0);
  return ms > 2147483647.0 ? 2147483647 : static_cast<int>(ms);
}

}  // namespace

struct Frame::Raw {
  boost::stacktrace::stacktrace trace;
};

Frame::Frame() = default;
Frame::~Frame() = default;

const std::vector<std::string>& Frame::stack() const {
  // Built once on first call and kept. Lines set through set_stack are returned as they are.
  if (!stack_) {
    std::vector<std::string> lines;
    if (raw_) {
      const auto& st = raw_->trace;
      // Outermost first; the innermost entry is current_frame itself.
      for (size_t i = st.size(); i-- > 1;) {
        std::string name = st[i].name();
        if (name.empty()) continue;
        std::ostringstream line;
        line << "  at " << name;
        std::string file = st[i].source_file();
        if (!file.empty()) line << " (" << file << ":" << st[i].source_line() << ")";
        line << "\n";
        lines.push_back(line.str());
      }
    }
    stack_ = std::move(lines);
  }
  return *stack_;
}

void Frame::set_stack(std::vector<std::string> lines) { stack_ = std::move(lines); }

std::string Frame::repr() const { return "<frame>"; }

Node& globals() {
  static Node g = Node::map();
  return g;
}

FramePtr current_frame(const Node& locals) {
  auto frame = std::make_shared<Frame>();
  frame->raw_ = std::make_unique<Frame::Raw>();
  // A deep copy, so later changes to globals do not show in the frame.
  frame->globals = globals().is_map() ? globals().deep_copy() : Node::map();
  if (locals.is_map()) frame->locals = locals;
  return frame;
}

void install_handler(int signum, Handler handler) {
  check_signum(signum);
  ensure_pipe();
  // The previous Handler is kept so that, if sigaction fails, the table again matches what the
  // system has installed.
  Handler previous = handlers()[signum];
  handlers()[signum] = std::move(handler);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = &record_signal;
  // SA_RESTART makes system calls interrupted by the signal resume instead of failing with EINTR.
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(signum, &sa, nullptr) != 0) {
    int err = errno;
    handlers()[signum] = std::move(previous);
    throw OSError("cannot install a handler for signal " + std::to_string(signum) + ": " +
                  std::strerror(err));
  }
}

void set_default(int signum) {
  check_signum(signum);
  set_disposition(signum, SIG_DFL);
  // The disposition changes first, so if it throws, the table is left as it was. Clearing the
  // pending flag keeps a signal recorded earlier from running later.
  handlers()[signum] = nullptr;
  g_pending[signum].store(false);
}

void ignore(int signum) {
  check_signum(signum);
  set_disposition(signum, SIG_IGN);
  handlers()[signum] = nullptr;
  g_pending[signum].store(false);
}

bool has_handler(int signum) {
  return signum > 0 && signum < kMaxSignal && static_cast<bool>(handlers()[signum]);
}

// Throwing here carries KeyboardInterrupt out of check_signals into the code at the safe point.
void default_int_handler(int, FramePtr) { throw KeyboardInterrupt{}; }

void install_keyboard_interrupt() { install_handler(SIGINT, &default_int_handler); }

bool install_keyboard_interrupt_if_default() {
  struct sigaction current;
  if (sigaction(SIGINT, nullptr, &current) != 0) return false;
  // SIGINT is taken only if it is still at its default: an SA_SIGINFO action, SIG_IGN, another
  // handler or one of ours is left alone.
  if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL || has_handler(SIGINT)) return false;
  install_keyboard_interrupt();
  return true;
}

bool pending() { return g_any.load(); }

bool pending(int signum) { return signum > 0 && signum < kMaxSignal && g_pending[signum].load(); }

int wakeup_fd() {
  ensure_pipe();
  // This end becomes readable once a signal has arrived.
  return g_pipe_read.load();
}

bool check_signals(const Node& locals) {
  // g_any is cleared before the scan, so a signal that arrives during the scan sets it again and
  // is seen on the next call.
  if (!g_any.exchange(false)) return false;
  drain_pipe();
  bool ran = false;
  FramePtr frame;
  for (int sig = 1; sig < kMaxSignal; ++sig) {
    if (!g_pending[sig].exchange(false)) continue;
    Handler h = handlers()[sig];  // a copy: the handler may replace itself
    if (!h) continue;
    // The frame is captured only if some handler runs, and one frame is shared by every handler of
    // this call.
    if (!frame) frame = current_frame(locals);
    ran = true;
    try {
      h(sig, frame);
    } catch (...) {
      // Whatever else is pending runs at the next safe point.
      for (int rest = sig + 1; rest < kMaxSignal; ++rest) {
        if (g_pending[rest].load()) {
          g_any.store(true);
          int fd = g_pipe_write.load();
          char byte = 0;
          if (fd >= 0 && write(fd, &byte, 1) < 0) {
          }
          break;
        }
      }
      throw;
    }
  }
  return ran;
}

bool on_wakeup(const Node& locals) {
  drain_pipe();
  return check_signals(locals);
}

bool wait_fd(int fd, std::optional<double> timeout, short events) {
  // A negative timeout counts as zero, which gives a single poll that does not wait.
  auto deadline = std::chrono::steady_clock::now();
  if (timeout)
    deadline += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(0.0, *timeout)));
  // Signals that are already pending run before the first wait.
  check_signals();
  for (;;) {
    struct pollfd fds[2];
    fds[0] = {fd, events, 0};
    fds[1] = {wakeup_fd(), POLLIN, 0};
    std::optional<double> left;
    if (timeout) left = std::max(0.0, remaining_seconds(deadline));
    int n = ::poll(fds, 2, to_poll_ms(left));
    // EINTR means a signal interrupted poll: its handler runs, then the wait goes on.
    if (n < 0) {
      if (errno != EINTR) throw OSError(std::string("poll failed: ") + std::strerror(errno));
      check_signals();
      continue;
    }
    // An exception from a handler leaves wait_fd here.
    if (fds[1].revents) {
      drain_pipe();
      check_signals();
    }
    // A ready fd returns true even if the deadline has passed meanwhile.
    if (fds[0].revents) return true;
    // Without a timeout, the loop ends only when the fd is ready or a handler throws.
    if (timeout && remaining_seconds(deadline) <= 0) return false;
  }
}

// Returns once the deadline has passed. A throwing handler ends the sleep early.
void sleep(double seconds) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(std::max(0.0, seconds)));
  check_signals();
  for (;;) {
    double left = remaining_seconds(deadline);
    if (left <= 0) return;
    struct pollfd pfd = {wakeup_fd(), POLLIN, 0};
    int n = ::poll(&pfd, 1, to_poll_ms(left));
    if (n < 0 && errno != EINTR) throw OSError(std::string("poll failed: ") + std::strerror(errno));
    if (n > 0) drain_pipe();
    check_signals();
  }
}

struct HandlerGuard::Saved {
  struct sigaction action;
  Handler handler;
};

HandlerGuard::HandlerGuard(int signum) : signum_(signum), saved_(std::make_unique<Saved>()) {
  check_signum(signum);
  // The current disposition and Handler are saved so the destructor can put both back.
  sigaction(signum, nullptr, &saved_->action);
  saved_->handler = handlers()[signum];
}

HandlerGuard::~HandlerGuard() {
  sigaction(signum_, &saved_->action, nullptr);
  handlers()[signum_] = std::move(saved_->handler);
  // Clears any signal recorded under the guarded handling, so it is not run after the restore.
  g_pending[signum_].store(false);
}

const std::vector<std::pair<std::string, int>>& signal_names() {
  // In the platform's numeric order, with the aliases after the name they
  // share a number with, so the first match is the usual name.
  static const std::vector<std::pair<std::string, int>> table = {
      {"SIGHUP", SIGHUP},       {"SIGINT", SIGINT},     {"SIGQUIT", SIGQUIT},     {"SIGILL", SIGILL},
      {"SIGTRAP", SIGTRAP},     {"SIGABRT", SIGABRT},   {"SIGIOT", SIGIOT},       {"SIGBUS", SIGBUS},
      {"SIGFPE", SIGFPE},       {"SIGKILL", SIGKILL},   {"SIGUSR1", SIGUSR1},     {"SIGSEGV", SIGSEGV},
      {"SIGUSR2", SIGUSR2},     {"SIGPIPE", SIGPIPE},   {"SIGALRM", SIGALRM},     {"SIGTERM", SIGTERM},
      {"SIGSTKFLT", SIGSTKFLT}, {"SIGCHLD", SIGCHLD},   {"SIGCONT", SIGCONT},     {"SIGSTOP", SIGSTOP},
      {"SIGTSTP", SIGTSTP},     {"SIGTTIN", SIGTTIN},   {"SIGTTOU", SIGTTOU},     {"SIGURG", SIGURG},
      {"SIGXCPU", SIGXCPU},     {"SIGXFSZ", SIGXFSZ},   {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF},
      {"SIGWINCH", SIGWINCH},   {"SIGIO", SIGIO},       {"SIGPOLL", SIGPOLL},     {"SIGPWR", SIGPWR},
      {"SIGSYS", SIGSYS},       {"SIGRTMIN", SIGRTMIN}, {"SIGRTMAX", SIGRTMAX},
  };
  return table;
}

}  // namespace plindo::signals
