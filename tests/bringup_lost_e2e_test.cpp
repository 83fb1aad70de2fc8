// The built glimmet program bringing a topology up through an orchestrator
// that crashes, blocks or ignores signals (tests/peers/misbehaving_orchestrator.cpp),
// with real signals to the main process and to the worker server: a worker
// server that is lost fails the run and says how; a second Control-C ends a
// wait on a busy one; a worker server whose manager has gone goes too. After
// every run no process of it may be left: each run leads a session of its
// own, in which everything it starts stays (the worker server leads a process
// group of its own).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/leftovers.h"
#include "tests/peers/peers.h"
#include "tests/peers/program.h"

namespace {

namespace fs = std::filesystem;
using glimmet_test::count;
using glimmet_test::ProgramRun;
using glimmet_test::read_text;

class LostBringUp : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = glimmet_test::make_temp_dir("glimmet-lost-e2e");
    env = {{"USER", "tester"},
           {"GLIMMET_MAIL_DOMAIN", "example.test"},
           {"GLIMMET_SMTP_RELAY", "127.0.0.1:" + std::to_string(glimmet_test::free_port())}};
  }
  void TearDown() override { fs::remove_all(dir); }

  // A clean file naming the misbehaving orchestrator with `settings` (lines
  // of its section) and the sample cleaner, whose cleans take `clean_sec`.
  std::string clean_file(const std::string& settings, double clean_sec = 0.2) {
    std::string path = dir + "/clean.yaml";
    glimmet_test::write_text(
        path,
        "vodavuv:\n  Misbehaving:\n    module: glimmet_e2e.orchestrators.MisbehavingOrchestrator\n"
        "    pid_file: " +
            pid_file() + "\n" + settings +
            "cleaners:\n  SampleCleaner:\n    module: glimmet_examples.cleaners.SampleCleaner\n"
            "    devices: [R1, R2]\n    clean_duration: " +
            std::to_string(clean_sec) + "\n    timeout: 60\n");
    return path;
  }
  std::string pid_file() const { return dir + "/server.pid"; }
  std::string logs() const { return dir + "/logs"; }
  pid_t server() const { return static_cast<pid_t>(std::stol(read_text(pid_file()))); }

  std::unique_ptr<ProgramRun> start(const std::string& clean, bool interactive = false,
                                    const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-logical_testbed_file",
                                     glimmet_test::examples_dir() + "/logical_testbed.yaml",
                                     "-clean_file",
                                     clean,
                                     "-logdir",
                                     logs()};
    if (!interactive) args.insert(args.end(), {"-interactive", "False"});
    args.insert(args.end(), extra.begin(), extra.end());
    // Nothing of an earlier run may be taken for this one's.
    fs::remove(dir + "/.glimmet-output");
    fs::remove(pid_file());
    fs::remove_all(logs());
    return std::make_unique<ProgramRun>(
        glimmet_test::glimmet_binary(), args, dir, env,
        glimmet_test::RunOptions{.own_group = true,
                                 .own_session = true,
                                 .kill_group = true,
                                 .sigint = glimmet_test::RunOptions::Sigint::kDefault});
  }

  // Ends the run and checks that nothing of it is left, within `limit`.
  int finish(ProgramRun& run, std::chrono::seconds limit = std::chrono::seconds(30)) {
    int status = run.finish();
    auto left = glimmet_test::left_in_session(run.pid(), limit);
    EXPECT_TRUE(left.empty()) << "a process of the run was left behind: " << ::testing::PrintToString(left)
                              << "\n"
                              << run.output();
    for (pid_t p : left) ::kill(p, SIGKILL);
    EXPECT_FALSE(run.group_left_behind());
    return status;
  }
  std::string log() const { return read_text(logs() + "/Glimmet.log"); }

  std::string dir;
  std::map<std::string, std::string> env;
};

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)

TEST_F(LostBringUp, AWorkerServerLostDuringTheRunFailsItSayingHow) {
  struct Case {
    std::string name;
    std::string settings;
    double clean_sec;
    bool interactive;
    int signum;  // sent to the worker server once the clean runs, or in the hold
    std::string said;
  } cases[] = {
      {"tear-down aborts", "    tear_down: abort\n", 0.2, false, 0,
       "died by SIGABRT; the topology may still be up."},
      {"killed during the clean", "", 3, false, SIGKILL, "died by SIGKILL; the topology may still be up."},
      {"terminated during the clean", "", 3, false, SIGTERM,
       "tore its topology down on SIGTERM during the run."},
      {"killed during the hold", "", 0.2, true, SIGKILL, "died by SIGKILL; the topology may still be up."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    glimmet_test::SmtpSink sink;
    env["GLIMMET_SMTP_RELAY"] = sink.relay();
    auto run = start(clean_file(c.settings, c.clean_sec), c.interactive);
    if (c.signum) {
      ASSERT_TRUE(run->wait_for(c.interactive ? "*** Press Control-C to take down the testbed."
                                              : "Executing glimmet on testbed"))
          << run->output();
      ::kill(server(), c.signum);
    }
    EXPECT_EQ(finish(*run), 1) << run->output();
    EXPECT_HAS(log(), c.said);
    auto mails = sink.messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_HAS(mails[0], "The bringup worker server");
  }
}

TEST_F(LostBringUp, ASecondControlCEndsTheWaitOnABusyWorkerServer) {
  env["GLIMMET_SMTP_RELAY"] = "";
  // The manager's debug lines tell when the scope is being left.
  auto run =
      start(clean_file("    launch: block\n    grandchild: true\n"), false, {"-vodavuv_log_level", "debug"});
  ASSERT_TRUE(run->wait_for("Launching the misbehaving topology")) << run->output();
  // Control-C to the main process alone, twice: the first is passed on to a
  // launch that cannot take it, the second gives up on the busy server.
  ::kill(run->pid(), SIGINT);
  ASSERT_TRUE(run->wait_for("Interrupted: the launch is being stopped")) << run->output();
  ::kill(run->pid(), SIGINT);
  EXPECT_EQ(finish(*run), 1) << run->output();
  EXPECT_HAS(
      log(),
      "when the wait was interrupted; it was stopped and died by SIGKILL; the topology may still be up.");
}

TEST_F(LostBringUp, AWorkerServerWhoseManagerHasGoneGoesWithWhatItStarted) {
  struct Case {
    std::string launch;
    int signum;
  } cases[] = {{"block", SIGKILL}, {"ignore_term", SIGTERM}, {"await", SIGKILL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.launch);
    auto run = start(clean_file("    launch: " + c.launch + "\n    grandchild: true\n"));
    ASSERT_TRUE(run->wait_for("Launching the misbehaving topology")) << run->output();
    ::kill(run->pid(), c.signum);
    // The grace to start a tear-down (5 s), and no tear-down runs here.
    EXPECT_EQ(finish(*run, std::chrono::seconds(60)), -c.signum);
  }
}

// The failure report of `text` (a Glimmet.log): its record alone.
std::string failure_report(const std::string& text) {
  size_t at = text.find("Glimmet has failed at an early stage (main)");
  if (at == std::string::npos) return "";
  std::string rest = text.substr(at);
  std::smatch next;
  static const std::regex record("\n[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:,]+: ");
  return std::regex_search(rest, next, record) ? rest.substr(0, size_t(next.position(0))) : rest;
}

// A launch that fails, then a tear-down that fails too: the worker server
// stores both, and the report names both, each once, the launch's first,
// each with the frames where the plug-in raised it.
TEST_F(LostBringUp, AFailedLaunchWhoseTearDownFailsTooReportsBothErrorsOnce) {
  glimmet_test::SmtpSink sink;
  env["GLIMMET_SMTP_RELAY"] = sink.relay();
  auto run =
      start(clean_file("    launch: \"raise:did not boot\"\n    tear_down: \"raise:could not release\"\n"));
  EXPECT_EQ(finish(*run), 1) << run->output();
  const std::string text = log();
  const std::string report = failure_report(text);
  ASSERT_FALSE(report.empty()) << text;
  EXPECT_EQ(count(report, "RuntimeError: did not boot\n"), 1u) << report;
  EXPECT_EQ(count(report, "RuntimeError: could not release\n"), 1u) << report;
  EXPECT_EQ(count(report, "The above exception was the direct cause of the following exception:"), 1u)
      << report;
  EXPECT_EQ(count(report, "During handling of the above exception"), 0u) << report;
  const size_t boot = report.find("RuntimeError: did not boot\n");
  const size_t release = report.find("RuntimeError: could not release\n");
  EXPECT_LT(boot, release) << report;
  EXPECT_NE(report.rfind("MisbehavingOrchestrator::_launch_topology", boot), std::string::npos) << report;
  const size_t tear_down = report.find("MisbehavingOrchestrator::_tear_down_topology", boot);
  EXPECT_NE(tear_down, std::string::npos) << report;
  EXPECT_LT(tear_down, release) << report;
  // The worker server ends once it has answered; nothing else of it is reported.
  EXPECT_EQ(count(text, "The tear-down after a failed launch or clean failed"), 0u) << text;
  auto mails = sink.messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(count(mails[0], "RuntimeError: did not boot"), 1u) << mails[0];
  EXPECT_EQ(count(mails[0], "RuntimeError: could not release"), 1u) << mails[0];
}

TEST_F(LostBringUp, AWorkerServerThatDiesBeforeItsPortFailsTheStartSayingHow) {
  auto run = start(clean_file("    construct: segv\n"));
  EXPECT_EQ(finish(*run), 1) << run->output();
  EXPECT_HAS(run->output(), "died by SIGSEGV before it published its port.");
  EXPECT_EQ(run->output().find("Attempt 6 out of 30"), std::string::npos) << run->output();
}

// A plug-in whose construction raises: the worker server writes the error
// and its traceback into the run's log before it ends, and the line printed
// for the user says where that is.
TEST_F(LostBringUp, AnOrchestratorThatCannotBeBuiltLeavesItsErrorInTheRunsLog) {
  auto run = start(clean_file("    construct: raise\n"));
  EXPECT_EQ(finish(*run), 1) << run->output();
  std::string text = log();
  auto cause = text.find("RuntimeError: the misbehaving orchestrator refuses to be built");
  ASSERT_NE(cause, std::string::npos) << text;
  // Its traceback, down to where the plug-in raised it.
  auto traceback = text.rfind("Traceback (most recent call last):", cause);
  ASSERT_NE(traceback, std::string::npos) << text;
  EXPECT_NE(text.substr(traceback, cause - traceback).find("MisbehavingOrchestrator::construct"),
            std::string::npos)
      << text;
  EXPECT_HAS(run->output(),
             "The bring-up worker could not be created; its error and traceback are in the run's "
             "log file " +
                 logs() + "/Glimmet.log.");
}

}  // namespace
