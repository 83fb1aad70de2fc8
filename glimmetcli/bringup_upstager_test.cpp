// The front end's bring-up over VodavUv, used as the front end uses it, with
// a real worker server process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "bases/bases.h"
#include "glimmetcli/bringup.h"
#include "host/signals.h"
#include "host/sys.h"
#include "support/live_workers.h"
#include "upstager/upstager.h"

namespace plindo::glimmet::glimmetcli {
namespace {

// An orchestrator that makes up one actual device per logical one.
class TinyOrchestrator : public bases::VodavUvWorkerBase {
 public:
  asio::awaitable<void> _launch_topology() override {
    for (const auto& logical : current_logical_devices().list_items())
      testbed_config["devices"]["sim-" + logical.as_str()] = Node::map({{"os", "sim"}});
    co_return;
  }
  asio::awaitable<void> _tear_down_topology() override { co_return; }
};
PLINDO_REGISTER_CLASS(TinyOrchestrator, bases::VodavUvWorkerBase, "glimmet_tests.adapter.TinyOrchestrator");

class Adapter : public ::testing::Test {
 protected:
  void SetUp() override {
    plindo::sys::set_argv(std::vector<std::string>{"bringup_test"});
    bases::VodavUvBase::logical_devices = Node::list();
    utils::vodavuv_globals().vodavuv_instances.clear();
    upstager::PRE_TEARDOWN_SETTLING_TIME_SEC = 0;
    char pattern[] = "/tmp/bringup_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    install_upstager_bringup();
  }
  void TearDown() override {
    set_bringup_factory(nullptr);
    std::filesystem::remove_all(dir);
    int status = 0;
    pid_t left = ::waitpid(-1, &status, WNOHANG);
    EXPECT_TRUE(left == -1 && errno == ECHILD) << "a child process was left behind";
  }

  BringUpArgs args() const {
    BringUpArgs a;
    a.interactive = false;
    a.orchestrator = Node("glimmet_tests.adapter.TinyOrchestrator");
    a.clean_config = Node::map();
    a.vodavuv_clean_config = Node::map();
    return a;
  }

  std::string dir;
  // The handlers the worker's launch installs stay in the worker server process.
  std::vector<std::unique_ptr<plindo::signals::HandlerGuard>> guards_ = [] {
    std::vector<std::unique_ptr<plindo::signals::HandlerGuard>> g;
    for (int s : {SIGINT, SIGTERM}) g.push_back(std::make_unique<plindo::signals::HandlerGuard>(s));
    return g;
  }();
};

TEST_F(Adapter, EnterReadLeaveTwice) {
  ASSERT_TRUE(has_bringup_factory());
  auto bringup = create_bringup(args());
  bringup->enter();
  EXPECT_EQ(bringup->topology_config(), Node::map());
  EXPECT_EQ(bringup->output_clean_config(), Node::map());
  EXPECT_TRUE(bringup->cli_usage_details().is_list());
  EXPECT_TRUE(bringup->cli_help_details().is_list());
  bringup->set_interactive(false);
  bringup->exit();
  bringup->exit();
  EXPECT_TRUE(bringup->topology_config().is_null());
}

TEST_F(Adapter, DestroyingTheBringUpEndsTheServer) {
  // Entered and never left, as after a failure that skipped the exit.
  auto bringup = create_bringup(args());
  bringup->enter();
  bringup.reset();
  // The TearDown check finds no child.
}

}  // namespace
}  // namespace plindo::glimmet::glimmetcli
