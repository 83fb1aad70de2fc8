#include "host/eventloop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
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
  set_event_loop(new_event_loop());
  run_until_complete(work());
}

TEST(EventLoop, SignalHandlerErrorComesOutOfTheRunningCoroutine) {
  signals::HandlerGuard guard(SIGUSR2);
  signals::install_handler(SIGUSR2, [](int, signals::FramePtr) { throw RuntimeError("interrupted"); });
  bool finished = false;
  auto work = [&]() -> asio::awaitable<void> {
    ::kill(getpid(), SIGUSR2);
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

TEST(EventLoop, AForkedChildRunsOnItsOwnReactor) {
  auto work = []() -> asio::awaitable<void> { co_await async_sleep(0.01); };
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
