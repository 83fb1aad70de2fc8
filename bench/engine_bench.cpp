// What the clean engine costs for one device set, against the floor the
// machine sets: fork_floor, a plain program that forks N children which each
// send one record, run in turn with the engine in the same run. Prints, per
// set size, both wall times and their ratio, the growth from the smallest to
// the largest size, and for a sleeping cleaner the time over the ideal and
// the memory of each child.
// Usage: engine_bench [--reps N] [--sizes 500,1000,10000] [--sleep S] [--no-task-log]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bases/bases.h"
#include "engine/engine.h"
#include "host/log.h"
#include "host/process.h"
#include "host/registry.h"
#include "host/topology.h"

extern char** environ;

namespace fs = std::filesystem;
using plindo::Node;

namespace {

// Kilobytes of the named fields of a /proc file ("VmHWM:", "Private_Dirty:", ...).
long proc_kb(const char* file, const char* field) {
  std::ifstream in(file);
  std::string line;
  long total = 0;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) total += std::atol(line.c_str() + std::strlen(field));
  }
  return total;
}

// Sleeps for its `sleep` setting; when that is not zero, notes what this
// child costs (the no-op clean does nothing at all, like the floor's children).
class BenchCleaner : public plindo::glimmet::bases::BaseCleaner {
 public:
  Node clean(const std::shared_ptr<plindo::topology::Device>& device) override {
    double seconds = setting("sleep").as_float();
    if (seconds <= 0) return Node();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    Node data = device->clean();
    data["hwm_kb"] = proc_kb("/proc/self/status", "VmHWM:");
    data["pss_kb"] = proc_kb("/proc/self/smaps_rollup", "Pss:");
    data["private_kb"] = proc_kb("/proc/self/smaps_rollup", "Private_Clean:") +
                         proc_kb("/proc/self/smaps_rollup", "Private_Dirty:");
    return Node();
  }
};
PLINDO_REGISTER_CLASS(BenchCleaner, plindo::glimmet::bases::BaseCleaner, "engine_bench.BenchCleaner");

double children_cpu_seconds() {
  struct rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Stats {
  double median, min, max;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// Runs fork_floor for n children; the seconds it reports.
double run_floor(int n) {
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string count = std::to_string(n);
  char* argv[] = {const_cast<char*>(FORK_FLOOR_PATH), count.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, FORK_FLOOR_PATH, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[64];
  for (ssize_t r; rc == 0 && (r = read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(r));
  close(out[0]);
  if (rc == 0) waitpid(pid, nullptr, 0);
  return text.empty() ? -1 : std::atof(text.c_str());
}

struct Set {
  std::shared_ptr<plindo::topology::Testbed> tb;
  plindo::glimmet::engine::GlimmetEngine engine;
};

Set make_set(int n, double sleep) {
  Node devices = Node::map();
  for (int i = 0; i < n; ++i) devices["D" + std::to_string(i)] = Node::map({{"clean", Node::map()}});
  auto tb = plindo::topology::loader::load(Node::map({{"devices", devices}}));
  Node names = Node::list();
  for (const auto& [name, dev] : tb->devices()) names.append(name);
  Node def = Node::map({{"class", plindo::import_from_name("engine_bench.BenchCleaner")},
                        {"devices", names},
                        {"sleep", sleep}});
  return Set{tb, plindo::glimmet::engine::GlimmetEngine::from_cleandefs({def})};
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 5;
  std::vector<int> sizes = {10, 100, 500};
  std::vector<double> sleeps = {1.0};
  bool no_task_log = false;
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    if (opt == "--no-task-log") {
      no_task_log = true;
      continue;
    }
    if (i + 1 >= argc) break;
    ++i;
    if (opt == "--reps") {
      reps = std::atoi(argv[i]);
    } else if (opt == "--sizes") {
      sizes.clear();
      std::stringstream s(argv[i]);
      for (std::string n; std::getline(s, n, ',');) sizes.push_back(std::atoi(n.c_str()));
    } else if (opt == "--sleep") {
      double v = std::atof(argv[i]);
      sleeps.clear();
      if (v > 0) sleeps.push_back(v);
    }
  }

  // As under the command: a task log in a log directory, one file per child.
  char tmpl[] = "/tmp/glimmet-engine-bench-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  auto tasklog = plindo::log::managed_handlers().tasklog;
  const bool no_log = no_task_log;
  if (!no_log) {
    tasklog->changeFile((dir / "Glimmet.log").string());
    plindo::log::root().add_handler(tasklog);
  }
  plindo::log::root().set_level(plindo::log::INFO);
  auto clear_logs = [&] {
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().filename() != "Glimmet.log") fs::remove(entry.path());
  };

  // The no-op set against the floor, in turn, repetition by repetition.
  std::printf("%8s %5s %9s %9s %7s   (no-op clean; floor: fork_floor, N children sending one record)\n",
              "devices", "reps", "floor_s", "engine_s", "ratio");
  std::vector<double> engine_medians;
  for (int n : sizes) {
    std::vector<double> floors, walls, ratios;
    for (int r = 0; r < reps; ++r) {
      floors.push_back(run_floor(n));
      Set set = make_set(n, 0.0);
      auto t0 = std::chrono::steady_clock::now();
      set.engine.clean_testbed(*set.tb);
      walls.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      ratios.push_back(walls.back() / floors.back());
      clear_logs();
    }
    engine_medians.push_back(stats(walls).median);
    std::printf("%8d %5d %9.3f %9.3f %7.2f\n", n, reps, stats(floors).median, stats(walls).median,
                stats(ratios).median);
    std::fflush(stdout);
  }
  if (sizes.size() > 1) {
    std::printf("growth: %d devices take %.1f times as long as %d (%.0f times the devices)\n", sizes.back(),
                engine_medians.back() / engine_medians.front(), sizes.front(),
                static_cast<double>(sizes.back()) / sizes.front());
  }
  std::printf("\n");

  if (!sleeps.empty()) {
    std::printf("%8s %7s %5s %11s %8s %8s %12s %8s %8s %8s\n", "devices", "clean_s", "reps", "overhead_s",
                "min_s", "max_s", "child_cpu_ms", "hwm_MB", "pss_MB", "priv_MB");
  }
  for (double sleep : sleeps) {
    for (int n : sizes) {
      std::vector<double> overheads;
      long hwm = 0, pss = 0, priv = 0;
      double cpu_before = children_cpu_seconds();
      for (int r = 0; r < reps; ++r) {
        Set set = make_set(n, sleep);
        auto t0 = std::chrono::steady_clock::now();
        set.engine.clean_testbed(*set.tb);
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        overheads.push_back(wall - sleep);
        for (const auto& [name, dev] : set.tb->devices()) {
          hwm = std::max<long>(hwm, dev->clean().at("hwm_kb").as_int());
          pss = std::max<long>(pss, dev->clean().at("pss_kb").as_int());
          priv = std::max<long>(priv, dev->clean().at("private_kb").as_int());
        }
        clear_logs();
      }
      Stats s = stats(overheads);
      double child_cpu_ms = (children_cpu_seconds() - cpu_before) * 1000.0 / (static_cast<double>(n) * reps);
      std::printf("%8d %7.1f %5d %11.3f %8.3f %8.3f %12.1f %8.1f %8.1f %8.1f\n", n, sleep, reps, s.median,
                  s.min, s.max, child_cpu_ms, hwm / 1024.0, pss / 1024.0, priv / 1024.0);
      std::fflush(stdout);
    }
  }
  plindo::log::root().remove_handler(tasklog);
  fs::remove_all(dir);
  return 0;
}
