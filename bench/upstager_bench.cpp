// The bring-up round trip against the waits it must contain: the settling
// time before the tear-down and the pause before the actual testbed file is
// written. Everything beyond them is the manager's own cost: the fork, the
// worker's construction, the port poll, the connection and the requests.
//
//   build/bin/upstager_bench [rounds]
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bases/bases.h"
#include "host/log.h"
#include "host/signals.h"
#include "host/sys.h"
#include "upstager/upstager.h"

namespace {

using plindo::Node;
namespace bases = plindo::glimmet::bases;
namespace upstager = plindo::glimmet::upstager;

// Brings up one actual device per logical one at once.
class InstantOrchestrator : public bases::VodavUvWorkerBase {
 public:
  asio::awaitable<void> _launch_topology() override {
    Node devices = Node::map();
    for (const auto& logical : current_logical_devices().list_items()) {
      devices["sim-" + logical.as_str()] = Node::map({{"os", "sim"}, {"type", "router"}});
      dev_name_xref["sim-" + logical.as_str()] = logical;
    }
    testbed_config["testbed"] = Node::map({{"name", "bench"}});
    testbed_config["devices"] = devices;
    co_return;
  }
  asio::awaitable<void> _tear_down_topology() override { co_return; }
};
PLINDO_REGISTER_CLASS(InstantOrchestrator, bases::VodavUvWorkerBase,
                      "glimmet_bench.upstager.InstantOrchestrator");

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  plindo::sys::set_argv(std::vector<std::string>{"upstager_bench"});

  char pattern[] = "/tmp/upstager_bench.XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  std::string dir = pattern;
  std::string logical = dir + "/logical.yaml";
  {
    FILE* f = std::fopen(logical.c_str(), "w");
    std::fputs(
        "devices:\n  r1:\n    logical: true\n    type: router\n  r2:\n    logical: true\n    type: router\n",
        f);
    std::fclose(f);
  }

  // The waits the round trip must contain: the settling time, and the pause
  // before the actual testbed file is written (the run names an output file).
  const double fixed = upstager::PRE_TEARDOWN_SETTLING_TIME_SEC + 1.0;

  std::printf("%-6s %12s %12s %12s %8s\n", "round", "round trip s", "fixed s", "overhead ms", "ratio");
  double total = 0, total_fixed = 0;
  for (int i = 1; i <= rounds; ++i) {
    // The waits alone, measured the same way, beside each round.
    auto wait_start = std::chrono::steady_clock::now();
    plindo::signals::sleep(upstager::PRE_TEARDOWN_SETTLING_TIME_SEC);
    plindo::signals::sleep(1.0);
    double waits = seconds_since(wait_start);
    total_fixed += waits;

    upstager::VodavUvArgs a;
    a.orchestrator = Node("glimmet_bench.upstager.InstantOrchestrator");
    a.vodavuv_log_level = Node("warning");
    a.kwargs = Node::map({{"interactive", false},
                          {"logical_testbed_file", logical},
                          {"tb_yaml_output_file_name", dir + "/actual.yaml"}});
    auto start = std::chrono::steady_clock::now();
    {
      upstager::VodavUv mgr(a);
      bases::with_scope(mgr, [](upstager::VodavUv& m) {
        m.topology_config();
        m.output_clean_config();
        m.topology_name();
      });
    }
    double took = seconds_since(start);
    total += took;
    std::printf("%-6d %12.3f %12.3f %12.1f %8.3f\n", i, took, fixed, (took - fixed) * 1000, took / fixed);
  }
  double mean = total / rounds;
  std::printf("mean   %12.3f %12.3f %12.1f %8.3f  (target: ratio <= 1.100)\n", mean, fixed,
              (mean - fixed) * 1000, mean / fixed);
  std::filesystem::remove_all(dir);
  return 0;
}
