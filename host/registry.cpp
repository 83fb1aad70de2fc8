/*
 * Implements the class registry and lookup by name. ClassInfo answers questions of name and
 * ancestry, and Registry keeps registered classes in insertion order. class_from_name resolves a
 * dotted path by checking the registry; on a miss it loads the module's shared library from the
 * plug-in search path and checks again. Loading runs the library's registrars, so the second find
 * can see what the first could not. import_from_name wraps the result as a tree value that does
 * not own it.
 */
#include "host/registry.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "host/error.h"

namespace plindo {

std::string ClassInfo::short_name() const {
  auto dot = name_.rfind('.');
  return dot == std::string::npos ? name_ : name_.substr(dot + 1);
}

// Walks the base chain upward comparing addresses, so a replaced class under the same name is not
// the same class.
bool ClassInfo::derives_from(const ClassInfo& other) const {
  for (const ClassInfo* c = this; c; c = c->base())
    if (c == &other) return true;
  return false;
}

Registry& Registry::instance() {
  // A function-local static is built on first use, so registrars that run during a library's
  // static initialization find it ready.
  static Registry r;
  return r;
}

// Lookup is linear in the number of classes. On a duplicate name the old entry moves to replaced_
// with its address unchanged, and the new one takes its slot, so names() keeps the first
// registration's position.
const ClassInfo* Registry::add(std::unique_ptr<ClassInfo> info) {
  for (auto& c : classes_) {
    if (c->name() == info->name()) {
      replaced_.push_back(std::move(c));
      c = std::move(info);
      return c.get();
    }
  }
  classes_.push_back(std::move(info));
  return classes_.back().get();
}

const ClassInfo* Registry::find(const std::string& dotted) const {
  for (const auto& c : classes_)
    if (c->name() == dotted) return c.get();
  return nullptr;
}

std::vector<std::string> Registry::names() const {
  std::vector<std::string> out;
  for (const auto& c : classes_) out.push_back(c->name());
  return out;
}

bool is_dotted_identifier(const std::string& text) {
  if (text.empty()) return false;
  // at_start is true at the beginning and after each dot; a digit or dot there is rejected, and
  // ending on it rejects a trailing dot: "a.b1" passes, "1a", "a..b" and "a." fail.
  bool at_start = true;
  for (char c : text) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (c == '.') {
      if (at_start) return false;
      at_start = true;
    } else if (alpha || (digit && !at_start)) {
      at_start = false;
    } else {
      return false;
    }
  }
  return !at_start;
}

std::vector<std::string> plugin_search_path() {
  std::vector<std::string> dirs;
  if (const char* env = std::getenv("GLIMMET_PLUGIN_PATH")) {
    std::string s = env;
    size_t start = 0;
    // Using <= lets the loop reach the piece after the last colon, and empty pieces are skipped:
    // "x::y:" gives x and y.
    while (start <= s.size()) {
      size_t end = s.find(':', start);
      if (end == std::string::npos) end = s.size();
      if (end > start) dirs.push_back(s.substr(start, end - start));
      start = end + 1;
    }
  }
  if (std::string own = installed_plugin_dir(); !own.empty()) dirs.push_back(own);
  return dirs;
}

std::string installed_plugin_dir() {
  // Found once, at the first call: the loader may have found the library
  // through a relative path, and the process may change its folder later.
  static const std::string dir = [] {
    Dl_info info{};
    // dladdr on this function's own address names the library file that holds it; failure gives
    // the empty string, which plugin_search_path leaves out.
    if (!dladdr(reinterpret_cast<void*>(&installed_plugin_dir), &info) || !info.dli_fname) return std::string();
    std::error_code ec;
    std::filesystem::path lib = std::filesystem::absolute(info.dli_fname, ec);
    if (ec) return std::string();
    return (lib.parent_path() / "glimmet" / "plugins").lexically_normal().string();
  }();
  return dir;
}

namespace {
// Loads "<module>.so" from the first search directory that has it. Loading
// runs the module's registrars; modules stay loaded for the process's life.
void load_module(const std::string& module) {
  const std::string file = module + ".so";
  const std::vector<std::string> dirs = plugin_search_path();
  for (const auto& dir : dirs) {
    std::string path = dir + "/" + file;
    // A folder without the file is skipped, but a file that exists and fails to load raises at
    // once, with no later folder tried.
    if (access(path.c_str(), F_OK) != 0) continue;
    if (!dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL))
      throw ImportError("cannot load module '" + module + "' from " + path + ": " + dlerror());
    return;
  }
  // The author needs to know which file was missed and where, to fix the path at once.
  std::string searched;
  for (const auto& dir : dirs) searched += (searched.empty() ? "" : ", ") + dir;
  throw ImportError("No module named '" + module + "' (looked for " + file + " in " +
                    (searched.empty() ? "no folder" : searched) + "; GLIMMET_PLUGIN_PATH adds folders)");
}
}  // namespace

const ClassInfo& class_from_name(const std::string& dotted) {
  if (!is_dotted_identifier(dotted)) throw ImportError("not a dotted class path: " + py_repr_str(dotted));
  // A registered name returns without touching the file system; only a miss loads anything.
  if (const ClassInfo* c = Registry::instance().find(dotted)) return *c;
  auto dot = dotted.rfind('.');
  if (dot == std::string::npos) throw ImportError("No module named " + py_repr_str(dotted));
  // Everything before the last dot is the module: "pkg.mod.Cls" loads pkg.mod.so, dots kept in the
  // file name.
  std::string module = dotted.substr(0, dot);
  load_module(module);
  if (const ClassInfo* c = Registry::instance().find(dotted)) return *c;
  throw ImportError("module '" + module + "' has no attribute '" + dotted.substr(dot + 1) + "'");
}

Node import_from_name(const std::string& dotted) {
  // class_from_name raises ImportError before any Node is built, so only a found class is wrapped.
  const ClassInfo& c = class_from_name(dotted);
  // The registry owns the ClassInfo for the process's life; the tree shares it without owning.
  return Node(std::shared_ptr<Object>(std::shared_ptr<Object>(), const_cast<ClassInfo*>(&c)));
}

}  // namespace plindo
