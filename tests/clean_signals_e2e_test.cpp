// How a clean-only run of the built glimmet program ends: under SIGINT and
// SIGTERM sent to the main process alone, with a console that has gone away,
// with SIGINT ignored by whoever started it, past a deadline that a worker
// ignoring SIGTERM overruns, and under a low limit on open files. The
// cleaners (tests/peers/signal_cleaners.cpp) block in a plain sleep, may
// ignore SIGTERM and may leave a helper process running; they record their
// process ids so that the tests can tell whether anything was left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/peers.h"
#include "tests/peers/program.h"

namespace {

namespace fs = std::filesystem;
using glimmet_test::ended;
using glimmet_test::eventually;
using glimmet_test::read_text;
using glimmet_test::write_text;

struct Options {
  bool ignore_sigint = false;
  std::optional<rlim_t> open_files;
  bool closed_console = false;  // standard output is a pipe nobody reads
};

class CleanSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = glimmet_test::make_temp_dir("glimmet-signals");
    pid_dir = dir + "/pids";
    fs::create_directories(pid_dir);
  }
  void TearDown() override {
    // Whatever a failing test left running goes now.
    for (pid_t pid : recorded_pids())
      if (!ended(pid)) ::kill(pid, SIGKILL);
    run.reset();
    fs::remove_all(dir);
  }

  // A testbed of `devices` devices D0... and a clean file mapping them all to
  // the blocking cleaner with the given extra settings.
  void write_files(int devices, const std::string& settings) {
    std::string tb = "testbed:\n  name: sigbed\ndevices:\n";
    std::string names;
    for (int i = 0; i < devices; ++i) {
      tb += "  D" + std::to_string(i) + ":\n    type: router\n    os: demo-os\n";
      names += (i ? ", D" : "D") + std::to_string(i);
    }
    write_text(dir + "/testbed.yaml", tb);
    write_text(dir + "/clean.yaml",
               "cleaners:\n  Blocking:\n    module: glimmet_e2e.signal_cleaners.BlockingCleaner\n"
               "    devices: [" +
                   names + "]\n    pid_dir: " + pid_dir + "\n" + settings + "devices: {}\n");
    device_count = devices;
  }

  // Starts the program in a process group of its own (so that nothing the
  // test sends reaches the test itself).
  void start(const Options& opts = {}) {
    glimmet_test::RunOptions run_opts;
    run_opts.output = dir + "/output";
    run_opts.own_group = true;
    run_opts.sigint = opts.ignore_sigint ? glimmet_test::RunOptions::Sigint::kIgnore
                                         : glimmet_test::RunOptions::Sigint::kDefault;
    run_opts.default_sigpipe = true;
    run_opts.open_files = opts.open_files;
    run_opts.closed_console = opts.closed_console;
    run.reset();
    run = std::make_unique<glimmet_test::ProgramRun>(
        glimmet_test::glimmet_binary(),
        std::vector<std::string>{"-testbed_file", dir + "/testbed.yaml", "-clean_file", dir + "/clean.yaml",
                                 "-logdir", dir + "/logs", "-no_mail"},
        dir,
        std::map<std::string, std::string>{
            {"GLIMMET_SMTP_RELAY", "127.0.0.1:" + std::to_string(glimmet_test::free_port())}},
        run_opts);
    pid = run->pid();
  }

  // Waits for the program; its exit status, or minus the signal that ended it.
  int wait() {
    int status = run->finish();
    pid = -1;
    return status;
  }

  // The workers' and their helpers' process ids, as far as recorded yet.
  std::vector<pid_t> recorded_pids() const {
    std::vector<pid_t> pids;
    if (!fs::exists(pid_dir)) return pids;
    for (const auto& e : fs::directory_iterator(pid_dir)) {
      if (e.path().extension() != ".pids") continue;
      std::istringstream in(read_text(e.path().string()));
      for (pid_t p; in >> p;)
        if (p > 0) pids.push_back(p);
    }
    return pids;
  }
  size_t recorded_devices() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(pid_dir)) n += e.path().extension() == ".pids";
    return n;
  }
  bool all_under_way() {
    return eventually([&] { return recorded_devices() == static_cast<size_t>(device_count); }, 60);
  }
  void expect_nothing_left(const std::string& what) {
    std::vector<pid_t> pids = recorded_pids();
    EXPECT_FALSE(pids.empty()) << what;
    for (pid_t p : pids) EXPECT_TRUE(glimmet_test::ends_within(p)) << what << ": " << p << " runs on";
  }
  std::string device_log(int i) const {
    return read_text(dir + "/logs/Glimmet.D" + std::to_string(i) + ".log");
  }

  std::string dir, pid_dir;
  int device_count = 0;
  std::unique_ptr<glimmet_test::ProgramRun> run;
  pid_t pid = -1;
};

TEST_F(CleanSignals, SignalsToTheMainProcessAloneLeaveNoWorkerRunning) {
  struct Case {
    const char* what;
    int signum;
    const char* settings;
    int status;
  };
  const Case cases[] = {
      {"SIGINT, plug-in in a plain sleep", SIGINT, "    block: 120\n", 1},
      {"SIGINT, plug-in ignores SIGTERM and leaves a helper", SIGINT,
       "    block: 120\n    ignore_term: true\n    grandchild: true\n", 1},
      {"SIGTERM, plug-in leaves a helper", SIGTERM, "    block: 120\n    grandchild: true\n", -SIGTERM},
      {"SIGHUP, plug-in ignores SIGTERM", SIGHUP, "    block: 120\n    ignore_term: true\n", -SIGHUP},
  };
  for (const Case& c : cases) {
    fs::remove_all(pid_dir);
    fs::create_directories(pid_dir);
    fs::remove_all(dir + "/logs");
    write_files(3, c.settings);
    start();
    ASSERT_TRUE(all_under_way()) << c.what << "\n" << read_text(dir + "/output");
    ::kill(pid, c.signum);
    EXPECT_EQ(wait(), c.status) << c.what << "\n" << read_text(dir + "/output");
    expect_nothing_left(c.what);
    // An interrupted worker puts no record and writes no closing line.
    for (int i = 0; i < device_count; ++i)
      EXPECT_EQ(device_log(i).find("Finished cleaning device"), std::string::npos) << c.what;
    if (c.signum == SIGINT) {
      EXPECT_NE(read_text(dir + "/logs/Glimmet.log").find("KeyboardInterrupt"), std::string::npos) << c.what;
    }
  }
}

TEST_F(CleanSignals, AWorkerIgnoringSigtermAndItsHelperAreGoneAfterTheDeadline) {
  write_files(2, "    block: 120\n    ignore_term: true\n    grandchild: true\n    timeout: 1\n");
  start();
  EXPECT_EQ(wait(), 1);
  EXPECT_NE(read_text(dir + "/logs/Glimmet.log").find("Not all clean processes finished running."),
            std::string::npos);
  expect_nothing_left("deadline");
}

TEST_F(CleanSignals, WhatASuccessfulCleanLeftRunningIsGoneWhenTheRunEndsAndEachKilledOneIsNamed) {
  for (bool stubborn : {false, true}) {
    SCOPED_TRACE(stubborn ? "helpers ignore SIGTERM" : "helpers take SIGTERM");
    fs::remove_all(pid_dir);
    fs::create_directories(pid_dir);
    fs::remove_all(dir + "/logs");
    write_files(3, std::string("    grandchild: true\n    timeout: 2\n") +
                       (stubborn ? "    grandchild_ignores_term: true\n" : ""));
    start();
    EXPECT_EQ(wait(), 0) << read_text(dir + "/output");
    ASSERT_EQ(recorded_devices(), 3u);
    std::string log = read_text(dir + "/logs/Glimmet.log");
    for (int i = 0; i < device_count; ++i) {
      std::string device = "D" + std::to_string(i);
      std::istringstream in(read_text(pid_dir + "/" + device + ".pids"));
      pid_t worker = 0, helper = 0;
      in >> worker >> helper;
      ASSERT_GT(helper, 0) << device;
      // Ended before the set was.
      EXPECT_TRUE(glimmet_test::ends_within(helper)) << helper << " runs on after the run";
      std::string warning = "The clean of device '" + device + "' left process " + std::to_string(helper) +
                            " running, which had not ended 3 seconds after SIGTERM; it was killed.";
      EXPECT_EQ(log.find(warning) != std::string::npos, stubborn) << log;
    }
  }
}

TEST_F(CleanSignals, AClosedConsoleCostsConsoleLinesOnly) {
  write_files(2, "");
  start({.closed_console = true});
  EXPECT_EQ(wait(), 0) << read_text(dir + "/output");
  for (int i = 0; i < device_count; ++i)
    EXPECT_NE(device_log(i).find("Finished cleaning device 'D" + std::to_string(i) + "'"), std::string::npos);
}

TEST_F(CleanSignals, AnIgnoredSigintStaysIgnored) {
  write_files(2, "    block: 1\n");
  start({.ignore_sigint = true});
  ASSERT_TRUE(all_under_way());
  ::kill(pid, SIGINT);
  EXPECT_EQ(wait(), 0) << read_text(dir + "/output");
  for (int i = 0; i < device_count; ++i)
    EXPECT_NE(device_log(i).find("Finished cleaning device"), std::string::npos) << i;
}

TEST_F(CleanSignals, EveryWorkerGetsItsOwnLogUnderALowLimitOnOpenFiles) {
  // With 64 descriptors, a worker that inherits its siblings' would find
  // none left for its log from about the fiftieth on.
  write_files(80, "");
  start({.open_files = 64});
  EXPECT_EQ(wait(), 0) << read_text(dir + "/output");
  for (int i = 0; i < device_count; ++i)
    EXPECT_NE(device_log(i).find("Finished cleaning device 'D" + std::to_string(i) + "'"), std::string::npos)
        << i;
}

}  // namespace
