// How the manager learns how its worker server ended and bounds every wait on
// it: a worker server that dies, fails or tears its topology down on its own
// is a failure that says so; an interrupt or a deadline ends a wait on a busy
// server; a server whose manager has gone goes too, with what it started.
// Real worker server processes and real signals, with a hostile orchestrator.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "host/process.h"
#include "rpc/xmlrpc.h"
#include "support/exceptions.h"
#include "upstager/test_support.h"

namespace plindo::glimmet::upstager {
namespace {

using testing::behaviour;

class LostServer : public testing::UpstagerTest {
 protected:
  void SetUp() override {
    UpstagerTest::SetUp();
    ASSERT_EQ(::pipe(notify_), 0);
    behaviour().notify_fd = notify_[1];
  }
  void TearDown() override {
    ::close(notify_[0]);
    ::close(notify_[1]);
    UpstagerTest::TearDown();
  }

  VodavUvArgs with_devices(bool interactive = false) const {
    return args(Node::map({{"interactive", interactive}, {"logical_testbed_file", logical_testbed()}}));
  }

  // The pid the launch writes before it misbehaves.
  pid_t launched() {
    pid_t pid = 0;
    EXPECT_TRUE(glimmet_test::read_within(notify_[0], &pid, sizeof pid)) << "the launch never began";
    return pid;
  }

  // A process that sends each (delay, target, signal) in turn.
  struct Signals {
    double delay;
    pid_t target;
    int signum;
  };
  static std::unique_ptr<plindo::process::Process> send_later(std::vector<Signals> plan) {
    auto p = std::make_unique<plindo::process::Process>([plan] {
      for (const auto& s : plan) {
        plindo::signals::sleep(s.delay);
        ::kill(s.target, s.signum);
      }
    });
    p->start();
    return p;
  }

  // The text of a WorkerServerLost, checked to be logged at error level.
  std::string lost(const std::exception_ptr& e) {
    EXPECT_EQ(plindo::exception_type_name(e), "WorkerServerLost") << plindo::exception_message(e);
    std::string text = plindo::exception_message(e);
    auto errors = records->messages(plindo::log::ERROR);
    EXPECT_NE(std::find(errors.begin(), errors.end(), text), errors.end()) << text;
    return text;
  }

  int notify_[2] = {-1, -1};
};

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)

TEST_F(LostServer, ALaunchOrTearDownThatDiesIsAFailureSayingHow) {
  struct Case {
    bool in_launch;
    std::string how;
    std::string said;
  } cases[] = {
      {false, "segv", "died by SIGSEGV; the topology may still be up."},
      {false, "abort", "died by SIGABRT; the topology may still be up."},
      {false, "exit", "ended before its tear-down reported completion; the topology may still be up."},
      {true, "segv", "died by SIGSEGV; the topology may still be up."},
  };
  for (const auto& c : cases) {
    behaviour().launch_misbehave = c.in_launch ? c.how : "";
    behaviour().tear_down_misbehave = c.in_launch ? "" : c.how;
    VodavUv mgr(with_devices());
    if (c.in_launch) {
      EXPECT_HAS(lost(raised([&] { mgr.enter(); })), c.said);
    } else {
      mgr.enter();
    }
    pid_t server = launched();
    if (!c.in_launch) {
      EXPECT_HAS(lost(raised([&] { mgr.exit(); })), c.said);
    }
    EXPECT_FALSE(mgr._svr_process->is_alive());
    EXPECT_TRUE(gone(server)) << c.how;
    // Told once: a second exit only waits.
    EXPECT_FALSE(mgr.exit());
  }
}

TEST_F(LostServer, AServerThatEndsByItselfFailsTheRunAndEndsTheHold) {
  struct Case {
    int signum;
    bool interactive;
    std::string said;
  } cases[] = {
      {SIGKILL, false, "died by SIGKILL; the topology may still be up."},
      {SIGTERM, false, "tore its topology down on SIGTERM during the run."},
      {SIGKILL, true, "died by SIGKILL; the topology may still be up."},
      {SIGTERM, true, "tore its topology down on SIGTERM during the run."},
      {SIGINT, true, "tore its topology down on SIGINT during the run."},
  };
  plindo::signals::install_keyboard_interrupt();
  for (const auto& c : cases) {
    VodavUv mgr(with_devices(c.interactive));
    mgr.enter();
    pid_t server = launched();
    std::unique_ptr<testing::UserAtTheTerminal> user;
    if (c.interactive) {
      // The server goes during the hold; a Control-C long after only ends a
      // hold that did not notice.
      user = std::make_unique<testing::UserAtTheTerminal>(
          dir,
          std::vector<testing::UserAtTheTerminal::Signal>{{0.3, server, c.signum}, {30, ::getpid(), SIGINT}});
    } else {
      ::kill(server, c.signum);
      ASSERT_TRUE(glimmet_test::join_within(*mgr._svr_process)) << "the worker server did not end";
    }
    auto e = raised([&] { mgr.exit(); });
    if (user) user->stop();
    EXPECT_HAS(lost(e), c.said);
    EXPECT_FALSE(mgr._svr_process->is_alive());
  }
}

TEST_F(LostServer, ControlCThatReachesBothEndsTheHoldQuietly) {
  plindo::signals::install_keyboard_interrupt();
  VodavUv mgr(with_devices(true));
  mgr.enter();
  pid_t server = launched();
  testing::UserAtTheTerminal user(dir, {{0.3, ::getpid(), SIGINT}, {0, server, SIGINT}});
  bool exited = mgr.exit();
  user.output();
  EXPECT_FALSE(exited);
  EXPECT_TRUE(user.done()) << "the user never saw the prompt";
  EXPECT_TRUE(records->messages(plindo::log::ERROR).empty());
  EXPECT_FALSE(mgr._svr_process->is_alive());
}

TEST_F(LostServer, AnInterruptOrADeadlineEndsTheWaitOnABusyServer) {
  struct Case {
    std::string launch;
    std::string tear_down;
    int interrupts;  // Control-C to the manager alone once the launch runs
    bool grandchild;
    std::string raised;  // by the scope entry
    std::string said;
  } cases[] = {
      // The first Control-C is passed on to the worker server; a launch
      // that cannot take it is given up on by the second.
      {"block", "", 2, true, "WorkerServerLost",
       "was still busy with launch_topology when the wait was interrupted; it was stopped and died by "
       "SIGKILL; the topology may still be up."},
      // A launch that takes it stops, tears its topology down and says so.
      {"await", "", 1, false, "TopologyTerminatedDueToSignal", ""},
      // No second Control-C: the tear-down's bound (here 5 s, far above the
      // time a tear-down takes; without the bound the wait would not end).
      {"ignore_term", "", 1, false, "WorkerServerLost",
       "did not complete the tear-down of its interrupted launch within 5 s; it was stopped and died by "
       "SIGKILL; the topology may still be up."},
      // A tear-down that never ends meets its own bound.
      {"", "block", 0, false, "",
       "did not answer tear_down_topology within 5 s; it was stopped and died by SIGKILL; the topology may "
       "still be up."},
  };
  plindo::signals::install_keyboard_interrupt();
  for (const auto& c : cases) {
    behaviour().launch_misbehave = c.launch;
    behaviour().tear_down_misbehave = c.tear_down;
    behaviour().grandchild = c.grandchild;
    // Where the verdict is not the bound itself, the bound is far above what a
    // loaded machine needs.
    REMOTE_READ_TIMEOUT_SEC = 30;
    TEAR_DOWN_TIMEOUT_SEC = c.interrupts == 2 || c.launch == "await" ? 30 : 5;
    if (!c.tear_down.empty()) {
      behaviour().notify_fd = -1;
      VodavUv mgr(with_devices());
      mgr.enter();
      EXPECT_HAS(lost(raised([&] { mgr.exit(); })), c.said);
      EXPECT_FALSE(mgr._svr_process->is_alive());
      behaviour().notify_fd = notify_[1];
      continue;
    }
    VodavUv mgr(with_devices());
    auto entered = raised([&] {
      // The user's Control-C while the launch command waits.
      plindo::process::Process user([this, n = c.interrupts] {
        pid_t pid = 0;
        if (!glimmet_test::read_within(notify_[0], &pid, sizeof pid)) return;
        for (int i = 0; i < n; ++i) {
          // The second comes once the first has long been taken.
          if (i) plindo::signals::sleep(2);
          ::kill(::getppid(), SIGINT);
        }
      });
      user.start();
      struct Join {
        plindo::process::Process& p;
        ~Join() { glimmet_test::reap_within(p); }
      } join{user};
      mgr.enter();
    });
    EXPECT_EQ(plindo::exception_type_name(entered), c.raised) << plindo::exception_message(entered);
    if (!c.said.empty()) {
      EXPECT_HAS(lost(entered), c.said);
    }
    pid_t server = mgr._svr_process->pid();
    // Told once: leaving the scope adds nothing.
    EXPECT_FALSE(mgr.exit());
    EXPECT_FALSE(mgr._svr_process->is_alive());
    EXPECT_TRUE(gone(server)) << c.launch;
  }
}

TEST_F(LostServer, AServerWhoseManagerHasGoneGoesWithWhatItStarted) {
  struct Case {
    std::string launch;
    int signum;
  } cases[] = {{"block", SIGKILL}, {"ignore_term", SIGTERM}, {"await", SIGKILL}};
  behaviour().grandchild = true;
  for (const auto& c : cases) {
    behaviour().launch_misbehave = c.launch;
    plindo::process::Process owner([&] {
      VodavUv mgr(with_devices());
      mgr.enter();
    });
    owner.start();
    pid_t server = launched();
    ::kill(owner.pid(), c.signum);
    EXPECT_TRUE(glimmet_test::join_within(owner)) << c.launch;
    // The grace (5 s) to start a tear-down, the bound (20 s) to end it.
    EXPECT_TRUE(glimmet_test::eventually([&] { return !group_running(server); }, 60)) << c.launch;
    ::kill(-server, SIGKILL);
  }
}

TEST_F(LostServer, AServerThatDiesBeforeItsPortIsNoticedAtOnce) {
  struct Case {
    std::string how;
    std::string said;
  } cases[] = {{"segv", "died by SIGSEGV"}, {"abort", "died by SIGABRT"}, {"exit", "exited with status 0"}};
  for (const auto& c : cases) {
    behaviour().construct_misbehave = c.how;
    VodavUv mgr(args());
    auto e = raised([&] { mgr._start_server(); });
    EXPECT_EQ(plindo::exception_type_name(e), "ServerNotStarted");
    std::string text = plindo::exception_message(e);
    EXPECT_HAS(text, "it " + c.said + " before it published its port.");
    EXPECT_EQ(count(text), 1u);
    // Already told: leaving the scope adds nothing.
    EXPECT_FALSE(mgr.exit());
  }
}

TEST_F(LostServer, EveryPauseOfThePortPollWaitsForANewValue) {
  behaviour().construct_sleep_sec = 600;
  MAX_XMLRPC_SERVER_PORT_ALLOCATED_CHECK_ATTEMPTS = 2;
  XMLRPC_SERVER_PORT_ALLOCATED_CHECK_INTERVAL_SEC = 0.3;
  VodavUv mgr(args());
  auto started = std::chrono::steady_clock::now();
  auto e = raised([&] { mgr._start_server(); });
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  MAX_XMLRPC_SERVER_PORT_ALLOCATED_CHECK_ATTEMPTS = 30;
  EXPECT_EQ(plindo::exception_type_name(e), "ServerNotStarted");
  // Two whole pauses: the construction's own write to the cell ends none.
  EXPECT_GE(waited, 0.55);
  EXPECT_FALSE(mgr.exit());
}

TEST_F(LostServer, AnInterruptDuringAConnectionTryEndsTheConnectionStep) {
  // A port that accepts connections and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);

  VodavUv mgr(args());
  mgr._serverport(port);
  mgr._hostname = Node("localhost");
  // The tries would last a minute; the interrupt ends the first.
  REMOTE_READ_TIMEOUT_SEC = 30;
  MAX_XMLRPC_CONNECT_RETRY = 2;
  plindo::signals::install_keyboard_interrupt();
  auto user = send_later({{0.3, ::getpid(), SIGINT}});
  auto e = raised([&] { mgr._connect(); });
  EXPECT_TRUE(glimmet_test::join_within(*user));
  MAX_XMLRPC_CONNECT_RETRY = 50;
  ::close(fd);
  EXPECT_EQ(plindo::exception_type_name(e), "KeyboardInterrupt");
}

}  // namespace
}  // namespace plindo::glimmet::upstager
