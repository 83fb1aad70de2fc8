// Libraries that only some runs need (libcurl, libzip) are opened on first
// use: every forked child would otherwise carry them in its address space,
// and the program's start-up would pay for their dependencies.
#pragma once

#include <dlfcn.h>

#include <string>

#include "host/error.h"

namespace plindo::lazylib {

// dlopen of `soname`; OSError "Could not load <soname>: <why>" when it fails.
inline void* open(const char* soname) {
  void* h = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = dlerror();
    throw OSError(std::string("Could not load ") + soname + ": " + (why ? why : "unknown error"));
  }
  return h;
}

// Points `slot` at the symbol `name` of `library`; OSError when it is missing.
template <class F>
void bind(void* library, const char* soname, F& slot, const char* name) {
  dlerror();
  void* p = dlsym(library, name);
  if (!p) throw OSError(std::string("Could not find ") + name + " in " + soname);
  slot = reinterpret_cast<F>(p);
}

}  // namespace plindo::lazylib
