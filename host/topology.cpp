/*
 * Builds a Testbed from a YAML file or from an in-memory mapping. loader::load picks the kind of
 * input, and read_testbed_file checks a file's top level. from_mapping reads the optional testbed
 * and devices sections, and each device entry becomes a Device added to the testbed's DeviceMap in
 * mapping order. Testbeds and devices keep the mappings they are given rather than copies, so
 * edits made through clean() show in raw(). Shape errors are TypeErrors whose message begins with
 * the source and the key at fault.
 */
#include "host/topology.h"

#include "host/error.h"
#include "host/yaml.h"

namespace plindo::topology {

namespace {

// The type of a device as text: scalars by their text form, nothing for null.
std::string type_text(const Node& type, const std::string& where) {
  if (type.is_null()) return "";
  // Objects are refused along with containers, so only scalars reach str().
  if (type.is_list() || type.is_map() || type.is_object()) {
    throw TypeError(where + ": 'type' must be text, got " + type.type_name() + " " + type.repr());
  }
  return type.str();
}

}  // namespace

// ---- Device ---------------------------------------------------------------

Device::Device(std::string name, Node raw) : name_(std::move(name)), raw_(std::move(raw)) {
  // A null entry (a device key with no value) becomes a fresh empty mapping, so raw() is always a
  // mapping.
  if (raw_.is_null()) raw_ = Node::map();
  const std::string where = "device '" + name_ + "'";
  if (!raw_.is_map()) {
    throw TypeError(where + " must be a mapping, got " + raw_.type_name() + " " + raw_.repr());
  }
  // type is checked before clean, so an entry wrong in both reports 'type'.
  type_ = type_text(raw_.get("type"), where);
  Node clean = raw_.get("clean");
  if (clean.is_map()) {
    clean_ = clean;  // the testbed's own mapping, so changes show in raw() too
    has_clean_ = true;
  } else if (clean.is_null()) {
    // This empty mapping belongs to the device alone and is not written into raw_. has_clean()
    // stays false, and the testbed tree gains no clean key.
    clean_ = Node::map();
  } else {
    throw TypeError(where + ": 'clean' must be a mapping, got " + clean.type_name() + " " + clean.repr());
  }
}

void Device::set_clean(Node clean) {
  // Checked before any change, so a refused value leaves both raw() and clean() as they were.
  if (!clean.is_map()) {
    throw TypeError("device '" + name_ + "': clean data must be a mapping, got " + clean.type_name() + " " +
                    clean.repr());
  }
  // From here on, raw_ and clean_ hold one shared mapping.
  raw_["clean"] = clean;
  clean_ = std::move(clean);
  has_clean_ = true;
}

std::string Device::repr() const {
  std::string out = "Device " + name_;
  if (!type_.empty()) out += ", type " + type_;
  return out;
}

// ---- DeviceMap ------------------------------------------------------------

const std::shared_ptr<Device>& DeviceMap::at(const std::string& name) const {
  for (const auto& e : entries_) {
    if (e.first == name) return e.second;
  }
  // py_repr_str quotes the name, so a missing nope gives the message 'nope'.
  throw KeyError(py_repr_str(name));
}

std::shared_ptr<Device> DeviceMap::find(const std::string& name) const {
  for (const auto& e : entries_) {
    if (e.first == name) return e.second;
  }
  return nullptr;
}

bool DeviceMap::contains(const std::string& name) const { return find(name) != nullptr; }

void DeviceMap::add(std::shared_ptr<Device> device) {
  if (!device) throw TypeError("cannot add a null device");
  for (auto& e : entries_) {
    if (e.first == device->name()) {
      // Replacing the device in place keeps its original position in testbed order.
      e.second = std::move(device);
      return;
    }
  }
  // The name is copied before the pointer is moved into the entry, so it is read from a live
  // device whatever order emplace_back's arguments are evaluated in.
  std::string name = device->name();
  entries_.emplace_back(std::move(name), std::move(device));
}

std::vector<std::string> DeviceMap::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

std::vector<std::shared_ptr<Device>> DeviceMap::values() const {
  std::vector<std::shared_ptr<Device>> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.second);
  return out;
}

// ---- Testbed --------------------------------------------------------------

Testbed::Testbed(Node name, Node raw) : name_(std::move(name)), raw_(std::move(raw)) {
  if (raw_.is_null()) raw_ = Node::map();
}

std::string Testbed::repr() const { return "Testbed " + name_.str(); }

// ---- loader ---------------------------------------------------------------

namespace loader {

namespace {

std::shared_ptr<Testbed> from_mapping(const Node& content, const std::string& source) {
  Node section = content.get("testbed");
  if (!section.is_null() && !section.is_map()) {
    throw TypeError("Testbed " + source + ": 'testbed' must be a mapping, got " + section.type_name() + " " +
                    section.repr());
  }
  // A missing or null testbed section gives a null name, whose str() is None.
  Node name = section.is_map() ? section.get("name") : Node();
  auto testbed = std::make_shared<Testbed>(name, content);

  Node devices = content.get("devices");
  if (devices.is_null()) return testbed;
  if (!devices.is_map()) {
    throw TypeError("Testbed " + source + ": 'devices' must be a mapping, got " + devices.type_name() + " " +
                    devices.repr());
  }
  // Devices are added in the mapping's own item order, which is what keeps file order.
  for (const auto& [dev_name, entry] : devices.map_items()) {
    try {
      testbed->devices().add(std::make_shared<Device>(dev_name, entry));
    } catch (const TypeError& e) {
      // Only TypeError is rewrapped, giving messages such as Testbed file 'x.yaml': 'devices' ->
      // device 'r1' must be a mapping, got list ... Other errors pass through unchanged.
      throw TypeError("Testbed " + source + ": 'devices' -> " + e.message());
    }
  }
  return testbed;
}

}  // namespace

Node read_testbed_file(const std::string& path, TestbedRole role) {
  Node content = utils::yaml::Loader().loads(utils::yaml::read_input_file(path), path);
  // Only a logical testbed may be empty. A static one falls through to the error below, which
  // reads "an empty file".
  if (content.is_null() && role == TestbedRole::kLogical) return content;
  if (!content.is_map())
    throw TypeError("Testbed file '" + path + "': a testbed must be a mapping, got " +
                    (content.is_null() ? std::string("an empty file") : content.type_name()));
  return content;
}

std::shared_ptr<Testbed> load(const Node& path_or_mapping) {
  // Null gives a testbed with a null name, an empty raw mapping and no devices.
  if (path_or_mapping.is_null()) return std::make_shared<Testbed>();
  if (path_or_mapping.is_str()) {
    const std::string& path = path_or_mapping.as_str();
    // A path is always read as a static testbed, so an empty file raises here instead of giving an
    // empty testbed.
    return from_mapping(read_testbed_file(path, TestbedRole::kStatic), "file '" + path + "'");
  }
  if (path_or_mapping.is_map()) return from_mapping(path_or_mapping, "mapping");
  throw TypeError("load() takes a testbed file path or a testbed mapping, got " +
                  path_or_mapping.type_name() + " " + path_or_mapping.repr());
}

}  // namespace loader

}  // namespace plindo::topology
