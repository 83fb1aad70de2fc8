/*
 * Tests pcall, which runs each target in a forked child and waits for all of them, and checks its
 * contract as the parent sees it. Each target gets its own entry from every per-target argument
 * list plus the shared keyword map. A target's error is raised again in the caller, with the
 * fields of its error kind. A time-out or SIGTERM ends and reaps every child, and what a finished
 * target left behind is ended without failing the call. Targets run in other processes, so they
 * report back through files in the fixture's fresh temporary directory.
 */
#include "host/pcall.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "host/error.h"
#include "host/log.h"
#include "host/process.h"
#include "host/signals.h"
#include "tests/peers/stderr_to_file.h"
#include "tests/peers/waits.h"

namespace plindo::pcall {
namespace {

namespace fs = std::filesystem;

class Pcall : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name and pid keep concurrent runs apart, and the removal first clears what a
    // crashed earlier run left.
    dir_ = fs::temp_directory_path() /
           ("glimmet-pcall-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
            "-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Each target marks its device, then waits until every device is marked: it
// only ends when all targets run at the same time.
TEST_F(Pcall, AllTargetsRunAtOnceEachWithItsOwnArguments) {
  std::vector<std::string> names = {"R1", "R2", "R3", "R4"};
  std::vector<Node> devices;
  std::vector<Target> targets;
  for (const auto& n : names) {
    devices.push_back(Node(n));
    // Runs in a child, so it can only report through files: it writes its own marker, then polls
    // up to 3000 × 0.01 s = 30 s until all four markers exist.
    targets.push_back([this, &names](const Node& kwargs) {
      std::ofstream(dir_ / kwargs.at("device").as_str()) << kwargs.at("image").as_str();
      for (int i = 0; i < 3000; ++i) {
        bool all = true;
        for (const auto& n : names) all = all && fs::exists(dir_ / n);
        if (all) return;
        signals::sleep(0.01);
      }
      throw RuntimeError("the other targets did not run alongside");
    });
  }
  // "device" is indexed per target (target 2 gets "R3"), while "image" reaches every target alike.
  pcall(targets, {{"device", devices}}, 120, Node::map({{"image", "img-1"}}));
  for (const auto& n : names) {
    std::ifstream in(dir_ / n);
    std::string image;
    in >> image;
    EXPECT_EQ(image, "img-1") << n;
  }
}

TEST_F(Pcall, FailedTargetRaisesItsErrorInTheParent) {
  std::vector<Target> targets = {
      [](const Node&) {},
      [](const Node& kw) { throw ValueError("cannot clean " + kw.at("device").as_str()); },
      [](const Node&) { throw SystemExit{4}; },
  };
  // The raised ValueError is what must surface, not the third target's SystemExit nor the first
  // target's success.
  try {
    pcall(targets, {{"device", {Node("R1"), Node("R2"), Node("R3")}}}, 120);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "cannot clean R2");
  }
  // A target that only exits non-zero has no error to carry, so the caller gets a RuntimeError
  // naming the exit code.
  std::vector<Target> silent = {[](const Node&) { throw SystemExit{4}; }};
  try {
    pcall(silent, {}, 120);
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_NE(e.message().find("exit code 4"), std::string::npos) << e.message();
  }
}

// An error kind with fields of its own, as the package's error kinds have.
class DeviceReport : public Error {
 public:
  DeviceReport(std::string message, std::vector<std::string> lines, double seconds)
      : Error(std::move(message), "PcallTestDeviceReport"), lines_(std::move(lines)), seconds_(seconds) {}
  // Adds this kind's own fields to the tree that carries the error to the caller, where the
  // factory registered below reads them back.
  Node to_tree() const override {
    Node t = Error::to_tree();
    t["lines"] = Node::string_list(lines_);
    t["seconds"] = seconds_;
    return t;
  }
  [[noreturn]] void rethrow() const override { throw *this; }
  std::vector<std::string> lines_;
  double seconds_;
};

// Registering during static initialisation puts the factory in place before any test forks; the
// kind name must match the one given to Error above.
[[maybe_unused]] const bool g_report_registered = [] {
  register_error_kind("PcallTestDeviceReport", [](const Node& t) {
    std::vector<std::string> lines;
    for (const auto& l : t.get("lines", Node::list()).list_items()) lines.push_back(l.as_str());
    return std::make_shared<DeviceReport>(t.get("message").str(), lines, t.get("seconds", 0.0).as_float());
  });
  return true;
}();

TEST_F(Pcall, AFailedTargetsErrorArrivesWithEveryField) {
  // The message holds raw bytes that are not text, so the test also checks that they come through
  // the transport unchanged.
  const std::string message = std::string("console said \xff\xfe on ") + "R1";
  std::vector<Target> targets = {[&](const Node&) {
    throw DeviceReport(message, {"line 1", "line 2"}, 2.0);
  }};
  try {
    pcall(targets, {}, 120);
    FAIL() << "no error";
  } catch (const DeviceReport& e) {
    EXPECT_EQ(e.message(), message);
    EXPECT_EQ(e.lines_, (std::vector<std::string>{"line 1", "line 2"}));
    EXPECT_EQ(e.seconds_, 2.0);
  }
}

// The sleeper outlives the 5 s time-out and writes its pid, so the test can look for it
// afterwards.
TEST_F(Pcall, TimeOutEndsAndReapsTheChildren) {
  std::vector<Target> targets = {
      [](const Node&) {},
      [this](const Node&) {
        std::ofstream(dir_ / "pid") << getpid();
        signals::sleep(300);
      },
  };
  // Long enough for the sleeper to have told its pid on a busy machine.
  EXPECT_THROW(pcall(targets, {}, 5.0), TimeoutError);
  std::ifstream in(dir_ / "pid");
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  errno = 0;
  // ESRCH shows the child is reaped, not only ended: a zombie still answers kill(pid, 0).
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

using glimmet_test::StderrToFile;

PLINDO_ERROR(Interrupted, Error);

// The run's interrupt as the worker server meets it: SIGTERM's handler
// raises at the next safe point, in the caller (at pcall's wait) and, since
// they inherit it, in the children pcall then ends. Those children print
// nothing; a child that failed by itself before keeps its traceback.
TEST_F(Pcall, OnlyAChildThatFailsByItselfPrintsItsError) {
  signals::HandlerGuard guard(SIGTERM);
  signals::install_handler(SIGTERM,
                           [](int, signals::FramePtr) { throw Interrupted("SIGNAL RECEIVED: SIGTERM"); });
  const fs::path err = dir_ / "stderr";
  auto marked = [this](const std::string& device) { return fs::exists(dir_ / device); };
  Target sleeper = [this](const Node& kw) {
    std::ofstream(dir_ / kw.at("device").as_str()) << getpid();
    signals::sleep(300);
  };
  Target fails_by_itself = [](const Node& kw) {
    throw RuntimeError("device " + kw.at("device").as_str() + " would not answer");
  };
  // Interrupts the caller once the other targets run and what `printed`
  // names is on standard error.
  auto interrupter = [&](std::vector<std::string> running, std::string printed) -> Target {
    // running and printed are copied because interrupter's parameters are gone once it returns;
    // the other captures are locals that outlive the loop.
    return [&, running, printed](const Node& kw) {
      bool ready = glimmet_test::eventually([&] {
        return std::all_of(running.begin(), running.end(), marked) &&
               (printed.empty() || glimmet_test::file_holds(err.string(), printed));
      });
      if (!ready) throw RuntimeError("the other targets did not get going");
      ::kill(getppid(), SIGTERM);
      sleeper(kw);
    };
  };
  struct Case {
    const char* what;
    std::vector<Target> targets;
    std::optional<double> timeout;
    std::string error;
    std::vector<bool> prints;  // per target: whether its error is on standard error
  };
  const std::string failed = "RuntimeError: device R1 would not answer";
  // In the second case R1 fails first, and the interrupter waits until R1's error is on standard
  // error, so that traceback is printed before the interrupt arrives.
  const Case cases[] = {
      {"the caller is interrupted", {interrupter({"R2"}, ""), sleeper}, 120, "Interrupted", {false, false}},
      {"the caller is interrupted after a target failed by itself",
       {fails_by_itself, interrupter({"R3"}, failed), sleeper},
       120,
       "Interrupted",
       {true, false, false}},
      {"the time-out passes", {sleeper, sleeper}, 2, "TimeoutError", {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Markers from the previous case would otherwise make `marked` true at once.
    for (const char* device : {"R1", "R2", "R3"}) fs::remove(dir_ / device);
    std::vector<Node> devices;
    for (size_t i = 0; i < c.targets.size(); ++i) devices.emplace_back("R" + std::to_string(i + 1));
    std::string error;
    {
      // Standard error is captured only around pcall, so what is read back is only what the
      // children printed.
      StderrToFile capture(err);
      try {
        pcall(c.targets, {{"device", devices}}, c.timeout);
      } catch (...) {
        error = exception_type_name(std::current_exception());
      }
    }
    EXPECT_EQ(error, c.error);
    std::stringstream printed;
    printed << std::ifstream(err).rdbuf();
    // Looks for the header Process::start prints before a child's traceback, with the child named
    // pcall-<index>.
    for (size_t i = 0; i < c.targets.size(); ++i)
      EXPECT_EQ(printed.str().find("Process pcall-" + std::to_string(i) + " (pid") != std::string::npos,
                c.prints[i])
          << i << ":\n"
          << printed.str();
    // The children ended by the interrupt inherited the SIGTERM handler, yet none of them may
    // print its error.
    EXPECT_EQ(printed.str().find("SIGNAL RECEIVED"), std::string::npos) << printed.str();
    if (c.prints[0]) {
      EXPECT_NE(printed.str().find("Traceback"), std::string::npos) << printed.str();
      EXPECT_NE(printed.str().find(failed), std::string::npos) << printed.str();
    }
  }
}

TEST_F(Pcall, WhatATargetStartsEndsWithItsChildOnlyInAGroupOfItsOwn) {
  // Only with own groups does the child lead a group that is ended along with what it started; in
  // the caller's group the sleeper survives pcall.
  for (Groups groups : {Groups::kOwn, Groups::kCallers}) {
    SCOPED_TRACE(groups == Groups::kOwn ? "own groups" : "the caller's group");
    fs::path marker = dir_ / "left";
    fs::remove(marker);
    Target leave_a_sleeper = [marker](const Node&) {
      pid_t left = ::fork();
      if (left == 0) {
        ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      std::ofstream(marker) << left;
    };
    pcall({leave_a_sleeper}, {}, 30, Node(), groups);
    pid_t left = 0;
    std::ifstream(marker) >> left;
    ASSERT_GT(left, 0);
    if (groups == Groups::kCallers)
      EXPECT_TRUE(process::still_running(left)) << left;
    else
      EXPECT_TRUE(glimmet_test::ends_within(left)) << left;
    // Kills the 300 s sleeper in either case, so that no test leaves it running.
    if (process::still_running(left)) ::kill(left, SIGKILL);
  }
}

TEST_F(Pcall, MismatchedArgumentsAreRefused) {
  std::vector<Target> targets = {[](const Node&) {}, [](const Node&) {}};
  // Two targets against a one-entry "device" list are refused before anything runs.
  EXPECT_THROW(pcall(targets, {{"device", {Node("R1")}}}), ValueError);
  // No targets and no arguments: pcall returns without error.
  pcall({}, {}, 1);  // nothing to run
}

TEST_F(Pcall, ChildrenLogThroughTheForkedPattern) {
  auto tasklog = log::managed_handlers().tasklog;
  // The forked pattern below names each child's log file from this file's stem ({parent}) and the
  // child's pid.
  tasklog->changeFile((dir_ / "VodavUv_7.log").string());
  log::root().add_handler(tasklog);
  tasklog->enableForked();
  tasklog->set_forked_log_pattern("{parent}_DeviceLaunch_:pid-{pid}");
  log::Logger l = log::getLogger("plindo.pcalltest");
  l.set_level(log::INFO);
  std::vector<Target> targets(2, [&l](const Node& kw) { l.info("cleaning {}", kw.at("device").as_str()); });
  pcall(targets, {{"device", {Node("R1"), Node("R2")}}}, 120);
  tasklog->disableForked();
  log::root().remove_handler(tasklog);
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    std::string name = e.path().filename().string();
    // Counts the files of the pattern; two targets must give exactly two, one per child.
    if (name.rfind("VodavUv_7_DeviceLaunch_:pid-", 0) == 0) ++files;
  }
  EXPECT_EQ(files, 2);
}

// A target that has returned is finished for the time-out, while what it
// left that ignores SIGTERM has the whole grace (longer than the time-out)
// and is killed, with a warning naming it, before pcall returns.
TEST_F(Pcall, WhatAFinishedTargetLeftCountsNeitherAgainstTheTimeOutNorAsAFailure) {
  // Each of two targets leaves one; each is named.
  auto leave_a_stubborn_sleeper = [this](int target) -> Target {
    // Each target has its own marker, so each leftover pid can be matched with its warning.
    return [marker = dir_ / ("left" + std::to_string(target))](const Node&) {
      ::signal(SIGTERM, SIG_IGN);  // the sleeper inherits it
      pid_t left = ::fork();
      if (left == 0) {
        ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      std::ofstream(marker) << left;
    };
  };
  auto memory = std::make_shared<log::MemoryHandler>();
  log::root().add_handler(memory);
  // The time-out is 3 s while the grace is 5 s, yet no TimeoutError may come: the targets returned
  // at once and their leftovers do not count.
  EXPECT_NO_THROW(
      pcall({leave_a_stubborn_sleeper(0), leave_a_stubborn_sleeper(1)}, {}, 3, Node(), Groups::kOwn));
  log::root().remove_handler(memory);
  auto warnings = memory->messages(log::WARNING);
  for (int target : {0, 1}) {
    pid_t left = 0;
    std::ifstream(dir_ / ("left" + std::to_string(target))) >> left;
    ASSERT_GT(left, 0) << target;
    EXPECT_TRUE(glimmet_test::ends_within(left)) << left << " was left running";
    if (process::still_running(left)) ::kill(left, SIGKILL);
    // The exact warning names the target's index and the killed pid.
    std::string warning = "pcall target " + std::to_string(target) + " left process " + std::to_string(left) +
                          " running, which had not ended 5 seconds after SIGTERM; it was killed.";
    EXPECT_TRUE(std::find(warnings.begin(), warnings.end(), warning) != warnings.end())
        << ::testing::PrintToString(warnings);
  }
}

}  // namespace
}  // namespace plindo::pcall
