/*
 * Tests the process's current event loop: a run ends with its coroutine and rethrows its error, a
 * running loop refuses to be run again, closed or replaced, and a closed loop is remade on next
 * use. Interrupts installs a SIGUSR2 handler that throws a numbered RuntimeError, so a test can
 * raise errors on the loop from inside its coroutine. run_and_catch turns such an error into its
 * message, and run_on starts a later run to show that nothing an ended run left behind takes
 * another step. The loop is shared by every test in the process, so most tests close it before
 * they end.
 */
#include "host/eventloop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <csignal>
#include <string>
#include <system_error>
#include <vector>

#include "host/error.h"
#include "host/process.h"
#include "host/signals.h"

namespace plindo::eventloop {
namespace {

TEST(EventLoop, RunsACoroutineToCompletionAndRethrowsItsError) {
  int steps = 0;
  auto work = [&]() -> asio::awaitable<void> {
    ++steps;
    co_await async_sleep(0.01);
    ++steps;
  };
  run_until_complete(work());
  EXPECT_EQ(steps, 2);

  auto failing = []() -> asio::awaitable<void> {
    co_await async_sleep(0);
    throw ValueError("hook failed");
  };
  EXPECT_THROW(run_until_complete(failing()), ValueError);
}

TEST(EventLoop, ARunningLoopCannotBeRunAgain) {
  auto inner = []() -> asio::awaitable<void> { co_return; };
  auto outer = [&]() -> asio::awaitable<void> {
    // The nested call finds the loop running and throws RuntimeError; that becomes the outer
    // coroutine's error, which the outer run rethrows.
    run_until_complete(inner());
    co_return;
  };
  EXPECT_THROW(run_until_complete(outer()), RuntimeError);
}

TEST(EventLoop, ARunningLoopIsNeitherClosedNorReplaced) {
  // Code the loop runs asks for its own loop's end: refused, and the run
  // goes on to completion on the same loop.
  asio::io_context* before = &get_event_loop();
  std::vector<std::string> refused;
  int steps = 0;
  auto work = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(is_running());
    // The unary plus turns each captureless lambda into a plain function pointer, so the braced
    // list has a single element type.
    for (auto attempt :
         {+[] { close(); }, +[] { set_event_loop(new_event_loop()); }, +[] { set_event_loop(nullptr); }}) {
      try {
        attempt();
      } catch (const RuntimeError& e) {
        refused.push_back(e.what());
      }
    }
    co_await async_sleep(0.01);
    ++steps;
  };
  run_until_complete(work());
  EXPECT_FALSE(is_running());
  EXPECT_EQ(steps, 1);
  // All three messages are the same because set_event_loop and close both refuse through the same
  // running check.
  EXPECT_EQ(refused, std::vector<std::string>(3, "Cannot close a running event loop"));
  EXPECT_EQ(&get_event_loop(), before);
  // Once the run is over, closing works again.
  close();
  EXPECT_FALSE(has_event_loop());
}

TEST(EventLoop, CloseGivesANewLoopOnNextUse) {
  asio::io_context* first = &get_event_loop();
  EXPECT_EQ(first, &get_event_loop());
  close();
  EXPECT_FALSE(has_event_loop());
  auto work = []() -> asio::awaitable<void> { co_await async_sleep(0); };
  run_until_complete(work());
  EXPECT_TRUE(has_event_loop());
  // set_event_loop destroys the loop it replaces; the run that follows makes no new one, it uses
  // the loop set here.
  set_event_loop(new_event_loop());
  run_until_complete(work());
}

TEST(EventLoop, SignalHandlerErrorComesOutOfTheRunningCoroutine) {
  signals::HandlerGuard guard(SIGUSR2);
  signals::install_handler(SIGUSR2, [](int, signals::FramePtr) { throw RuntimeError("interrupted"); });
  bool finished = false;
  auto work = [&]() -> asio::awaitable<void> {
    ::kill(getpid(), SIGUSR2);
    // Without the interrupt this would wait two minutes. The cancellation fails the sleep with
    // operation_aborted, nothing catches it, and the run rethrows the handler's error, so finished
    // stays false.
    co_await async_sleep(120);
    finished = true;
  };
  try {
    run_until_complete(work());
    FAIL() << "the coroutine ran to its end";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(), "interrupted");
  }
  EXPECT_FALSE(finished);
  close();
  // The loop is usable again afterwards.
  auto quick = []() -> asio::awaitable<void> { co_await async_sleep(0); };
  run_until_complete(quick());
}

// What a coroutine does, in order, as the test sees it.
using Steps = std::vector<std::string>;

// Sends SIGUSR2 to this process; the handler raises "interrupt N".
class Interrupts {
 public:
  Interrupts() : guard_(SIGUSR2) {
    signals::install_handler(SIGUSR2, [this](int, signals::FramePtr) {
      // The count makes the message name which interrupt came out: "interrupt 1" means the first
      // one, even if a second was raised.
      throw RuntimeError("interrupt " + std::to_string(++raised_));
    });
  }
  void send() { ::kill(getpid(), SIGUSR2); }

 private:
  signals::HandlerGuard guard_;
  int raised_ = 0;
};

// Any exception other than RuntimeError is not caught here and fails the calling test.
std::string run_and_catch(asio::awaitable<void> work) {
  try {
    run_until_complete(std::move(work));
  } catch (const RuntimeError& e) {
    return e.message();
  }
  return "returned";
}

// Runs the loop on for a while, as a tear-down that follows would.
void run_on(int rounds) {
  auto later = [rounds]() -> asio::awaitable<void> {
    // Gives the loop a number of rounds; for example, 20 rounds are at least 20 sleeps of 5 ms,
    // about 100 ms.
    for (int i = 0; i < rounds; ++i) co_await async_sleep(0.005);
  };
  run_until_complete(later());
}

TEST(EventLoop, AnInterruptEndsTheCoroutineWhereItWaitsBeforeItLeavesTheRun) {
  Interrupts interrupts;
  Steps steps;
  auto work = [&]() -> asio::awaitable<void> {
    struct Unwound {
      Steps& steps;
      ~Unwound() { steps.push_back("unwound"); }
    } unwound{steps};
    interrupts.send();
    try {
      co_await async_sleep(120);
      steps.push_back("slept");
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
      steps.push_back("aborted");
      throw;
    }
  };
  EXPECT_EQ(run_and_catch(work()), "interrupt 1");
  // The catch block runs before the frame unwinds, so "aborted" comes first; the rethrow ends the
  // coroutine, which runs its destructors.
  EXPECT_EQ(steps, (Steps{"aborted", "unwound"}));
  run_on(2);
  EXPECT_EQ(steps, (Steps{"aborted", "unwound"}));
  close();
}

TEST(EventLoop, TasksTheCoroutineSpawnedTakeNoStepOnceTheRunHasEnded) {
  // The run ends either through a signal handler's error or through the coroutine's own thrown
  // error; spawned tasks must stop in both cases.
  for (bool interrupted : {true, false}) {
    SCOPED_TRACE(interrupted ? "interrupted" : "the coroutine failed");
    Interrupts interrupts;
    int ticks = 0;
    bool task_unwound = false;
    auto task = [&]() -> asio::awaitable<void> {
      struct Unwound {
        bool& flag;
        ~Unwound() { flag = true; }
      } unwound{task_unwound};
      for (;;) {
        ++ticks;
        co_await async_sleep(0.001);
      }
    };
    auto work = [&]() -> asio::awaitable<void> {
      // Spawned on the run's executor, so once this run is over the task's further steps are
      // dropped; detached, so nothing waits for it.
      asio::co_spawn(co_await asio::this_coro::executor, task(), asio::detached);
      // The task has run a few steps before the run ends.
      while (ticks < 3) co_await async_sleep(0.001);
      if (!interrupted) throw RuntimeError("launch failed");
      interrupts.send();
      co_await async_sleep(120);
    };
    EXPECT_EQ(run_and_catch(work()), interrupted ? "interrupt 1" : "launch failed");
    int at_end = ticks;
    run_on(20);
    // The later run has its own scope, but the task's timer completions still go through the ended
    // run's executor and are dropped.
    EXPECT_EQ(ticks, at_end);
    // Closing the loop unwinds what the task had left.
    close();
    // Destroying the loop destroys the task's suspended frame, whose destructor sets the flag.
    EXPECT_TRUE(task_unwound);
  }
}

TEST(EventLoop, ASecondInterruptGivesUpOnACoroutineThatKeepsGoing) {
  Interrupts interrupts;
  int rounds_after_cancel = 0;
  bool second_sent = false;
  auto stubborn = [&]() -> asio::awaitable<void> {
    interrupts.send();
    try {
      co_await async_sleep(120);
    } catch (const std::system_error&) {
    }
    // Ignores the cancellation and goes on waiting.
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      ++rounds_after_cancel;
      if (!second_sent) {
        second_sent = true;
        // A second error while the first cancel is still pending makes the run give up and rethrow
        // the first interrupt at once.
        interrupts.send();
      }
      co_await async_sleep(0.001);
    }
  };
  EXPECT_EQ(run_and_catch(stubborn()), "interrupt 1");
  int at_end = rounds_after_cancel;
  // At least one round proves the coroutine went on after it was cancelled.
  EXPECT_GE(at_end, 1);
  run_on(20);
  EXPECT_EQ(rounds_after_cancel, at_end);
  close();
}

TEST(EventLoop, AForkedChildRunsOnItsOwnReactor) {
  auto work = []() -> asio::awaitable<void> { co_await async_sleep(0.01); };
  // The loop has to exist before the fork so that the fork handlers notify it.
  run_until_complete(work());  // the parent's loop exists before the fork
  process::Process child([&] {
    run_until_complete(work());
    close();
  });
  child.start();
  ASSERT_TRUE(child.join(60));
  EXPECT_EQ(child.exitcode(), 0);
  run_until_complete(work());
}

}  // namespace
}  // namespace plindo::eventloop
