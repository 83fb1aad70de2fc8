// The sample plug-ins, loaded by dotted name from the built plug-in modules
// the way clean files and -orchestrator name them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "bases/bases.h"
#include "host/log.h"
#include "host/signals.h"
#include "host/sys.h"
#include "host/topology.h"
#include "support/live_workers.h"

// Designated initialisers name only the arguments a test gives.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using plindo::Node;
using namespace plindo::glimmet::bases;

TEST(SampleCleaner, CleansADeviceVisiblyAndRecordsIt) {
  auto records = std::make_shared<plindo::log::MemoryHandler>();
  auto log = plindo::log::getLogger("glimmet_examples.cleaners");
  log.set_level(plindo::log::INFO);
  log.add_handler(records);

  Node definition = Node::map({{"class", plindo::import_from_name("glimmet_examples.cleaners.SampleCleaner")},
                               {"clean_duration", 0.01},
                               {"timeout", 60}});
  auto cleaner = BaseCleaner::call(definition);
  EXPECT_EQ(cleaner->cleaner_class().name(), "glimmet_examples.cleaners.SampleCleaner");
  EXPECT_TRUE(cleaner->cleaner_class().derives_from(*plindo::class_of<BaseCleaner>()));

  auto device = std::make_shared<plindo::topology::Device>(
      "R1", Node::map({{"type", "router"}, {"clean", Node::map({{"images", Node::list({"r1.bin"})}})}}));
  Node result = cleaner->clean(device);
  EXPECT_EQ(result.at("device"), Node("R1"));
  Node recorded = device->clean().at("sample_clean");
  EXPECT_EQ(recorded.at("images"), Node::list({"r1.bin"}));
  EXPECT_EQ(recorded.at("cleaner"), Node("glimmet_examples.cleaners.SampleCleaner"));

  auto lines = records->messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Cleaning device R1 (type router) with SampleCleaner");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  image: r1.bin"), lines.end());
  EXPECT_EQ(lines.back(), "Device R1 is clean.");
  log.remove_handler(records);
}

TEST(SampleOrchestrator, ProvidesADeviceForEveryLogicalOne) {
  std::vector<std::unique_ptr<plindo::signals::HandlerGuard>> guards;
  for (int s : {SIGUSR2, SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGPIPE, SIGTERM, SIGBUS, SIGSYS, SIGTRAP})
    guards.push_back(std::make_unique<plindo::signals::HandlerGuard>(s));

  auto dir = std::filesystem::temp_directory_path() / ("sample_orchestrator." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string logical = (dir / "logical.yaml").string();
  std::ofstream(logical) << "devices:\n  R1: {logical: true, type: orvv}\n  R2: {logical: true}\n  TG: {}\n";
  plindo::sys::set_argv(std::vector<std::string>{"demo", "-logical_testbed_file", logical});

  int shutdowns = 0;
  set_worker_server_shutdown_hook([&] { ++shutdowns; });
  auto worker =
      VodavUvWorkerBase::create(plindo::class_from_name("glimmet_examples.orchestrators.SampleOrchestrator"),
                                {.topology_name = "demo"});
  with_scope(*worker, [](VodavUvWorkerBase& w) {
    EXPECT_EQ(w.testbed_config.at("devices").keys(), (std::vector<std::string>{"sim-R1", "sim-R2"}));
    EXPECT_EQ(w.testbed_config.at("devices").at("sim-R1").at("type"), Node("orvv"));
    EXPECT_EQ(w.dev_name_xref, Node::map({{"sim-R1", "R1"}, {"sim-R2", "R2"}}));
  });
  EXPECT_TRUE(worker->shutting_down());
  EXPECT_EQ(shutdowns, 1);
  set_worker_server_shutdown_hook(nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace
