// The stored-error model and the launch and tear-down that route the plug-in
// hooks' failures through it, with hooks running on the real event loop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

#include "bases/bases.h"
#include "bases/test_support.h"
#include "host/error.h"
#include "host/eventloop.h"
#include "host/process.h"
#include "host/signals.h"
#include "host/yaml.h"
#include "sigwarden/sigwarden.h"
#include "support/exceptions.h"

// Designated initialisers name only the arguments a test gives.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace plindo::glimmet::bases {
namespace {

using testing::BasesTest;
using testing::SignalHandlersGuard;

// An orchestrator whose hooks report to the test and do what it asks.
class HookWorker : public VodavUvWorkerBase {
 public:
  // Records itself, runs the test's callback, then acts on signal_in_launch: a positive number is
  // raised in this process before the wait, a negative one skips the raise so that the wait is
  // left for a signal from elsewhere to cut short, and zero returns at once.
  asio::awaitable<void> _launch_topology() override {
    if (events) events->push_back("launch hook");
    if (on_launch) on_launch(*this);
    if (signal_in_launch) {
      if (signal_in_launch > 0) ::raise(signal_in_launch);
      co_await plindo::eventloop::async_sleep(30);
    }
    co_return;
  }
  // Records itself before running the callback, so a callback that throws still leaves "tear-down
  // hook" in the list, which the failing-hook cases rely on.
  asio::awaitable<void> _tear_down_topology() override {
    if (events) events->push_back("tear-down hook");
    if (on_tear_down) on_tear_down(*this);
    co_return;
  }
  // Throwing before the base runs means no hook, no shutting_down_ flag and no loop close, so the
  // only "shutdown" the caller then sees comes from the raise.
  void tear_down_topology(bool raise_stored_exception = true) override {
    if (fail_tear_down) throw RuntimeError(*fail_tear_down);
    VodavUvWorkerBase::tear_down_topology(raise_stored_exception);
  }
  // With returning_raise set the raise returns normally, which shows whether the caller cleared
  // its pending error before raising rather than after.
  void _raise_exception(std::exception_ptr e) override {
    if (returning_raise) return;
    VodavUvWorkerBase::_raise_exception(e);
  }

  // Points at the fixture's list once make() has run; left null, the hooks record nothing.
  std::vector<std::string>* events = nullptr;
  // Called from inside the running hooks, so whatever they throw or store takes the same path as a
  // hook's own failure.
  std::function<void(HookWorker&)> on_launch, on_tear_down;
  // Zero: no signal and no wait; positive: raise that signal and then wait; negative: wait only.
  int signal_in_launch = 0;
  // When set, its text, which may be empty, becomes the message of the error the overridden
  // tear-down throws.
  std::optional<std::string> fail_tear_down;
  bool returning_raise = false;
};

PLINDO_REGISTER_CLASS(HookWorker, VodavUvWorkerBase, "glimmet_tests.workers.HookWorker");

// An orchestrator that brings its devices up one per wait, from its launch
// hook and from a task the hook spawned, and whose tear-down releases, one
// per wait, every device that is up when it begins. A signal comes once
// `signal_after` devices are up.
class StepwiseWorker : public VodavUvWorkerBase {
 public:
  // The spawned task and the awaited one both append to the shared `up` list, so signal_after
  // counts devices from either. Only the awaited one can be caught here; an aborted wait is
  // recorded and rethrown so the launch still fails.
  asio::awaitable<void> _launch_topology() override {
    asio::co_spawn(co_await asio::this_coro::executor, bring_up("spawned-"), asio::detached);
    try {
      co_await bring_up("dev-");
    } catch (const std::system_error& e) {
      if (e.code() == asio::error::operation_aborted) events.push_back("launch cancelled");
      throw;
    }
  }
  // Walks a copy of `up`, because a spawned bring-up still running could append to the live list
  // during the waits and invalidate the loop. With signal_in_tear_down set, each device raises
  // that signal and then waits long enough for the wait to be aborted rather than finish.
  asio::awaitable<void> _tear_down_topology() override {
    events.push_back("tear-down");
    std::vector<std::string> release = up;
    for (const auto& device : release) {
      if (signal_in_tear_down) ::raise(signal_in_tear_down);
      try {
        co_await plindo::eventloop::async_sleep(signal_in_tear_down ? 120 : 0.002);
      } catch (const std::system_error& e) {
        if (e.code() == asio::error::operation_aborted) events.push_back("tear-down cancelled");
        throw;
      }
      events.push_back("release " + device);
    }
    // Long enough for what a launch left running to show itself.
    for (int i = 0; i < 20; ++i) co_await plindo::eventloop::async_sleep(0.002);
  }

  std::vector<std::string> events, up;
  size_t signal_after = 1;
  int signal_in_tear_down = 0;

 private:
  // Brings up at most 100 devices, one after each short wait. SIGTERM is raised only when the
  // shared count equals signal_after exactly; since the count only grows, that happens once. With
  // signal_after 2 the second device may be dev-1 or spawned-1, whichever wait ends second.
  asio::awaitable<void> bring_up(std::string prefix) {
    for (int i = 1; i <= 100; ++i) {
      co_await plindo::eventloop::async_sleep(0.002);
      up.push_back(prefix + std::to_string(i));
      events.push_back("up " + up.back());
      if (up.size() == signal_after) ::raise(SIGTERM);
    }
  }
};

PLINDO_REGISTER_CLASS(StepwiseWorker, VodavUvWorkerBase, "glimmet_tests.workers.StepwiseWorker");

class Lifecycle : public BasesTest {
 protected:
  // Clearing the records drops construction's log lines, so each test checks only what its own
  // calls log.
  std::shared_ptr<HookWorker> make(WorkerArgs args = {}) {
    auto w = VodavUvWorkerBase::create<HookWorker>(std::move(args));
    w->events = &events;
    records->clear();
    return w;
  }

  // Runs `f`, expecting it to raise; gives the error.
  template <class F>
  std::exception_ptr raised_by(F&& f) {
    try {
      f();
    } catch (...) {
      return std::current_exception();
    }
    ADD_FAILURE() << "nothing was raised";
    return nullptr;
  }

  // Gives nullptr for an error that is not a plindo::Error or that carries no cause.
  static std::exception_ptr cause_of(const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const plindo::Error& err) {
      return err.cause();
    } catch (...) {
    }
    return nullptr;
  }

  // The two lines log_stored writes: the repr of the pending error, then the user-facing message.
  static std::string stored_message(const std::string& repr, const std::string& text) {
    return "The following exception was stored : " + repr + "\n" + text;
  }

  SignalHandlersGuard signal_guard;
};

// ---------------------------------------------------------------------------
// Stored errors

TEST_F(Lifecycle, NothingPendingMeansNothingHappens) {
  // With nothing pending the call returns at its first check: no tear-down, no shutdown request,
  // no log.
  auto w = make();
  w->_raise_stored_exception_if_present();
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(messages().empty());
}

TEST_F(Lifecycle, ALaterErrorIsChainedToThePendingOne) {
  auto w = make();
  auto first = std::make_exception_ptr(RuntimeError("first"));
  auto second = std::make_exception_ptr(ValueError("second"));
  w->_store_exception(first);
  w->_store_exception(second);
  // The first store found nothing pending and kept `first` as given; the second was chained in
  // place, so the same pointer is now pending with `first` as its cause, and each store logged one
  // pair of lines.
  EXPECT_EQ(w->_loop_stored_exception, second);
  EXPECT_EQ(cause_of(second), first);
  EXPECT_EQ(messages(plindo::log::ERROR), (std::vector<std::string>{
                                              stored_message("RuntimeError('first')", "first"),
                                              stored_message("ValueError('second')", "second"),
                                          }));
}

struct SignalCase {
  bool interactive;
  int signum;
  size_t logged;
};

TEST_F(Lifecycle, AnInteractiveWorkerStaysQuietAboutControlC) {
  // Interactive SIGINT logs nothing: the signal store is quiet by its own number, and the
  // termination error is quiet because the handled SignalError becomes its context. Interactive
  // SIGTERM and non-interactive SIGINT log both stores.
  const SignalCase cases[] = {{true, SIGINT, 0}, {true, SIGTERM, 2}, {false, SIGINT, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.interactive) + " " + std::to_string(c.signum));
    auto w = make({.interactive = c.interactive});
    try {
      throw sigwarden::SignalError(c.signum, nullptr);
    } catch (const sigwarden::SignalError&) {
      auto signal_error = std::current_exception();
      w->_store_exception(signal_error);
      // Stored inside the catch, so the SignalError being handled is set as this error's context
      // as well as its cause.
      w->_store_exception(std::make_exception_ptr(exceptions::TopologyTerminatedDueToSignal()));
      EXPECT_EQ(cause_of(w->_loop_stored_exception), signal_error);
    }
    EXPECT_EQ(plindo::exception_type_name(w->_loop_stored_exception), "TopologyTerminatedDueToSignal");
    EXPECT_EQ(messages(plindo::log::ERROR).size(), c.logged);
  }
}

TEST_F(Lifecycle, TheSignalMayComeFromTheErrorBeingHandled) {
  // A SignalError numbered 0 gives log_stored no signal of its own, so it falls back to the
  // context's SIGINT and stays quiet.
  auto w = make({.interactive = true});
  try {
    throw sigwarden::SignalError(SIGINT, nullptr);
  } catch (const sigwarden::SignalError&) {
    // Made while the interrupt is handled, so the interrupt is its context.
    w->_store_exception(std::make_exception_ptr(sigwarden::SignalError(0, nullptr)));
  }
  EXPECT_NE(w->_loop_stored_exception, nullptr);
  EXPECT_TRUE(messages().empty());
}

TEST_F(Lifecycle, AForeignErrorChainedDuringAnInterruptIsQuietToo) {
  // A plug-in's own std:: error, stored over a pending one while Control-C is
  // being handled: the interrupt is the context of what is now pending.
  auto w = make({.interactive = true});
  auto pending = std::make_exception_ptr(RuntimeError("pending"));
  w->_store_exception(pending);
  records->clear();
  try {
    throw sigwarden::SignalError(SIGINT, nullptr);
  } catch (const sigwarden::SignalError&) {
    // A std::runtime_error cannot hold a cause, so it is rebuilt from its tree form as a package
    // error with the same message; the rebuilt object becomes pending, with the earlier error as
    // cause and the SIGINT as context.
    w->_store_exception(std::make_exception_ptr(std::runtime_error("plug-in gave up")));
  }
  EXPECT_EQ(plindo::exception_message(w->_loop_stored_exception), "plug-in gave up");
  EXPECT_EQ(cause_of(w->_loop_stored_exception), pending);
  EXPECT_TRUE(messages().empty());
}

TEST_F(Lifecycle, AnInterruptIsNotKeptWhileAnErrorIsPending) {
  auto w = make();
  auto pending = std::make_exception_ptr(RuntimeError("pending"));
  w->_store_exception(pending);
  records->clear();
  // A KeyboardInterrupt is not a std::exception, so it is rethrown unchanged and nothing is
  // chained, stored or logged.
  EXPECT_THROW(w->_store_exception(std::make_exception_ptr(plindo::KeyboardInterrupt{})),
               plindo::KeyboardInterrupt);
  EXPECT_EQ(w->_loop_stored_exception, pending);
  EXPECT_TRUE(messages().empty());
}

TEST_F(Lifecycle, RaisingWithoutTearDownRequestsTheShutdownFirst) {
  auto w = make();
  // Counts as in scope, so the raise logs the user-facing message as an error line.
  w->called_as_context_mgr = true;
  w->_store_exception(std::make_exception_ptr(RuntimeError("boom")));
  records->clear();
  // Without a tear-down the only shutdown request comes from the raise itself.
  auto e = raised_by([&] { w->_raise_stored_exception_if_present(false); });
  EXPECT_EQ(plindo::exception_summary(e), "RuntimeError: boom");
  EXPECT_EQ(events, std::vector<std::string>{"shutdown"});
  EXPECT_EQ(w->_loop_stored_exception, nullptr);
  EXPECT_EQ(messages(), std::vector<std::string>{"boom"});
  // Cleared: a second call does nothing.
  w->_raise_stored_exception_if_present();
  EXPECT_EQ(events, std::vector<std::string>{"shutdown"});
}

TEST_F(Lifecycle, RaisingTearsTheTopologyDownFirst) {
  auto w = make();
  w->_store_exception(std::make_exception_ptr(RuntimeError("boom")));
  records->clear();
  auto e = raised_by([&] { w->_raise_stored_exception_if_present(); });
  EXPECT_EQ(plindo::exception_summary(e), "RuntimeError: boom");
  // The first "shutdown" ends tear_down_topology(false), which does not raise; the second comes
  // from the raise.
  EXPECT_EQ(events, (std::vector<std::string>{"tear-down hook", "shutdown", "shutdown"}));
  EXPECT_TRUE(w->shutting_down());
  EXPECT_FALSE(w->event_loop_alive());
  // Not in scope and not under the job runner: only the tear-down's info lines, no error lines.
  EXPECT_TRUE(messages(plindo::log::ERROR).empty());
}

TEST_F(Lifecycle, AFailingTearDownIsStoredOverThePendingError) {
  struct Case {
    const char* what;
    bool in_scope;
    std::optional<std::string> fail_tear_down;  // tear_down_topology itself fails
    bool hook_fails;                            // its hook fails
    std::vector<std::string> errors;            // error lines of the bases logger
  };
  // An empty text gives the short failure line, then the stored pair, then the empty user message.
  // Outside the scope only the stored pair is logged. A failing hook is caught inside
  // tear_down_topology, whose line reads "due to exception" without "an".
  const Case cases[] = {
      {"tear-down fails with an empty text, in scope",
       true,
       "",
       false,
       {"tear_down_topology failed due to an exception.", stored_message("RuntimeError()", ""), ""}},
      {"tear-down fails with a text, in scope",
       true,
       "stuck",
       false,
       {"tear_down_topology failed due to an exception : stuck",
        stored_message("RuntimeError('stuck')", "stuck"), "stuck"}},
      {"tear-down fails outside the scope",
       false,
       "stuck",
       false,
       {stored_message("RuntimeError('stuck')", "stuck")}},
      {"the hook fails, in scope",
       true,
       std::nullopt,
       true,
       {"tear_down_topology failed due to exception : hook", stored_message("RuntimeError('hook')", "hook"),
        "hook"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    auto w = make();
    w->called_as_context_mgr = c.in_scope;
    auto first = std::make_exception_ptr(ValueError("first"));
    w->_store_exception(first);
    w->fail_tear_down = c.fail_tear_down;
    if (c.hook_fails) w->on_tear_down = [](HookWorker&) { throw RuntimeError("hook"); };
    records->clear();
    auto e = raised_by([&] { w->_raise_stored_exception_if_present(); });
    EXPECT_EQ(plindo::exception_type_name(e), "RuntimeError");
    EXPECT_EQ(messages(plindo::log::ERROR), c.errors);
    // The user's error is the tear-down's failure, chained to the first one.
    std::exception_ptr failure = w->_loop_stored_exception;
    // The pending slot is cleared before the raise, so the chain shows only on the raised error.
    EXPECT_EQ(failure, nullptr);
    EXPECT_EQ(plindo::exception_type_name(cause_of(e)), "ValueError");
    // Every case ends with the raise's own shutdown request, whether or not the base tear-down
    // ran.
    EXPECT_EQ(events.back(), "shutdown");
  }
}

TEST_F(Lifecycle, OutsideAWorkerServerTheShutdownRequestIsANoOp) {
  // With no hook installed the shutdown request does nothing, and the raise still rethrows the
  // user form of the error.
  set_worker_server_shutdown_hook(nullptr);
  auto w = make();
  auto e = raised_by([&] { w->_raise_exception(std::make_exception_ptr(ValueError("plain"))); });
  EXPECT_EQ(plindo::exception_summary(e), "ValueError: plain");
}

TEST_F(Lifecycle, AReplacedRaiseThatReturnsStillClearsThePendingError) {
  auto w = make();
  w->returning_raise = true;
  w->_store_exception(std::make_exception_ptr(RuntimeError("kept?")));
  // The pending error is cleared before the raise, so a raise that returns still leaves the slot
  // empty.
  w->_raise_stored_exception_if_present(false);
  EXPECT_EQ(w->_loop_stored_exception, nullptr);
}

// ---------------------------------------------------------------------------
// Launch and tear-down

const char* kLogical = "devices:\n  R1:\n    logical: true\n    type: router\n";

TEST_F(Lifecycle, AHelpWorkerNeitherLaunchesNorTearsDown) {
  auto w = make();
  // help makes the launch return at once and the tear-down take its early branch, which only asks
  // for a shutdown, so the loop is never closed.
  w->help = true;
  w->launch_topology();
  w->tear_down_topology();
  EXPECT_EQ(events, std::vector<std::string>{"shutdown"});
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(w->event_loop_alive());
}

TEST_F(Lifecycle, AScopeLaunchesAndTearsDownOnTheEventLoop) {
  // The logical testbed comes in through the command line that construction parses, not through
  // the named arguments.
  plindo::sys::set_argv(
      std::vector<std::string>{"bases_test", "-logical_testbed_file", write_file("l.yaml", kLogical)});
  auto w = make({.vodavuv_log_level = "info"});
  // The hook leaves a testbed, but with no output name and no job runner the write step returns
  // without touching the disk.
  w->on_launch = [](HookWorker& self) {
    self.testbed_config["devices"] = Node::map({{"sim-R1", Node::map()}});
  };
  with_scope(*w, [&](HookWorker& self) {
    EXPECT_TRUE(self.called_as_context_mgr);
    EXPECT_NE(self.launch_topology_task, nullptr);
    EXPECT_TRUE(self.launch_topology_task->done);
  });
  EXPECT_EQ(events, (std::vector<std::string>{"launch hook", "tear-down hook", "shutdown"}));
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"Launching dynamic topology ...", "Launching topology...",
                                      "Topology has been launched.", "Tearing down dynamic topology ...",
                                      "Tearing down topology...", "Topology has been torn down."}));
  EXPECT_FALSE(w->event_loop_alive());
  EXPECT_TRUE(w->shutting_down());
  // The process gets a fresh loop after the worker's was closed.
  EXPECT_NE(&plindo::eventloop::get_event_loop(), nullptr);

  // Leaving again only repeats the shutdown request.
  records->clear();
  // shutting_down_ is already set, so tear_down_topology takes its early branch: one more shutdown
  // request and no second hook.
  w->exit();
  EXPECT_EQ(events.back(), "shutdown");
  EXPECT_EQ(messages(), std::vector<std::string>{"Tearing down dynamic topology ..."});
}

TEST_F(Lifecycle, AFailedLaunchIsTornDownAndRaisedToTheCaller) {
  plindo::sys::set_argv(
      std::vector<std::string>{"bases_test", "-logical_testbed_file", write_file("l.yaml", kLogical)});
  const std::pair<const char*, const char*> cases[] = {
      {"no capacity", "launch_topology failed due to an exception : no capacity"},
      {"", "launch_topology failed due to an exception."},
  };
  for (const auto& [text, line] : cases) {
    SCOPED_TRACE(text);
    events.clear();
    auto w = make();
    std::string message = text;
    // The text is copied into the callback so each case throws its own message; an empty one gives
    // the failure line without " : ".
    w->on_launch = [message](HookWorker&) { throw RuntimeError(message); };
    auto e = raised_by([&] { w->enter(); });
    EXPECT_EQ(plindo::exception_type_name(e), "RuntimeError");
    EXPECT_EQ(plindo::exception_message(e), text);
    // The launch stores the hook's error; the raise then tears down (hook, then shutdown) and
    // raises (second shutdown).
    EXPECT_EQ(events, (std::vector<std::string>{"launch hook", "tear-down hook", "shutdown", "shutdown"}));
    auto errors = messages(plindo::log::ERROR);
    ASSERT_FALSE(errors.empty());
    // The failure line is logged only because the scope marks the worker as in scope.
    EXPECT_EQ(errors.front(), line);
    EXPECT_EQ(w->_loop_stored_exception, nullptr);
    events.clear();
    // A second exit finds the tear-down done and only requests a shutdown.
    w->exit();
    EXPECT_EQ(events, std::vector<std::string>{"shutdown"});
  }
}

TEST_F(Lifecycle, AnErrorStoredByTheHookFailsTheLaunch) {
  auto w = make();
  // An error stored without a throw: the hook returns normally, but the pending error makes the
  // launch skip its success line and the testbed write, then tear down and raise.
  w->on_launch = [](HookWorker& self) {
    self._store_exception(std::make_exception_ptr(RuntimeError("device R1 did not boot")));
  };
  auto e = raised_by([&] { w->launch_topology(); });
  EXPECT_EQ(plindo::exception_summary(e), "RuntimeError: device R1 did not boot");
  auto all = messages();
  EXPECT_EQ(std::count(all.begin(), all.end(), "Topology has been launched."), 0);
  EXPECT_EQ(events, (std::vector<std::string>{"launch hook", "tear-down hook", "shutdown", "shutdown"}));
}

TEST_F(Lifecycle, AHookThatStoresAnErrorAndThenRaisesItFailsTheLaunchOnce) {
  // The launch stores the raised error again: it is already the pending one,
  // and chaining it to itself would make a loop of causes.
  auto w = make();
  w->on_launch = [](HookWorker& self) {
    auto error = std::make_exception_ptr(RuntimeError("device R1 did not boot"));
    self._store_exception(error);
    std::rethrow_exception(error);
  };
  // The launch's own store finds this error already pending, logs it and returns without chaining,
  // so it has no cause.
  auto e = raised_by([&] { w->launch_topology(); });
  EXPECT_EQ(plindo::exception_summary(e), "RuntimeError: device R1 did not boot");
  EXPECT_EQ(cause_of(e), nullptr);
  EXPECT_EQ(events, (std::vector<std::string>{"launch hook", "tear-down hook", "shutdown", "shutdown"}));

  // An error further down the chain of the pending one is already carried by it.
  auto first = std::make_exception_ptr(RuntimeError("first"));
  auto second = std::make_exception_ptr(ValueError("second"));
  w->_store_exception(first);
  w->_store_exception(second);
  // Storing `first` again: carries() finds it as the cause of the pending `second`, so nothing
  // changes and no loop of causes is built.
  w->_store_exception(first);
  EXPECT_EQ(w->_loop_stored_exception, second);
  EXPECT_EQ(cause_of(second), first);
  EXPECT_EQ(cause_of(first), nullptr);
}

TEST_F(Lifecycle, ThePluginHooksOfTheBaseAreNotImplemented) {
  plindo::sys::set_argv(std::vector<std::string>{"bases_test"});
  // Made without a plug-in subclass, so both hooks are the base's, which throw
  // NotImplementedError.
  auto w = VodavUvWorkerBase::create<VodavUvWorkerBase>();
  records->clear();
  auto e = raised_by([&] { w->launch_topology(); });
  EXPECT_EQ(plindo::exception_type_name(e), "NotImplementedError");
  // Outside the scope the launch itself logs no failure line; storing does.
  for (const auto& m : messages(plindo::log::ERROR))
    EXPECT_EQ(m.find("launch_topology failed"), std::string::npos) << m;
  // The stored error has an empty message, so the stored line ends with an empty second line.
  EXPECT_EQ(messages(plindo::log::ERROR).front(), stored_message("NotImplementedError()", ""));
}

TEST_F(Lifecycle, ATerminationSignalDuringTheLaunchStopsItInOrder) {
  auto w = make({.vodavuv_log_level = "info"});
  // SIGTERM raised inside the hook ends its wait; the launch logs what was received, stores the
  // signal error and then the termination error chained to it.
  w->signal_in_launch = SIGTERM;
  auto e = raised_by([&] { w->launch_topology(); });
  EXPECT_EQ(plindo::exception_type_name(e), "TopologyTerminatedDueToSignal");
  EXPECT_EQ(events, (std::vector<std::string>{"launch hook", "tear-down hook", "shutdown", "shutdown"}));
  auto info = messages(plindo::log::INFO);
  EXPECT_NE(std::find(info.begin(), info.end(), "Received : SIGNAL RECEIVED: SIGTERM"), info.end());
  // Not interactive, so neither store is quiet.
  EXPECT_EQ(messages(plindo::log::ERROR).size(), 2u);  // both stored errors
}

TEST_F(Lifecycle, AnInterruptedLaunchEndsBeforeItsTearDownBegins) {
  // Signals after the first, the second and the seventh device, so the interrupt falls at
  // different points of the two bring-ups.
  for (size_t after : {1u, 2u, 7u}) {
    SCOPED_TRACE(after);
    auto w = VodavUvWorkerBase::create<StepwiseWorker>({.vodavuv_log_level = "info"});
    w->signal_after = after;
    auto e = raised_by([&] { w->launch_topology(); });
    EXPECT_EQ(plindo::exception_type_name(e), "TopologyTerminatedDueToSignal");

    const auto& ev = w->events;
    auto tear_down = std::find(ev.begin(), ev.end(), "tear-down");
    ASSERT_NE(tear_down, ev.end());
    // The launch hook saw the interrupt where it waited, before the tear-down.
    EXPECT_NE(std::find(ev.begin(), tear_down, "launch cancelled"), tear_down);
    // Nothing came up once the tear-down had begun, and all that came up was released.
    for (auto it = tear_down; it != ev.end(); ++it) EXPECT_NE(it->rfind("up ", 0), 0u) << *it;
    // At least signal_after devices came up, since the signal was raised only when that count was
    // reached.
    EXPECT_GE(w->up.size(), after);
    for (const auto& device : w->up)
      EXPECT_NE(std::find(tear_down, ev.end(), "release " + device), ev.end()) << device;
  }
}

TEST_F(Lifecycle, ASignalThatRaisesDuringATearDownEndsItsHookBeforeTheErrorIsTaken) {
  auto w = VodavUvWorkerBase::create<StepwiseWorker>({.vodavuv_log_level = "info"});
  w->up = {"dev-1"};
  w->signal_in_tear_down = SIGUSR2;  // raises even while shutting down
  // Installed here because tear_down_topology, unlike launch_topology, does not install the
  // handlers itself.
  sigwarden::install_signal_handlers();
  auto e = raised_by([&] { w->tear_down_topology(); });
  EXPECT_EQ(plindo::exception_type_name(e), "SignalError");
  // The hook's wait is aborted and the hook ends, recording that, before the error is stored and
  // raised; no device is released.
  EXPECT_EQ(w->events, (std::vector<std::string>{"tear-down", "tear-down cancelled"}));
}

TEST_F(Lifecycle, TearDownRunsItsHookOnce) {
  auto w = make({.vodavuv_log_level = "info"});
  w->on_tear_down = [](HookWorker&) { throw RuntimeError("leak"); };
  // Without the raise the hook's failure stays pending, and the request at the end of the
  // tear-down still runs.
  w->tear_down_topology(false);
  EXPECT_EQ(plindo::exception_summary(w->_loop_stored_exception), "RuntimeError: leak");
  EXPECT_EQ(events, (std::vector<std::string>{"tear-down hook", "shutdown"}));
  records->clear();
  w->tear_down_topology();  // the error is still pending, but nothing runs
  // shutting_down_ is set, so only the early branch's shutdown request runs.
  EXPECT_EQ(events, (std::vector<std::string>{"tear-down hook", "shutdown", "shutdown"}));
  EXPECT_TRUE(messages().empty());
}

TEST_F(Lifecycle, TearDownRaisesAnErrorPendingFromBefore) {
  auto w = make();
  w->_store_exception(std::make_exception_ptr(ValueError("from the launch")));
  // The hook succeeds; the earlier error is raised at the end of the tear-down, whose raise makes
  // the only shutdown request, and the final request is never reached.
  auto e = raised_by([&] { w->tear_down_topology(); });
  EXPECT_EQ(plindo::exception_summary(e), "ValueError: from the launch");
  EXPECT_EQ(events, (std::vector<std::string>{"tear-down hook", "shutdown"}));
}

TEST_F(Lifecycle, ATearDownAskedFromInsideTheLaunchHookRunsOnceTheHookHasReturned) {
  // The refusal tear_down_topology throws while the event loop is running.
  const std::string refused =
      "RuntimeError: Cannot tear the topology down from inside a running plug-in hook: the event loop is "
      "running";
  struct Case {
    const char* what;
    std::function<void(HookWorker&)> on_launch;
    std::string cause;  // of the error the caller gets; empty: none
  };
  // In the first case the refusal escapes the hook and the launch stores it with nothing pending,
  // so it has no cause. In the second the inner raise's tear-down is refused, the refusal is
  // chained over the ValueError and raised, and the launch stores what was raised with nothing
  // pending, so the ValueError remains its cause.
  const Case cases[] = {
      {"tear_down_topology itself", [](HookWorker& self) { self.tear_down_topology(); }, ""},
      {"raising a stored error, with its default tear-down",
       [](HookWorker& self) {
         self._store_exception(std::make_exception_ptr(ValueError("device R1 did not boot")));
         self._raise_stored_exception_if_present();
       },
       "ValueError: device R1 did not boot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    auto w = make();
    w->called_as_context_mgr = true;
    w->on_launch = c.on_launch;
    auto e = raised_by([&] { w->launch_topology(); });
    EXPECT_EQ(plindo::exception_summary(e), refused);
    EXPECT_EQ(cause_of(e) ? plindo::exception_summary(cause_of(e)) : "", c.cause);
    // The hook ran after the launch hook had returned, and the loop was then closed.
    auto hook = std::find(events.begin(), events.end(), "tear-down hook");
    EXPECT_EQ(std::count(events.begin(), events.end(), "tear-down hook"), 1)
        << ::testing::PrintToString(events);
    EXPECT_EQ(events.front(), "launch hook");
    EXPECT_NE(hook, events.end());
    EXPECT_EQ(events.back(), "shutdown");
    EXPECT_TRUE(w->shutting_down());
    EXPECT_FALSE(w->event_loop_alive());
    auto errors = messages(plindo::log::ERROR);
    ASSERT_FALSE(errors.empty());
    // The last error line is the user-facing message the raise logs, since the worker is in scope.
    EXPECT_EQ(errors.back(), plindo::exception_message(e));
  }
}

// The testbed a launch hook leaves.
Node actual_testbed() {
  // A non-empty testbed with a name and one device, so the write step has something to write.
  return Node::map({{"testbed", Node::map({{"name", "actual"}})},
                    {"devices", Node::map({{"sim-R1", Node::map({{"os", "yes"}, {"port", 22}})}})}});
}

// The names in a folder.
std::set<std::string> files_in(const std::string& dir) {
  // Names only, without the folder part, in sorted order; subfolders are listed by name but not
  // entered.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST_F(Lifecycle, TheActualTestbedIsWrittenWhereTheSettingsSay) {
  struct Case {
    const char* what;
    WorkerArgs args;
    Node testbed;
    std::string file;  // relative to the scratch folder; empty: none written
  };
  // The explicit name beats the job-runner path; under the runner the name is
  // testbed_<taskid>.actual.yaml, or testbed.actual.yaml without a task id; with neither, and for
  // an empty testbed even with a name, nothing is written.
  const Case cases[] = {
      {"an explicit path wins over the job runner's",
       {.tavrun = true, .taskid = 17, .runinfo_dir = dir, .tb_yaml_output_file_name = dir + "/explicit.yaml"},
       actual_testbed(),
       "explicit.yaml"},
      {"the job runner with a task id",
       {.tavrun = true, .taskid = 17, .runinfo_dir = dir},
       actual_testbed(),
       "testbed_17.actual.yaml"},
      {"the job runner without a task id",
       {.tavrun = true, .runinfo_dir = dir},
       actual_testbed(),
       "testbed.actual.yaml"},
      {"no path", {}, actual_testbed(), ""},
      {"an empty testbed", {.tb_yaml_output_file_name = dir + "/empty.yaml"}, Node::map(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the scratch folder so each case sees only its own file.
    for (const auto& name : files_in(dir)) std::filesystem::remove(dir + "/" + name);
    // An existing file at the path is replaced.
    if (!c.file.empty()) write_file(c.file, "old: content\n");
    events.clear();
    auto w = make(c.args);
    Node testbed = c.testbed;
    w->on_launch = [testbed](HookWorker& self) { self.testbed_config = testbed; };
    w->launch_topology();
    if (c.file.empty()) {
      EXPECT_TRUE(files_in(dir).empty());
    } else {
      EXPECT_EQ(files_in(dir), std::set<std::string>{c.file});
      EXPECT_EQ(plindo::utils::yaml::Loader().load(dir + "/" + c.file), w->testbed_config);
    }
    // Closes this worker's loop; the next case's worker takes a fresh one.
    w->tear_down_topology();
  }
}

TEST_F(Lifecycle, AFailedWriteLeavesThePathAsItWas) {
  struct Case {
    const char* what;
    std::string path;
    Node testbed;
    std::string type;  // of the error the caller gets
  };
  // A folder at the output path makes the write fail.
  std::filesystem::create_directory(dir + "/a-folder");
  Node with_object = actual_testbed();
  // An object handle the YAML writer cannot dump, so the dump fails before any file is touched.
  with_object["devices"]["sim-R1"]["handle"] = Node(std::shared_ptr<Object>(std::make_shared<Object>()));
  const Case cases[] = {
      {"a tree the writer refuses", dir + "/kept.yaml", with_object, "TypeError"},
      {"a path that is a folder", dir + "/a-folder", actual_testbed(), "OSError"},
      {"a missing folder", dir + "/missing/testbed.yaml", actual_testbed(), "OSError"},
  };
  write_file("kept.yaml", "old: content\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    auto w = make({.tb_yaml_output_file_name = c.path});
    Node testbed = c.testbed;
    w->on_launch = [testbed](HookWorker& self) { self.testbed_config = testbed; };
    auto e = raised_by([&] { w->launch_topology(); });
    EXPECT_EQ(plindo::exception_type_name(e), c.type);
    // Torn down once the write failed.
    EXPECT_EQ(events, (std::vector<std::string>{"launch hook", "tear-down hook", "shutdown", "shutdown"}));
    // No temporary file is left in either folder.
    EXPECT_EQ(files_in(dir), (std::set<std::string>{"a-folder", "kept.yaml"}));
    EXPECT_TRUE(std::filesystem::is_empty(dir + "/a-folder"));
    // The old content is intact: the failed dump never reached the write.
    EXPECT_EQ(plindo::utils::yaml::Loader().load(dir + "/kept.yaml"), Node::map({{"old", "content"}}));
  }
}

TEST_F(Lifecycle, TheJobRunnerWithoutARunFolderIsAFailedLaunch) {
  auto cwd = std::filesystem::current_path();
  // Runs in the scratch folder, so a file written to a relative path would show up in it.
  std::filesystem::current_path(dir);
  // Giving topology_name lets construction name the topology without runinfo_dir, so the failure
  // comes from the write step.
  auto w = make({.topology_name = "lab", .tavrun = true, .taskid = "t7"});
  w->on_launch = [](HookWorker& self) { self.testbed_config = actual_testbed(); };
  auto e = raised_by([&] { w->launch_topology(); });
  // Restored before the checks, so a failing check cannot leave the process in the scratch folder.
  std::filesystem::current_path(cwd);
  EXPECT_EQ(plindo::exception_type_name(e), "ValueError");
  EXPECT_NE(plindo::exception_message(e).find("runinfo_dir"), std::string::npos);
  EXPECT_TRUE(files_in(dir).empty());
  EXPECT_EQ(events, (std::vector<std::string>{"launch hook", "tear-down hook", "shutdown", "shutdown"}));
}

TEST_F(Lifecycle, SigtermFromAnotherProcessWhileTheHookWaits) {
  // The hook starts a process that sends SIGTERM to the worker's process,
  // then waits far longer than the signal takes to arrive.
  std::unique_ptr<plindo::process::Process> sender;
  auto w = make({.vodavuv_log_level = "info"});
  w->on_launch = [&sender](HookWorker&) {
    // The worker's pid is taken in the hook, before the child starts.
    pid_t worker = getpid();
    sender = std::make_unique<plindo::process::Process>([worker] {
      plindo::signals::sleep(0.2);
      ::kill(worker, SIGTERM);
    });
    sender->start();
  };
  w->signal_in_launch = -1;  // wait only
  auto e = raised_by([&] { w->launch_topology(); });
  ASSERT_TRUE(sender);
  // Joined whatever the outcome, so the child does not outlive the test.
  sender->join();
  EXPECT_EQ(plindo::exception_type_name(e), "TopologyTerminatedDueToSignal");
  EXPECT_EQ(plindo::exception_type_name(cause_of(e)), "SignalError");
  // Torn down once, even when asked again.
  w->tear_down_topology();
  // Three requests: the launch's tear-down, its raise, and the early branch of the second call.
  EXPECT_EQ(events,
            (std::vector<std::string>{"launch hook", "tear-down hook", "shutdown", "shutdown", "shutdown"}));
  auto info = messages(plindo::log::INFO);
  EXPECT_NE(std::find(info.begin(), info.end(), "Received : SIGNAL RECEIVED: SIGTERM"), info.end());
}

}  // namespace
}  // namespace plindo::glimmet::bases
