// The loaded testbed: a Testbed holds its Devices in file order. The raw
// mappings stay available, and a device's clean data is the very mapping of
// the testbed tree, so changes made through clean() are seen in raw() too.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/node.h"

namespace plindo::topology {

class Device : public Object {
 public:
  // `raw` is the device's mapping (null means an empty one); it is kept, not
  // copied. TypeError when it is not a mapping, or when its `clean` is
  // neither a mapping nor null, or its `type` is not a scalar.
  Device(std::string name, Node raw = Node());

  const std::string& name() const { return name_; }
  // The `type` entry as text; empty when the device has none.
  const std::string& type() const { return type_; }

  // The device's clean data, a mapping changed in place. A device whose
  // mapping has no `clean` (or a null one) gets an empty mapping of its own,
  // the same one on every call; has_clean() still says false for it.
  Node& clean() { return clean_; }
  const Node& clean() const { return clean_; }
  // True when the device's mapping gave clean data, or set_clean() was called.
  bool has_clean() const { return has_clean_; }
  // Replaces the clean data with another mapping (stored in raw() too).
  // TypeError when `clean` is not a mapping.
  void set_clean(Node clean);

  // The device's mapping as loaded.
  const Node& raw() const { return raw_; }

  // "Device R1, type router" (or "Device R1" without a type): never
  // connection data or credentials.
  std::string repr() const override;

 private:
  std::string name_;
  std::string type_;
  Node raw_;
  Node clean_;
  bool has_clean_ = false;
};

// Device name to device, in testbed order.
class DeviceMap {
 public:
  using Entry = std::pair<std::string, std::shared_ptr<Device>>;
  using const_iterator = std::vector<Entry>::const_iterator;

  // KeyError (message: the name's text form, as Python gives it) when absent.
  const std::shared_ptr<Device>& at(const std::string& name) const;
  const std::shared_ptr<Device>& operator[](const std::string& name) const { return at(name); }
  // Null when absent.
  std::shared_ptr<Device> find(const std::string& name) const;
  bool contains(const std::string& name) const;
  // Adds a device under its name; a device of the same name is replaced in place.
  void add(std::shared_ptr<Device> device);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<std::string> names() const;
  std::vector<std::shared_ptr<Device>> values() const;
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

class Testbed : public Object {
 public:
  // `name` is the value under `testbed: name:` (null when absent); `raw` the
  // whole testbed mapping, kept, not copied (null means an empty one).
  explicit Testbed(Node name = Node(), Node raw = Node());

  // May be null (an empty testbed, or a file without `testbed: name:`); use
  // str() for its text form.
  const Node& name() const { return name_; }
  DeviceMap& devices() { return devices_; }
  const DeviceMap& devices() const { return devices_; }
  const Node& raw() const { return raw_; }

  std::string repr() const override;

 private:
  Node name_;
  Node raw_;
  DeviceMap devices_;
};

namespace loader {

// What a testbed file is read as: the user's static testbed, or the sparse
// logical testbed that a bring-up worker reads.
enum class TestbedRole { kStatic, kLogical };

// The content of a testbed file, read with the YAML Loader. OSError /
// YamlError from reading it; TypeError naming the file ("a testbed must be a
// mapping") when it holds a list or a scalar, and, for a static testbed,
// nothing. An empty (or null) logical testbed gives null: it names no
// devices, so nothing is launched.
Node read_testbed_file(const std::string& path, TestbedRole role);

// Builds a testbed from a path (text: the file is read by read_testbed_file),
// a testbed mapping (used as is, not copied) or null (an empty testbed: null
// name, no devices).
// Errors: those of read_testbed_file; TypeError, naming the file (or
// "Testbed mapping") and the key at fault, when `testbed`, `devices` or a
// device entry is not a mapping; TypeError for any other kind of argument.
std::shared_ptr<Testbed> load(const Node& path_or_mapping);

}  // namespace loader

}  // namespace plindo::topology
