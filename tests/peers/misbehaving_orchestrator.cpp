// An orchestrator plug-in that misbehaves as its section of the clean file
// says, for end-to-end runs of the bring-up under hostile conditions. It
// launches one made-up device per logical device ("node-1", ...).
//
// Settings in its section (all optional):
//   pid_file    a file its launch writes the worker server's process id to
//   construct, launch, tear_down
//               a misbehaviour (tests/peers/misbehave.h) of that step;
//               construct may also be `raise`: the construction raises an
//               error (kRefusal)
//   grandchild  true: the launch forks a helper that stays in its group
//   tear_down_sec
//               seconds the tear-down takes, waiting on the event loop
//   tear_down_ignores_term
//               true: the tear-down ignores SIGTERM from its start
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "bases/bases.h"
#include "host/error.h"
#include "host/eventloop.h"
#include "host/log.h"
#include "host/node.h"
#include "tests/peers/misbehave.h"

namespace glimmet_e2e::orchestrators {

using plindo::Node;
using plindo::glimmet::bases::VodavUvBase;
using plindo::glimmet::bases::VodavUvWorkerBase;
using plindo::glimmet::bases::WorkerArgs;

class MisbehavingOrchestrator : public VodavUvWorkerBase {
 public:
  // What a construction set to `raise` raises.
  static constexpr const char* kRefusal = "the misbehaving orchestrator refuses to be built";

  void construct(const WorkerArgs& args) override {
    if (setting("construct") == "raise") throw plindo::RuntimeError(kRefusal);
    glimmet_test::misbehave(setting("construct"));
    VodavUvWorkerBase::construct(args);
  }

  void _set_log_level(int level) override {
    VodavUvWorkerBase::_set_log_level(level);
    logger().set_level(level);
  }

  asio::awaitable<void> _launch_topology() override {
    if (!setting("pid_file").empty()) std::ofstream(setting("pid_file")) << ::getpid() << "\n";
    logger().info("Launching the misbehaving topology");
    if (VodavUvBase::vodavuv_clean_config.get("grandchild").truthy()) glimmet_test::fork_grandchild();
    glimmet_test::misbehave(setting("launch"));
    if (glimmet_test::awaits_for_ever(setting("launch")))
      for (;;) co_await plindo::eventloop::async_sleep(3600);

    Node devices = Node::map();
    int index = 0;
    for (const auto& logical : current_logical_devices().list_items()) {
      std::string actual = "node-" + std::to_string(++index);
      devices[actual] = Node::map({{"type", "router"}, {"os", "sim"}});
      dev_name_xref[actual] = logical;
    }
    testbed_config["testbed"] = Node::map({{"name", topology_name}});
    testbed_config["devices"] = devices;
    _process_tb_config();
    logger().info("The misbehaving topology is up");
  }

  asio::awaitable<void> _tear_down_topology() override {
    const Node& section = VodavUvBase::vodavuv_clean_config;
    if (section.get("tear_down_ignores_term").truthy()) ::signal(SIGTERM, SIG_IGN);
    logger().info("Releasing the misbehaving topology");
    Node seconds = section.get("tear_down_sec");
    if (seconds.is_number()) co_await plindo::eventloop::async_sleep(seconds.as_float());
    glimmet_test::misbehave(setting("tear_down"));
    if (glimmet_test::awaits_for_ever(setting("tear_down")))
      for (;;) co_await plindo::eventloop::async_sleep(3600);
    logger().info("The misbehaving topology is released");
  }

 private:
  static plindo::log::Logger logger() { return plindo::log::getLogger("glimmet_e2e.orchestrators"); }
  static std::string setting(const std::string& name) {
    const Node& section = VodavUvBase::vodavuv_clean_config;
    Node value = section.is_map() ? section.get(name) : Node();
    return value.is_str() ? value.as_str() : "";
  }
};

PLINDO_REGISTER_CLASS(MisbehavingOrchestrator, plindo::glimmet::bases::VodavUvWorkerBase,
                      "glimmet_e2e.orchestrators.MisbehavingOrchestrator");

}  // namespace glimmet_e2e::orchestrators
