// Processes as the fork start method gives them, and the small process facts
// the system needs: the machine's node name, time stamps, the process title.
//
// A child never returns into its parent's code: it runs its body inside a
// catch-all and ends with _exit, after flushing stdio and the log handlers.
// Every fork made through fork_child() (Process uses it) flushes first, and
// the child starts with no pending signal and switches its task log as the
// log's fork settings say.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plindo::process {

// Forks. In the child, the fork hooks have run (fresh signal state, task log,
// event loop) before it returns 0, and the descriptors this process holds on
// its other children (see Process::sentinel) are closed. Raises
// plindo::OSError when fork fails. Code that forks outside Process uses this
// and ends its child with end_child().
pid_t fork_child();

// Ends a child: flushes stdio and the log handlers, then _exit(status).
[[noreturn]] void end_child(int status);

class Process {
 public:
  using Body = std::function<void()>;

  // `body` runs in the child (unless a subclass overrides run()).
  explicit Process(Body body = nullptr, std::string name = "");
  virtual ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // How the child is started; set before start().
  // own_group: the child leads a process group of its own, so terminate()
  // and kill() reach what it starts as well (a child that must read the
  // terminal stays in the caller's group instead). die_with_parent: the
  // child is ended (with its group) when this process dies, however it dies.
  void set_own_group(bool own_group) { own_group_ = own_group; }
  void set_die_with_parent(bool die_with_parent) { die_with_parent_ = die_with_parent; }
  bool own_group() const { return own_group_; }
  // A child that leads its own group takes what is left of the group with
  // it, however it ended: once it has ended by itself, the group is sent
  // SIGTERM (and SIGCONT) before the child is reaped, and what is still
  // there `seconds` later is killed. Until then the child counts as alive.
  // Default 3 seconds.
  void set_group_grace(double seconds) { group_grace_ = seconds; }

  // Forks the child, which runs run() and ends: status 0 when it returns,
  // SystemExit's code, 1 after any other error (whose traceback goes to
  // stderr). Raises plindo::RuntimeError when already started.
  void start();

  // Whether the child runs (reaps it when it has ended). False before start.
  bool is_alive();
  // Whether the child itself has ended and been reaped, even while what it
  // left in its group is still being ended (is_alive() is true until then).
  // A caller that bounds the child's work by a deadline asks this; what is
  // left is ended by later calls of is_alive(), join() or kill().
  bool has_ended();
  // The processes the child left in its group that were still running
  // when the group grace ran out and were killed; each is given once.
  std::vector<pid_t> take_killed_leftovers();
  // Sends SIGTERM (then SIGCONT, so that a stopped child sees it; SIGKILL
  // for kill) when the child still runs, to its whole group when it leads
  // one. Once a terminated or killed child has ended, whatever is left of
  // its group is killed before the child is reaped. kill() also kills at
  // once what is left of the group of a child that ended by itself.
  void terminate();
  void kill();
  // Since when the child has been terminated (steady clock); nullopt when
  // terminate() or kill() was never called.
  std::optional<std::chrono::steady_clock::time_point> terminated_at() const { return terminated_at_; }

  // A descriptor that becomes readable when the child ends (a pidfd), for
  // poll loops; -1 when the platform has none or the child was reaped. It is
  // opened on first use and closed when the child is reaped, so a parent of
  // many children holds few of them.
  int sentinel();
  // Waits for the child to end, without a limit or for at most `timeout`
  // seconds; pending signal handlers run meanwhile and may throw. Returns
  // whether the child has ended. Raises plindo::RuntimeError before start.
  bool join(std::optional<double> timeout = std::nullopt);

  // The child's process id; 0 before start.
  pid_t pid() const { return pid_; }
  // Exit status once ended: the status, or the negative signal number when a
  // signal ended it. nullopt while it runs or before start.
  std::optional<int> exitcode();
  const std::string& name() const { return name_; }

 protected:
  // What the child runs; the default calls the body.
  virtual void run();

 private:
  friend pid_t fork_child();
  bool reap(bool block);
  bool end_group_leftovers(bool block);
  void kill_leftovers();
  void signal_child(int signum);
  void close_sentinel();
  Body body_;
  std::string name_;
  pid_t pid_ = 0;
  int pidfd_ = -1;
  bool own_group_ = false;
  bool die_with_parent_ = false;
  std::optional<std::chrono::steady_clock::time_point> terminated_at_;
  std::optional<int> exitcode_;
  double group_grace_ = 3.0;
  // Since when what the ended child left in its group has had its SIGTERM.
  std::optional<std::chrono::steady_clock::time_point> leftovers_since_;
  std::vector<pid_t> killed_leftovers_;
};

// Ends the given processes and reaps them: SIGTERM to every one still
// running, up to `grace` seconds for them to end, then SIGKILL to the rest.
// Runs no signal handler, so it is safe while an error is on its way out.
void end_processes(const std::vector<Process*>& processes, double grace);

// Whether process `pid` still runs: false when it is gone, and when it has
// ended and only waits to be reaped (a zombie).
bool still_running(pid_t pid);

// The processes of process group `pgid` that have not ended (zombies do not
// count: they have ended and only wait to be reaped).
std::vector<pid_t> live_group_members(pid_t pgid);

// Waits until group `pgid`, sent SIGKILL, has no live member left: dying
// takes a moment, longer only in an uninterruptible wait or on a machine
// whose every core is busy, so the wait is bounded (10 s).
void wait_group_gone(pid_t pgid);

// Whether this process can read its terminal: standard input is a terminal
// whose foreground process group is this process's. Children that must be
// able to read it (a debugger) stay in this process's group.
bool reads_terminal();

// The machine's node name (uname).
std::string nodename();

// The wall clock as seconds since the epoch, with a fraction.
double time_now();

// The clock behind now() and the time stamps; tests replace it.
using Clock = std::function<std::chrono::system_clock::time_point()>;
void set_clock(Clock clock);
void reset_clock();
std::chrono::system_clock::time_point now();

// strftime with Python's additions, whatever the process's locale: month and
// day names are English, and %f gives the microseconds in six digits.
// Local time unless `utc`.
std::string format_time(std::chrono::system_clock::time_point t, std::string_view fmt, bool utc = false);
// format_time(now(), fmt), local time; e.g. "%Y%b%d_%H:%M:%S.%f".
std::string timestamp_now(std::string_view fmt);

// Process title. main calls init_proctitle first (it records argv in
// plindo::sys when that is still unset, because the title may overwrite the
// original argument area). set_proctitle before init does what it can: it
// only remembers the title.
void init_proctitle(int argc, char** argv);
void set_proctitle(const std::string& title);
// The last title set, else the first word of /proc/self/cmdline.
std::string get_proctitle();

}  // namespace plindo::process
