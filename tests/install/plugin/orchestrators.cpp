// An orchestrator plug-in that provisions nothing: one device "lab-<n>" for
// each logical device, bound to it by name.
#include <string>

#include "bases/bases.h"
#include "host/log.h"
#include "host/node.h"

namespace mylab::orchestrators {

using plindo::Node;

class LabOrchestrator : public plindo::glimmet::bases::VodavUvWorkerBase {
 public:
  // Makes one device per logical device, numbered in list order: two logical devices give "lab-1"
  // and "lab-2", each mapped back to its logical name in dev_name_xref.
  asio::awaitable<void> _launch_topology() override {
    Node devices = Node::map();
    int index = 0;
    for (const auto& logical : current_logical_devices().list_items()) {
      std::string actual = "lab-" + std::to_string(++index);
      devices[actual] = Node::map({{"type", "router"}, {"os", "lab-os"}});
      dev_name_xref[actual] = logical;
    }
    // Both testbed keys are filled in before _process_tb_config is called.
    testbed_config["testbed"] = Node::map({{"name", topology_name}});
    testbed_config["devices"] = devices;
    _process_tb_config();
    plindo::log::getLogger("mylab.orchestrators").info("mylab launched {} device(s)", devices.size());
    co_return;
  }

  // Nothing was provisioned, so the tear-down only logs.
  asio::awaitable<void> _tear_down_topology() override {
    plindo::log::getLogger("mylab.orchestrators").info("mylab released the topology");
    co_return;
  }
};

// Registered under this dotted name as a VodavUvWorkerBase.
PLINDO_REGISTER_CLASS(LabOrchestrator, plindo::glimmet::bases::VodavUvWorkerBase,
                      "mylab.orchestrators.LabOrchestrator");

}  // namespace mylab::orchestrators
