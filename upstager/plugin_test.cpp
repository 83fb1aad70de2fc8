// What an orchestrator plug-in does of its own, seen through the manager and
// a real worker server process: members it exposes, and a launch hook that
// asks for its own topology's tear-down.
#include <gtest/gtest.h>

#include "host/process.h"
#include "rpc/xmlrpc.h"
#include "upstager/test_support.h"

namespace plindo::glimmet::upstager {
namespace {

// What the plug-in's launch hook does besides the test orchestrator's own;
// set before the worker server is forked.
enum class InLaunch { kNothing, kTearDown, kRaiseStoredError };
InLaunch in_launch = InLaunch::kNothing;

class ExposingOrchestrator : public testing::TestOrchestrator {
 public:
  void construct(const bases::WorkerArgs& args) override {
    TestOrchestrator::construct(args);
    expose("greet", [](const std::vector<Node>& params) {
      if (params.size() != 1) throw TypeError("greet() takes exactly one argument");
      return Node("hello " + params[0].str());
    });
    expose("fail", [](const std::vector<Node>&) -> Node { throw ValueError("no such lab"); });
    expose("nothing_back", [](const std::vector<Node>&) { return Node(); });
    expose_attribute("lab_name", lab_name_);
    expose_attribute("unset", unset_);
  }

  asio::awaitable<void> _launch_topology() override {
    if (in_launch == InLaunch::kTearDown) tear_down_topology();
    if (in_launch == InLaunch::kRaiseStoredError) {
      _store_exception(std::make_exception_ptr(RuntimeError("device r1 did not boot")));
      _raise_stored_exception_if_present();
    }
    co_await TestOrchestrator::_launch_topology();
  }

 private:
  Node lab_name_ = "lab-7";
  Node unset_;
};
constexpr const char* kExposing = "glimmet_tests.upstager.ExposingOrchestrator";
PLINDO_REGISTER_CLASS(ExposingOrchestrator, bases::VodavUvWorkerBase, kExposing);

class Plugin : public testing::UpstagerTest {
 protected:
  void SetUp() override {
    UpstagerTest::SetUp();
    in_launch = InLaunch::kNothing;
  }

  VodavUvArgs exposing_args(Node kwargs = Node::map({{"interactive", false}})) const {
    VodavUvArgs a = args(kwargs);
    a.orchestrator = Node(kExposing);
    return a;
  }

  // The worker's own error behind a fault.
  static std::string fault_text(const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const rpc::Fault& f) {
      return plindo::exception_summary(f.rebuilt());
    } catch (...) {
    }
    return "no fault";
  }
};

TEST_F(Plugin, ItsExposedMembersAreReachedThroughTheManager) {
  VodavUv mgr(exposing_args());
  mgr.enter();
  auto& worker = *mgr.vodavuv_worker;
  EXPECT_EQ(worker.call("greet", {Node("R1")}), Node("hello R1"));
  EXPECT_EQ(worker.call("lab_name"), Node("lab-7"));
  EXPECT_EQ(worker.call("nothing_back"), Node());
  // The worker's own members and the probe are still its own.
  EXPECT_EQ(worker.call("test_connection"), Node(true));
  EXPECT_EQ(worker.call("help"), Node(false));

  struct Refused {
    const char* name;
    std::vector<Node> params;
    std::string fault;
  };
  const Refused cases[] = {
      {"unset", {}, "Exception: method \"unset\" is not supported"},
      {"_launch_topology", {}, "Exception: method \"_launch_topology\" is not supported"},
      {"greet.x", {}, "Exception: method \"greet.x\" is not supported"},
      {"greet", {}, "TypeError: greet() takes exactly one argument"},
      {"fail", {}, "ValueError: no such lab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = raised([&] { worker.call(c.name, c.params); });
    EXPECT_EQ(fault_text(e), c.fault);
  }
  // The server keeps serving after the faults.
  EXPECT_EQ(worker.call("greet", {Node("R2")}), Node("hello R2"));
  mgr.exit();
}

TEST_F(Plugin, ATearDownAskedFromInsideTheLaunchFailsTheLaunchAndStillTearsDown) {
  const std::pair<InLaunch, const char*> cases[] = {
      {InLaunch::kTearDown, "tear_down_topology"},
      {InLaunch::kRaiseStoredError, "_raise_stored_exception_if_present"},
  };
  for (const auto& [mode, what] : cases) {
    SCOPED_TRACE(what);
    std::filesystem::remove(testing::behaviour().events_file);
    in_launch = mode;
    Node kwargs = Node::map({{"interactive", false}});
    kwargs["logical_testbed_file"] = logical_testbed();
    VodavUv mgr(exposing_args(kwargs));
    auto e = raised([&] { mgr.enter(); });
    ASSERT_TRUE(e);
    EXPECT_EQ(
        plindo::exception_summary(e),
        "RuntimeError: Cannot tear the topology down from inside a running plug-in hook: the event loop is "
        "running");
    // The worker server ended by itself, normally, after the tear-down hook ran.
    ASSERT_TRUE(glimmet_test::join_within(*mgr._svr_process)) << "the worker server did not end by itself";
    EXPECT_EQ(mgr._svr_process->exitcode(), 0);
    EXPECT_FALSE(mgr.exit());
    EXPECT_EQ(events(), (std::vector<std::string>{"constructed", "tear-down"}));
  }
}

}  // namespace
}  // namespace plindo::glimmet::upstager
