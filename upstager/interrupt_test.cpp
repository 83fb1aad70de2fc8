// The user's interrupt on the manager's side, and tear-downs that take
// longer than the termination grace: an interrupt during the launch is passed
// on to the worker server, whose launch then stops and tears its topology
// down; the first interrupt during a tear-down never cuts it short, a further
// one does; a tear-down the worker server runs by itself is waited for before
// the process is ended. Real worker server processes and real signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/process.h"
#include "support/exceptions.h"
#include "upstager/test_support.h"

namespace plindo::glimmet::upstager {
namespace {

using testing::behaviour;
using testing::note;

// How long the slow orchestrator's tear-down takes: far longer than the
// termination grace these tests set, far shorter than the tear-down's bound.
constexpr double kTearDownSec = 4;

// The test orchestrator with a slow tear-down that tells its start and end.
class SlowTearDownOrchestrator : public testing::TestOrchestrator {
 public:
  asio::awaitable<void> _tear_down_topology() override {
    note("tear-down");
    co_await plindo::eventloop::async_sleep(kTearDownSec);
    note("torn down");
  }
};
constexpr const char* kSlow = "glimmet_tests.upstager.SlowTearDownOrchestrator";
PLINDO_REGISTER_CLASS(SlowTearDownOrchestrator, bases::VodavUvWorkerBase, kSlow);

class Interrupt : public testing::UpstagerTest {
 protected:
  void SetUp() override {
    UpstagerTest::SetUp();
    ASSERT_EQ(::pipe(notify_), 0);
    TERMINATE_GRACE_SEC = 0.2;
    plindo::signals::install_keyboard_interrupt();
  }
  void TearDown() override {
    ::close(notify_[0]);
    ::close(notify_[1]);
    UpstagerTest::TearDown();
  }

  VodavUvArgs with_devices(const char* orchestrator = testing::kOrchestrator) const {
    VodavUvArgs a = args(Node::map({{"interactive", false}, {"logical_testbed_file", logical_testbed()}}));
    a.orchestrator = Node(orchestrator);
    return a;
  }

  // A process that sends SIGINT to this one once the launch has told its pid.
  std::unique_ptr<plindo::process::Process> interrupt_in_launch() {
    behaviour().notify_fd = notify_[1];
    int fd = notify_[0];
    return start([fd] {
      pid_t pid = 0;
      if (glimmet_test::read_within(fd, &pid, sizeof pid)) ::kill(::getppid(), SIGINT);
    });
  }
  // A process that sends SIGINT to this one once the orchestrator has told
  // `event`.
  std::unique_ptr<plindo::process::Process> interrupt_on(const std::string& event) {
    return start([this, event] {
      if (told(event)) ::kill(::getppid(), SIGINT);
    });
  }
  static std::unique_ptr<plindo::process::Process> start(std::function<void()> body) {
    auto p = std::make_unique<plindo::process::Process>(std::move(body));
    p->start();
    return p;
  }

  // Waits until the orchestrator has told `event`.
  bool told(const std::string& event) const {
    return glimmet_test::eventually([&] {
      auto e = events();
      return std::find(e.begin(), e.end(), event) != e.end();
    });
  }

  size_t times(const std::string& event) const {
    auto e = events();
    return static_cast<size_t>(std::count(e.begin(), e.end(), event));
  }

  int notify_[2] = {-1, -1};
};

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)

TEST_F(Interrupt, AnInterruptDuringTheLaunchStopsItTheWayASignalDoes) {
  behaviour().launch = testing::Behaviour::kWaitForSignal;
  VodavUv mgr(with_devices());
  auto user = interrupt_in_launch();
  auto e = raised([&] { mgr.enter(); });
  EXPECT_TRUE(glimmet_test::join_within(*user));
  // The worker server's launch took it as a signal: stored, torn down, told.
  EXPECT_EQ(plindo::exception_type_name(e), "TopologyTerminatedDueToSignal") << plindo::exception_message(e);
  EXPECT_EQ(times("tear-down"), 1u);
  // The worker server ended after its own tear-down: nothing to tell.
  EXPECT_FALSE(mgr.exit());
  EXPECT_FALSE(mgr._svr_process->is_alive());
  EXPECT_TRUE(records->messages(plindo::log::ERROR).empty());
}

TEST_F(Interrupt, AnInterruptedLaunchThatNeverEndsMeetsTheTearDownsBound) {
  // Blocked in a system call, the launch never takes the signal.
  behaviour().launch_misbehave = "block";
  behaviour().grandchild = true;
  TEAR_DOWN_TIMEOUT_SEC = 1;
  VodavUv mgr(with_devices());
  auto user = interrupt_in_launch();
  auto e = raised([&] { mgr.enter(); });
  EXPECT_TRUE(glimmet_test::join_within(*user));
  EXPECT_EQ(plindo::exception_type_name(e), "WorkerServerLost");
  EXPECT_HAS(
      plindo::exception_message(e),
      "did not complete the tear-down of its interrupted launch within 1 s; it was stopped and died by "
      "SIGKILL; the topology may still be up.");
  pid_t server = mgr._svr_process->pid();
  EXPECT_FALSE(mgr.exit());
  EXPECT_TRUE(gone(server));
}

TEST_F(Interrupt, TheFirstInterruptDuringATearDownLetsItComplete) {
  VodavUv mgr(with_devices(kSlow));
  mgr.enter();
  pid_t server = mgr._svr_process->pid();
  auto user = interrupt_on("tear-down");
  auto e = raised([&] { mgr.exit(); });
  EXPECT_TRUE(glimmet_test::join_within(*user));
  // Completed, and then the interrupt ends the scope's exit as its failure.
  EXPECT_EQ(plindo::exception_type_name(e), "KeyboardInterrupt") << plindo::exception_message(e);
  EXPECT_EQ(times("tear-down"), 1u);
  EXPECT_EQ(times("torn down"), 1u);
  EXPECT_TRUE(records->messages(plindo::log::ERROR).empty());
  EXPECT_FALSE(mgr._svr_process->is_alive());
  EXPECT_TRUE(gone(server));
}

TEST_F(Interrupt, ATearDownTheWorkerServerRunsByItselfIsWaitedForBeforeItIsEnded) {
  VodavUv mgr(with_devices(kSlow));
  mgr.enter();
  // A signal from elsewhere: the worker server tears its topology down.
  ::kill(mgr._svr_process->pid(), SIGTERM);
  ASSERT_TRUE(told("tear-down"));
  // Ending the process waits for that tear-down, not just the short grace.
  mgr._terminate_server();
  EXPECT_EQ(times("torn down"), 1u);
  EXPECT_FALSE(mgr._svr_process->is_alive());
  // The manager did not send that signal: the run learns of it.
  auto e = raised([&] { mgr.exit(); });
  EXPECT_HAS(plindo::exception_message(e), "tore its topology down on SIGTERM during the run.");
}

}  // namespace
}  // namespace plindo::glimmet::upstager
