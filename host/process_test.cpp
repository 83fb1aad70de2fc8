#include "host/process.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include "host/error.h"
#include "host/signals.h"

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

}  // namespace
}  // namespace plindo::process
