// A sample orchestrator plug-in. It provisions nothing real: for every
// logical device of the user's logical testbed it makes up an actual device
// ("sim-<logical name>"), fills the actual testbed and the actual-to-logical
// name map with them, and forgets them again at tear-down.
#include <string>

#include "bases/bases.h"
#include "host/eventloop.h"
#include "host/log.h"

namespace glimmet_examples::orchestrators {

using plindo::Node;
using plindo::glimmet::bases::VodavUvWorkerBase;

class SampleOrchestrator : public VodavUvWorkerBase {
 public:
  void _set_log_level(int level) override {
    VodavUvWorkerBase::_set_log_level(level);
    logger().set_level(level);
  }

  asio::awaitable<void> _launch_topology() override {
    auto log = logger();
    log.info("Provisioning topology {}", topology_name.str());
    Node devices = Node::map();
    Node logical_devices = current_logical_devices();
    for (const auto& logical : logical_devices.list_items()) {
      std::string actual = "sim-" + logical.as_str();
      Node entry = Node::map({{"os", "sim"}});
      Node logical_entry = logical_testbed_config.at("devices").get(logical.as_str());
      entry["type"] = logical_entry.is_map() ? logical_entry.get("type", "router") : Node("router");
      devices[actual] = entry;
      dev_name_xref[actual] = logical;
      log.info("  {} provides logical device {}", actual, logical.as_str());
      // Pretend each device takes a moment to come up.
      co_await plindo::eventloop::async_sleep(0.05);
    }
    testbed_config["testbed"] = Node::map({{"name", topology_name}});
    testbed_config["devices"] = devices;
    log.info("Topology {} is up with {} device(s).", topology_name.str(), devices.size());
  }

  asio::awaitable<void> _tear_down_topology() override {
    auto log = logger();
    log.info("Releasing {} device(s) of topology {}", dev_name_xref.size(), topology_name.str());
    co_await plindo::eventloop::async_sleep(0.05);
    log.info("Topology {} released.", topology_name.str());
  }

 private:
  static plindo::log::Logger logger() { return plindo::log::getLogger("glimmet_examples.orchestrators"); }
};

PLINDO_REGISTER_CLASS(SampleOrchestrator, plindo::glimmet::bases::VodavUvWorkerBase,
                      "glimmet_examples.orchestrators.SampleOrchestrator");

}  // namespace glimmet_examples::orchestrators
