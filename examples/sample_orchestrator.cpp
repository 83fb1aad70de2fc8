// A sample orchestrator plug-in. It provisions nothing real: for every
// logical device of the user's logical testbed it makes up an actual device
// with a name of its own choosing ("node-1", "node-2", ... in the order of the
// logical names) and an interface ("eth1", "eth2", ...) for every logical
// interface, on the same link and of the same type, so the binding can pair
// them. It fills the actual testbed and the actual-to-logical name map, has
// the base bind and merge them, and forgets the devices again at tear-down.
//
// Settings in its section of the clean file (all optional):
//   launch_delay         seconds the launch takes (default 0.2); the devices
//                        come up one after another, each taking its share
//   micro_clean          true: the launched devices get a post-launch clean by
//                        the sample cleaner
//   micro_clean_duration seconds each of those cleans takes (default 0.1)
//   output_clean         true: supplies a clean configuration with an image
//                        for every launched device, merged over the user's
//   fail_launch          true: the launch fails once the delay has passed
//   tear_down_delay      seconds the tear-down takes (default 0.05)
//   fail_tear_down       true: the tear-down fails
//   wait_for_signal      true: the launch waits until a signal stops it
//
// Besides the worker's own, the manager's side can reach its method
// `launched_devices()` (the actual names of the devices it provides) and its
// attribute `launch_delay`, e.g. vodavuv_worker->call("launched_devices").
#include <algorithm>
#include <string>
#include <vector>

#include "bases/bases.h"
#include "host/dicts.h"
#include "host/error.h"
#include "host/eventloop.h"
#include "host/log.h"
#include "host/node.h"

namespace glimmet_examples::orchestrators {

using plindo::Node;
using plindo::glimmet::bases::VodavUvBase;
using plindo::glimmet::bases::VodavUvWorkerBase;

class SampleOrchestrator : public VodavUvWorkerBase {
 public:
  void construct(const plindo::glimmet::bases::WorkerArgs& args) override {
    VodavUvWorkerBase::construct(args);
    expose("launched_devices", [this](const std::vector<Node>& params) {
      if (!params.empty()) throw plindo::TypeError("launched_devices() takes no arguments");
      return Node::string_list(dev_name_xref.keys());
    });
    expose_attribute("launch_delay", [] { return setting("launch_delay", 0.2); });
  }

  void _set_log_level(int level) override {
    VodavUvWorkerBase::_set_log_level(level);
    logger().set_level(level);
  }

  // An interrupt (Control-C, a termination signal) reaches the launch where
  // it waits: the wait fails with asio::error::operation_aborted and the hook
  // ends. Each device is recorded in dev_name_xref as soon as it is up, so
  // the tear-down that follows releases exactly the devices this launch
  // brought up, however far it got.
  asio::awaitable<void> _launch_topology() override {
    auto log = logger();
    log.info("Provisioning topology {}", topology_name.str());
    double delay = setting("launch_delay", 0.2).as_float();
    if (setting("wait_for_signal").truthy() || setting("fail_launch").truthy()) {
      co_await plindo::eventloop::async_sleep(delay);
      if (setting("wait_for_signal").truthy()) {
        log.info("Waiting for a signal to stop the launch of {}", topology_name.str());
        // Only a signal (or the process's end) stops this wait.
        for (;;) co_await plindo::eventloop::async_sleep(3600);
      }
      throw plindo::RuntimeError("Sample orchestrator could not provision topology " + topology_name.str());
    }

    Node devices = Node::map();
    Node topology = Node::map();
    Node logical_devices = current_logical_devices();
    Node logical_topology = logical_testbed_config.get("topology");
    // The devices come up one after another, each taking its share of the delay.
    double step = delay / static_cast<double>(std::max<size_t>(1, logical_devices.size()));
    int index = 0;
    for (const auto& logical_name : logical_devices.list_items()) {
      co_await plindo::eventloop::async_sleep(step);
      const std::string& logical = logical_name.as_str();
      std::string actual = "node-" + std::to_string(++index);
      Node logical_entry = logical_testbed_config.at("devices").get(logical);
      Node type = logical_entry.is_map() ? logical_entry.get("type", "router") : Node("router");
      devices[actual] = Node::map(
          {{"type", type},
           {"os", "sim"},
           {"connections",
            Node::map(
                {{"cli", Node::map({{"protocol", "ssh"}, {"ip", "127.0.0.1"}, {"port", 20000 + index}})}})}});

      Node interfaces = Node::map();
      Node logical_interfaces = logical_topology.is_map() && logical_topology.get(logical).is_map()
                                    ? logical_topology.at(logical).get("interfaces")
                                    : Node();
      if (logical_interfaces.is_map()) {
        int port = 0;
        for (const auto& [name, itf] : logical_interfaces.map_items()) {
          if (!itf.is_map() || !itf.contains("link")) continue;
          interfaces["eth" + std::to_string(++port)] =
              Node::map({{"link", itf.at("link")}, {"type", itf.get("type", "ethernet")}});
        }
      }
      if (interfaces.truthy()) topology[actual] = Node::map({{"interfaces", interfaces}});
      dev_name_xref[actual] = logical;
      log.info("  {} provides logical device {}", actual, logical);
    }
    testbed_config["testbed"] = Node::map({{"name", topology_name}});
    testbed_config["devices"] = devices;
    if (topology.truthy()) testbed_config["topology"] = topology;

    // Names bound, aliases written, the user's content merged in.
    _process_tb_config();

    if (setting("micro_clean").truthy()) {
      Node clean_devices = Node::map();
      for (const auto& name : devices.keys())
        clean_devices[name] = Node::map({{"images", Node::list({"sim-boot.bin"})}});
      VodavUvBase::autogenerated_clean_config = Node::map(
          {{"cleaners", Node::map({{"SampleCleaner",
                                    Node::map({{"module", "glimmet_examples.cleaners.SampleCleaner"},
                                               {"devices", Node::string_list(devices.keys())},
                                               {"clean_duration", setting("micro_clean_duration", 0.1)}})}})},
           {"devices", clean_devices}});
    }
    if (setting("output_clean").truthy()) {
      Node clean_devices = Node::map();
      for (const auto& name : devices.keys())
        clean_devices[name] = Node::map({{"images", Node::list({"sim-os-" + name + ".bin"})}});
      output_clean_config = Node::map({{"devices", clean_devices}});
    }
    log.info("Topology {} is up with {} device(s).", topology_name.str(), devices.size());
  }

  asio::awaitable<void> _tear_down_topology() override {
    auto log = logger();
    log.info("Releasing {} device(s) of topology {}", dev_name_xref.size(), topology_name.str());
    co_await plindo::eventloop::async_sleep(setting("tear_down_delay", 0.05).as_float());
    if (setting("fail_tear_down").truthy())
      throw plindo::RuntimeError("Sample orchestrator could not release topology " + topology_name.str());
    log.info("Topology {} released.", topology_name.str());
  }

 private:
  static plindo::log::Logger logger() { return plindo::log::getLogger("glimmet_examples.orchestrators"); }

  // A setting of the orchestrator's section of the clean file.
  static Node setting(const std::string& name, Node fallback = Node()) {
    const Node& section = VodavUvBase::vodavuv_clean_config;
    return section.is_map() ? section.get(name, fallback) : fallback;
  }
};

PLINDO_REGISTER_CLASS(SampleOrchestrator, plindo::glimmet::bases::VodavUvWorkerBase,
                      "glimmet_examples.orchestrators.SampleOrchestrator");

}  // namespace glimmet_examples::orchestrators
