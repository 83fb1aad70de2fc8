// The worker's testbed binding methods: each hands the worker's attributes to
// the tree work of bases/binding.h, routing the steps that call other steps
// through the worker's own (overridable) methods.
#include "bases/bases.h"
#include "bases/binding.h"
#include "host/dicts.h"
#include "host/error.h"
#include "host/log.h"

namespace plindo::glimmet::bases {

void VodavUvWorkerBase::_process_tb_config(bool add_aliases, bool allow_log_act_content_transfer) {
  if (dev_name_xref.is_null())
    throw AssertionError("The physical-to-logical device name xref is not populated.");

  // The alias step and the cross reference read the logical testbed as the
  // user wrote it, so both come before the transfer, which changes the
  // sections the logical testbed shares with its enhanced copy.
  if (add_aliases) {
    _add_device_aliases();
    if (dev_name_xref.truthy()) _add_interface_aliases();
  }

  // The merge reads actual_devices.
  Node names = binding::actual_device_names(testbed_config);
  if (!names.is_null()) actual_devices = names;

  if (logical_testbed_config.truthy()) {
    if (allow_log_act_content_transfer) {
      _populate_intf_name_xref();
      _populate_enhanced_logical_testbed_config();
      _testbed_name_alias_processing(enhanced_logical_testbed_config);
      _merge_testbed_configs({.from_items = enhanced_logical_testbed_config, .to_items = testbed_config});
    } else {
      _testbed_name_alias_processing(logical_testbed_config);
      _merge_testbed_configs({.from_items = logical_testbed_config, .to_items = testbed_config});
    }
  }

  // Last, so the user's static testbed wins over everything else.
  plindo::utils::dicts::recursive_update(testbed_config, static_testbed_config);
}

void VodavUvWorkerBase::_process_tb_config(const ProcessTbConfigArgs& args) {
  _process_tb_config(args.add_aliases.value_or(true), args.allow_log_act_content_transfer.value_or(true));
}

Node VodavUvWorkerBase::_get_actual_device_name(const std::string& logical_device_name) {
  return binding::actual_device_name(dev_name_xref, logical_device_name);
}

void VodavUvWorkerBase::_add_device_aliases() { binding::add_device_aliases(testbed_config, dev_name_xref); }

void VodavUvWorkerBase::_add_interface_aliases() {
  binding::add_interface_aliases(testbed_config, logical_testbed_config, dev_name_xref,
                                 [this](const std::string& log_dev_name, Node interfaceDict) {
                                   return _logical_itf_name_assign_succeeded(log_dev_name, interfaceDict);
                                 });
}

bool VodavUvWorkerBase::_logical_itf_name_assign_succeeded(const std::string& log_dev_name,
                                                           Node interfaceDict) {
  return binding::logical_itf_name_assign_succeeded(logical_testbed_config, log_dev_name, interfaceDict);
}

void VodavUvWorkerBase::_populate_intf_name_xref() {
  binding::populate_intf_name_xref(dev_intf_xref, testbed_config, logical_testbed_config, dev_name_xref);
}

bool VodavUvWorkerBase::_interface_is_loopback(const std::string& interface_name,
                                               const Node& interface_dict) {
  return binding::interface_is_loopback(interface_name, interface_dict);
}

void VodavUvWorkerBase::_populate_enhanced_logical_testbed_config() {
  binding::TransferInputs in{
      .testbed_config = testbed_config,
      .dev_name_xref = dev_name_xref,
      .dev_intf_xref = dev_intf_xref,
      .logical_device_keys_to_ignore = _logical_device_keys_to_ignore,
      .logical_interface_keys_to_ignore = _logical_interface_keys_to_ignore,
      .is_loopback = [this](const std::string& name,
                            const Node& entry) { return _interface_is_loopback(name, entry); },
  };
  binding::populate_enhanced_logical_testbed_config(enhanced_logical_testbed_config, logical_testbed_config,
                                                    in);
}

void VodavUvWorkerBase::_testbed_name_alias_processing(Node logical_testbed_config) {
  binding::testbed_name_alias_processing(logical_testbed_config);
}

void VodavUvWorkerBase::_merge_testbed_configs(const MergeArgs& args) {
  binding::merge_testbed_configs(args, current_logical_devices(), actual_devices,
                                 [this](const MergeArgs& step) { _merge_testbed_configs(step); });
}

}  // namespace plindo::glimmet::bases
