// The built glimmet program bringing up the demo topology while its log files
// cannot take a byte: each is a symbolic link to /dev/full, so every write
// fails with "No space left on device", in the main process, the worker
// server and the clean workers alike. The run must go on as if the log were
// fine: the orchestrator's tear-down runs to its end (its last line reaches
// the console), the exit status is the clean's, each file's write error is
// reported once on standard error, and nothing of the run is left.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/peers/leftovers.h"
#include "tests/peers/peers.h"
#include "tests/peers/program.h"

namespace {

namespace fs = std::filesystem;
using glimmet_test::count;
using glimmet_test::read_text;

// Whether a line of `text` holds `head` and ends with `tail`.
bool has_line(const std::string& text, const std::string& head, const std::string& tail) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(head) != std::string::npos && line.size() >= tail.size() &&
        line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
      return true;
  }
  return false;
}

TEST(FullDisk, ALogThatCannotBeWrittenStopsNeitherTheCleanNorTheTearDown) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  struct Case {
    std::string name;
    std::string clean_duration;  // not a number: the clean fails
    int status;
  } cases[] = {
      {"a failing clean", "slow", 1},
      {"a successful clean", "0.2", 0},
  };
  const std::vector<std::string> full_logs = {"Glimmet.log", "Glimmet.node-1.log", "Glimmet.node-2.log"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = glimmet_test::make_temp_dir("glimmet-full-disk-e2e");
    std::string logs = dir + "/logs";
    fs::create_directory(logs);
    for (const auto& name : full_logs) fs::create_symlink("/dev/full", logs + "/" + name);

    std::string clean = read_text(glimmet_test::examples_dir() + "/bringup_clean.yaml");
    const std::string from = "    clean_duration: 0.2\n";
    auto pos = clean.find(from);
    ASSERT_NE(pos, std::string::npos) << clean;
    clean.replace(pos, from.size(), "    clean_duration: " + c.clean_duration + "\n");
    glimmet_test::write_text(dir + "/clean.yaml", clean);

    glimmet_test::ProgramRun run(
        glimmet_test::glimmet_binary(),
        {"-logical_testbed_file", glimmet_test::examples_dir() + "/logical_testbed.yaml", "-clean_file",
         dir + "/clean.yaml", "-logdir", logs, "-loglevel", "debug", "-interactive", "False", "-no_mail"},
        dir, {{"USER", "tester"}, {"GLIMMET_SMTP_RELAY", "127.0.0.1:1"}},
        glimmet_test::RunOptions{.own_session = true, .kill_group = true});
    int status = run.finish();
    std::string out = run.output();
    EXPECT_EQ(status, c.status) << out;

    // The tear-down hook ran to its last line, and the run knows it did.
    EXPECT_EQ(count(out, "glimmet_examples.orchestrators: Releasing "), 1u) << out;
    EXPECT_TRUE(has_line(out, "glimmet_examples.orchestrators: Topology ", " released.")) << out;
    EXPECT_EQ(out.find("The tear-down after a failed launch or clean failed."), std::string::npos) << out;
    if (c.status == 0) {
      EXPECT_NE(out.find("Device node-1 is clean."), std::string::npos) << out;
      EXPECT_NE(out.find("Device node-2 is clean."), std::string::npos) << out;
    }
    // Each file's first write error is reported once (a forked process that
    // keeps its parent's file does not report it again), later ones dropped.
    for (const auto& name : full_logs) {
      EXPECT_EQ(count(out, "Cannot write to the log file '" + logs + "/" + name +
                               "': No space left on device. Log records that cannot be written there are "
                               "dropped."),
                1u)
          << name << "\n"
          << out;
    }

    auto left = glimmet_test::left_in_session(run.pid(), std::chrono::seconds(5));
    EXPECT_TRUE(left.empty()) << "a process of the run was left behind: " << ::testing::PrintToString(left);
    for (pid_t p : left) ::kill(p, SIGKILL);
    fs::remove_all(dir);
  }
}

}  // namespace
