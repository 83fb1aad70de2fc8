#include "host/process.h"

#include <bsd/unistd.h>
#include <dirent.h>
#include <locale.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include "host/error.h"
#include "host/log.h"
#include "host/signals.h"
#include "host/sys.h"

extern char** environ;

namespace plindo::process {

namespace {

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

double seconds_until(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
}

// The processes whose sentinel is open. A child closes them all: they are
// its siblings', and a parent of a thousand children would otherwise hand a
// thousand descriptors to every one of them (and copy them at every fork).
std::unordered_set<Process*>& open_sentinels() {
  static auto* set = new std::unordered_set<Process*>();
  return *set;
}

// The signal the kernel sends a child that leads its own group when its
// parent dies; the child's handler takes its whole group down with it. A
// real-time signal, so that no plug-in has a reason to handle or ignore it.
int parent_death_signal() { return SIGRTMIN + 6; }

extern "C" void end_own_group(int) {
  ::kill(0, SIGKILL);
  _exit(1);
}

// In a new child, before its body runs.
void set_up_child(pid_t parent, bool own_group, bool die_with_parent) {
  if (own_group) ::setpgid(0, 0);
  if (!die_with_parent) return;
  int sig = SIGKILL;
  if (own_group) {
    sig = parent_death_signal();
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = &end_own_group;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
  }
  ::prctl(PR_SET_PDEATHSIG, sig);
  // The parent may have died before the request was made.
  if (::getppid() != parent) {
    if (own_group) ::kill(0, SIGKILL);
    _exit(1);
  }
}

void pause_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

}  // namespace

pid_t fork_child() {
  log::flush_all();
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw OSError(std::string("fork failed: ") + std::strerror(errno));
  if (pid == 0) {
    for (Process* p : open_sentinels()) {
      ::close(p->pidfd_);
      p->pidfd_ = -1;
    }
    open_sentinels().clear();
  }
  return pid;
}

void end_child(int status) {
  try {
    log::flush_all();
  } catch (...) {
  }
  std::fflush(nullptr);
  _exit(status);
}

Process::Process(Body body, std::string name) : body_(std::move(body)), name_(std::move(name)) {}

Process::~Process() { close_sentinel(); }

void Process::close_sentinel() {
  if (pidfd_ < 0) return;
  ::close(pidfd_);
  pidfd_ = -1;
  open_sentinels().erase(this);
}

int Process::sentinel() {
  if (pidfd_ < 0 && pid_ != 0 && !exitcode_) {
    pidfd_ = open_pidfd(pid_);
    if (pidfd_ >= 0) open_sentinels().insert(this);
  }
  return pidfd_;
}

void Process::run() {
  if (body_) body_();
}

void Process::start() {
  if (pid_ != 0) throw RuntimeError("cannot start a process twice");
  const pid_t parent = ::getpid();
  pid_t pid = fork_child();
  if (pid == 0) {
    set_up_child(parent, own_group_, die_with_parent_);
    int status = 0;
    try {
      run();
    } catch (const SystemExit& e) {
      status = e.code;
    } catch (const KeyboardInterrupt&) {
      std::fprintf(stderr, "Process %s (pid %d): KeyboardInterrupt\n", name_.c_str(),
                   static_cast<int>(getpid()));
      status = 1;
    } catch (...) {
      std::string tb = log::format_traceback(std::current_exception());
      std::fprintf(stderr, "Process %s (pid %d):\n%s", name_.c_str(), static_cast<int>(getpid()), tb.c_str());
      status = 1;
    }
    end_child(status);
  }
  pid_ = pid;
  // Also here, so that the group exists before anyone signals it.
  if (own_group_) ::setpgid(pid, pid);
}

bool Process::reap(bool block) {
  if (exitcode_) return end_group_leftovers(block);
  if (own_group_) {
    // While the ended child is not reaped its id cannot be reused, so the
    // group it led can be signalled safely: what it started goes with it.
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    } while (rc < 0 && errno == EINTR);
    if (rc == 0 && info.si_pid == 0) return false;
    if (rc == 0 && terminated_at_) {
      // The group is empty before its leader is reaped: a caller that
      // ended a child may rely on what it started being gone too.
      ::kill(-pid_, SIGKILL);
      wait_group_gone(pid_);
    } else if (rc == 0) {
      // Ended by itself: what it leaves behind gets the same grace a
      // terminated child would have had.
      ::kill(-pid_, SIGTERM);
      ::kill(-pid_, SIGCONT);
      leftovers_since_ = std::chrono::steady_clock::now();
    }
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  if (r < 0) {
    // Someone else reaped it (a wait for any child elsewhere): it has ended,
    // its status is lost.
    exitcode_ = 255;
  } else if (WIFEXITED(status)) {
    exitcode_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exitcode_ = -WTERMSIG(status);
  } else {
    return false;  // stopped or continued: still there
  }
  close_sentinel();
  return end_group_leftovers(block);
}

bool Process::end_group_leftovers(bool block) {
  if (!leftovers_since_) return true;
  // The first look waits a moment: a member that obeys SIGTERM is usually
  // gone by then, and the caller need not come back.
  const auto settle = *leftovers_since_ + std::chrono::milliseconds(100);
  for (;;) {
    // The group's id stays reserved while it has members, zombies included,
    // and the SIGKILL below follows a look that found one alive, so it
    // reaches no one else; with no member left at all the first test says so.
    if (::kill(-pid_, 0) != 0 || live_group_members(pid_).empty()) break;
    auto now = std::chrono::steady_clock::now();
    if (now - *leftovers_since_ >= std::chrono::duration<double>(group_grace_)) {
      kill_leftovers();
      wait_group_gone(pid_);
      break;
    }
    if (!block && now >= settle) return false;
    pause_briefly();
  }
  leftovers_since_.reset();
  return true;
}

bool Process::is_alive() {
  if (pid_ == 0) return false;
  return !reap(false);
}

bool Process::has_ended() {
  if (pid_ == 0) return false;
  reap(false);
  return exitcode_.has_value();
}

void Process::kill_leftovers() {
  std::vector<pid_t> alive = live_group_members(pid_);
  ::kill(-pid_, SIGKILL);
  killed_leftovers_.insert(killed_leftovers_.end(), alive.begin(), alive.end());
}

std::vector<pid_t> Process::take_killed_leftovers() { return std::exchange(killed_leftovers_, {}); }

void Process::signal_child(int signum) {
  if (own_group_) ::kill(-pid_, signum);
  ::kill(pid_, signum);
}

void Process::terminate() {
  if (pid_ == 0 || exitcode_) return;
  if (!terminated_at_) terminated_at_ = std::chrono::steady_clock::now();
  signal_child(SIGTERM);
  signal_child(SIGCONT);
}

void Process::kill() {
  if (leftovers_since_) {
    kill_leftovers();
    leftovers_since_.reset();
  }
  if (pid_ == 0 || exitcode_) return;
  if (!terminated_at_) terminated_at_ = std::chrono::steady_clock::now();
  signal_child(SIGKILL);
}

void end_processes(const std::vector<Process*>& processes, double grace) {
  for (Process* p : processes)
    if (p->is_alive()) p->terminate();
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(std::max(0.0, grace)));
  size_t first = 0;  // those before it have ended
  while (first < processes.size() && std::chrono::steady_clock::now() < deadline) {
    if (!processes[first]->is_alive()) {
      ++first;
      continue;
    }
    pause_briefly();
  }
  for (size_t i = first; i < processes.size(); ++i)
    if (processes[i]->is_alive()) processes[i]->kill();
  for (size_t i = first; i < processes.size(); ++i)
    while (processes[i]->is_alive()) pause_briefly();
}

bool Process::join(std::optional<double> timeout) {
  if (pid_ == 0) throw RuntimeError("can only join a started process");
  auto deadline = std::chrono::steady_clock::now();
  if (timeout)
    deadline += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(0.0, *timeout)));
  signals::check_signals();
  for (;;) {
    if (reap(false)) return true;
    std::optional<double> left;
    if (timeout) {
      left = seconds_until(deadline);
      if (*left <= 0) return false;
    }
    if (sentinel() >= 0) {
      signals::wait_fd(pidfd_, left);
    } else {
      signals::sleep(left ? std::min(*left, 0.02) : 0.02);
    }
  }
}

std::optional<int> Process::exitcode() {
  if (pid_ != 0) reap(false);
  return exitcode_;
}

namespace {
// The state letter and the process group of a process; nullopt when it is gone.
struct StatFacts {
  char state;
  long pgrp;
};
std::optional<StatFacts> stat_facts(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return std::nullopt;
  // pid (comm) state ppid pgrp ...; the command may hold anything, even ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  StatFacts facts{};
  long ppid = 0;
  if (std::sscanf(text.c_str() + close + 1, " %c %ld %ld", &facts.state, &ppid, &facts.pgrp) != 3)
    return std::nullopt;
  return facts;
}
bool state_has_ended(char state) { return state == 'Z' || state == 'X'; }
}  // namespace

bool still_running(pid_t pid) {
  auto facts = stat_facts(std::to_string(pid));
  return facts && !state_has_ended(facts->state);
}

std::vector<pid_t> live_group_members(pid_t pgid) {
  std::vector<pid_t> members;
  DIR* proc = ::opendir("/proc");
  if (!proc) return members;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    auto facts = stat_facts(entry->d_name);
    if (facts && facts->pgrp == pgid && !state_has_ended(facts->state))
      members.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return members;
}

void wait_group_gone(pid_t pgid) {
  const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!live_group_members(pgid).empty() && std::chrono::steady_clock::now() < gone_by) pause_briefly();
}

bool reads_terminal() { return ::isatty(STDIN_FILENO) && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp(); }

// ---- facts --------------------------------------------------------------------

std::string nodename() {
  struct utsname u;
  if (uname(&u) != 0) throw OSError(std::string("uname failed: ") + std::strerror(errno));
  return u.nodename;
}

double time_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {
Clock& clock_holder() {
  static Clock c;
  return c;
}
}  // namespace

void set_clock(Clock clock) { clock_holder() = std::move(clock); }
void reset_clock() { clock_holder() = nullptr; }

std::chrono::system_clock::time_point now() {
  const Clock& c = clock_holder();
  return c ? c() : std::chrono::system_clock::now();
}

std::string format_time(std::chrono::system_clock::time_point t, std::string_view fmt, bool utc) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  auto secs = floor<seconds>(since);
  long micros = static_cast<long>(duration_cast<microseconds>(since - secs).count());
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  if (utc ? gmtime_r(&tt, &tm) == nullptr : localtime_r(&tt, &tm) == nullptr)
    throw ValueError("time out of range: " + std::to_string(tt));

  // %f is Python's; everything else goes to strftime in the C locale.
  std::string pattern;
  char micro_text[24];
  std::snprintf(micro_text, sizeof micro_text, "%06ld", micros);
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && i + 1 < fmt.size()) {
      if (fmt[i + 1] == 'f') {
        pattern += micro_text;
      } else {
        pattern += fmt[i];
        pattern += fmt[i + 1];
      }
      ++i;
    } else {
      pattern += fmt[i];
    }
  }
  if (pattern.empty()) return "";

  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  std::string out(pattern.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    size_t n = strftime_l(out.data(), out.size(), pattern.c_str(), &tm, c_locale);
    if (n > 0) {
      out.resize(n);
      return out;
    }
    out.resize(out.size() * 2);
  }
  return "";  // only directives that expand to nothing
}

std::string timestamp_now(std::string_view fmt) { return format_time(now(), fmt); }

// ---- process title ------------------------------------------------------------

namespace {
std::mutex& title_mu() {
  static std::mutex m;
  return m;
}
std::string& last_title() {
  static std::string t;
  return t;
}
bool& title_ready() {
  static bool r = false;
  return r;
}
}  // namespace

void init_proctitle(int argc, char** argv) {
  std::lock_guard<std::mutex> lock(title_mu());
  if (title_ready()) return;
  // The title is written over the original argument area: keep the
  // arguments first.
  (void)sys::argv();
  setproctitle_init(argc, argv, environ);
  title_ready() = true;
}

void set_proctitle(const std::string& title) {
  std::lock_guard<std::mutex> lock(title_mu());
  last_title() = title;
  if (title_ready()) setproctitle("-%s", title.c_str());
}

std::string get_proctitle() {
  {
    std::lock_guard<std::mutex> lock(title_mu());
    if (!last_title().empty()) return last_title();
  }
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t end = all.find('\0');
  std::string first = all.substr(0, end);
  size_t space = first.find(' ');
  return space == std::string::npos ? first : first.substr(0, space);
}

}  // namespace plindo::process
