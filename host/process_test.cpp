#include "host/process.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/error.h"
#include "host/signals.h"
#include "tests/peers/waits.h"

namespace plindo::process {
namespace {

struct ExitCase {
  const char* what;
  std::function<void()> body;
  int expected;
};

TEST(Process, ExitCodeTellsHowTheChildEnded) {
  const ExitCase cases[] = {
      {"returns", [] {}, 0},
      {"raises an ordinary error", [] { throw ValueError("bad"); }, 1},
      {"raises something else", [] { throw 17; }, 1},
      {"asks to exit with a status", [] { throw SystemExit{3}; }, 3},
      {"is interrupted from the keyboard", [] { throw KeyboardInterrupt{}; }, 1},
      {"is killed by a signal", [] { raise(SIGKILL); }, -SIGKILL},
  };
  for (const auto& c : cases) {
    Process p(c.body, c.what);
    p.start();
    ASSERT_TRUE(p.join(60)) << c.what;
    EXPECT_EQ(p.exitcode(), c.expected) << c.what;
    EXPECT_FALSE(p.is_alive()) << c.what;
  }
}

TEST(Process, JoinWithTimeOutThenTerminate) {
  Process p([] { signals::sleep(120); });
  EXPECT_EQ(p.pid(), 0);
  EXPECT_FALSE(p.is_alive());
  EXPECT_FALSE(p.exitcode().has_value());
  p.start();
  EXPECT_GT(p.pid(), 0);
  EXPECT_FALSE(p.join(0.1));
  EXPECT_TRUE(p.is_alive());
  EXPECT_FALSE(p.exitcode().has_value());
  p.terminate();
  EXPECT_TRUE(p.join());
  EXPECT_EQ(p.exitcode(), -SIGTERM);
  p.terminate();  // ended and reaped: nothing to do
  EXPECT_THROW(p.start(), RuntimeError);
}

TEST(Process, JoinBeforeStartIsAnError) {
  Process p([] {});
  EXPECT_THROW(p.join(), RuntimeError);
}

class Subclassed : public Process {
 protected:
  void run() override { throw SystemExit{7}; }
};

TEST(Process, SubclassRunsItsOwnBody) {
  Subclassed p;
  p.start();
  p.join();
  EXPECT_EQ(p.exitcode(), 7);
}

// Whether a process has ended: gone, or a zombie nobody reaped yet.
bool ended(pid_t pid) { return !still_running(pid); }

bool ends_within(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 50 && !ended(pid); ++i) ::usleep(20000);
  return ended(pid);
}

// A child that ignores SIGTERM and starts helpers that ignore it too; it
// sends its pid and the first helper's through `fd` and waits. Many helpers
// take the kernel a while to end.
void stubborn_with_helper(int fd, int helpers = 1) {
  ::signal(SIGTERM, SIG_IGN);
  pid_t first = 0;
  for (int i = 0; i < helpers; ++i) {
    pid_t helper = ::fork();
    if (helper == 0) {
      for (;;) ::pause();
    }
    if (i == 0) first = helper;
  }
  pid_t pids[2] = {::getpid(), first};
  if (::write(fd, pids, sizeof pids) != sizeof pids) _exit(9);
  for (;;) ::pause();
}

// The child leads its own group: ending it ends what it started, also when
// it ignores SIGTERM; and a child that must die with its parent does so, with
// its group, when the parent is killed outright.
TEST(Process, AChildLeadingItsGroupEndsWithWhatItStarted) {
  for (bool parent_dies : {false, true}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t middle = 0;
    std::unique_ptr<Process> p;
    if (!parent_dies) {
      p = std::make_unique<Process>([&] { stubborn_with_helper(fds[1], 200); });
      p->set_own_group(true);
      p->start();
    } else {
      middle = fork_child();
      if (middle == 0) {
        Process child([&] { stubborn_with_helper(fds[1]); });
        child.set_own_group(true);
        child.set_die_with_parent(true);
        child.start();
        for (;;) ::pause();
      }
    }
    pid_t pids[2] = {0, 0};
    ASSERT_TRUE(glimmet_test::read_within(fds[0], pids, sizeof pids)) << "the child never told its pids";
    ::close(fds[0]);
    ::close(fds[1]);
    if (!parent_dies) {
      end_processes({p.get()}, 0.2);
      // Emptied before its leader was reaped, not some time after.
      EXPECT_TRUE(live_group_members(pids[0]).empty()) << "the group outlived the reaping of its leader";
      EXPECT_FALSE(p->is_alive());
      EXPECT_EQ(p->exitcode(), -SIGKILL);
    } else {
      ::kill(middle, SIGKILL);
      ::waitpid(middle, nullptr, 0);
    }
    for (pid_t pid : pids) {
      EXPECT_TRUE(ends_within(pid, 10))
          << pid << (parent_dies ? " outlived its parent" : " was left running");
      if (!ended(pid)) ::kill(pid, SIGKILL);
    }
  }
}

// A child that leads its own group and ends by itself, whichever way, takes
// what it started in its group with it before it counts as ended: what obeys
// SIGTERM at once, what ignores it after the grace.
TEST(Process, WhatAChildLeavesInItsGroupEndsWithIt) {
  struct Case {
    const char* what;
    bool ignores_sigterm;  // the process the child leaves behind
    int ends_by;           // 0: the child returns; else the signal it raises on itself
    int exitcode;
  };
  const Case cases[] = {
      {"returns, leaving a sleeper", false, 0, 0},
      {"returns, leaving one that ignores SIGTERM", true, 0, 0},
      {"crashes, leaving a sleeper", false, SIGSEGV, -SIGSEGV},
      {"killed, leaving one that ignores SIGTERM", true, SIGKILL, -SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Process p([&] {
      // Ignored from the fork on, so no SIGTERM can come first.
      if (c.ignores_sigterm) ::signal(SIGTERM, SIG_IGN);
      pid_t left = ::fork();
      if (left == 0) {
        ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (::write(fds[1], &left, sizeof left) != sizeof left) ::_exit(9);
      if (c.ends_by) {
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::signal(c.ends_by, SIG_DFL);
        ::raise(c.ends_by);
      }
    });
    p.set_own_group(true);
    p.set_group_grace(0.3);
    p.start();
    pid_t left = 0;
    ASSERT_TRUE(glimmet_test::read_within(fds[0], &left, sizeof left)) << "the child never told its pid";
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_TRUE(p.join(30));
    EXPECT_EQ(p.exitcode(), c.exitcode);
    EXPECT_TRUE(glimmet_test::eventually([&] { return live_group_members(p.pid()).empty(); }));
    EXPECT_TRUE(ends_within(left, 60)) << left << " was left running";
    if (!ended(left)) ::kill(left, SIGKILL);
  }
}

TEST(Process, AChildInTheCallersGroupLeavesWhatItStartedAlone) {
  // Without a group of its own there is no group to end: only the child ends.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Process p([&] {
    pid_t left = ::fork();
    if (left == 0) {
      ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (::write(fds[1], &left, sizeof left) != sizeof left) ::_exit(9);
  });
  p.start();
  pid_t left = 0;
  ASSERT_TRUE(glimmet_test::read_within(fds[0], &left, sizeof left)) << "the child never told its pid";
  ::close(fds[0]);
  ::close(fds[1]);
  p.join();
  EXPECT_FALSE(ended(left));
  std::vector<pid_t> ours = live_group_members(::getpgrp());
  EXPECT_NE(std::find(ours.begin(), ours.end(), left), ours.end());
  ::kill(left, SIGKILL);
  EXPECT_TRUE(ends_within(left, 10));
}

TEST(Process, NodeNameIsTheMachines) {
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(nodename(), u.nodename);
}

class TimeFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    tzset();
    // 2024-03-05 07:08:09.012345 UTC
    set_clock(
        [] { return std::chrono::system_clock::time_point(std::chrono::microseconds(1709622489012345LL)); });
  }
  void TearDown() override {
    reset_clock();
    if (saved_tz_)
      setenv("TZ", saved_tz_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    std::setlocale(LC_ALL, "C");
  }
  std::optional<std::string> saved_tz_;
};

TEST_F(TimeFormat, LogDirectoryStampHasEnglishMonthAndMicroseconds) {
  EXPECT_EQ(timestamp_now("Glimmet_%Y%b%d_%H:%M:%S.%f"), "Glimmet_2024Mar05_07:08:09.012345");
  EXPECT_EQ(timestamp_now("%A %B %% %%f"), "Tuesday March % %f");
  EXPECT_EQ(format_time(now(), "%H", true), "07");
  EXPECT_EQ(timestamp_now(""), "");
}

TEST_F(TimeFormat, NamesStayEnglishUnderAnotherLocale) {
  bool switched = false;
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "es_ES.UTF-8", "de_DE", "fr_FR"}) {
    if (std::setlocale(LC_ALL, name)) {
      switched = true;
      break;
    }
  }
  if (!switched) GTEST_SKIP() << "no non-English locale is installed";
  EXPECT_EQ(timestamp_now("%Y%b%d"), "2024Mar05");
}

TEST(ProcessTitle, RemembersTheLastTitleElseTheCommandName) {
  std::string first = get_proctitle();
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first.find(' '), std::string::npos);
  // In a child, so the real argument area of the test stays as it is.
  Process p([] {
    static char area[] = "prog\0arg";
    char* argv[] = {area, area + 5, nullptr};
    init_proctitle(2, argv);
    set_proctitle("glimmet worker");
    end_child(get_proctitle() == "glimmet worker" ? 0 : 1);
  });
  p.start();
  p.join();
  EXPECT_EQ(p.exitcode(), 0);
}

// A group leader that has ended is done with at once for a caller's
// deadline, while what it left that ignores SIGTERM still has its grace; the
// leftover killed when the grace runs out is named once.
TEST(Process, AnEndedChildIsDoneWithWhileWhatItLeftHasItsGrace) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Process p([&] {
    ::signal(SIGTERM, SIG_IGN);
    pid_t left = ::fork();
    if (left == 0) {
      ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (::write(fds[1], &left, sizeof left) != sizeof left) ::_exit(9);
  });
  p.set_own_group(true);
  p.set_group_grace(60);  // only a broken has_ended() would wait that long
  p.start();
  pid_t left = 0;
  ASSERT_EQ(::read(fds[0], &left, sizeof left), static_cast<ssize_t>(sizeof left));
  ::close(fds[0]);
  ::close(fds[1]);
  bool done = false;
  for (int i = 0; i < 3000 && !done; ++i) {
    done = p.has_ended();
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(done) << "the child did not end within 30 seconds";
  EXPECT_EQ(p.exitcode(), 0);
  EXPECT_TRUE(p.is_alive()) << "the leftover's grace was cut short";
  EXPECT_TRUE(p.take_killed_leftovers().empty());
  p.kill();  // the grace is over
  EXPECT_TRUE(p.join(30));
  EXPECT_EQ(p.take_killed_leftovers(), std::vector<pid_t>{left});
  EXPECT_TRUE(p.take_killed_leftovers().empty());
  EXPECT_TRUE(ends_within(left, 10)) << left << " was left running";
  if (!ended(left)) ::kill(left, SIGKILL);
}

}  // namespace
}  // namespace plindo::process
