// The plug-in registry: classes register under their dotted name, typed by
// the base they derive from, and are created by name. A name that is not yet
// registered has its module loaded as a shared library from the plug-in search
// path, which registers the module's classes as it loads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/node.h"

namespace plindo {

// What a dotted path names: a class, its place in the hierarchy and how to make one.
class ClassInfo : public Object {
 public:
  ClassInfo(std::string name, const ClassInfo* base, std::function<std::shared_ptr<Object>()> make)
      : name_(std::move(name)), base_(base), make_(std::move(make)) {}
  const std::string& name() const { return name_; }
  // The last component of the dotted name, Python's __name__.
  std::string short_name() const;
  const ClassInfo* base() const { return base_; }
  // True for the class itself and for every class registered as derived from it.
  bool derives_from(const ClassInfo& other) const;
  // A new object, default-constructed; null for classes registered as abstract.
  std::shared_ptr<Object> make() const { return make_ ? make_() : nullptr; }
  bool is_abstract() const { return !make_; }
  std::string repr() const override { return "<class '" + name_ + "'>"; }

 private:
  std::string name_;
  const ClassInfo* base_;
  std::function<std::shared_ptr<Object>()> make_;
};

class Registry {
 public:
  static Registry& instance();
  // Registers a class; a second class under the same name replaces the first
  // for lookups, while the first stays alive: derived classes, class keys and
  // loaded trees may still point at it.
  const ClassInfo* add(std::unique_ptr<ClassInfo> info);
  // The registered class of that name, or null; never loads anything.
  const ClassInfo* find(const std::string& dotted) const;
  std::vector<std::string> names() const;

 private:
  Registry() = default;
  std::vector<std::unique_ptr<ClassInfo>> classes_;
  std::vector<std::unique_ptr<ClassInfo>> replaced_;
};

// The class that a dotted path "pkg.module.Class" names, as a tree value
// holding its ClassInfo. Loads the module "pkg.module" from the plug-in search
// path when the name is not registered. Raises ImportError when the path is
// not a dotted identifier path, the module cannot be found or loaded, or the
// module does not define the class.
Node import_from_name(const std::string& dotted);
const ClassInfo& class_from_name(const std::string& dotted);

// Directories searched for "<module>.so": the colon-separated setting
// GLIMMET_PLUGIN_PATH, then installed_plugin_dir().
std::vector<std::string> plugin_search_path();

// The plug-in folder of this installation: glimmet/plugins beside the library
// holding this code (P/lib/glimmet/plugins when installed in P, the build's
// lib/glimmet/plugins in a build tree). Empty when the library's own file
// cannot be told.
std::string installed_plugin_dir();

// True for "a", "a.b_c.D1": identifiers joined by dots, nothing else.
bool is_dotted_identifier(const std::string& text);

namespace detail {
template <class T>
struct ClassKey {
  static inline const ClassInfo* info = nullptr;
};
}  // namespace detail

// The ClassInfo of a registered C++ class (null when it was not registered).
template <class T>
const ClassInfo* class_of() {
  return detail::ClassKey<T>::info;
}

template <class T, class Base>
struct ClassRegistrar {
  ClassRegistrar(const char* dotted, bool abstract = false) {
    std::function<std::shared_ptr<Object>()> make;
    if (!abstract) make = [] { return std::static_pointer_cast<Object>(std::make_shared<T>()); };
    detail::ClassKey<T>::info = Registry::instance().add(
        std::make_unique<ClassInfo>(dotted, detail::ClassKey<Base>::info, std::move(make)));
  }
};

template <class T>
struct RootClassRegistrar {
  RootClassRegistrar(const char* dotted, bool abstract = false) {
    std::function<std::shared_ptr<Object>()> make;
    if (!abstract) make = [] { return std::static_pointer_cast<Object>(std::make_shared<T>()); };
    detail::ClassKey<T>::info =
        Registry::instance().add(std::make_unique<ClassInfo>(dotted, nullptr, std::move(make)));
  }
};

}  // namespace plindo

#define PLINDO_CONCAT_INNER(a, b) a##b
#define PLINDO_CONCAT(a, b) PLINDO_CONCAT_INNER(a, b)

// PLINDO_REGISTER_CLASS(MyCleaner, BaseCleaner, "my_pkg.cleaners.MyCleaner");
// The base must be registered before (in the same library, earlier, or in a
// library this one links against).
#define PLINDO_REGISTER_CLASS(Cls, Base, dotted) \
  static const ::plindo::ClassRegistrar<Cls, Base> PLINDO_CONCAT(plindo_registrar_, __LINE__)(dotted)
// A hierarchy root; abstract roots cannot be created by name.
#define PLINDO_REGISTER_ROOT_CLASS(Cls, dotted) \
  static const ::plindo::RootClassRegistrar<Cls> PLINDO_CONCAT(plindo_registrar_, __LINE__)(dotted)
