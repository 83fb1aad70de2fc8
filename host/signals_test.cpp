/*
 * Tests deferred signal delivery. Each test wraps the signals it touches in a HandlerGuard, so no
 * handler carries over into the next test. Signals come from raise() or, when they must arrive
 * during a wait, from a child made by send_later, which the test then reaps. Fork behaviour and
 * fault signals are checked inside process::Process children, so that an exit or crash there
 * cannot end the test binary.
 */
#include "host/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "host/error.h"
#include "host/process.h"

namespace plindo::signals {
namespace {

// Sends `signum` to this process from a child after a short pause, so that it
// arrives while the parent already waits.
void send_later(int signum) {
  // Taken before forking, since in the child getpid() would name the child itself.
  pid_t parent = getpid();
  pid_t pid = process::fork_child();
  if (pid == 0) {
    // The 100 ms pause lets the parent enter its sleep or wait first. The parent returns at once
    // and must reap this child later.
    usleep(100 * 1000);
    ::kill(parent, signum);
    process::end_child(0);
  }
}

TEST(Signals, HandlerRunsAtTheNextSafePointNotBefore) {
  HandlerGuard guard(SIGUSR2);
  int calls = 0;
  int seen = 0;
  install_handler(SIGUSR2, [&](int signum, FramePtr frame) {
    ++calls;
    seen = signum;
    EXPECT_NE(frame, nullptr);
  });
  raise(SIGUSR2);
  // raise only recorded the signal; the handler waits for a safe point.
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(pending());
  EXPECT_TRUE(check_signals());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, SIGUSR2);
  // The first run cleared the pending mark, so this call finds nothing and returns false.
  EXPECT_FALSE(check_signals());
}

TEST(Signals, HandlerErrorEndsASleepThatIsUnderWay) {
  HandlerGuard guard(SIGUSR2);
  install_handler(SIGUSR2, [](int, FramePtr) { throw RuntimeError("stop"); });
  send_later(SIGUSR2);
  try {
    // The handler throws about 100 ms in, so its error ends this 60 s sleep long before its end.
    sleep(60);
    FAIL() << "sleep went its full length";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(), "stop");
  }
  // Reaps the sender child. waitpid fails once no children remain, which ends the loop.
  while (waitpid(-1, nullptr, 0) > 0) {
  }
}

TEST(Signals, WaitFdWakesForTheFdAndForSignals) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(wait_fd(fds[0], 0.05));
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_TRUE(wait_fd(fds[0], 5));

  HandlerGuard guard(SIGUSR2);
  int calls = 0;
  install_handler(SIGUSR2, [&](int, FramePtr) { ++calls; });
  char c;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  send_later(SIGUSR2);
  // The handler runs while waiting; the wait then goes on to its time-out.
  for (int i = 0; i < 300 && calls == 0; ++i) EXPECT_FALSE(wait_fd(fds[0], 0.2));
  EXPECT_EQ(calls, 1);
  close(fds[0]);
  close(fds[1]);
  while (waitpid(-1, nullptr, 0) > 0) {
  }
}

TEST(Signals, KeyboardInterruptAtTheNextSafePoint) {
  HandlerGuard guard(SIGINT);
  install_keyboard_interrupt();
  raise(SIGINT);
  EXPECT_THROW(check_signals(), KeyboardInterrupt);
}

TEST(Signals, AfterAThrowingHandlerTheOthersStayPending) {
  HandlerGuard g1(SIGUSR1);
  HandlerGuard g2(SIGUSR2);
  int second = 0;
  install_handler(SIGUSR1, [](int, FramePtr) { throw RuntimeError("first"); });
  install_handler(SIGUSR2, [&](int, FramePtr) { ++second; });
  raise(SIGUSR1);
  raise(SIGUSR2);
  // SIGUSR1 has the lower number, so its throwing handler runs first and ends the run before
  // SIGUSR2's handler can run.
  EXPECT_THROW(check_signals(), RuntimeError);
  EXPECT_EQ(second, 0);
  EXPECT_TRUE(check_signals());
  EXPECT_EQ(second, 1);
}

TEST(Signals, ForkedChildStartsWithNothingPending) {
  HandlerGuard guard(SIGUSR2);
  int calls = 0;
  install_handler(SIGUSR2, [&](int, FramePtr) { ++calls; });
  raise(SIGUSR2);
  process::Process child([] {
    // The SIGUSR2 the parent raised before forking must not show up as pending in the child.
    bool clean = !pending() && !check_signals();
    // The child has a self-pipe of its own: its signals wake only itself.
    raise(SIGUSR2);
    bool own = pending();
    process::end_child(clean && own ? 0 : 1);
  });
  child.start();
  ASSERT_TRUE(child.join(60));
  EXPECT_EQ(child.exitcode(), 0);
  // Whichever safe point ran it, the parent's handler has run once by here, so calls is 1.
  check_signals();  // join is a safe point too: the parent's signal may have run there
  EXPECT_EQ(calls, 1);
}

TEST(Signals, SentFaultSignalIsDeferredButARealFaultKeepsItsDefaultAction) {
  process::Process sent([] {
    int calls = 0;
    install_handler(SIGBUS, [&](int, FramePtr) { ++calls; });
    // raise sends SIGBUS rather than the kernel faulting, so it is deferred like any other signal
    // and runs in check_signals.
    raise(SIGBUS);
    check_signals();
    process::end_child(calls == 1 ? 0 : 1);
  });
  sent.start();
  ASSERT_TRUE(sent.join(60));
  EXPECT_EQ(sent.exitcode(), 0);

  process::Process faulting([] {
    install_handler(SIGBUS, [](int, FramePtr) {});
    // Touching a mapped page past the end of its file is a real bus error.
    char name[] = "/tmp/sigbusXXXXXX";
    int fd = mkstemp(name);
    unlink(name);
    // The file from mkstemp is empty, so the mapped page lies wholly past its end. Unlinking it
    // earlier is harmless, since fd keeps the file open.
    auto* p = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    if (p == MAP_FAILED) process::end_child(2);
    char c = p[0];
    (void)c;
    // Exit codes 2 and 3 differ from -SIGBUS, so a failed map, or a read that did not fault, shows
    // up as a wrong exit code.
    process::end_child(3);
  });
  faulting.start();
  ASSERT_TRUE(faulting.join(60));
  // A negative exit code naming SIGBUS: the child was killed by the signal even though a handler
  // was installed.
  EXPECT_EQ(faulting.exitcode(), -SIGBUS);
}

TEST(Signals, GuardRestoresTheEarlierHandling) {
  EXPECT_FALSE(has_handler(SIGUSR2));
  {
    HandlerGuard guard(SIGUSR2);
    install_handler(SIGUSR2, [](int, FramePtr) {});
    EXPECT_TRUE(has_handler(SIGUSR2));
  }
  EXPECT_FALSE(has_handler(SIGUSR2));
  struct sigaction now;
  sigaction(SIGUSR2, nullptr, &now);
  // The guard restores the platform disposition too, not only the handler kept by the header.
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(Signals, FrameShowsGlobalsLocalsAndTheStack) {
  globals()["answer"] = 42;
  FramePtr f = current_frame(Node::map({{"x", "local"}}));
  EXPECT_EQ(f->globals.at("answer"), Node(42));
  EXPECT_EQ(f->locals.at("x"), Node("local"));
  ASSERT_FALSE(f->stack().empty());
  for (const auto& line : f->stack()) EXPECT_EQ(line.back(), '\n');
  // Removes the published name so that later frames do not show it.
  globals().erase("answer");
}

TEST(Signals, NamesFollowThePlatform) {
  bool found = false;
  for (const auto& [name, number] : signal_names())
    if (name == "SIGTERM") found = number == SIGTERM;
  EXPECT_TRUE(found);
  // SIGKILL cannot be caught, so the platform refuses it and install_handler raises OSError.
  EXPECT_THROW(install_handler(SIGKILL, [](int, FramePtr) {}), OSError);
}

}  // namespace
}  // namespace plindo::signals
