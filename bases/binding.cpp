/*
 * Reshapes testbed configuration trees so that a logical testbed can be bound onto the devices an
 * orchestrator returned. It sets device and interface aliases, builds a logical-to-actual
 * interface cross reference, moves the user's logical content onto actual names, applies the
 * testbed name and alias rule, and merges the user's content into the actual testbed. Nodes behave
 * as handles, so a local Node taken from a tree and written to changes that tree, and every step
 * edits its arguments in place this way. The transfer renames interfaces through the cross
 * reference that populate_intf_name_xref builds. The merge counts its nesting in a per-thread
 * depth counter.
 */
#include "bases/binding.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "host/dicts.h"
#include "host/log.h"

namespace plindo::glimmet::bases {

// An assertion failure that crosses a process comes back as itself.
static const plindo::ErrorKindRegistrar<AssertionError> assertion_error_kind("AssertionError");

namespace binding {
namespace {

plindo::log::Logger logger() { return plindo::log::getLogger(LOGGER_NAME); }

// Python's `key in container`: a mapping's keys, a list's items, a text's
// substrings; anything else cannot be searched.
bool has_key(const Node& container, const std::string& key) {
  // A mapping is searched by key only; its values are never compared.
  if (container.is_map()) return container.contains(key);
  if (container.is_list()) {
    // The key is wrapped in a Node so that list items compare by Node equality: the list ["A1",
    // "R3"] holds "A1".
    const Node wanted(key);
    const auto& items = container.list_items();
    return std::any_of(items.begin(), items.end(), [&](const Node& item) { return item == wanted; });
  }
  // A text container matches any substring, so "uplink" holds "link".
  if (container.is_str()) return container.as_str().find(key) != std::string::npos;
  // Any other kind, null included, raises TypeError here rather than reading as an absent key.
  throw TypeError("argument of type '" + container.type_name() + "' is not iterable");
}

// A logical name read from a mapping's value, as a key of the testbed mappings.
std::string key_text(const Node& name) { return name.is_str() ? name.as_str() : name.str(); }

// A snapshot of a mapping's entries: the walks below change the mappings
// they walk (or mappings that may share them), and must not walk a vector
// that grows under them.
std::vector<MapData::Item> entries(const Node& mapping) { return mapping.map_items(); }

// Removes `key` from `mapping`: KeyError when absent, TypeError when `mapping` is not one.
void remove_key(Node mapping, const std::string& key) {
  // This is checked first so that a null or scalar gives TypeError, not the KeyError that callers
  // catch as "key absent".
  if (!mapping.is_map())
    throw TypeError("'" + mapping.type_name() + "' object does not support item deletion");
  // erase reports whether the key was present, and the KeyError text is the key's Python-style
  // repr.
  if (!mapping.erase(key)) throw KeyError(py_repr_str(key));
}

// Takes `key` out of `mapping` and gives its value (dict.pop without a fallback).
Node pop_key(Node mapping, const std::string& key) {
  // The error kind matches calling pop on something that is not a dict, so a null topology entry
  // surfaces as AttributeError, which the transfer does not catch.
  if (!mapping.is_map()) throw AttributeError("'" + mapping.type_name() + "' object has no attribute 'pop'");
  // When the key is absent, at raises KeyError before anything is erased.
  Node value = mapping.at(key);
  mapping.erase(key);
  return value;
}

// Only the top level is new: each value is the original Node, so a write into a section of the
// copy lands in the source's section too.
Node shallow_copy(const Node& mapping) {
  Node copy = Node::map();
  for (const auto& [key, value] : mapping.map_items()) copy[key] = value;
  return copy;
}

std::string lower(std::string s) {
  // The unsigned char cast keeps bytes above 127 from reaching tolower as negative values, which
  // would be undefined behaviour.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// What a record may show of a value held under `key`: testbeds carry device
// credentials, and the log directory is mailed in part and uploaded.
Node shown(const Node& value, const std::string& key) {
  // A secret key holding a non-null value is masked whole, whatever its kind; a mapping under
  // "password" becomes "***". Everything else, including null, goes through mask_secrets.
  if (plindo::utils::dicts::is_secret_key(key) && !value.is_null()) return Node("***");
  return plindo::utils::dicts::mask_secrets(value);
}

// Trees that a plug-in builds in code may nest without end; the merge walks
// them recursively, so its depth is bounded rather than the stack.
constexpr int kMaxMergeDepth = 1000;
// The counter is thread-local, so merges on separate threads each count their own depth. A recurse
// callback called on this thread still meets the same counter.
thread_local int merge_depth = 0;

// At most this many bytes of a key in a message (cut at a character boundary).
constexpr size_t kShownKeyBytes = 64;

std::string shown_key(std::string key) {
  // A key of up to 64 bytes comes back unchanged, without "...".
  if (key.size() <= kShownKeyBytes) return key;
  key.resize(kShownKeyBytes);
  while (!key.empty() && (static_cast<unsigned char>(key.back()) & 0xC0) == 0x80) key.pop_back();
  if (!key.empty() && static_cast<unsigned char>(key.back()) >= 0xC0) key.pop_back();
  return key + "...";
}

// A path too deep to merge, as a message may quote it: its first and last
// keys and its depth, whatever its length (thousands of keys would otherwise
// make a message of kilobytes, repeated in every log line that reports it).
std::string bounded_path(const std::string& path, int depth) {
  // second is the slash that ends the first key and last is the slash that starts the last key.
  // For "/a/b/c" they are 2 and 4, which gives "/a/.../c (N levels)".
  auto second = path.find('/', 1);
  auto last = path.rfind('/');
  // A path of one key, or an empty one, has no middle to elide and is only shortened.
  if (second == std::string::npos || last == 0) return shown_key(path);
  return "/" + shown_key(path.substr(1, second - 1)) + "/.../" + shown_key(path.substr(last + 1)) + " (" +
         std::to_string(depth) + " levels)";
}

struct DepthGuard {
  explicit DepthGuard(const std::string& path) {
    // This call is counted before the check, so the top-level call is depth 1. A call whose path
    // holds 1000 keys is depth 1001, the first one refused.
    if (++merge_depth > kMaxMergeDepth) {
      // A destructor does not run when the constructor throws, so the increment is undone by hand;
      // the reported depth adds that one back.
      --merge_depth;
      throw ValueError("Invalid testbed YAML data, path=" + bounded_path(path, merge_depth + 1) +
                       ": nesting deeper than " + std::to_string(kMaxMergeDepth) + " levels.");
    }
  }
  // This runs on every exit, exceptions included, so the counter returns to zero after a failed
  // merge and a later merge starts afresh.
  ~DepthGuard() { --merge_depth; }
  // A copy would let two guards undo one increment.
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

}  // namespace

// ---- Aliases ---------------------------------------------------------------

void add_device_aliases(const Node& testbed_config, const Node& dev_name_xref) {
  logger().debug("Starting logical to physical device name mapping...");
  // A testbed without devices, or an empty name map, leaves every alias untouched.
  if (!has_key(testbed_config, "devices") || !dev_name_xref.truthy()) return;
  Node devices = testbed_config.at("devices");
  for (const auto& [name, entry] : entries(devices)) {
    // device shares the entry in the testbed, so the alias is written there and replaces any alias
    // the orchestrator set.
    Node device = entry;
    device["alias"] = dev_name_xref.at(name);
  }
}

void add_interface_aliases(const Node& testbed_config, const Node& logical_testbed_config,
                           const Node& dev_name_xref, const InterfaceMatcher& match) {
  logger().debug("Starting logical to physical interface name mapping...");
  // Both testbeds need a topology section; has_key raises TypeError when either one is not a
  // mapping, list or text.
  if (!has_key(testbed_config, "topology") || !has_key(logical_testbed_config, "topology")) return;
  for (const auto& [device_name, device] : entries(testbed_config.at("topology"))) {
    if (!has_key(device, "interfaces")) continue;
    for (const auto& [interface_name, interface] : entries(device.at("interfaces"))) {
      // The device's presence in the name map is checked for each interface, so every interface of
      // an unmapped device is skipped.
      if (!has_key(interface, "link") || !has_key(dev_name_xref, device_name)) continue;
      std::string log_dev_name = key_text(dev_name_xref.at(device_name));
      // When match returns true it must have written `alias` into the interface. The log line
      // reads that alias back, and at raises KeyError if it is missing.
      if (match(log_dev_name, interface)) {
        logger().debug("Bound logical (device {}, interface {}) to actual (device {}, interface {}).",
                       log_dev_name, interface.at("alias").str(), device_name, interface_name);
      }
    }
  }
}

bool logical_itf_name_assign_succeeded(const Node& logical_testbed_config, const std::string& log_dev_name,
                                       Node interfaceDict) {
  auto log = logger();
  Node topology, link;
  // A missing topology and a missing link on interfaceDict both return false with the same debug
  // line.
  try {
    topology = logical_testbed_config.at("topology");
    link = interfaceDict.at("link");
  } catch (const KeyError&) {
    log.debug("No topology found in original testbed config.");
    return false;
  }
  Node device;
  try {
    device = topology.at(log_dev_name);
  } catch (const KeyError&) {
    log.debug("Logical device {} not found in original testbed config topology.", log_dev_name);
    return false;
  }
  Node interfaces;
  try {
    interfaces = device.at("interfaces");
  } catch (const KeyError&) {
    log.debug("No interfaces found for logical device {}.", log_dev_name);
    return false;
  }

  for (const auto& [name, logical] : entries(interfaces)) {
    // Presence alone marks a logical interface as taken, so boundToInterface: false still skips
    // it.
    if (has_key(logical, "boundToInterface")) continue;
    Node logical_type, actual_type;
    // A missing type on either side logs an error and moves to the next logical interface, so an
    // interfaceDict without a type logs once per unbound candidate.
    try {
      logical_type = logical.at("type");
      actual_type = interfaceDict.at("type");
    } catch (const KeyError&) {
      log.error("No type found for logical device {} interface {}.", log_dev_name, name);
      continue;
    }
    // Types and links compare as Nodes, exactly: "Eth" does not match "eth".
    if (logical_type != actual_type) continue;
    Node logical_link;
    try {
      logical_link = logical.at("link");
    } catch (const KeyError&) {
      log.debug("No link found for interface {} in device {} topology.", name, log_dev_name);
      continue;
    }
    if (logical_link != link) continue;

    // First match in file order wins.
    interfaceDict["alias"] = name;
    // bound shares the logical entry, so the mark lands in logical_testbed_config and later calls
    // pass this interface over.
    Node bound = logical;
    bound["boundToInterface"] = true;
    return true;
  }
  return false;
}

// ---- Interface cross reference -----------------------------------------------

void populate_intf_name_xref(Node& dev_intf_xref, const Node& testbed_config,
                             const Node& logical_testbed_config, const Node& dev_name_xref) {
  auto log = logger();
  // Any earlier cross reference the caller held is dropped, not extended.
  dev_intf_xref = Node::map();
  Node xref = dev_intf_xref;  // the new mapping itself, whatever the caller does with its reference

  for (const auto& [actual, logical_name] : entries(dev_name_xref)) {
    const std::string logical = key_text(logical_name);
    // A TypeError anywhere below, such as a null interface entry, abandons only the remaining
    // interfaces of this device; the next device is still paired.
    try {
      Node actual_interfaces;
      try {
        // A missing topology, device or interfaces key skips the whole device.
        actual_interfaces = testbed_config.at("topology").at(actual).at("interfaces");
      } catch (const KeyError&) {
        log.debug("Found no interfaces for actual device {} in testbed configuration", actual);
        continue;
      }
      for (const auto& [actual_if, actual_entry] : entries(actual_interfaces)) {
        Node link, logical_interfaces;
        try {
          link = actual_entry.at("link");
          // The logical lookup shares the link's try, so a logical device absent from the logical
          // topology logs the "no link" line once for each actual interface.
          logical_interfaces = logical_testbed_config.at("topology").at(logical).at("interfaces");
        } catch (const KeyError&) {
          log.debug("Found no link for actual device {} interface {}.", actual, actual_if);
          continue;
        }
        for (const auto& [logical_if, logical_entry] : entries(logical_interfaces)) {
          Node logical_link;
          try {
            logical_link = logical_entry.at("link");
          } catch (const KeyError&) {
            log.debug("Found no link for logical device {} interface {}.", logical, logical_if);
            continue;
          }
          // A fresh empty mapping is stored only when it gets its first pair, so a logical device
          // with no pairs has no entry.
          Node pairs = xref.get(logical, Node::map());
          // Each actual interface pairs with the first logical interface, in file order, that has
          // an equal link and no pair yet.
          if (link != logical_link || pairs.contains(logical_if)) continue;
          const Node taken(actual_if);
          const auto& made = pairs.map_items();
          // An actual interface name already paired for this logical device is not reused. Names
          // are compared without their device, so when A1 and A2 both map to L, A2's Gi1 is
          // refused once A1's Gi1 is paired.
          if (std::any_of(made.begin(), made.end(),
                          [&](const MapData::Item& p) { return p.second == taken; }))
            continue;
          if (!xref.contains(logical)) xref[logical] = pairs;
          xref[logical][logical_if] = actual_if;
        }
      }
    } catch (const TypeError&) {
      log.debug("No testbed configuration found.");
    }
  }
}

bool interface_is_loopback(const std::string& interface_name, const Node& interface_dict) {
  // A name match needs no entry at all: "Po-LoopBack-1" matches.
  if (lower(interface_name).find("loopback") != std::string::npos) return true;
  // The name is checked first, so a null entry fails only for names without "loopback".
  if (!interface_dict.is_map())
    throw TypeError("an interface entry must be a mapping, not " + interface_dict.type_name());
  if (!interface_dict.contains("type")) return false;
  // The type must equal "loopback" ignoring case, not merely contain it. A type that is not text
  // raises TypeError from as_str.
  return lower(interface_dict.at("type").as_str()) == "loopback";
}

// ---- Logical content transfer -------------------------------------------------

void populate_enhanced_logical_testbed_config(Node& enhanced, const Node& logical_testbed_config,
                                              const TransferInputs& in) {
  auto log = logger();
  log.debug("Transferring content from logical testbed file to testbed topology...");
  // enhanced gets a new top level over logical_testbed_config's own sections, so every change made
  // through e below is also a change to logical_testbed_config.
  enhanced = shallow_copy(logical_testbed_config);
  Node e = enhanced;
  const LoopbackTest is_loopback = in.is_loopback ? in.is_loopback : interface_is_loopback;

  // Pairs are handled in the name map's order, and an error from a later pair leaves the earlier
  // pairs transferred.
  for (const auto& [a, l_name] : entries(in.dev_name_xref)) {
    const std::string l = key_text(l_name);

    // Device part. The device entry is shared: under A stands L's own entry.
    if (a != l) {
      // at raises KeyError, uncaught here, when there is no devices section or no entry under the
      // logical name.
      Node devices = e.at("devices");
      Node entry = devices.at(l);
      devices[a] = entry;
    }
    // Keys are removed from the entry under the actual name, which is the same entry the logical
    // name holds, so both lose them. A second actual name for the same logical device then finds
    // them gone.
    for (const auto& key_node : in.logical_device_keys_to_ignore.list_items()) {
      const std::string key = key_text(key_node);
      try {
        remove_key(e.at("devices").at(a), key);
        log.debug("Ignoring key {} in original testbed topology for logical device {}.", key, l);
      } catch (const KeyError&) {
        log.debug("Did not find key {} in original testbed topology for logical device {}.", key, l);
      }
    }
    {
      Node devices = e.at("devices");
      // Only the actual name is erased when the entry is empty; a different logical name keeps its
      // now-empty entry.
      if (!devices.at(a).truthy()) devices.erase(a);
    }

    // Topology part.
    try {
      // A KeyError from the section, the logical entry or its interfaces ends the topology part
      // for this pair with one debug line, at whatever point it was raised. For example, a logical
      // entry without interfaces has already been copied under the actual name, so both names
      // remain.
      Node topology = e.at("topology");
      if (a != l) {
        // This is a deep copy, so the actual entry stops sharing with the logical one, which is
        // removed further down.
        Node copy = topology.at(l).deep_copy();
        topology[a] = copy;
      }
      // pop_key detaches the user's interfaces mapping; it is only read from here on, and only
      // copies of its entries are carried.
      Node logical_interfaces = pop_key(topology.at(a), "interfaces");
      Node carried = Node::map();
      for (const auto& [i, i_entry] : entries(logical_interfaces)) {
        bool present = false;
        try {
          // present asks whether the actual device lists an interface of the same name. On a
          // KeyError the miss is logged and present stays false.
          present = has_key(in.testbed_config.at("topology").at(a).at("interfaces"), i);
        } catch (const KeyError&) {
          log.debug("Logical interface {} on device {} is not specified in the actual testbed configuration.",
                    i, l);
        }
        try {
          // A loopback that only the logical testbed has is carried under its own name with all
          // its keys. A loopback the actual device also has must be paired like any other
          // interface.
          if (is_loopback(i, i_entry) && !present) {
            log.debug(
                "Detected loopback interface {} specified only in logical testbed.  Copying it to the actual "
                "testbed ...",
                i);
            carried[i] = i_entry.deep_copy();
          } else {
            // When this logical interface has no pair, this line raises KeyError, caught below,
            // and the interface is dropped.
            const std::string j = key_text(in.dev_intf_xref.at(l).at(i));
            carried[j] = i_entry.deep_copy();
            // Ignored keys are removed from the carried copy only.
            for (const auto& key_node : in.logical_interface_keys_to_ignore.list_items()) {
              const std::string key = key_text(key_node);
              try {
                remove_key(carried.at(j), key);
                log.debug("Ignoring key {} in original testbed topology for logical device {}.", key, l);
              } catch (const KeyError&) {
                log.debug("Did not find key {} in original testbed topology for logical device {}.", key, l);
              }
            }
          }
        } catch (const KeyError&) {
          log.debug("Did not find any actual interface bound to logical device {}, interface {}.", l, i);
        }
      }
      // When nothing is carried, the interfaces key stays removed.
      if (carried.truthy()) topology.at(a)["interfaces"] = carried;
      if (a != l) remove_key(topology, l);
      // An actual entry that held only interfaces, all of them dropped, is removed.
      if (!topology.at(a).truthy()) topology.erase(a);
    } catch (const KeyError&) {
      log.debug("Did not find any topology entry for logical device {}.", l);
    }
  }
}

// ---- Name and alias rule, merge ------------------------------------------------

void testbed_name_alias_processing(const Node& logical_testbed_config) {
  auto log = logger();
  log.debug("Doing testbed name/alias processing ...");
  Node block, name;
  try {
    // A null testbed block is not a KeyError, so it propagates as TypeError.
    block = logical_testbed_config.at("testbed");
    name = block.at("name");
  } catch (const KeyError&) {
    log.debug("No testbed name found in logical config.");
    return;
  }
  // get gives null when alias is absent, so a missing, null or empty alias all take the name.
  Node alias = block.get("alias");
  if (!alias.truthy())
    block["alias"] = name;
  else if (alias != name)
    log.warning("Removing name {} from testbed config.", name.str());
  // block shares the testbed mapping, so the name is removed in place in every case that reaches
  // here.
  block.erase("name");
}

void merge_testbed_configs(const VodavUvWorkerBase::MergeArgs& args, const Node& logical_devices,
                           const Node& actual_devices, const MergeStep& recurse) {
  // Both errors mirror Python's message for a missing keyword-only argument.
  if (!args.from_items)
    throw TypeError("_merge_testbed_configs() missing required keyword-only argument: 'from_items'");
  if (!args.to_items)
    throw TypeError("_merge_testbed_configs() missing required keyword-only argument: 'to_items'");
  const Node& from = *args.from_items;
  const Node& to = *args.to_items;
  const std::string path = args.path.value_or("");
  // Without the key, the last step of the path names it (a key holding "/"
  // needs the key argument, which the merge itself always passes).
  const std::string key =
      args.key ? *args.key : path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  auto log = logger();
  // Only the top-level call, whose path is empty, logs the start line.
  if (path.empty()) log.debug("Merging orchestrator-generated content into testbed topology ...");
  DepthGuard depth(path);

  // Two non-mappings meet here; lists count as leaves and are replaced whole, never merged item by
  // item.
  if (!from.is_map() && !to.is_map()) {
    if (from == to) return;
    Node parent = args.to_items_parent.value_or(Node());
    // Without a parent mapping, as at the top level when none is passed, there is nowhere to write
    // the new value.
    if (!parent.is_map())
      throw TypeError("a leaf at path=" + path + " has no parent mapping to be replaced in");
    // Only a truthy old value is reported; null, '', 0, false and [] are overwritten silently.
    if (to.truthy()) {
      log.warning(
          "Testbed configuration merge conflict resolved.\nReplacing path={} : old value={}, new value={}.",
          path, shown(to, key).str(), shown(from, key).str());
    }
    parent[key] = from;
    return;
  }

  if (from.is_map() && to.is_map()) {
    // Only these two exact top-level paths are device sections; deeper paths and other sections
    // never pass names over.
    const bool device_section = path == "/devices" || path == "/topology";
    Node target = to;
    for (const auto& [k, value] : entries(from)) {
      // A name the logical testbed has and the actual one lacks is passed over. A name in neither
      // list is merged.
      if (device_section && has_key(logical_devices, k) && !has_key(actual_devices, k)) continue;
      if (target.contains(k)) {
        VodavUvWorkerBase::MergeArgs step{
            .from_items_parent = from,
            .from_items = value,
            .to_items_parent = target,
            .to_items = target.at(k),
            .path = path + "/" + k,
            .key = k,
        };
        // A given recurse receives every deeper pair and must do any further recursion itself.
        if (recurse)
          recurse(step);
        else
          merge_testbed_configs(step, logical_devices, actual_devices, recurse);
      } else {
        // The source's subtree itself is inserted, not a copy, after the existing keys and in
        // source order.
        target[k] = value;
      }
    }
    return;
  }

  // One side is a mapping and the other is not; both values are masked under this key and
  // pretty-printed in the message.
  throw TypeError("Invalid testbed YAML data, path=" + path + ", from=" + pformat(shown(from, key)) +
                  ", to=" + pformat(shown(to, key)) + ".");
}

// ---- Driver helpers -------------------------------------------------------------

Node actual_device_names(const Node& testbed_config) {
  // A testbed that is not a mapping reads as having no devices.
  Node devices = testbed_config.is_map() ? testbed_config.get("devices") : Node();
  if (devices.is_map()) return Node::string_list(devices.keys());
  // A list of devices is returned as a new list of its items.
  if (devices.is_list()) return Node::list(devices.list_items());
  logger().debug("No actual devices have come back from the orchestrator.");
  return Node();
}

Node actual_device_name(const Node& dev_name_xref, const std::string& logical_device_name) {
  const Node wanted(logical_device_name);
  // The first match in the map's order wins; a null name map raises TypeError.
  for (const auto& [actual, logical] : dev_name_xref.map_items())
    if (logical == wanted) return Node(actual);
  return Node();
}

}  // namespace binding
}  // namespace plindo::glimmet::bases
