// Runs of the built glimmet program for the end-to-end tests: where the
// program and the demo files are, one run with its standard output and error
// in a file, and a run waited for under a time limit.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/peers.h"

namespace glimmet_test {

inline std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

inline std::string glimmet_binary() { return env_or("GLIMMET_BUILD_DIR", ".") + "/bin/glimmet"; }

inline std::string examples_dir() { return env_or("GLIMMET_EXAMPLES_DIR", peers_dir() + "/../../examples"); }

// How often `part` stands in `text`, not overlapping.
inline size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(part, p)) != std::string::npos; p += part.size()) ++n;
  return n;
}

struct RunOptions {
  enum class Sigint { kInherit, kDefault, kIgnore };
  // The file for standard output and error ("": `.glimmet-output` in the working directory).
  std::string output;
  // The run leads a process group of its own (so that a signal sent to the
  // group reaches no test).
  bool own_group = false;
  // The run leads a session of its own (and so a group of its own too), so
  // that what it starts can be found by session whatever group it moves to.
  bool own_session = false;
  // A run that overruns its limit, or is dropped unfinished, loses its whole
  // group, and whatever of the group is left goes when the run is dropped.
  bool kill_group = false;
  // SIGINT as the program finds it: the test's own disposition, the default
  // (the program leaves an ignored SIGINT ignored, and Control-C must reach it
  // however the test itself was started), or ignored.
  Sigint sigint = Sigint::kInherit;
  bool default_sigpipe = false;
  std::optional<rlim_t> open_files;  // a limit on open files
  bool closed_console = false;       // standard output is a pipe nobody reads
  std::chrono::seconds limit = std::chrono::minutes(2);
};

// One run of `program` with `args` in `cwd`, with extra environment settings,
// started at construction; standard input is /dev/null.
class ProgramRun {
 public:
  ProgramRun(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
             const std::map<std::string, std::string>& env, RunOptions opts = {})
      : opts_(std::move(opts)), out_path_(opts_.output.empty() ? cwd + "/.glimmet-output" : opts_.output) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int console[2] = {-1, -1};
    if (opts_.closed_console && ::pipe(console) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      if (opts_.own_session)
        ::setsid();
      else if (opts_.own_group)
        ::setpgid(0, 0);
      if (opts_.sigint != RunOptions::Sigint::kInherit)
        ::signal(SIGINT, opts_.sigint == RunOptions::Sigint::kIgnore ? SIG_IGN : SIG_DFL);
      if (opts_.default_sigpipe) ::signal(SIGPIPE, SIG_DFL);
      if (opts_.open_files) {
        struct rlimit lim = {*opts_.open_files, *opts_.open_files};
        ::setrlimit(RLIMIT_NOFILE, &lim);
      }
      if (::chdir(cwd.c_str()) != 0) _exit(126);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 2);
      if (opts_.closed_console) {
        ::dup2(console[1], 1);
        ::close(console[0]);
        ::close(console[1]);
      } else {
        ::dup2(out, 1);
      }
      if (out > 2) ::close(out);
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
      if (devnull > 2) ::close(devnull);
      ::execv(cargv[0], cargv.data());
      _exit(127);
    }
    if (opts_.own_group && !opts_.own_session) ::setpgid(pid_, pid_);
    if (opts_.closed_console) {
      // The reader goes away before the program writes a line.
      ::close(console[0]);
      ::close(console[1]);
    }
  }
  ~ProgramRun() {
    // A test that failed half-way leaves nothing running either.
    if (!done_) {
      ::kill(opts_.kill_group ? -pid_ : pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (opts_.kill_group) ::kill(-pid_, SIGKILL);
  }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& output_path() const { return out_path_; }
  std::string output() const { return read_text(out_path_); }

  // Waits until the output holds `text` (within the limit).
  bool wait_for(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + opts_.limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (output().find(text) != std::string::npos) return true;
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        done_ = true;
        return output().find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The children of the program's main process.
  std::vector<pid_t> children() const {
    std::vector<pid_t> out;
    std::istringstream in(
        read_text("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children"));
    pid_t p;
    while (in >> p) out.push_back(p);
    return out;
  }

  // The exit status, or minus the signal that ended the program; a run past
  // the limit is killed (and shows as -9).
  int finish() {
    if (!done_) {
      auto deadline = std::chrono::steady_clock::now() + opts_.limit;
      int st = 0;
      while (::waitpid(pid_, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(opts_.kill_group ? -pid_ : pid_, SIGKILL);
          ::waitpid(pid_, &st, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      done_ = true;
    }
    return status_;
  }

  // Whether a process of the run's group is still there.
  bool group_left_behind() const { return !(::kill(-pid_, 0) == -1 && errno == ESRCH); }

 private:
  RunOptions opts_;
  std::string out_path_;
  pid_t pid_ = -1;
  int status_ = -1;
  bool done_ = false;
};

struct Result {
  int status = -1;
  std::string out;  // standard output and standard error together
};

// Runs `program` to its end (a run that hangs is killed after the limit and
// shows as status -9); its output file goes afterwards.
inline Result run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                  const std::map<std::string, std::string>& env, const RunOptions& opts = {}) {
  std::string out_path = opts.output.empty() ? cwd + "/.glimmet-output" : opts.output;
  std::filesystem::remove(out_path);
  Result r;
  {
    ProgramRun p(program, args, cwd, env, opts);
    r.status = p.finish();
  }
  r.out = read_text(out_path);
  std::filesystem::remove(out_path);
  return r;
}

}  // namespace glimmet_test
