// The sample cleaner, loaded by dotted name from its built plug-in module the
// way clean files name it. The sample orchestrator has its own demo test.
#include <gtest/gtest.h>

#include <algorithm>

#include "bases/bases.h"
#include "host/log.h"
#include "host/topology.h"

namespace {

using plindo::Node;
using namespace plindo::glimmet::bases;

// The definition names its class by dotted name, as clean files do, so only the registered plug-in
// class is used; the short clean_duration keeps the fake clean's interruptible sleep brief.
TEST(SampleCleaner, CleansADeviceVisiblyAndRecordsIt) {
  // A memory handler on the cleaner's named logger collects each info line the clean writes, so
  // the test can check the first line, an image line and the last line.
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

  // The device's own clean data lists one image, so the cleaner takes its list branch and logs "
  // image: r1.bin" without falling back to an "images" setting.
  auto device = std::make_shared<plindo::topology::Device>(
      "R1", Node::map({{"type", "router"}, {"clean", Node::map({{"images", Node::list({"r1.bin"})}})}}));
  Node result = cleaner->clean(device);
  EXPECT_EQ(result.at("device"), Node("R1"));
  // The cleaner records its run under "sample_clean" in the same clean data it read the images
  // from.
  Node recorded = device->clean().at("sample_clean");
  EXPECT_EQ(recorded.at("images"), Node::list({"r1.bin"}));
  EXPECT_EQ(recorded.at("cleaner"), Node("glimmet_examples.cleaners.SampleCleaner"));

  auto lines = records->messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Cleaning device R1 (type router) with SampleCleaner");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  image: r1.bin"), lines.end());
  EXPECT_EQ(lines.back(), "Device R1 is clean.");
  // The logger is looked up by name and so is shared, so the handler is taken off here to keep
  // later tests from writing into this memory handler.
  log.remove_handler(records);
}

}  // namespace
