/*
 * Opens shared libraries on first request and looks up their symbols. A process-wide map under a
 * mutex keeps each soname's handle, so later requests reuse it and none is closed. Load or lookup
 * failures raise OSError.
 */
#include "host/dynlib.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

#include "host/error.h"

namespace plindo::utils::dynlib {

void* open_library(const std::string& soname) {
  static std::mutex m;
  static std::map<std::string, void*> loaded;
  std::lock_guard<std::mutex> lock(m);
  auto it = loaded.find(soname);
  if (it != loaded.end()) return it->second;
  void* h = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = dlerror();
    throw OSError("Could not load " + soname + ": " + (why ? why : "unknown error"));
  }
  loaded[soname] = h;
  return h;
}

void* find_symbol(void* library, const std::string& soname, const std::string& name) {
  // Clears any earlier dlerror state before the lookup.
  dlerror();
  void* p = dlsym(library, name.c_str());
  if (!p) throw OSError("Could not find " + name + " in " + soname);
  return p;
}

}  // namespace plindo::utils::dynlib
