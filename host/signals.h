// Deferred signal delivery. The asynchronous handler only records that a
// signal arrived (an atomic flag and a byte on a self-pipe); the handler that
// code installed runs later on the main flow, at a safe point: every wait,
// sleep and poll written against this header, and the event loop, which
// watches the self-pipe. A handler may throw, and the error then surfaces in
// the work that was waiting, as an error raised there would.
//
// A forked child starts with nothing pending and a self-pipe of its own.
// A fault signal raised by the kernel itself (a real SIGBUS, SIGSYS, SIGSEGV,
// SIGILL, SIGFPE or SIGTRAP) keeps its default action even when a handler is
// installed: such a fault cannot wait for a safe point.
#pragma once

#include <poll.h>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/node.h"

namespace plindo::signals {

// The interrupted context handed to a handler: where the main flow stood when
// the handler ran, and the names a console shows there. It derives from
// Object so that it can sit in a configuration tree (a console namespace).
class Frame : public Object {
 public:
  Frame();
  ~Frame() override;

  // The call stack at the safe point, outermost call first, one entry per
  // call level, each ending in a line break. Symbols are resolved on first
  // use, since that is slow and most frames are never shown.
  const std::vector<std::string>& stack() const;
  void set_stack(std::vector<std::string> lines);

  // Name to value mappings (never null; empty when nothing was published).
  Node globals = Node::map();
  Node locals = Node::map();

  std::string repr() const override;

 private:
  friend std::shared_ptr<Frame> current_frame(const Node& locals);
  struct Raw;
  std::unique_ptr<Raw> raw_;
  mutable std::optional<std::vector<std::string>> stack_;
};
using FramePtr = std::shared_ptr<Frame>;

// Builds the frame of the current point: its stack, the process-wide globals
// (see globals()) and the given locals (a mapping, or null for none).
FramePtr current_frame(const Node& locals = Node());

// Process-wide names that every frame shows as its globals. Programs may
// publish values here for the console.
Node& globals();

// A handler: the signal number and the interrupted context (may be null).
using Handler = std::function<void(int signum, FramePtr frame)>;

// Makes `handler` the handler of `signum`, replacing whatever the signal had
// (default action, ignore setting, another handler); nothing is kept.
// Raises plindo::OSError when the platform refuses the signal.
void install_handler(int signum, Handler handler);

// Gives the signal back its default action (SIG_DFL) or makes it ignored,
// dropping any handler installed here and anything pending for it.
void set_default(int signum);
void ignore(int signum);

// Whether a deferred handler of this header is installed for the signal.
bool has_handler(int signum);

// Installs, for SIGINT, the handler that raises plindo::KeyboardInterrupt at
// the next safe point. The program's main calls it once, so that an interrupt
// from the keyboard unwinds through the waits instead of killing the process
// outright. A later install_handler(SIGINT, ...) replaces it.
void install_keyboard_interrupt();
// The same, but only while SIGINT has its default action: a SIGINT that was
// ignored or handled when the process started (nohup, a script's trap) stays
// as it was. Returns whether it installed the handler.
bool install_keyboard_interrupt_if_default();
// The handler install_keyboard_interrupt installs (throws KeyboardInterrupt).
void default_int_handler(int signum, FramePtr frame);

// Runs the handlers of every pending signal, lowest number first. Returns
// whether any ran. A handler that throws ends the run: the error leaves
// check_signals and signals still pending stay pending for the next call.
bool check_signals(const Node& locals = Node());

// For loops that watch wakeup_fd(): empties the self-pipe, then runs the
// pending handlers as check_signals does.
bool on_wakeup(const Node& locals = Node());

// Whether some signal is recorded but its handler has not run yet.
bool pending();
// The same for one signal.
bool pending(int signum);

// The self-pipe's read end: readable while a signal is pending. Watch it in
// poll loops (wait_fd does) and drain it only through check_signals.
int wakeup_fd();

// Sleeps for `seconds`, running pending handlers whenever a signal arrives
// (and once before sleeping). A handler's error ends the sleep.
void sleep(double seconds);

// Waits until `fd` is ready for `events` (poll flags) or `timeout` seconds
// pass (nullopt: no limit), running handlers as signals arrive. Returns true
// when the fd is ready (including error or hang-up), false on time-out.
bool wait_fd(int fd, std::optional<double> timeout, short events = POLLIN);

// Restores, when it goes out of scope, the handling a signal had when the
// guard was made (both the platform disposition and the handler kept here).
// Tests use it so that handlers they install do not leak into other tests.
class HandlerGuard {
 public:
  explicit HandlerGuard(int signum);
  ~HandlerGuard();
  HandlerGuard(const HandlerGuard&) = delete;
  HandlerGuard& operator=(const HandlerGuard&) = delete;

 private:
  int signum_;
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// The platform's named signals (name, number) in its order, SIGHUP first;
// used to name a signal number.
const std::vector<std::pair<std::string, int>>& signal_names();

}  // namespace plindo::signals
