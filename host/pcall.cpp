#include "host/pcall.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "host/error.h"
#include "host/json.h"
#include "host/log.h"
#include "host/process.h"
#include "host/queue.h"
#include "host/signals.h"

namespace plindo::pcall {

namespace {

constexpr double kPollSeconds = 0.05;
constexpr double kTerminateGraceSeconds = 5.0;

// A failed child's report: its index and its error as a tree. The tree goes
// through the exact JSON form, so every field of the error kind (lists,
// numbers, text that is not UTF-8) reaches the parent as it was.
std::string make_report(size_t index, const std::exception_ptr& error) {
  Node report = Node::map();
  report["index"] = static_cast<long long>(index);
  try {
    report["error"] = exception_to_tree(error);
    return utils::json::dumps(report);
  } catch (const std::exception&) {
    // A field the wire form cannot carry: the kind and the message still go.
    Node plain = Node::map();
    plain["type"] = exception_type_name(error);
    plain["message"] = exception_message(error);
    plain["traceback"] = "";
    plain["cause"] = Node();
    report["error"] = plain;
    return utils::json::dumps(report);
  }
}

const log::Logger& logger() {
  static const log::Logger log = log::getLogger("plindo.pcall");
  return log;
}

// What a target left running in its child's group that ignored SIGTERM for
// the whole grace and had to be killed. A warning only: the target's own
// result stands.
void warn_of_killed_leftovers(size_t index, process::Process& child) {
  for (pid_t pid : child.take_killed_leftovers())
    logger().warning(
        "pcall target {} left process {} running, which had not ended {} seconds after SIGTERM; "
        "it was killed.",
        index, static_cast<int>(pid), kTerminateGraceSeconds);
}

// Whether the caller is ending the children of one call. It lives in memory
// the children share with the caller, so a child whose target fails can tell
// that the failure is the caller's doing: the SIGTERM it was sent surfaces in
// the target as the error of the handler the child inherited (a SignalError
// at the next safe point), or as whatever ending the child's group did to the
// target's work. The caller sets it before it sends the first SIGTERM.
class CallerEnding {
 public:
  CallerEnding() {
    void* shared = ::mmap(nullptr, sizeof(Flag), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
      throw OSError(std::string("pcall: cannot map shared memory: ") + std::strerror(errno));
    flag_ = new (shared) Flag(false);
  }
  ~CallerEnding() { ::munmap(flag_, sizeof(Flag)); }
  CallerEnding(const CallerEnding&) = delete;
  CallerEnding& operator=(const CallerEnding&) = delete;

  void set() { flag_->store(true); }
  bool is_set() const { return flag_->load(); }

 private:
  // Lock-free, so that it works across processes.
  using Flag = std::atomic<bool>;
  static_assert(Flag::is_always_lock_free);
  Flag* flag_ = nullptr;
};

// In a child whose caller is ending it, after its target failed: the caller
// reports why the call ended (the interrupt, the time-out, the failure), so
// the target's error is no failure of its own and its traceback would only
// bury that report, once per device. It goes to the child's log at debug
// level, and the child ends by the SIGTERM it was sent, so that the caller
// sees it terminated, as it was.
[[noreturn]] void end_as_ended_by_caller(size_t index, const std::exception_ptr& error) {
  try {
    logger().debug("pcall target {} was ended by its caller: {}", index, exception_summary(error));
    log::flush_all();
  } catch (...) {
  }
  std::fflush(nullptr);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGTERM, &dfl, nullptr);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_UNBLOCK, &term, nullptr);
  ::raise(SIGTERM);
  ::_exit(128 + SIGTERM);
}

// Hands a failed target's error to the caller; an error that is no
// std::exception (KeyboardInterrupt) has no report.
void report_failure(queue::SimpleQueue& reports, size_t index, const std::exception_ptr& error) {
  if (!holds<std::exception>(error)) return;
  try {
    reports.put(make_report(index, error));
  } catch (...) {
  }
}

// Ends every child still running and reaps them all, with what they left in
// their groups. Runs no signal handler: it also runs while an error is on its
// way out.
void end_children(std::vector<std::unique_ptr<process::Process>>& procs, CallerEnding& ending) {
  ending.set();
  std::vector<process::Process*> all;
  for (auto& p : procs) all.push_back(p.get());
  process::end_processes(all, kTerminateGraceSeconds);
  for (size_t i = 0; i < procs.size(); ++i) warn_of_killed_leftovers(i, *procs[i]);
}

}  // namespace

void pcall(const std::vector<Target>& targets, const IteratedArgs& iterated, std::optional<double> timeout,
           const Node& common, Groups groups) {
  for (const auto& [name, values] : iterated) {
    if (values.size() != targets.size())
      throw ValueError(
          fmt::format("pcall: {} values of '{}' for {} targets", values.size(), name, targets.size()));
  }
  if (!common.is_null() && !common.is_map()) throw TypeError("pcall: common arguments must be a mapping");
  if (targets.empty()) return;

  queue::SimpleQueue reports;
  CallerEnding ending;
  std::vector<std::unique_ptr<process::Process>> procs;
  std::vector<Node> failures(targets.size());
  auto collect = [&] {
    while (!reports.empty()) {
      auto record = reports.get(0.0);
      if (!record) break;
      Node report;
      try {
        report = utils::json::loads(*record);
      } catch (const std::exception&) {
        continue;
      }
      if (!report.is_map() || !report.get("index").is_int() || report.get("index").is_bool()) continue;
      long long at = report.get("index").as_int();
      if (at < 0 || static_cast<size_t>(at) >= failures.size()) continue;
      size_t index = static_cast<size_t>(at);
      if (failures[index].is_null()) failures[index] = report.get("error");
    }
  };

  auto started = std::chrono::steady_clock::now();
  try {
    for (size_t i = 0; i < targets.size(); ++i) {
      Node kwargs = Node::map();
      if (common.is_map())
        for (const auto& [k, v] : common.map_items()) kwargs[k] = v;
      for (const auto& [name, values] : iterated) kwargs[name] = values[i];
      const Target& target = targets[i];
      procs.push_back(std::make_unique<process::Process>(
          [&target, &reports, &ending, kwargs, i] {
            try {
              target(kwargs);
            } catch (const SystemExit&) {
              throw;  // an exit the target chose: its status stands
            } catch (...) {
              if (ending.is_set()) end_as_ended_by_caller(i, std::current_exception());
              report_failure(reports, i, std::current_exception());
              throw;
            }
          },
          fmt::format("pcall-{}", i)));
      // A child never outlives the caller; with a group of its own, neither
      // does what it starts.
      procs.back()->set_own_group(groups == Groups::kOwn);
      procs.back()->set_group_grace(kTerminateGraceSeconds);
      procs.back()->set_die_with_parent(true);
      procs.back()->start();
    }

    // A child that has ended is finished for the time-out, and its result
    // stands, whatever it left running in its group: that has its grace on
    // the side (each look moves it on) and is waited for below.
    for (;;) {
      collect();
      size_t running = 0;
      for (size_t i = 0; i < procs.size(); ++i) {
        running += procs[i]->has_ended() ? 0 : 1;
        warn_of_killed_leftovers(i, *procs[i]);
      }
      if (running == 0) break;
      double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (timeout && waited > *timeout) {
        end_children(procs, ending);
        throw TimeoutError(
            fmt::format("Parallel call did not finish within {} seconds ({} of {} targets still running)",
                        *timeout, running, procs.size()));
      }
      double step = kPollSeconds;
      if (timeout) step = std::max(0.0, std::min(step, *timeout - waited));
      signals::wait_fd(reports.fileno(), step);
    }
    // Every child has ended; what they left is gone before pcall returns
    // (at most the grace, then SIGKILL).
    for (size_t i = 0; i < procs.size(); ++i) {
      procs[i]->join();
      warn_of_killed_leftovers(i, *procs[i]);
    }
  } catch (...) {
    end_children(procs, ending);
    throw;
  }
  collect();

  for (size_t i = 0; i < procs.size(); ++i) {
    int code = procs[i]->exitcode().value_or(0);
    if (code == 0) continue;
    if (failures[i].is_map()) std::rethrow_exception(exception_from_tree(failures[i]));
    throw RuntimeError(fmt::format("pcall target {} (pid {}) ended with exit code {}", i,
                                   static_cast<int>(procs[i]->pid()), code));
  }
}

}  // namespace plindo::pcall
