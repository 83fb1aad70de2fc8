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

// The text after the last '/', as os.path.basename gives it.
std::string base_name(const std::string& path);
// argv[0] as given, and its base name; empty when there is no argument list.
std::string program_path();
std::string program_name();

}  // namespace plindo::sys
