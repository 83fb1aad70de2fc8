// The tree work of testbed binding, as plain functions over configuration
// trees: aliases, the interface cross reference, the move of the user's
// logical content onto actual names, the testbed name and alias rule and the
// merge. The worker's methods (bases/worker_binding.cpp) call these with its
// attributes; a step that calls another overridable step takes it as a
// callback, so a plug-in's override is honoured as it would be on the worker.
//
// Lookups behave as the testbed mappings' readers expect: a missing key is a
// KeyError, a value of the wrong kind (null where a mapping is expected) a
// TypeError. Each step catches only what its rules say it catches.
//
// Every record goes to the logger plindo.glimmet.bases.
#pragma once

#include <functional>
#include <string>

#include "bases/bases.h"
#include "host/error.h"
#include "host/node.h"

namespace plindo::glimmet::bases {

// A failed run-time check of the binding's preconditions.
PLINDO_ERROR(AssertionError, Error);

namespace binding {

// ---- Aliases ---------------------------------------------------------------

// The logical name of every device under testbed_config's `devices` becomes
// its `alias`. KeyError naming a device that dev_name_xref lacks; the devices
// before it keep their new alias.
void add_device_aliases(const Node& testbed_config, const Node& dev_name_xref);

// Binds one orchestrator interface mapping to a logical interface; true when bound.
using InterfaceMatcher = std::function<bool(const std::string& log_dev_name, Node interfaceDict)>;

// Offers every orchestrator interface that has a `link`, on a device that
// dev_name_xref maps, to `match`, in the orchestrator's order.
void add_interface_aliases(const Node& testbed_config, const Node& logical_testbed_config,
                           const Node& dev_name_xref, const InterfaceMatcher& match);

// The first logical interface of `log_dev_name`, in file order, that carries
// no `boundToInterface` and has the same `type` and `link` as `interfaceDict`
// is bound: its name becomes interfaceDict's `alias` and it is marked
// boundToInterface true in the logical testbed.
bool logical_itf_name_assign_succeeded(const Node& logical_testbed_config, const std::string& log_dev_name,
                                       Node interfaceDict);

// ---- Interface cross reference -----------------------------------------------

// Rebuilds `dev_intf_xref` (assigned a new mapping first, then filled, so
// pairs made before an error stay): logical device to (logical interface to
// actual interface), pairing interfaces whose `link` names are equal.
void populate_intf_name_xref(Node& dev_intf_xref, const Node& testbed_config,
                             const Node& logical_testbed_config, const Node& dev_name_xref);

// A name holding "loopback" (any case), or a `type` equal to "loopback" (any case).
bool interface_is_loopback(const std::string& interface_name, const Node& interface_dict);

using LoopbackTest = std::function<bool(const std::string& interface_name, const Node& interface_dict)>;

// ---- Logical content transfer -------------------------------------------------

// What the transfer reads besides the logical testbed.
struct TransferInputs {
  Node testbed_config;                    // read only: the orchestrator's interface names
  Node dev_name_xref;                     // actual to logical device names
  Node dev_intf_xref;                     // from populate_intf_name_xref
  Node logical_device_keys_to_ignore;     // removed from the device entries
  Node logical_interface_keys_to_ignore;  // removed from carried interface entries
  LoopbackTest is_loopback;               // interface_is_loopback when empty
};

// Sets `enhanced` to a new shallow copy of `logical_testbed_config` (its
// sections are the logical testbed's own) and moves the user's content onto
// the actual device and interface names in those shared sections.
void populate_enhanced_logical_testbed_config(Node& enhanced, const Node& logical_testbed_config,
                                              const TransferInputs& in);

// ---- Name and alias rule, merge ------------------------------------------------

// The `testbed` block's name becomes its alias when it has none; the name is removed.
void testbed_name_alias_processing(const Node& logical_testbed_config);

using MergeStep = std::function<void(const VodavUvWorkerBase::MergeArgs&)>;

// One step of the merge of the user's content (from_items) into the actual
// testbed (to_items). `logical_devices` and `actual_devices` decide which
// device names under "/devices" and "/topology" are passed over. Deeper
// pairs go through `recurse` (this function itself when empty).
void merge_testbed_configs(const VodavUvWorkerBase::MergeArgs& args, const Node& logical_devices,
                           const Node& actual_devices, const MergeStep& recurse = {});

// ---- Driver helpers -------------------------------------------------------------

// The device names under testbed_config's `devices`, or null (after the debug
// line) when there is no usable `devices` entry.
Node actual_device_names(const Node& testbed_config);

// The first actual name in dev_name_xref whose logical name is `logical_device_name`, or null.
Node actual_device_name(const Node& dev_name_xref, const std::string& logical_device_name);

}  // namespace binding
}  // namespace plindo::glimmet::bases
