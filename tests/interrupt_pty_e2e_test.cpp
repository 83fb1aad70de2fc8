// The built glimmet program run as a user runs it at a terminal: on a
// pseudo-terminal whose foreground group is the program's, with Control-C
// written to the terminal, so the interrupt reaches the main process only
// (the worker server, the clean workers and the post-launch clean's children
// lead groups of their own). One Control-C at any stage ends the run with the
// topology torn down once; the tear-down is waited for as long as it takes,
// and only a second Control-C stops it. A worker server whose manager has
// gone completes a tear-down that runs. Every run leads a session of its own,
// and nothing of that session may be left after it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/leftovers.h"
#include "tests/peers/peers.h"
#include "tests/peers/program.h"

namespace {

namespace fs = std::filesystem;
using glimmet_test::count;
using glimmet_test::read_text;

// Every wait of these tests, generous enough for a loaded machine: a run
// whose stages each take a fraction of a second, plus two 5 s settling waits
// and a 12 s tear-down.
constexpr auto kLimit = std::chrono::minutes(4);

// One run of the program on a pseudo-terminal of its own, which it has as its
// controlling terminal (it leads the session and its foreground group). The
// terminal's output is collected as it comes, so the program never blocks on
// a full terminal.
class TerminalRun {
 public:
  TerminalRun(const std::vector<std::string>& args, const std::string& cwd,
              const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv = {glimmet_test::glimmet_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // The environment is made before the fork: the child only makes system
    // calls until it runs the program.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      auto eq = entry.find('=');
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> entries;
    for (const auto& [k, v] : vars) entries.push_back(k + "=" + v);
    std::vector<char*> cenv;
    for (auto& e : entries) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    // A terminal as a shell leaves it for a program: Control-C is the
    // interrupt character, background groups may write; no echo, to keep the
    // output to what the program writes.
    struct termios tio = {};
    tio.c_iflag = ICRNL;
    tio.c_oflag = OPOST | ONLCR;
    tio.c_cflag = CS8 | CREAD | CLOCAL;
    tio.c_lflag = ISIG | ICANON;
    tio.c_cc[VINTR] = 0x03;
    tio.c_cc[VQUIT] = 0x1c;
    tio.c_cc[VERASE] = 0x7f;
    tio.c_cc[VKILL] = 0x15;
    tio.c_cc[VEOF] = 0x04;
    tio.c_cc[VMIN] = 1;
    cfsetispeed(&tio, B38400);
    cfsetospeed(&tio, B38400);
    struct winsize ws = {50, 200, 0, 0};

    pid_ = ::forkpty(&master_, nullptr, &tio, &ws);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
      ::signal(SIGINT, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (::chdir(cwd.c_str()) != 0) _exit(126);
      ::execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
    reader_ = std::thread([this] { read_terminal(); });
  }
  ~TerminalRun() {
    if (!done_) {
      ::kill(-pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    // A test that failed half-way leaves nothing of the run either.
    for (pid_t p : glimmet_test::processes_in_session(pid_)) ::kill(p, SIGKILL);
    stop_ = true;
    reader_.join();
    ::close(master_);
  }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  pid_t pid() const { return pid_; }
  std::string output() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
  }

  // Waits until the terminal has shown `text` `times` times.
  bool wait_for(const std::string& text, size_t times = 1) {
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (count(output(), text) >= times) return true;
      if (!done_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) done_ = true;
      if (done_) {
        // The last of the output may still be on its way to the reader.
        auto drained = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < drained) {
          if (count(output(), text) >= times) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Control-C typed at the terminal.
  void interrupt() {
    char c = 0x03;
    ASSERT_EQ(::write(master_, &c, 1), 1);
  }

  // The exit status, or minus the signal that ended the program; a run past
  // the limit is killed with its group (and shows as -9).
  int finish() {
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!done_) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        done_ = true;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        done_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -WTERMSIG(status_);
  }

 private:
  void read_terminal() {
    char buf[4096];
    while (!stop_) {
      struct pollfd p = {master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        output_.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // Every holder of the terminal has gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int status_ = 0;
  bool done_ = false;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string output_;
  std::thread reader_;
};

class TerminalInterrupt : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = glimmet_test::make_temp_dir("glimmet-interrupt-e2e");
    env = {{"USER", "tester"},
           {"GLIMMET_MAIL_DOMAIN", "example.test"},
           {"GLIMMET_SMTP_RELAY", "127.0.0.1:" + std::to_string(glimmet_test::free_port())}};
  }
  void TearDown() override { fs::remove_all(dir); }

  // The demo clean file with each `from` replaced by its `to`.
  std::string clean_variant(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::string text = read_text(glimmet_test::examples_dir() + "/bringup_clean.yaml");
    for (const auto& [from, to] : changes) {
      auto pos = text.find(from);
      EXPECT_NE(pos, std::string::npos) << from;
      if (pos != std::string::npos) text.replace(pos, from.size(), to);
    }
    std::string p = dir + "/clean.yaml";
    glimmet_test::write_text(p, text);
    return p;
  }
  std::vector<std::string> demo_args(const std::string& clean_file) {
    fs::remove_all(logs());
    return {"-logical_testbed_file",
            glimmet_test::examples_dir() + "/logical_testbed.yaml",
            "-clean_file",
            clean_file,
            "-logdir",
            logs()};
  }
  std::string logs() const { return dir + "/logs"; }
  std::string log() const { return read_text(logs() + "/Glimmet.log"); }

  // Nothing of the run's session may be left once it has ended.
  void expect_nothing_left(pid_t session, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto left = glimmet_test::left_in_session(session, limit);
    EXPECT_TRUE(left.empty()) << "a process of the run was left behind: " << ::testing::PrintToString(left);
    for (pid_t p : left) ::kill(p, SIGKILL);
  }

  std::string dir;
  std::map<std::string, std::string> env;
};

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)
#define EXPECT_LACKS(text, part) EXPECT_EQ((text).find(part), std::string::npos) << (text)

constexpr const char* kReleasing = "glimmet_examples.orchestrators: Releasing ";
constexpr const char* kReleased = " released.";
constexpr const char* kHold = "*** Press Control-C to take down the testbed.";

TEST_F(TerminalInterrupt, OneControlCAtAnyStageEndsTheRunWithTheTopologyTornDownOnce) {
  struct Case {
    std::string stage;
    // Changes to the demo clean file, and further arguments.
    std::vector<std::pair<std::string, std::string>> changes;
    std::vector<std::string> more;
    // The terminal shows this `times` times once the stage runs.
    std::string shown;
    size_t times;
    int status;
    // The log says it.
    std::string said;
    bool mailed;
  } cases[] = {
      {"launch",
       {{"launch_delay: 0.2", "launch_delay: 120"}},
       {},
       "Provisioning topology",
       1,
       1,
       "TopologyTerminatedDueToSignal",
       false},
      {"post-launch clean",
       {{"micro_clean_duration: 0.1", "micro_clean_duration: 120"}},
       {},
       "Topology has been launched.",
       1,
       1,
       "TopologyTerminatedDueToSignal",
       false},
      {"clean",
       {{"clean_duration: 0.2", "clean_duration: 120"}},
       {},
       "erasing configuration and reloading (120",
       2,
       1,
       "KeyboardInterrupt",
       true},
      // The manager's read right before the settling wait shows at debug
      // level. The tear-down that follows takes longer than the termination
      // grace: it completes all the same, and then the interrupt is the
      // tear-down stage's failure.
      {"settling wait",
       {{"micro_clean: true", "micro_clean: true\n    tear_down_delay: 12"}},
       {"-vodavuv_log_level", "debug", "-interactive", "False"},
       "Retrieving help mode from bringup worker...",
       1,
       1,
       "KeyboardInterrupt",
       true},
      {"tear-down command",
       {{"micro_clean: true", "micro_clean: true\n    tear_down_delay: 12"}},
       {"-interactive", "False"},
       kReleasing,
       1,
       1,
       "KeyboardInterrupt",
       true},
      // The hold's normal way out.
      {"hold", {}, {}, kHold, 1, 0, "Topology has been torn down.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    glimmet_test::SmtpSink sink;
    env["GLIMMET_SMTP_RELAY"] = sink.relay();
    auto args = demo_args(clean_variant(c.changes));
    args.insert(args.end(), c.more.begin(), c.more.end());
    if (!c.mailed) args.push_back("-no_mail");
    TerminalRun run(args, dir, env);
    ASSERT_TRUE(run.wait_for(c.shown, c.times)) << run.output();
    run.interrupt();
    EXPECT_EQ(run.finish(), c.status) << run.output();
    expect_nothing_left(run.pid());

    std::string text = log();
    EXPECT_HAS(text, c.said);
    // The topology was torn down, once, to its end.
    EXPECT_EQ(count(text, kReleasing), 1u) << text;
    EXPECT_EQ(count(text, kReleased), 1u) << text;
    EXPECT_LACKS(text, "may still be up");
    // The worker server was neither lost nor given up on.
    EXPECT_LACKS(text, "The bringup worker server (pid");
    // The children the interrupt ended said nothing of their own.
    EXPECT_LACKS(run.output(), "Process pcall-");
    // No hold but the one that was interrupted, and no second Control-C asked for.
    EXPECT_EQ(count(run.output(), kHold), c.stage == "hold" ? 1u : 0u) << run.output();
    if (c.status != 0) {
      EXPECT_HAS(text, "Glimmet has failed");
    }
    // Told what the interrupt does once it has been taken.
    if (c.stage == "hold") {
      EXPECT_HAS(run.output(),
                 "Interrupted: the topology is being torn down; interrupt again to stop waiting");
    }
    EXPECT_EQ(sink.messages().size(), c.mailed ? 1u : 0u);
  }
}

TEST_F(TerminalInterrupt, ASecondControlCStopsATearDownThatRuns) {
  // The first Control-C starts the tear-down: in the settling wait (the
  // manager's read right before it shows at debug level), or as the hold's
  // way out.
  for (const char* first : {"Retrieving help mode from bringup worker...", kHold}) {
    SCOPED_TRACE(first);
    auto args =
        demo_args(clean_variant({{"micro_clean: true", "micro_clean: true\n    tear_down_delay: 120"}}));
    args.insert(args.end(), {"-vodavuv_log_level", "debug", "-no_mail"});
    TerminalRun run(args, dir, env);
    ASSERT_TRUE(run.wait_for(first)) << run.output();
    run.interrupt();
    // ... and one while it runs stops it.
    ASSERT_TRUE(run.wait_for("Releasing ")) << run.output();
    run.interrupt();
    EXPECT_EQ(run.finish(), 1) << run.output();
    expect_nothing_left(run.pid());
    std::string text = log();
    EXPECT_HAS(text, "was still busy with tear_down_topology when the wait was interrupted");
    EXPECT_HAS(text, "the topology may still be up.");
    EXPECT_EQ(count(text, kReleased), 0u) << text;
  }
}

// A launch interrupted before or after its first device came up ends before
// its tear-down begins: the tear-down releases what was up, and nothing comes
// up once it has begun, also when the tear-down takes longer than the rest of
// the launch would have. By Control-C at the terminal, or SIGTERM to the program.
TEST_F(TerminalInterrupt, AnInterruptedLaunchEndsBeforeItsTearDownBegins) {
  struct Case {
    std::string at;
    bool sigterm;
    std::string releasing;
  } cases[] = {
      {"Provisioning topology", false, "Releasing 0 device(s)"},
      {"node-1 provides logical device R1", false, "Releasing 1 device(s)"},
      {"node-1 provides logical device R1", true, "Releasing 1 device(s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at + (c.sigterm ? ", SIGTERM" : ", Control-C"));
    // Two devices, 3 s each; a tear-down of 6 s.
    auto args = demo_args(clean_variant({{"launch_delay: 0.2", "launch_delay: 6\n    tear_down_delay: 6"}}));
    args.push_back("-no_mail");
    TerminalRun run(args, dir, env);
    ASSERT_TRUE(run.wait_for(c.at)) << run.output();
    if (c.sigterm)
      ::kill(run.pid(), SIGTERM);
    else
      run.interrupt();
    // SIGTERM ends the program at once; its worker server, told by its
    // parent's death, tears down on its own and then ends.
    EXPECT_EQ(run.finish(), c.sigterm ? -SIGTERM : 1) << run.output();
    expect_nothing_left(run.pid(), std::chrono::seconds(120));

    std::string text = log();
    EXPECT_HAS(text, "TopologyTerminatedDueToSignal");
    EXPECT_EQ(count(text, kReleasing), 1u) << text;
    EXPECT_HAS(text, c.releasing);
    EXPECT_EQ(count(text, kReleased), 1u) << text;
    EXPECT_LACKS(text, "node-2 provides");
    EXPECT_LACKS(text, "is up with");
    // Nothing came up once the tear-down had begun.
    auto tear_down = text.find(kReleasing);
    ASSERT_NE(tear_down, std::string::npos) << text;
    EXPECT_LACKS(text.substr(tear_down), "provides logical device");
  }
}

// The second Control-C gives up on a tear-down that runs: the run says so at
// once, and the worker server, whose tear-down takes no SIGTERM then, is given
// the termination grace. A third Control-C within it kills the worker server
// there and then, and is taken by nothing else: one whole failure report,
// mailed unless -no_mail, and the upload runs.
TEST_F(TerminalInterrupt, AThirdControlCKillsTheWorkerServerBeingGivenUpOnAndNothingElse) {
  constexpr const char* kGivingUp =
      "Interrupted again: no longer waiting for the tear-down; the bringup worker server is being stopped.";
  constexpr const char* kKilledNow = ") is killed now.";
  for (bool mailed : {true, false}) {
    SCOPED_TRACE(mailed ? "mailed" : "-no_mail");
    glimmet_test::SmtpSink sink;
    env["GLIMMET_SMTP_RELAY"] = sink.relay();
    glimmet_test::HttpReceiver receiver;
    auto args =
        demo_args(clean_variant({{"micro_clean: true", "micro_clean: true\n    tear_down_delay: 12"}}));
    args.insert(args.end(), {"-result_postback_token", "tok-123456789", "-result_id", "r-1", "-related_id",
                             "x", "-result_postback_url", receiver.url()});
    if (!mailed) args.push_back("-no_mail");
    TerminalRun run(args, dir, env);
    ASSERT_TRUE(run.wait_for(kHold)) << run.output();
    run.interrupt();
    ASSERT_TRUE(run.wait_for(kReleasing)) << run.output();
    run.interrupt();
    // Said on the screen as soon as it is taken.
    ASSERT_TRUE(run.wait_for(kGivingUp)) << run.output();
    run.interrupt();
    EXPECT_EQ(run.finish(), 1) << run.output();
    expect_nothing_left(run.pid());

    std::string text = log();
    // The third Control-C killed the worker server, before the run judged its end.
    EXPECT_HAS(run.output(), kKilledNow);
    auto killed = text.find(kKilledNow);
    auto lost = text.find(
        "when the wait was interrupted; it was stopped and died by SIGKILL; the topology may "
        "still be up.");
    ASSERT_NE(killed, std::string::npos) << text;
    ASSERT_NE(lost, std::string::npos) << text;
    EXPECT_LT(killed, lost) << text;
    EXPECT_EQ(count(text, kReleased), 0u) << text;
    // One whole report, naming the lost worker server, and nothing cut short.
    EXPECT_EQ(count(text, "Glimmet has failed"), 1u) << text;
    EXPECT_LACKS(text, "The failure report could not be completed");
    auto mails = sink.messages();
    ASSERT_EQ(mails.size(), mailed ? 1u : 0u);
    if (mailed) {
      EXPECT_HAS(mails[0], "The bringup worker server (pid");
    }
    EXPECT_EQ(receiver.requests().size(), 1u);
  }
}

// The manager is killed while its worker server tears the topology down (the
// manager's tear-down command): the worker server's watch lets the tear-down
// complete, also when the plug-in ignores SIGTERM, and then the worker server
// goes with what it started.
TEST_F(TerminalInterrupt, AWorkerServerWhoseManagerHasGoneCompletesItsTearDown) {
  for (bool ignores_term : {false, true}) {
    SCOPED_TRACE(ignores_term ? "the tear-down ignores SIGTERM" : "the tear-down takes SIGTERM");
    std::string clean = dir + "/clean.yaml";
    glimmet_test::write_text(
        clean, std::string(
                   "vodavuv:\n  Misbehaving:\n    module: glimmet_e2e.orchestrators.MisbehavingOrchestrator\n"
                   "    grandchild: true\n    tear_down_sec: 12\n    tear_down_ignores_term: ") +
                   (ignores_term ? "true" : "false") +
                   "\ncleaners:\n  SampleCleaner:\n    module: glimmet_examples.cleaners.SampleCleaner\n"
                   "    devices: [R1, R2]\n    clean_duration: 0.2\n    timeout: 60\n");
    auto args = demo_args(clean);
    args.insert(args.end(), {"-interactive", "False", "-no_mail"});
    // Nothing of the earlier run's output may be taken for this one's.
    fs::remove(dir + "/.glimmet-output");
    glimmet_test::ProgramRun run(
        glimmet_test::glimmet_binary(), args, dir, env,
        glimmet_test::RunOptions{.own_group = true,
                                 .own_session = true,
                                 .kill_group = true,
                                 .sigint = glimmet_test::RunOptions::Sigint::kDefault,
                                 .limit = kLimit});
    ASSERT_TRUE(run.wait_for("Releasing the misbehaving topology")) << run.output();
    ::kill(run.pid(), SIGKILL);
    EXPECT_EQ(run.finish(), -SIGKILL);
    // The grace to start a tear-down, the 12 s it takes, the grace to end.
    expect_nothing_left(run.pid(), std::chrono::seconds(120));
    EXPECT_HAS(log(), "The misbehaving topology is released");
  }
}

}  // namespace
