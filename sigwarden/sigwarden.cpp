#include "sigwarden/sigwarden.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "host/debugger.h"
#include "host/log.h"
#include "support/live_workers.h"

namespace plindo::glimmet::sigwarden {

namespace {

constexpr const char* kLoggerName = "plindo.glimmet.sigwarden";

log::Logger logger() { return log::getLogger(kLoggerName); }

std::string name_of(int signum) {
  for (const auto& [name, number] : plindo::signals::signal_names())
    if (number == signum && name.rfind("SIG", 0) == 0) return name;
  return std::to_string(signum);
}

// Rebuilt from a tree (after a trip between processes) it is a SignalError again.
[[maybe_unused]] const bool g_kind_registered = [] {
  register_error_kind("SignalError", [](const Node& tree) {
    Node signum = tree.get("signum");
    return std::make_shared<SignalError>(signum.is_int() ? static_cast<int>(signum.as_int()) : 0, nullptr);
  });
  return true;
}();

// The console is there as soon as the library is loaded. So is the keyboard
// interrupt: until install_signal_handlers takes SIGINT over, an interrupt
// unwinds the work from its next safe point (unless SIGINT was ignored or
// handled when the process started, which stays as it was).
[[maybe_unused]] const bool g_console_installed = [] {
  try {
    plindo::signals::install_handler(SIGUSR1, &_break_into_debug);
    plindo::signals::install_keyboard_interrupt_if_default();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot install the SIGUSR1 console: %s\n", e.what());
    return false;
  }
}();

void run_exit_handler() {
  try {
    _exit_handler();
  } catch (...) {
    std::fprintf(stderr, "Error in exit handler:\n%s",
                 log::format_traceback(std::current_exception()).c_str());
    std::fflush(stderr);
  }
}

}  // namespace

SignalError::SignalError(int signum, plindo::signals::FramePtr frame)
    : Error("SIGNAL RECEIVED: " + name_of(signum), "SignalError"), signum_(signum), frame_(std::move(frame)) {
  signame_ = _get_signame();
}

std::string SignalError::_get_signame() const { return name_of(signum_); }

Node SignalError::to_tree() const {
  Node t = Error::to_tree();
  t["signum"] = signum_;
  return t;
}

void install_signal_handlers() {
  for (int signum : {SIGUSR2, SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGPIPE, SIGTERM, SIGBUS, SIGSYS, SIGTRAP})
    plindo::signals::install_handler(signum, &_signal_handler);
}

void _signal_handler(int signum, plindo::signals::FramePtr frame) {
  auto& instances = utils::vodavuv_globals().vodavuv_instances;
  // By index: the debugger may run code that adds workers while we walk.
  for (size_t i = 0; i < instances.size(); ++i) {
    std::shared_ptr<utils::LiveWorker> instance = instances[i];
    if (!instance) continue;
    if (signum == SIGQUIT) {
      logger().debug("Received SIGQUIT : entering debugger");
      plindo::debugger::set_trace(frame);
      continue;
    }
    if (signum == SIGUSR2) {
      logger().debug("Received exit signal due to async exception (SIGUSR2)");
      throw SignalError(signum, frame);
    }
    if (instance->shutting_down()) {
      log::warnings::warn("Ignoring received " + std::to_string(signum) + " signal -- shutting down already",
                          log::warnings::kUserWarning, kLoggerName);
      continue;
    }
    logger().debug("Received {} signal", signum);
    throw SignalError(signum, frame);
  }
}

void _break_into_debug(int, plindo::signals::FramePtr frame) {
  Node ns = Node::map();
  ns["_frame"] = frame ? Node(std::shared_ptr<Object>(frame)) : Node();
  std::string banner = "Signal recieved : entering python shell.\\nTraceback:\\n";
  if (frame) {
    if (frame->globals.is_map())
      for (const auto& [name, value] : frame->globals.map_items()) ns[name] = value;
    if (frame->locals.is_map())
      for (const auto& [name, value] : frame->locals.map_items()) ns[name] = value;
    for (const auto& line : frame->stack()) banner += line;
  }
  plindo::debugger::interact(banner, ns);
}

void _exit_handler() {
  logger().debug("In _exit_handler.");
  auto& instances = utils::vodavuv_globals().vodavuv_instances;
  for (size_t i = 0; i < instances.size(); ++i) {
    std::shared_ptr<utils::LiveWorker> instance = instances[i];
    if (!instance || instance->shutting_down()) continue;
    instance->tear_down_topology();
  }
}

void _install_exit_handler() {
  // Made now so that they outlive the handler at exit.
  (void)utils::vodavuv_globals();
  (void)logger();
  std::atexit(&run_exit_handler);
}

}  // namespace plindo::glimmet::sigwarden
