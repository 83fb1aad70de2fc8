// Process-wide facts that Python keeps in `sys`: the argument list.
#pragma once

#include <string>
#include <vector>

namespace plindo::sys {

// The process's argument list, program name first. main() (and tests) set it;
// library code that finds it unset reads /proc/self/cmdline once. Code may
// append to it, as the option parsers' callers do.
std::vector<std::string>& argv();
void set_argv(std::vector<std::string> args);
void set_argv(int argc, char** argv);

}  // namespace plindo::sys
