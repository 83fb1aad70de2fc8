/*
 * Keeps the argument list in a function-local optional. set_argv fills it, or argv() fills it on
 * first use from /proc/self/cmdline. Once it is filled it is never reread, and set_argv simply
 * replaces it.
 */
#include "host/sys.h"

#include <fstream>
#include <iterator>
#include <optional>

namespace plindo::sys {

namespace {
std::optional<std::vector<std::string>>& holder() {
  static std::optional<std::vector<std::string>> h;
  return h;
}

std::vector<std::string> read_cmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  // Splits on NUL bytes: "prog\0-v\0" gives {"prog", "-v"}. The final NUL ends the loop without
  // adding an empty entry, and an empty file gives an empty list.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}
}  // namespace

std::vector<std::string>& argv() {
  auto& h = holder();
  if (!h) h = read_cmdline();
  return *h;
}

void set_argv(std::vector<std::string> args) { holder() = std::move(args); }

void set_argv(int argc, char** av) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(av[i]);
  set_argv(std::move(args));
}

std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  // "/usr/bin/tool" gives "tool", and a path ending in '/' gives empty text.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string program_path() {
  const auto& args = argv();
  return args.empty() ? std::string() : args[0];
}

std::string program_name() { return base_name(program_path()); }

}  // namespace plindo::sys
