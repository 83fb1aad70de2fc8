// The cleaner factory and the cleaner base.
#include "bases/bases.h"
#include "host/error.h"

namespace plindo::glimmet::bases {

PLINDO_REGISTER_ROOT_CLASS(BaseCleaner, "plindo.glimmet.bases.BaseCleaner");

// Refuses any positional argument, then copies each entry of the settings mapping into settings_,
// in the order the mapping yields them, overwriting a name already present.
void BaseCleaner::init(const std::vector<Node>& args, const Node& settings) {
  if (!args.empty())
    throw TypeError(cleaner_class().short_name() + "() takes no positional arguments but " +
                    std::to_string(args.size()) + (args.size() == 1 ? " was" : " were") + " given");
  // A null settings node is accepted and leaves the cleaner with no settings, as happens when the
  // factory is called with a null named argument.
  if (settings.is_null()) return;
  for (const auto& [name, value] : settings.map_items()) settings_[name] = value;
}

// The base ignores the device and always returns a null Node.
Node BaseCleaner::clean(const std::shared_ptr<topology::Device>& /*device*/) { return Node(); }

bool BaseCleaner::has_setting(const std::string& name) const { return settings_.contains(name); }

// A missing name raises AttributeError worded like Python's, naming the short class name and the
// repr of the asked name.
Node BaseCleaner::setting(const std::string& name) const {
  if (!settings_.contains(name))
    throw AttributeError("'" + cleaner_class().short_name() + "' object has no attribute " +
                         py_repr_str(name));
  return settings_.at(name);
}

void BaseCleaner::set_setting(const std::string& name, Node value) { settings_[name] = std::move(value); }

// class_ is set by the factory before init runs; an object made any other way falls back to
// BaseCleaner's own class info.
const ClassInfo& BaseCleaner::cleaner_class() const { return class_ ? *class_ : *class_of<BaseCleaner>(); }

std::string BaseCleaner::repr() const { return "<" + cleaner_class().name() + " object>"; }

// Calls the factory with BaseCleaner as the called class, so a `class` entry may pick any
// registered cleaner class.
std::shared_ptr<BaseCleaner> BaseCleaner::call(const Node& named_settings, const std::vector<Node>& args) {
  return GlimmetFactory::call(*class_of<BaseCleaner>(), named_settings, args);
}

std::shared_ptr<BaseCleaner> GlimmetFactory::call(const ClassInfo& cls, const Node& named,
                                                  const std::vector<Node>& args) {
  // Only cleaner classes are made by this factory.
  if (!cls.derives_from(*class_of<BaseCleaner>()))
    throw TypeError("'" + cls.repr() + "' is not a cleaner class: it does not derive from '" +
                    class_of<BaseCleaner>()->repr() + "'");
  // A null named argument is allowed and yields no settings; any other non-mapping is refused.
  if (!named.is_null() && !named.is_map())
    throw TypeError("the named settings of a cleaner must be a mapping, not " + named.type_name());

  const ClassInfo* target = &cls;
  // A `class` entry must hold a class that derives from cls or is cls itself: called LabCleaner
  // with BaseCleaner given is refused, while FastLabCleaner given is made.
  bool has_class = named.contains("class");
  if (has_class) {
    const Node& given = named.at("class");
    auto info = given.is_object() ? given.as<ClassInfo>() : nullptr;
    if (!info) throw TypeError("issubclass() arg 1 must be a class, not " + given.type_name());
    if (!info->derives_from(cls))
      throw TypeError("'" + given.str() + "' is not a subclass of class '" + cls.repr() + "'");
    target = info.get();
  }

  // The call's own named arguments: the caller's mapping keeps every entry.
  Node settings = Node::map();
  if (named.is_map()) {
    for (const auto& [name, value] : named.map_items()) {
      // `class` only picks the target, so init never sees it, while the caller's mapping keeps it
      // untouched.
      if (has_class && name == "class") continue;
      settings[name] = value;
    }
  }

  // make returns null for a class that cannot be instantiated, reported as abstract.
  auto object = target->make();
  if (!object) throw TypeError("Can't instantiate abstract class " + target->short_name());
  auto cleaner = std::dynamic_pointer_cast<BaseCleaner>(object);
  if (!cleaner) throw TypeError("'" + target->repr() + "' does not make cleaner objects");
  // Set before init, so that init's errors name the chosen class rather than the base.
  cleaner->set_cleaner_class(target);
  cleaner->init(args, settings);
  return cleaner;
}

}  // namespace plindo::glimmet::bases
