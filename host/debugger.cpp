/*
 * Holds the process's active debugger in one shared slot and implements the default one. Each free
 * function reads the slot and forwards its call. The default returns unless standard input is a
 * terminal, prints the error, stack or banner, then either spawns gdb on this process and waits
 * for it to exit, or waits for Enter. Its console reads one name per line and prints that entry of
 * the namespace mapping.
 */
#include "host/debugger.h"

#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "host/log.h"

extern char** environ;

namespace plindo::debugger {

namespace {

bool interactive() { return isatty(STDIN_FILENO) == 1; }

// Returns the first PATH entry that holds an executable regular file of that name, or an empty
// string; with PATH unset the search uses /usr/bin:/bin, and empty entries are skipped rather than
// taken as the current directory.
std::string find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + program;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "";
}

// Hands the live process to the system debugger, or holds it until Enter.
void attach_or_wait() {
  // Flushes every C stream so output written so far appears before gdb or the prompt takes the
  // terminal.
  std::fflush(nullptr);
  std::string gdb = find_on_path("gdb");
  if (!gdb.empty()) {
    std::string pid = std::to_string(getpid());
    const char* argv[] = {gdb.c_str(), "-q", "-p", pid.c_str(), nullptr};
    pid_t child = 0;
    // posix_spawn: the debugger must not run this process's fork hooks.
    if (posix_spawn(&child, gdb.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0) {
      // PR_SET_PTRACER names the spawned gdb as allowed to trace this process, which a Yama ptrace
      // policy otherwise refuses to a child.
      prctl(PR_SET_PTRACER, static_cast<unsigned long>(child), 0, 0, 0);
      int status = 0;
      // Retries when a signal interrupts the wait, so this process continues only after gdb has
      // exited.
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
  }
  std::fprintf(stderr, "Press Enter to continue...");
  std::fflush(stderr);
  std::string line;
  std::getline(std::cin, line);
}

class DefaultDebugger : public Debugger {
 public:
  void post_mortem(std::exception_ptr error) override {
    if (!interactive()) return;
    std::fprintf(stderr, "Post-mortem debugging of:\n%s", log::format_traceback(error).c_str());
    attach_or_wait();
  }

  void set_trace(signals::FramePtr frame) override {
    if (!interactive()) return;
    if (!frame) frame = signals::current_frame();
    std::string stack;
    for (const auto& line : frame->stack()) stack += line;
    std::fprintf(stderr, "Debugger entered at:\n%s", stack.c_str());
    attach_or_wait();
  }

  void interact(const std::string& banner, const Node& ns) override {
    if (!interactive()) return;
    std::fprintf(stderr, "%s\n", banner.c_str());
    std::string names;
    if (ns.is_map())
      for (const auto& [name, value] : ns.map_items()) names += (names.empty() ? "" : ", ") + name;
    std::fprintf(stderr,
                 "Names: %s\nType a name to see its value; end the input (Ctrl-D) or type exit() to leave.\n",
                 names.c_str());
    for (;;) {
      std::fprintf(stderr, ">>> ");
      std::fflush(stderr);
      std::string line;
      if (!std::getline(std::cin, line)) break;
      auto first = line.find_first_not_of(" \t");
      if (first == std::string::npos) continue;
      // Trims blanks and tabs at both ends, e.g. "  a \t" becomes "a", so an indented name still
      // matches.
      line = line.substr(first, line.find_last_not_of(" \t") - first + 1);
      if (line == "exit()" || line == "quit()" || line == "exit" || line == "quit") break;
      const Node* value = nullptr;
      // A linear scan over the mapping's entries; a non-mapping namespace finds nothing and every
      // name reports a NameError.
      if (ns.is_map())
        for (const auto& [name, v] : ns.map_items())
          if (name == line) value = &v;
      if (value)
        std::fprintf(stderr, "%s\n", value->repr().c_str());
      else
        std::fprintf(stderr, "NameError: name %s is not defined\n", py_repr_str(line).c_str());
    }
    // Clears the end-of-input state so later reads from std::cin, such as another console or the
    // Enter prompt, can work again.
    std::cin.clear();
  }
};

std::shared_ptr<Debugger>& holder() {
  static std::shared_ptr<Debugger> d = std::make_shared<DefaultDebugger>();
  return d;
}

}  // namespace

std::shared_ptr<Debugger> get_debugger() { return holder(); }

void set_debugger(std::shared_ptr<Debugger> debugger) {
  // A null argument installs a fresh default, so get_debugger never hands out null.
  holder() = debugger ? std::move(debugger) : std::make_shared<DefaultDebugger>();
}

void post_mortem(std::exception_ptr error) { get_debugger()->post_mortem(std::move(error)); }

void set_trace(signals::FramePtr frame) { get_debugger()->set_trace(std::move(frame)); }

void interact(const std::string& banner, const Node& ns) { get_debugger()->interact(banner, ns); }

}  // namespace plindo::debugger
