// The worker's post-launch testbed processing: the order of its steps, its
// modes, the static overlay, and one launch of an orchestrator whose hook
// binds a logical testbed file to the testbed it brought up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bases/bases.h"
#include "bases/binding.h"
#include "bases/test_support.h"
#include "host/error.h"
#include "host/log.h"
#include "host/yaml.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace plindo::glimmet::bases {
namespace {

using testing::Lines;
using testing::text;
using testing::y;

// Tests the worker's post-launch testbed processing by overriding each binding step so it records
// its name and then calls the base step; each case compares the recorded order with an expected
// list. WorkerBinding::make sets the class-wide logical testbed, creates a RecordingWorker, and
// gives it a one-device actual testbed and a name map, as an orchestrator's launch hook would
// leave them. The cases check which steps each mode runs, how transfer mode rewrites the shared
// logical testbed, how the static testbed overlays every level, and which errors stop the
// processing. The last test runs a full launch from data files, where on_launch fills the testbed
// and calls the processing. data builds file paths under GLIMMET_TEST_DATA, or under "bases" when
// that variable is unset.
std::string data(const std::string& name) {
  const char* dir = std::getenv("GLIMMET_TEST_DATA");
  return std::string(dir ? dir : "bases") + "/testdata/" + name;
}

// Records every binding step it is asked for, then does what the base does.
class RecordingWorker : public VodavUvWorkerBase {
 public:
  void _add_device_aliases() override {
    steps.push_back("device aliases");
    VodavUvWorkerBase::_add_device_aliases();
  }
  void _add_interface_aliases() override {
    steps.push_back("interface aliases");
    VodavUvWorkerBase::_add_interface_aliases();
  }
  // Records one match step per logical device name, so the defaults case records "match L" because
  // the name map maps A to L.
  bool _logical_itf_name_assign_succeeded(const std::string& log_dev_name, Node interfaceDict) override {
    steps.push_back("match " + log_dev_name);
    return VodavUvWorkerBase::_logical_itf_name_assign_succeeded(log_dev_name, interfaceDict);
  }
  void _populate_intf_name_xref() override {
    steps.push_back("cross reference");
    VodavUvWorkerBase::_populate_intf_name_xref();
  }
  // Records one loopback step per logical interface name, for example "loopback e1" for the only
  // interface in kLogical.
  bool _interface_is_loopback(const std::string& name, const Node& entry) override {
    steps.push_back("loopback " + name);
    return VodavUvWorkerBase::_interface_is_loopback(name, entry);
  }
  void _populate_enhanced_logical_testbed_config() override {
    steps.push_back("transfer");
    VodavUvWorkerBase::_populate_enhanced_logical_testbed_config();
  }
  void _testbed_name_alias_processing(Node config) override {
    steps.push_back("name and alias " + which(config));
    VodavUvWorkerBase::_testbed_name_alias_processing(config);
  }
  // The top-level merge call carries no path or an empty one and is recorded with the config it
  // merges from. Nested calls carry a slash path, so the list shows the recursion order, for
  // example /devices, then /devices/A, then /devices/A/os.
  void _merge_testbed_configs(const MergeArgs& args) override {
    if (args.path.value_or("").empty())
      steps.push_back("merge " + which(*args.from_items) + " with actual devices " + actual_devices.repr());
    else
      steps.push_back("merge " + *args.path);
    VodavUvWorkerBase::_merge_testbed_configs(args);
  }
  // Stands in for the orchestrator's bring-up: it records the step, runs on_launch if one is set,
  // and returns. A launch_topology call therefore does only what the hook does.
  asio::awaitable<void> _launch_topology() override {
    steps.push_back("launch hook");
    if (on_launch) on_launch(*this);
    co_return;
  }
  // Teardown is a no-op, so a test that launches has nothing to take down.
  asio::awaitable<void> _tear_down_topology() override { co_return; }

  // Compares by identity with same(), not by content, so a config equal to the enhanced or logical
  // one but held separately reads "other".
  std::string which(const Node& config) const {
    if (config.same(enhanced_logical_testbed_config)) return "enhanced";
    if (config.same(logical_testbed_config)) return "logical";
    return "other";
  }

  // Step names in call order; each worker starts with an empty list.
  Lines steps;
  // Optional hook run from _launch_topology with the worker itself.
  std::function<void(RecordingWorker&)> on_launch;
};

// Registers the class under a dotted name so it can be looked up by name like the plugin workers.
PLINDO_REGISTER_CLASS(RecordingWorker, VodavUvWorkerBase, "glimmet_tests.workers.RecordingWorker");

class WorkerBinding : public testing::BasesTest {
 protected:
  void SetUp() override {
    BasesTest::SetUp();
    // Debug level lets the tests read the debug messages the processing logs.
    log.set_level(plindo::log::DEBUG);
  }

  // A worker over a small logical testbed and the testbed an orchestrator
  // returned for it, as the launch hook leaves them.
  std::shared_ptr<RecordingWorker> make(const char* logical = kLogical, const char* names = "{A: L}") {
    // This is a class-wide member, so it is set before creation and the new worker starts from it.
    VodavUvWorkerBase::logical_testbed_config = y(logical);
    auto w = VodavUvWorkerBase::create<RecordingWorker>();
    // One actual device A whose interface Gi1 sits on link k, the same link name that the logical
    // L's e1 uses in kLogical.
    w->testbed_config = y(R"(
devices: {A: {os: a}}
topology: {A: {interfaces: {Gi1: {type: eth, link: k}}}}
)");
    // The map's keys are actual device names and its values are logical ones: "{A: L}" binds
    // actual A to logical L.
    w->dev_name_xref = y(names);
    log.set_level(plindo::log::DEBUG);  // construction set the bring-up level
    // Clears what construction logged, so only the processing's messages are checked.
    records->clear();
    return w;
  }

  // One logical device L of type vm with os b, and one interface e1; the testbed name lab1 later
  // becomes an alias.
  static constexpr const char* kLogical = R"(
testbed: {name: lab1}
devices: {L: {logical: true, type: vm, os: b}}
topology: {L: {interfaces: {e1: {type: eth, link: k}}}}
)";
};

TEST_F(WorkerBinding, StepsAndModes) {
  struct Case {
    const char* name;
    VodavUvWorkerBase::ProcessTbConfigArgs args;
    const char* logical;
    const char* names;
    Lines steps;
  };
  // Defaults match L, build the cross reference and transfer, then merge and recurse into every
  // actual path. With aliases off, the three alias steps are gone. With transfer off, the logical
  // testbed is merged without recursing below /devices and /topology. An empty name map skips
  // interface aliases and matching. An empty logical testbed ends after the alias steps.
  const std::vector<Case> cases = {
      {"defaults",
       {},
       kLogical,
       "{A: L}",
       {"device aliases", "interface aliases", "match L", "cross reference", "transfer", "loopback e1",
        "name and alias enhanced", "merge enhanced with actual devices ['A']", "merge /devices",
        "merge /devices/A", "merge /devices/A/os", "merge /topology", "merge /topology/A",
        "merge /topology/A/interfaces", "merge /topology/A/interfaces/Gi1",
        "merge /topology/A/interfaces/Gi1/link"}},
      {"aliases off",
       {.add_aliases = false},
       kLogical,
       "{A: L}",
       {"cross reference", "transfer", "loopback e1", "name and alias enhanced",
        "merge enhanced with actual devices ['A']", "merge /devices", "merge /devices/A",
        "merge /devices/A/os", "merge /topology", "merge /topology/A", "merge /topology/A/interfaces",
        "merge /topology/A/interfaces/Gi1", "merge /topology/A/interfaces/Gi1/link"}},
      {"transfer off",
       {.allow_log_act_content_transfer = false},
       kLogical,
       "{A: L}",
       {"device aliases", "interface aliases", "match L", "name and alias logical",
        "merge logical with actual devices ['A']", "merge /devices", "merge /topology"}},
      {"empty name map",
       {},
       kLogical,
       "{}",
       {"device aliases", "cross reference", "transfer", "name and alias enhanced",
        "merge enhanced with actual devices ['A']", "merge /devices", "merge /topology"}},
      {"empty logical testbed", {}, "{}", "{A: L}", {"device aliases", "interface aliases"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new worker for each case, so steps and the shared configs start fresh.
    auto w = make(c.logical, c.names);
    w->_process_tb_config(c.args);
    EXPECT_EQ(w->steps, c.steps);
  }
}

TEST_F(WorkerBinding, TransferOffMergesTheLogicalTestbedByItsOwnNames) {
  auto w = make();
  // Keeps handles so the checks below can prove that processing left both objects in place.
  Node xref = w->dev_intf_xref, enhanced = w->enhanced_logical_testbed_config;
  w->_process_tb_config(true, false);
  EXPECT_TRUE(w->dev_intf_xref.same(xref));
  EXPECT_TRUE(w->enhanced_logical_testbed_config.same(enhanced));
  // The cross reference never ran, so the interface map stays empty.
  EXPECT_TRUE(xref.empty());
  // L is a logical device and not an actual one: its entries stay out.
  EXPECT_EQ(text(w->testbed_config), text(y(R"(
devices: {A: {os: a, alias: L}}
topology: {A: {interfaces: {Gi1: {type: eth, link: k, alias: e1}}}}
testbed: {alias: lab1}
)")));
  // The shared logical testbed's testbed section now holds lab1 as an alias instead of a name.
  EXPECT_EQ(text(VodavUvWorkerBase::logical_testbed_config.at("testbed")), text(y("{alias: lab1}")));
}

TEST_F(WorkerBinding, TransferModeChangesTheSharedLogicalTestbed) {
  auto w = make();
  // Read after processing: the expectation shows the transfer rewrote what this handle refers to,
  // adding A beside L and keeping only the link under Gi1.
  Node logical = VodavUvWorkerBase::logical_testbed_config;
  w->_process_tb_config();
  // The enhanced config's devices section is the logical testbed's own section, not a copy.
  EXPECT_TRUE(w->enhanced_logical_testbed_config.at("devices").same(logical.at("devices")));
  EXPECT_EQ(text(logical), text(y(R"(
testbed: {alias: lab1}
devices: {L: {os: b}, A: {os: b}}
topology: {A: {interfaces: {Gi1: {link: k}}}}
)")));
  EXPECT_EQ(text(w->testbed_config), text(y(R"(
devices: {A: {os: b, alias: L}}
topology: {A: {interfaces: {Gi1: {type: eth, link: k, alias: e1}}}}
testbed: {alias: lab1}
)")));
  // The orchestrator gave A os a and the logical L gave os b; the logical value wins, and the
  // replacement is logged once as a warning.
  EXPECT_EQ(
      messages(plindo::log::WARNING),
      Lines{"Testbed configuration merge conflict resolved.\nReplacing path=/devices/A/os : old value=a, new "
            "value=b."});
}

TEST_F(WorkerBinding, NoDevicesFromTheOrchestrator) {
  auto w = make();
  // The actual testbed comes back with no devices section.
  w->testbed_config.erase("devices");
  VodavUvWorkerBase::static_testbed_config = y("devices: {A: {os: s}}");
  w->_process_tb_config();
  // With no devices, the actual device list is empty rather than null.
  EXPECT_EQ(w->actual_devices, Node::list());
  auto debug = messages(plindo::log::DEBUG);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "No actual devices have come back from the orchestrator."),
            debug.end());
  // The merge added the user's whole devices section (the section test
  // applies only below a devices section the orchestrator gave); the overlay
  // still ran, into the entry L and A share.
  EXPECT_EQ(w->steps.back(), "merge /topology/A/interfaces/Gi1/link");
  EXPECT_EQ(text(w->testbed_config.at("devices")), text(y("{L: {os: s}, A: {os: s}}")));
}

TEST_F(WorkerBinding, StaticTestbedWinsAtEveryLevel) {
  // Run with and without a logical testbed: the static overlay applies in both cases.
  for (const char* logical : {kLogical, "{}"}) {
    SCOPED_TRACE(logical);
    auto w = make(logical);
    // A key that only the orchestrator's entry has.
    w->testbed_config.at("devices").at("A")["port"] = 1;
    VodavUvWorkerBase::static_testbed_config = y(R"(
devices: {A: {os: s, extra: {x: 1}}}
topology: {A: {interfaces: {Gi1: {link: static}}}}
)");
    w->_process_tb_config();
    Node a = w->testbed_config.at("devices").at("A");
    EXPECT_EQ(a.at("os"), Node("s"));  // over the orchestrator's and the user's logical value
    EXPECT_EQ(a.at("port"), Node(1));  // only the orchestrator's: stays
    EXPECT_EQ(a.at("extra"), y("{x: 1}"));
    // The result holds its own copy of the static nested map, so editing the result cannot reach
    // the static testbed.
    EXPECT_FALSE(
        a.at("extra").same(VodavUvWorkerBase::static_testbed_config.at("devices").at("A").at("extra")));
    EXPECT_EQ(w->testbed_config.at("topology").at("A").at("interfaces").at("Gi1").at("link"), Node("static"));
  }
}

TEST_F(WorkerBinding, NullNameMapIsRefusedBeforeAnythingChanges) {
  auto w = make();
  // A null name map in place of a mapping.
  w->dev_name_xref = Node();
  std::string before = text(w->testbed_config);
  try {
    w->_process_tb_config();
    FAIL() << "no error";
  } catch (const AssertionError& e) {
    EXPECT_EQ(e.message(), "The physical-to-logical device name xref is not populated.");
  }
  // The check comes before any step, so nothing is recorded and the actual testbed text is
  // unchanged.
  EXPECT_TRUE(w->steps.empty());
  EXPECT_EQ(text(w->testbed_config), before);
  // Looking a name up in a null map raises TypeError.
  EXPECT_THROW(w->_get_actual_device_name("L"), TypeError);
}

TEST_F(WorkerBinding, AnUnmappedActualDeviceEndsTheProcessing) {
  auto w = make();
  // Actual device B has no entry in the name map.
  w->testbed_config.at("devices")["B"] = Node::map();
  EXPECT_THROW(w->_process_tb_config(), KeyError);
  // The KeyError comes from the device alias step, and no later step runs.
  EXPECT_EQ(w->steps, Lines{"device aliases"});
  // A's alias, written before B failed, stays in place; the step is not rolled back.
  EXPECT_EQ(w->testbed_config.at("devices").at("A").at("alias"), Node("L"));
}

TEST_F(WorkerBinding, ActualDeviceName) {
  auto w = make(kLogical, "{A1: L, A2: L, A3: M}");
  // L is mapped from both A1 and A2, and the first one in map order is returned; a name that
  // nothing maps to gives null.
  EXPECT_EQ(w->_get_actual_device_name("L"), Node("A1"));
  EXPECT_EQ(w->_get_actual_device_name("M"), Node("A3"));
  EXPECT_TRUE(w->_get_actual_device_name("X").is_null());
}

// An orchestrator's launch from files: the hook fills the actual testbed and
// the name map and calls the processing; the launch writes the result.
TEST_F(WorkerBinding, LaunchBindsTheLogicalTestbedFile) {
  testing::SignalHandlersGuard signal_guard;
  const std::string output = dir + "/testbed.actual.yaml";
  // Static, logical and output files given as arguments; construction reads the first two.
  auto w = VodavUvWorkerBase::create<RecordingWorker>({.testbed_file = data("static_testbed.yaml"),
                                                       .logical_testbed_file = data("logical_testbed.yaml"),
                                                       .tb_yaml_output_file_name = output});
  // Logical devices come from the logical file at construction, before any launch.
  EXPECT_EQ(VodavUvBase::logical_devices, Node::string_list({"core", "edge"}));
  // Acts as an orchestrator: loads the actual testbed, maps vr-101 to edge and core to itself,
  // then runs the processing.
  w->on_launch = [](RecordingWorker& worker) {
    worker.testbed_config = plindo::utils::yaml::Loader().load(data("actual_testbed.yaml"));
    worker.dev_name_xref["vr-101"] = "edge";
    worker.dev_name_xref["core"] = "core";
    worker._process_tb_config();
  };
  log.set_level(plindo::log::DEBUG);
  records->clear();
  // The launch runs the hook through _launch_topology and then writes the result to the output
  // file, which is read back below.
  w->launch_topology();

  const std::string expected = text(plindo::utils::yaml::Loader().load(data("expected_actual_testbed.yaml")));
  EXPECT_EQ(text(w->testbed_config), expected);
  EXPECT_EQ(text(plindo::utils::yaml::Loader().load(output)), expected);
  EXPECT_EQ(w->actual_devices, Node::string_list({"vr-101", "core"}));
  EXPECT_EQ(text(w->dev_intf_xref), text(y("{edge: {e1: GigabitEthernet1, e2: GigabitEthernet2}, core: {c1: "
                                           "GigabitEthernet1}}")));
  // The logical testbed the process holds now speaks the actual names.
  EXPECT_EQ(VodavUvWorkerBase::logical_testbed_config.at("topology").keys(), (Lines{"core", "vr-101"}));
  // vr-101's os from the orchestrator is replaced by the value taken from the logical testbed.
  EXPECT_EQ(messages(plindo::log::WARNING),
            Lines{"Testbed configuration merge conflict resolved.\nReplacing path=/devices/vr-101/os : old "
                  "value=iosxe, new value=nxos."});
  auto debug = messages(plindo::log::DEBUG);
  // Each bound interface pair and the copied loopback are logged at debug level.
  for (const char* line :
       {"Bound logical (device edge, interface e1) to actual (device vr-101, interface "
        "GigabitEthernet1).",
        "Bound logical (device core, interface c1) to actual (device core, interface "
        "GigabitEthernet1).",
        "Detected loopback interface Loopback0 specified only in logical testbed.  Copying it to "
        "the actual testbed ..."})
    EXPECT_NE(std::find(debug.begin(), debug.end(), line), debug.end()) << line;
}

}  // namespace
}  // namespace plindo::glimmet::bases
