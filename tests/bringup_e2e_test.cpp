// The built glimmet program bringing up the demo topology: the sample
// orchestrator in its worker server process, the sample cleaner on the
// launched devices, real signals, an SMTP sink and an HTTP receiver. Every run
// is started in a session of its own, and after it ends no process of that
// session may be left (the worker server leads a process group of its own).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/node.h"
#include "host/yaml.h"
#include "tests/peers/leftovers.h"
#include "tests/peers/peers.h"
#include "tests/peers/program.h"

namespace {

namespace fs = std::filesystem;
using glimmet_test::count;
using glimmet_test::examples_dir;
using glimmet_test::glimmet_binary;
using glimmet_test::ProgramRun;
using glimmet_test::read_text;
using glimmet_test::write_text;
using plindo::Node;

class BringUpProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = glimmet_test::make_temp_dir("glimmet-bringup-e2e");
    logical = examples_dir() + "/logical_testbed.yaml";
    clean = examples_dir() + "/bringup_clean.yaml";
    env = {{"USER", "tester"},
           {"GLIMMET_MAIL_DOMAIN", "example.test"},
           {"GLIMMET_SMTP_RELAY", "127.0.0.1:" + std::to_string(glimmet_test::free_port())}};
  }
  void TearDown() override { fs::remove_all(dir); }

  // The demo clean file with `from` replaced by `to`.
  std::string clean_variant(const std::string& from, const std::string& to) {
    std::string text = read_text(clean);
    auto pos = text.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    if (pos != std::string::npos) text.replace(pos, from.size(), to);
    std::string p = dir + "/clean.yaml";
    write_text(p, text);
    return p;
  }
  std::unique_ptr<ProgramRun> start(const std::vector<std::string>& args, const std::string& program = "") {
    // The run leads a process group of its own, which goes with it; Control-C
    // must reach it however the test itself was started.
    return std::make_unique<ProgramRun>(
        program.empty() ? glimmet_binary() : program, args, dir, env,
        glimmet_test::RunOptions{.own_group = true,
                                 .own_session = true,
                                 .kill_group = true,
                                 .sigint = glimmet_test::RunOptions::Sigint::kDefault});
  }
  // The demo's arguments with the log directory `logs` in the temporary folder.
  std::vector<std::string> demo_args(const std::string& clean_file, bool interactive = false) {
    std::vector<std::string> a = {
        "-logical_testbed_file", logical, "-clean_file", clean_file, "-logdir", logs()};
    if (!interactive) a.insert(a.end(), {"-interactive", "False"});
    return a;
  }
  std::string logs() const { return dir + "/logs"; }
  // Ends the run and checks that nothing of it was left.
  int finish(ProgramRun& run) {
    int status = run.finish();
    EXPECT_FALSE(run.group_left_behind()) << "a process of the run was left behind\n" << run.output();
    auto left = glimmet_test::left_in_session(run.pid(), std::chrono::seconds(30));
    EXPECT_TRUE(left.empty()) << "a process of the run was left behind: " << ::testing::PrintToString(left);
    for (pid_t p : left) kill(p, SIGKILL);
    return status;
  }

  std::string dir, logical, clean;
  std::map<std::string, std::string> env;
};

constexpr const char* kReleased = "glimmet_examples.orchestrators: Topology ";
constexpr const char* kReleasing = "glimmet_examples.orchestrators: Releasing ";

TEST_F(BringUpProgram, DemoRunLaunchesBindsCleansAndTearsDownOnce) {
  std::string actual = logs() + "/testbed.actual.yaml";
  auto args = demo_args(clean);
  args.insert(args.end(), {"-tb_yaml_output_file_name", actual, "-no_mail"});
  auto run = start(args);
  EXPECT_EQ(finish(*run), 0) << run->output();

  std::set<std::string> files;
  for (auto& e : fs::directory_iterator(logs())) files.insert(e.path().filename().string());
  int launch_logs = 0;
  for (const auto& f : files) launch_logs += f.starts_with("Glimmet_DeviceLaunch_:pid-") ? 1 : 0;
  EXPECT_EQ(launch_logs, 2) << ::testing::PrintToString(files);
  for (std::string f : {"Glimmet.log", "Glimmet.node-1.log", "Glimmet.node-2.log", "testbed.actual.yaml",
                        "testbed.clean.yaml"})
    EXPECT_TRUE(files.count(f)) << f << " " << ::testing::PrintToString(files);

  // The file holds the topology the worker reported and the run adopted: its
  // name is the one the clean ran on, its devices the launched ones bound to
  // the user's logical names.
  Node tb = plindo::utils::yaml::Loader().load(actual);
  std::string name = tb.at("testbed").at("name").str();
  EXPECT_EQ(tb.at("testbed").at("alias").str(), "demo-dynamic");
  EXPECT_EQ(tb.at("devices").keys(), (std::vector<std::string>{"node-1", "node-2"}));
  EXPECT_EQ(tb.at("devices").at("node-1").at("alias").str(), "R1");
  EXPECT_EQ(tb.at("devices").at("node-2").at("custom").at("role").str(), "edge");
  EXPECT_EQ(tb.at("topology").at("node-1").at("interfaces").at("eth2").at("alias").str(), "Ethernet1/2");

  std::string log = read_text(logs() + "/Glimmet.log");
  EXPECT_NE(log.find("Executing glimmet on testbed: " + name), std::string::npos) << log;
  // The user's clean data for R1 reached the device bound to it.
  EXPECT_NE(read_text(logs() + "/Glimmet.node-1.log").find("image: demo-os-r1-2.4.1.bin"), std::string::npos);
  EXPECT_EQ(count(log, kReleasing), 1u) << log;
  EXPECT_EQ(count(log, std::string(kReleased) + name + " released."), 1u) << log;
  EXPECT_EQ(run->output().find("Press Control-C"), std::string::npos);
}

TEST_F(BringUpProgram, ControlCEndsTheInteractiveHoldAndTearsDown) {
  auto args = demo_args(clean, /*interactive=*/true);
  args.push_back("-no_mail");
  auto run = start(args);
  ASSERT_TRUE(run->wait_for("*** Press Control-C to take down the testbed.")) << run->output();
  // As a terminal does: the whole foreground group gets the interrupt.
  kill(-run->pid(), SIGINT);
  EXPECT_EQ(finish(*run), 0) << run->output();
  std::string log = read_text(logs() + "/Glimmet.log");
  EXPECT_EQ(count(log, kReleasing), 1u) << log;
  EXPECT_EQ(count(log, " released."), 1u) << log;
  EXPECT_EQ(log.find("Traceback"), std::string::npos) << log;
  EXPECT_EQ(log.find("has failed"), std::string::npos) << log;
}

TEST_F(BringUpProgram, TerminationOfTheWorkerServerDuringLaunchIsReported) {
  auto args =
      demo_args(clean_variant("    launch_delay: 0.2\n", "    launch_delay: 0\n    wait_for_signal: true\n"));
  args.push_back("-no_mail");
  auto run = start(args);
  ASSERT_TRUE(run->wait_for("Waiting for a signal to stop the launch")) << run->output();
  auto children = run->children();
  ASSERT_EQ(children.size(), 1u) << run->output();  // the worker server process
  kill(children[0], SIGTERM);
  EXPECT_EQ(finish(*run), 1) << run->output();
  std::string log = read_text(logs() + "/Glimmet.log");
  EXPECT_NE(log.find("TopologyTerminatedDueToSignal"), std::string::npos) << log;
  EXPECT_EQ(count(log, kReleasing), 1u) << log;
  EXPECT_EQ(count(log, "Cleaning device"), 0u) << log;
}

TEST_F(BringUpProgram, FailedLaunchIsTornDownReportedMailedAndUploaded) {
  glimmet_test::SmtpSink sink;
  env["GLIMMET_SMTP_RELAY"] = sink.relay();
  glimmet_test::HttpReceiver rx;
  auto args =
      demo_args(clean_variant("    launch_delay: 0.2\n", "    launch_delay: 0\n    fail_launch: true\n"));
  args.insert(args.end(), {"-result_postback_token", "tok-123456789", "-result_id", "r-1", "-related_id", "x",
                           "-result_postback_url", rx.url()});
  auto run = start(args);
  EXPECT_EQ(finish(*run), 1) << run->output();
  std::string log = read_text(logs() + "/Glimmet.log");
  EXPECT_EQ(count(log, kReleasing), 1u) << log;
  EXPECT_EQ(count(log, "Executing glimmet on testbed"), 0u) << log;
  auto mails = sink.messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("could not provision topology"), std::string::npos) << mails[0];
  EXPECT_EQ(rx.requests().size(), 1u);
}

TEST_F(BringUpProgram, FailedCleanAfterALaunchStillTearsDown) {
  auto args = demo_args(clean_variant("    clean_duration: 0.2\n", "    clean_duration: slow\n"));
  args.push_back("-no_mail");
  auto run = start(args);
  EXPECT_EQ(finish(*run), 1) << run->output();
  std::string log = read_text(logs() + "/Glimmet.log");
  EXPECT_NE(log.find("Caught error while cleaning devices."), std::string::npos) << log;
  EXPECT_EQ(count(log, kReleasing), 1u) << log;
  // The failed clean cleared the interactive flag: no hold.
  EXPECT_EQ(run->output().find("Press Control-C"), std::string::npos);
}

TEST_F(BringUpProgram, HelpCollectsTheBringUpOptions) {
  struct Case {
    std::string name;  // a link to the program by this name ("": the program itself)
    std::vector<std::string> args;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  };
  std::string orch = "glimmet_examples.orchestrators.SampleOrchestrator";
  std::vector<Case> cases = {
      {"", {"-clean_file", clean, "-h"}, {"-logical_testbed_file FILE", "-orchestrator CLASS_NAME"}, {}},
      {"", {"-orchestrator", orch, "-help"}, {"-logical_testbed_file FILE", "-tb_yaml_output_file_name"}, {}},
      // Under another name the worker's options that repeat the command's show too.
      {"bringup-demo",
       {"-clean_file", clean, "-h"},
       {"-vodavuv_log_level", "-topology_name", "-logical_testbed_file FILE"},
       {}},
      {"xyzvodavuv", {"-clean_file", clean, "-h"}, {"-logical_testbed_file FILE"}, {"-orchestrator"}},
  };
  for (const auto& c : cases) {
    std::string program = glimmet_binary();
    if (!c.name.empty()) {
      program = dir + "/" + c.name;
      fs::create_symlink(glimmet_binary(), program);
    }
    auto run = start(c.args, program);
    EXPECT_EQ(finish(*run), 0) << c.name << run->output();
    std::string out = run->output();
    for (const auto& s : c.shown)
      EXPECT_NE(out.find(s), std::string::npos) << c.name << ": " << s << "\n" << out;
    for (const auto& h : c.hidden)
      EXPECT_EQ(out.find(h), std::string::npos) << c.name << ": " << h << "\n" << out;
    if (!c.name.empty()) fs::remove(program);
  }
  for (auto& e : fs::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().starts_with("Glimmet_")) << e.path();
}

}  // namespace
