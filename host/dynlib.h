// Libraries loaded when first needed rather than at start-up: the mail, upload
// and archive code pulls in large dependency trees (TLS, Kerberos, LDAP)
// that a run which never mails or uploads should not pay for.
#pragma once

#include <string>

namespace plindo::utils::dynlib {

// The library of that soname, loaded once per process (RTLD_NOW|RTLD_LOCAL).
// Raises plindo::OSError naming it when it cannot be loaded.
void* open_library(const std::string& soname);

// The address of `name` in the library; raises plindo::OSError when missing.
void* find_symbol(void* library, const std::string& soname, const std::string& name);

template <class F>
F symbol(void* library, const std::string& soname, const std::string& name) {
  return reinterpret_cast<F>(find_symbol(library, soname, name));
}

}  // namespace plindo::utils::dynlib
