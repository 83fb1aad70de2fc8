/*
 * Tests how the signal warden turns a received signal into a SignalError, warnings, debug records,
 * debugger traces, consoles or worker tear-downs, depending on what the global worker registry
 * holds. The fixture holds a HandlerGuard for every handled signal, swaps out the registry,
 * installs a Recorder as the debugger and attaches a memory handler at DEBUG to the warden's
 * logger. TearDown undoes each of these steps. Most tests raise a signal and then call
 * check_signals, where the pending signal is dispatched. Others call the handler, console or exit
 * hooks directly, or run them in a child process.
 */
#include "sigwarden/sigwarden.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "host/debugger.h"
#include "host/eventloop.h"
#include "host/log.h"
#include "host/process.h"
#include "support/live_workers.h"

namespace plindo::glimmet::sigwarden {
namespace {

using plindo::signals::Frame;
using plindo::signals::FramePtr;

// The signals whose handlers the fixture guards in every test, and which
// InstallingTwiceGivesTheSameHandlers expects install_signal_handlers to cover; the dispatch table
// also gets one empty-registry case per entry.
const int kHandled[] = {SIGUSR2, SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGPIPE, SIGTERM, SIGBUS, SIGSYS, SIGTRAP};

// A scripted worker: shutting_down reports a flag, and tear_down_topology logs "<name> torn down"
// (or "torn down quietly" when raise_stored_exception is false), then marks itself shutting so a
// second pass skips it. When fail is set it throws after logging.
struct FakeWorker : utils::LiveWorker {
  explicit FakeWorker(bool shutting, std::vector<std::string>* log = nullptr, std::string name = "")
      : shutting(shutting), log(log), name(std::move(name)) {}
  bool shutting_down() const override { return shutting; }
  void tear_down_topology(bool raise_stored_exception) override {
    if (log) log->push_back(name + (raise_stored_exception ? " torn down" : " torn down quietly"));
    shutting = true;
    if (fail) throw RuntimeError(name + " tear-down failed");
  }
  // Public and mutable so a test can reset a worker to live after a tear-down has set it.
  bool shutting;
  std::vector<std::string>* log;
  std::string name;
  // Set to make tear_down_topology throw RuntimeError once it has logged and set shutting.
  bool fail = false;
};

// Counts set_trace calls, which is how SIGQUIT openings are measured, and keeps each interact
// banner with its namespace, which is how SIGUSR1 consoles are measured; post_mortem does nothing.
struct Recorder : plindo::debugger::Debugger {
  int traces = 0;
  std::vector<std::pair<std::string, Node>> consoles;
  void post_mortem(std::exception_ptr) override {}
  void set_trace(FramePtr) override { ++traces; }
  void interact(const std::string& banner, const Node& ns) override { consoles.emplace_back(banner, ns); }
};

class Sigwarden : public ::testing::Test {
 protected:
  void SetUp() override {
    // The guards are taken before anything else and cleared only at the very end of TearDown,
    // after the registry and debugger have been put back.
    for (int s : kHandled) guards_.push_back(std::make_unique<plindo::signals::HandlerGuard>(s));
    // Saves the registry and then empties it, so every test starts with no workers.
    saved_registry_ = registry();
    registry().clear();
    debugger_ = std::make_shared<Recorder>();
    plindo::debugger::set_debugger(debugger_);
    records_ = std::make_shared<log::MemoryHandler>();
    logger_.add_handler(records_);
    logger_.set_level(log::DEBUG);
  }
  // Undoes SetUp: detaches the log handler, resets the level, drops the debugger, restores the
  // saved registry, then releases the handler guards.
  void TearDown() override {
    logger_.remove_handler(records_);
    logger_.set_level(log::NOTSET);
    plindo::debugger::set_debugger(nullptr);
    registry() = saved_registry_;
    guards_.clear();
  }
  // The global worker list that the warden reads; tests overwrite it directly.
  static std::vector<std::shared_ptr<utils::LiveWorker>>& registry() {
    return utils::vodavuv_globals().vodavuv_instances;
  }

  std::vector<std::unique_ptr<plindo::signals::HandlerGuard>> guards_;
  std::vector<std::shared_ptr<utils::LiveWorker>> saved_registry_;
  std::shared_ptr<Recorder> debugger_;
  std::shared_ptr<log::MemoryHandler> records_;
  log::Logger logger_ = log::getLogger("plindo.glimmet.sigwarden");
};

// Entries: 'L' live, 'S' shutting down, '0' null.
struct DispatchCase {
  // One character per registry entry, using the codes above.
  const char* registry;
  int signum;
  // Whether check_signals is expected to throw SignalError.
  bool raises;
  // Expected number of "Ignoring received ... shutting down already" warnings.
  int warnings;
  // Expected number of set_trace calls on the Recorder.
  int debugger_opens;
  // Expected DEBUG messages, in order.
  std::vector<std::string> debug_records;
};

// Read from the table: an empty or all-null registry makes every signal a no-op. A live worker
// gives SignalError plus one "Received N signal" record, and each shutting worker adds a warning.
// For example, "SSL" with SIGINT gives two warnings and then the error. "SS" gives warnings only.
// SIGUSR2 has its own record and no warning. SIGQUIT opens the debugger once per non-null entry,
// whatever its state, and raises nothing.
TEST_F(Sigwarden, RegistryTableThroughTheRealDispatcher) {
  const std::string term = "Received " + std::to_string(SIGTERM) + " signal";
  std::vector<DispatchCase> cases = {
      {"", SIGTERM, false, 0, 0, {}},
      {"", SIGINT, false, 0, 0, {}},
      {"", SIGQUIT, false, 0, 0, {}},
      {"00", SIGTERM, false, 0, 0, {}},
      {"L", SIGTERM, true, 0, 0, {term}},
      {"SL", SIGHUP, true, 1, 0, {"Received " + std::to_string(SIGHUP) + " signal"}},
      {"SS", SIGTERM, false, 2, 0, {}},
      {"SSL", SIGINT, true, 2, 0, {"Received " + std::to_string(SIGINT) + " signal"}},
      {"SL", SIGUSR2, true, 0, 0, {"Received exit signal due to async exception (SIGUSR2)"}},
      {"LS0L", SIGQUIT, false, 0, 3, std::vector<std::string>(3, "Received SIGQUIT : entering debugger")},
  };
  // Every handled signal against an empty registry: no error, warning, trace or record.
  for (int s : kHandled) cases.push_back({"", s, false, 0, 0, {}});
  // Installed once for the whole table; each case rebuilds the registry and resets records and
  // trace count instead.
  install_signal_handlers();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("registry '") + c.registry + "', signal " + std::to_string(c.signum));
    registry().clear();
    for (const char* e = c.registry; *e; ++e)
      registry().push_back(*e == '0' ? nullptr : std::make_shared<FakeWorker>(*e == 'S'));
    records_->clear();
    debugger_->traces = 0;
    // Created per case so the warning count covers only this signal.
    log::warnings::CatchWarnings warnings;
    // raise delivers the signal to this thread; its effect is checked at check_signals just below.
    raise(c.signum);
    bool raised = false;
    try {
      plindo::signals::check_signals();
    } catch (const SignalError& e) {
      raised = true;
      EXPECT_EQ(e.signum(), c.signum);
      // The error carries the frame of the point where it was dispatched.
      EXPECT_NE(e.frame(), nullptr);
    }
    EXPECT_EQ(raised, c.raises);
    EXPECT_EQ(static_cast<int>(warnings.records().size()), c.warnings);
    // Warnings name the signal by number, never by name.
    for (const auto& w : warnings.messages())
      EXPECT_EQ(w, "Ignoring received " + std::to_string(c.signum) + " signal -- shutting down already");
    EXPECT_EQ(debugger_->traces, c.debugger_opens);
    EXPECT_EQ(records_->messages(log::DEBUG), c.debug_records);
  }
}

// Numbers that no signal name carries: 100 (no such signal, handed to the
// dispatcher directly) and a real-time signal without a name of its own (sent
// for real and dispatched at the next safe point).
TEST_F(Sigwarden, UnnamedSignalNumbersGoThroughTheDispatcherByNumber) {
  // SIGRTMIN + 1 is confirmed to be absent from signal_names, so the only way to name it is by its
  // number.
  const int unnamed_rt = SIGRTMIN + 1;
  for (const auto& [name, number] : plindo::signals::signal_names()) ASSERT_NE(number, unnamed_rt) << name;
  plindo::signals::HandlerGuard keep(unnamed_rt);
  // The handler is put on this signal directly, and the guard above restores the previous one when
  // the test ends.
  plindo::signals::install_handler(unnamed_rt, &_signal_handler);
  struct Case {
    const char* registry;
    int signum;
    bool sent;
  };
  const Case cases[] = {{"L", 100, false},
                        {"SL", 100, false},
                        {"S", 100, false},
                        {"L", unnamed_rt, true},
                        {"SL", unnamed_rt, true}};
  for (const auto& c : cases) {
    const std::string number = std::to_string(c.signum);
    SCOPED_TRACE(std::string("registry '") + c.registry + "', signal " + number);
    registry().clear();
    for (const char* e = c.registry; *e; ++e) registry().push_back(std::make_shared<FakeWorker>(*e == 'S'));
    // A SignalError is expected exactly when the registry holds a live worker.
    const bool live = std::string(c.registry).find('L') != std::string::npos;
    records_->clear();
    log::warnings::CatchWarnings warnings;
    bool raised = false;
    try {
      if (c.sent) {
        raise(c.signum);
        plindo::signals::check_signals();
      } else {
        // 100 cannot be raised, so the handler is called as the signal would call it, with no
        // frame.
        _signal_handler(c.signum, nullptr);
      }
    } catch (const SignalError& e) {
      raised = true;
      EXPECT_EQ(e.signum(), c.signum);
      EXPECT_EQ(e.signame(), number);
      EXPECT_EQ(e.message(), "SIGNAL RECEIVED: " + number);
    }
    EXPECT_EQ(raised, live);
    // One warning when any entry is shutting, including "S" alone, which also gives no error and
    // no record.
    EXPECT_EQ(warnings.messages(),
              std::vector<std::string>(std::string(c.registry).find('S') != std::string::npos ? 1 : 0,
                                       "Ignoring received " + number + " signal -- shutting down already"));
    EXPECT_EQ(records_->messages(log::DEBUG),
              live ? std::vector<std::string>{"Received " + number + " signal"} : std::vector<std::string>{});
  }
}

// signame falls back to the decimal number when the signal has no name, so SignalError(100) reads
// "SIGNAL RECEIVED: 100". The tree round trip below must give back a SignalError, not a generic
// error.
TEST_F(Sigwarden, SignalErrorCarriesNumberFrameAndName) {
  auto frame = std::make_shared<Frame>();
  SignalError term(SIGTERM, frame);
  EXPECT_EQ(term.signum(), SIGTERM);
  EXPECT_EQ(term.frame(), frame);
  EXPECT_EQ(term.signame(), "SIGTERM");
  EXPECT_STREQ(term.what(), "SIGNAL RECEIVED: SIGTERM");
  EXPECT_EQ(exception_summary(std::make_exception_ptr(term)), "SignalError: SIGNAL RECEIVED: SIGTERM");
  EXPECT_EQ(SignalError(SIGSEGV, nullptr).signame(), "SIGSEGV");
  SignalError odd(100, nullptr);
  EXPECT_EQ(odd.signame(), "100");
  EXPECT_STREQ(odd.what(), "SIGNAL RECEIVED: 100");
  EXPECT_EQ(odd._get_signame(), "100");

  // An ordinary error, and the same kind again after a trip through a tree.
  try {
    throw SignalError(SIGHUP, nullptr);
  } catch (const std::exception& e) {
    auto back = exception_from_tree(exception_to_tree(std::current_exception()));
    try {
      std::rethrow_exception(back);
    } catch (const SignalError& again) {
      EXPECT_EQ(again.signum(), SIGHUP);
      EXPECT_EQ(again.signame(), "SIGHUP");
    }
  }
}

// A second install keeps every handler in place, and dispatch still works: one live worker plus
// SIGTERM gives SignalError.
TEST_F(Sigwarden, InstallingTwiceGivesTheSameHandlers) {
  install_signal_handlers();
  install_signal_handlers();
  for (int s : kHandled) EXPECT_TRUE(plindo::signals::has_handler(s)) << s;
  registry().push_back(std::make_shared<FakeWorker>(false));
  raise(SIGTERM);
  EXPECT_THROW(plindo::signals::check_signals(), SignalError);
}

// kill sends the signal asynchronously; the 120-second sleep must be cut short by the SignalError,
// and FAIL catches a sleep that runs to the end.
TEST_F(Sigwarden, RealSigtermSurfacesAtTheNextSafePoint) {
  install_signal_handlers();
  registry().push_back(std::make_shared<FakeWorker>(false));
  ::kill(getpid(), SIGTERM);
  try {
    plindo::signals::sleep(120);
    FAIL() << "the sleep was not interrupted";
  } catch (const SignalError& e) {
    EXPECT_EQ(e.signum(), SIGTERM);
    EXPECT_EQ(e.message(), "SIGNAL RECEIVED: SIGTERM");
  }
}

// The signal is sent inside the coroutine before its await. The error must escape
// run_until_complete, and the code after the await must never run.
TEST_F(Sigwarden, SigtermSurfacesOutOfARunningCoroutine) {
  install_signal_handlers();
  registry().push_back(std::make_shared<FakeWorker>(false));
  bool finished = false;
  auto launch = [&]() -> asio::awaitable<void> {
    ::kill(getpid(), SIGTERM);
    co_await plindo::eventloop::async_sleep(120);
    finished = true;
  };
  EXPECT_THROW(plindo::eventloop::run_until_complete(launch()), SignalError);
  EXPECT_FALSE(finished);
  // The loop is closed after the failed run.
  plindo::eventloop::close();
}

// No install_signal_handlers call here: the SIGUSR1 handler is expected to be present already.
// check_signals passes its map to the console namespace, and opening the console writes no log
// record.
TEST_F(Sigwarden, Sigusr1OpensTheConsoleFromLoadOn) {
  // Installed when the library was loaded, before any launch.
  EXPECT_TRUE(plindo::signals::has_handler(SIGUSR1));
  plindo::signals::HandlerGuard keep(SIGUSR1);
  raise(SIGUSR1);
  plindo::signals::check_signals(Node::map({{"device", "R1"}}));
  ASSERT_EQ(debugger_->consoles.size(), 1u);
  const auto& [banner, ns] = debugger_->consoles[0];
  // The banner must start with exactly this 54-character text, followed by the stack.
  const std::string fixed = "Signal recieved : entering python shell.\\nTraceback:\\n";
  ASSERT_EQ(fixed.size(), 54u);
  EXPECT_EQ(banner.substr(0, 54), fixed);
  EXPECT_GT(banner.size(), 54u);  // the stack follows
  EXPECT_TRUE(ns.at("_frame").is_object());
  EXPECT_EQ(ns.at("device"), Node("R1"));
  EXPECT_TRUE(records_->records().empty());
}

// Before the warden's handlers are installed, SIGINT surfaces as KeyboardInterrupt. After
// installation, with a live worker registered, it surfaces as SignalError. The test is skipped
// when SIGINT had no handler at start.
TEST_F(Sigwarden, SigintBeforeTheCommonHandlerIsAKeyboardInterrupt) {
  if (!plindo::signals::has_handler(SIGINT)) GTEST_SKIP() << "SIGINT was not at its default action at start";
  registry().push_back(std::make_shared<FakeWorker>(false));
  raise(SIGINT);
  EXPECT_THROW(plindo::signals::check_signals(), KeyboardInterrupt);
  install_signal_handlers();
  raise(SIGINT);
  EXPECT_THROW(plindo::signals::check_signals(), SignalError);
}

// The banner is the fixed text followed by the frame's stack lines joined as they are. The
// namespace merges frame globals, locals and "_frame", and a local wins on any clash: "x" reads
// "local" and a local "_frame" hides the frame itself.
TEST_F(Sigwarden, ConsoleNamespaceLocalsWinOverGlobalsAndTheFrame) {
  auto frame = std::make_shared<Frame>();
  frame->set_stack({"  at main\n", "  at launch\n"});
  frame->globals = Node::map({{"a", 1}, {"x", "global"}});
  frame->locals = Node::map({{"x", "local"}, {"_frame", "shadow"}});
  _break_into_debug(SIGUSR1, frame);
  ASSERT_EQ(debugger_->consoles.size(), 1u);
  const auto& [banner, ns] = debugger_->consoles[0];
  EXPECT_EQ(banner, "Signal recieved : entering python shell.\\nTraceback:\\n  at main\n  at launch\n");
  EXPECT_EQ(ns.keys(), (std::vector<std::string>{"_frame", "a", "x"}));
  EXPECT_EQ(ns.at("x"), Node("local"));
  EXPECT_EQ(ns.at("_frame"), Node("shadow"));
  EXPECT_EQ(ns.at("a"), Node(1));

  auto plain = std::make_shared<Frame>();
  // With no locals or globals, "_frame" is the frame that was passed in.
  _break_into_debug(SIGUSR1, plain);
  EXPECT_EQ(debugger_->consoles[1].second.at("_frame").as<Frame>(), plain);
}

// Shutting workers and null entries are skipped, and live ones are torn down in registry order
// with raise_stored_exception true. One DEBUG record "In _exit_handler." is written per call.
TEST_F(Sigwarden, ExitHandlerTearsDownLiveWorkersInOrder) {
  std::vector<std::string> torn;
  auto a = std::make_shared<FakeWorker>(false, &torn, "A");
  auto b = std::make_shared<FakeWorker>(false, &torn, "B");
  registry() = {std::make_shared<FakeWorker>(true, &torn, "S"), nullptr, a, b};
  _exit_handler();
  EXPECT_EQ(torn, (std::vector<std::string>{"A torn down", "B torn down"}));
  EXPECT_EQ(records_->messages(log::DEBUG), std::vector<std::string>{"In _exit_handler."});

  torn.clear();
  // The first call left both workers shutting; they are reset so the second call reaches them
  // again.
  a->shutting = b->shutting = false;
  a->fail = true;
  // A throwing tear-down propagates and stops the walk, so B is not reached.
  EXPECT_THROW(_exit_handler(), RuntimeError);
  EXPECT_EQ(torn, std::vector<std::string>{"A torn down"});
}

TEST_F(Sigwarden, InstalledExitHandlerRunsWhenTheProcessEnds) {
  namespace fs = std::filesystem;
  // The marker path includes this process id; any leftover file is removed first so only the child
  // can create it.
  fs::path marker = fs::temp_directory_path() / ("glimmet-exit-" + std::to_string(getpid()));
  fs::remove(marker);
  struct MarkingWorker : utils::LiveWorker {
    fs::path marker;
    bool shutting_down() const override { return false; }
    void tear_down_topology(bool) override { std::ofstream(marker) << "torn down"; }
  };
  // Everything that changes runs in the child: its registry holds one marking worker, and the
  // installed exit handler must run during std::exit and write the marker.
  plindo::process::Process child([&] {
    auto w = std::make_shared<MarkingWorker>();
    w->marker = marker;
    registry() = {w};
    _install_exit_handler();
    std::exit(0);  // a normal end of the process
  });
  child.start();
  // Waits at most 60 seconds for the child.
  ASSERT_TRUE(child.join(60));
  EXPECT_EQ(child.exitcode(), 0);
  EXPECT_TRUE(fs::exists(marker));
  fs::remove(marker);
}

}  // namespace
}  // namespace plindo::glimmet::sigwarden
