// Shared set-up of the upstager tests: a test orchestrator, registered by its
// dotted name, whose behaviour the test chooses before the fork (the worker
// server process starts with a copy of these settings), an events file the
// orchestrator writes so the test can see what happened in the other process,
// records of the upstager logger, a user at the terminal who presses Control-C
// once the interactive hold has begun, and a check that no child process is
// left behind.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bases/bases.h"
#include "host/error.h"
#include "host/eventloop.h"
#include "host/log.h"
#include "host/process.h"
#include "host/signals.h"
#include "host/sys.h"
#include "support/live_workers.h"
#include "tests/peers/leftovers.h"
#include "tests/peers/misbehave.h"
#include "tests/peers/waits.h"
#include "upstager/upstager.h"

namespace plindo::glimmet::upstager::testing {

// What the test orchestrator does; set before the worker server is forked.
struct Behaviour {
  bool fail_construct = false;
  bool die_in_construct = false;   // the process is killed while the worker is built
  double construct_sleep_sec = 0;  // a worker that takes this long to be built
  enum Launch { kFill, kRaise, kWaitForSignal } launch = kFill;
  bool fail_tear_down = false;
  int notify_fd = -1;       // the launch writes the process id here before it waits
  std::string events_file;  // one line per hook run
  bool raise_in_later_update_help = false;
  // Misbehaviours (tests/peers/misbehave.h) in construction, launch and
  // tear-down; the launch writes its process id to notify_fd first.
  std::string construct_misbehave;
  std::string launch_misbehave;
  std::string tear_down_misbehave;
  bool grandchild = false;  // the launch forks a helper that stays
};

inline Behaviour& behaviour() {
  static Behaviour b;
  return b;
}

inline void note(const std::string& event) {
  if (behaviour().events_file.empty()) return;
  std::ofstream(behaviour().events_file, std::ios::app) << event << "\n";
}

class TestOrchestrator : public bases::VodavUvWorkerBase {
 public:
  void construct(const bases::WorkerArgs& args) override {
    if (behaviour().construct_sleep_sec > 0) plindo::signals::sleep(behaviour().construct_sleep_sec);
    if (behaviour().die_in_construct) ::kill(::getpid(), SIGKILL);
    if (behaviour().fail_construct) throw RuntimeError("cannot build the orchestrator");
    glimmet_test::misbehave(behaviour().construct_misbehave);
    VodavUvWorkerBase::construct(args);
    note("constructed");
  }

  void update_help() override {
    if (behaviour().raise_in_later_update_help && ++help_calls_ > 1) throw ValueError("no help today");
    VodavUvWorkerBase::update_help();
  }

  asio::awaitable<void> _launch_topology() override {
    note("launch");
    if (behaviour().launch == Behaviour::kRaise) throw ValueError("launch went wrong");
    if (behaviour().grandchild) glimmet_test::fork_grandchild();
    if (behaviour().notify_fd >= 0) {
      pid_t me = ::getpid();
      [[maybe_unused]] ssize_t n = ::write(behaviour().notify_fd, &me, sizeof me);
    }
    glimmet_test::misbehave(behaviour().launch_misbehave);
    if (behaviour().launch == Behaviour::kWaitForSignal ||
        glimmet_test::awaits_for_ever(behaviour().launch_misbehave))
      co_await plindo::eventloop::async_sleep(120);
    Node devices = Node::map();
    for (const auto& logical : current_logical_devices().list_items()) {
      std::string actual = "sim-" + logical.as_str();
      devices[actual] = Node::map({{"os", "sim"}, {"type", "router"}});
      dev_name_xref[actual] = logical;
    }
    testbed_config["devices"] = devices;
    output_clean_config["cleaners"] = Node::map();
  }

  asio::awaitable<void> _tear_down_topology() override {
    note("tear-down");
    if (behaviour().fail_tear_down) throw RuntimeError("tear-down went wrong");
    glimmet_test::misbehave(behaviour().tear_down_misbehave);
    if (glimmet_test::awaits_for_ever(behaviour().tear_down_misbehave))
      co_await plindo::eventloop::async_sleep(120);
    co_return;
  }

  Node attribute(const std::string& name) override {
    if (name == "nothing") return Node();
    if (name == "unrepresentable") return Node(std::static_pointer_cast<Object>(std::make_shared<Object>()));
    if (name == "with_null") return Node::map({{"a", Node()}, {"b", Node::list({1, Node()})}});
    return VodavUvWorkerBase::attribute(name);
  }

 private:
  int help_calls_ = 0;
};

// The user at the terminal of an interactive hold: from construction on,
// this process's standard output goes to a file that a process of the
// user's own watches; once the hold's prompt is there, the user sends each
// (pause, target, signal) of the plan in turn. So a Control-C meant for the
// hold never comes before it, however slow the machine. output() gives
// standard output back and what was written to it; until then a failed
// expectation would print there too, so tests check after it.
class UserAtTheTerminal {
 public:
  static constexpr const char* kPrompt = "*** Press Control-C to take down the testbed.";
  struct Signal {
    double pause;
    pid_t target;
    int signum;
  };

  UserAtTheTerminal(const std::string& dir, std::vector<Signal> plan) : path_(dir + "/stdout") {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = ::dup(1);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, 1);
    ::close(fd);
    user_ = std::make_unique<plindo::process::Process>([path = path_, plan] {
      // Without the prompt the plan still comes, late, so that no hold lasts for ever.
      bool prompted = glimmet_test::eventually([&] { return glimmet_test::file_holds(path, kPrompt); });
      for (const auto& s : plan) {
        plindo::signals::sleep(s.pause);
        ::kill(s.target, s.signum);
      }
      plindo::process::end_child(prompted ? 0 : 1);
    });
    user_->start();
  }
  ~UserAtTheTerminal() { stop(); }
  UserAtTheTerminal(const UserAtTheTerminal&) = delete;
  UserAtTheTerminal& operator=(const UserAtTheTerminal&) = delete;

  std::string output() {
    if (saved_ >= 0) {
      std::cout.flush();
      std::fflush(stdout);
      ::dup2(saved_, 1);
      ::close(saved_);
      saved_ = -1;
    }
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Whether the user saw the prompt before sending the whole plan (waits for it).
  bool done() { return glimmet_test::join_within(*user_) && user_->exitcode() == 0; }
  // Gives standard output back and leaves out what is left of the plan. It
  // runs in the destructor, so its wait runs no signal handler: a Control-C
  // of the plan still pending must not be raised there.
  void stop() {
    output();
    if (user_->is_alive()) user_->terminate();
    glimmet_test::reap_within(*user_);
  }

 private:
  std::string path_;
  int saved_ = -1;
  std::unique_ptr<plindo::process::Process> user_;
};

inline constexpr const char* kOrchestrator = "glimmet_tests.upstager.TestOrchestrator";
// Each test file is a program of its own and includes this header once.
PLINDO_REGISTER_CLASS(TestOrchestrator, bases::VodavUvWorkerBase, kOrchestrator);

class UpstagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    behaviour() = Behaviour{};
    bases::VodavUvBase::clean_config = Node();
    bases::VodavUvBase::vodavuv_clean_config = Node();
    bases::VodavUvBase::logical_devices = Node::list();
    bases::VodavUvWorkerBase::logical_testbed_config = Node::map();
    utils::vodavuv_globals().vodavuv_instances.clear();
    plindo::sys::set_argv(std::vector<std::string>{"upstager_test"});
    // Shortened where the wait ends early on its event or the test waits
    // for the whole of it; a bound on what a busy machine does stays far
    // above the time it takes there. The port poll ends on the publication,
    // so its 30 pauses of a second bound only a start that never comes.
    PRE_TEARDOWN_SETTLING_TIME_SEC = 0;
    XMLRPC_CONNECT_RETRY_INTERVAL_SEC = 0.01;
    XMLRPC_SERVER_PORT_ALLOCATED_CHECK_INTERVAL_SEC = 1;
    INTERACTIVE_HOLD_STEP_SEC = 0.05;
    REQUEST_READ_TIMEOUT_SEC = 10;
    TERMINATE_GRACE_SEC = 5;
    REMOTE_READ_TIMEOUT_SEC = 10;
    TEAR_DOWN_TIMEOUT_SEC = 20;

    log = plindo::log::getLogger(LOGGER_NAME);
    records = std::make_shared<plindo::log::MemoryHandler>();
    log.add_handler(records);

    char pattern[] = "/tmp/upstager_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    behaviour().events_file = dir + "/events";
  }

  void TearDown() override {
    log.remove_handler(records);
    log.set_level(level_to_set);
    std::filesystem::remove_all(dir);
    // Nothing may outlive a test: no child, running or unreaped.
    int status = 0;
    pid_t left = ::waitpid(-1, &status, WNOHANG);
    EXPECT_TRUE(left == -1 && errno == ECHILD) << "a child process was left behind";
  }

  std::vector<std::string> events() const {
    std::vector<std::string> out;
    std::ifstream in(behaviour().events_file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::string write_file(const std::string& name, const std::string& text) const {
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  // A logical testbed with two logical devices.
  std::string logical_testbed() const {
    return write_file("logical.yaml",
                      "devices:\n  r2:\n    logical: true\n    type: router\n  r1:\n    logical: true\n"
                      "    type: router\n");
  }

  VodavUvArgs args(Node kwargs = Node::map({{"interactive", false}})) const {
    VodavUvArgs a;
    a.orchestrator = Node(kOrchestrator);
    a.vodavuv_log_level = Node("debug");
    a.kwargs = kwargs;
    return a;
  }

  // What `f` raised (nullptr: nothing).
  template <class F>
  static std::exception_ptr raised(F&& f) {
    try {
      f();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  // Whether a process of group `pgid` still runs (zombies waiting for their
  // new parent do not count).
  static bool group_running(pid_t pgid) { return !glimmet_test::processes_in_group(pgid).empty(); }
  // Whether group `pgid` empties (within the limit of an event).
  static bool gone(pid_t pgid) { return glimmet_test::eventually([&] { return !group_running(pgid); }); }

  size_t count(const std::string& message) const {
    size_t n = 0;
    for (const auto& m : records->messages())
      if (m == message) ++n;
    return n;
  }

  plindo::log::Logger log;
  std::shared_ptr<plindo::log::MemoryHandler> records;
  std::string dir;

 private:
  // Keeps the handlers a worker's launch installs from outliving a test.
  struct SignalHandlersGuard {
    SignalHandlersGuard() {
      for (int s : {SIGUSR2, SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGPIPE, SIGTERM, SIGBUS, SIGSYS, SIGTRAP})
        guards.push_back(std::make_unique<plindo::signals::HandlerGuard>(s));
    }
    std::vector<std::unique_ptr<plindo::signals::HandlerGuard>> guards;
  } signal_guard_;
};

}  // namespace plindo::glimmet::upstager::testing
