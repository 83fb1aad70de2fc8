// How much the clean engine adds to a set's clean: the wall time of one set
// over its ideal (the longest single clean), and what each forked child costs
// in memory. Usage: engine_bench [--reps N] [--sizes 10,100,500] [--sleep S] [--no-task-log]
#include <sys/resource.h>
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

// Sleeps for its `sleep` setting, then notes what this child costs.
class BenchCleaner : public plindo::glimmet::bases::BaseCleaner {
 public:
  Node clean(const std::shared_ptr<plindo::topology::Device>& device) override {
    double seconds = setting("sleep").as_float();
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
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

}  // namespace

int main(int argc, char** argv) {
  int reps = 5;
  std::vector<int> sizes = {10, 100, 500};
  std::vector<double> sleeps = {0.0, 1.0};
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
      sleeps = {std::atof(argv[i])};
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

  // The floor this machine sets: starting and joining N children that do nothing.
  std::printf("%8s %5s %11s %12s   (plain processes, no engine)\n", "devices", "reps", "wall_s",
              "child_cpu_ms");
  for (int n : sizes) {
    std::vector<double> walls;
    double cpu_before = children_cpu_seconds();
    for (int r = 0; r < reps; ++r) {
      std::vector<std::unique_ptr<plindo::process::Process>> children;
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < n; ++i) {
        children.push_back(std::make_unique<plindo::process::Process>([] {}));
        children.back()->start();
      }
      for (auto& c : children) c->join();
      walls.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    double child_cpu_ms = (children_cpu_seconds() - cpu_before) * 1000.0 / (static_cast<double>(n) * reps);
    std::printf("%8d %5d %11.3f %12.1f\n", n, reps, stats(walls).median, child_cpu_ms);
  }
  std::printf("\n");

  std::printf("%8s %7s %5s %11s %8s %8s %12s %8s %8s %8s\n", "devices", "clean_s", "reps", "overhead_s",
              "min_s", "max_s", "child_cpu_ms", "hwm_MB", "pss_MB", "priv_MB");
  for (double sleep : sleeps) {
    for (int n : sizes) {
      std::vector<double> overheads;
      long hwm = 0, pss = 0, priv = 0;
      double cpu_before = children_cpu_seconds();
      for (int r = 0; r < reps; ++r) {
        Node devices = Node::map();
        for (int i = 0; i < n; ++i) devices["D" + std::to_string(i)] = Node::map({{"clean", Node::map()}});
        auto tb = plindo::topology::loader::load(Node::map({{"devices", devices}}));
        Node names = Node::list();
        for (const auto& [name, dev] : tb->devices()) names.append(name);
        Node def = Node::map({{"class", plindo::import_from_name("engine_bench.BenchCleaner")},
                              {"devices", names},
                              {"sleep", sleep}});
        auto engine = plindo::glimmet::engine::GlimmetEngine::from_cleandefs({def});

        auto t0 = std::chrono::steady_clock::now();
        engine.clean_testbed(*tb);
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        overheads.push_back(wall - sleep);
        for (const auto& [name, dev] : tb->devices()) {
          hwm = std::max<long>(hwm, dev->clean().at("hwm_kb").as_int());
          pss = std::max<long>(pss, dev->clean().at("pss_kb").as_int());
          priv = std::max<long>(priv, dev->clean().at("private_kb").as_int());
        }
        for (const auto& entry : fs::directory_iterator(dir))
          if (entry.path().filename() != "Glimmet.log") fs::remove(entry.path());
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
