// A sample cleaner plug-in. It touches no device: it logs what a real cleaner
// would do with the device and its images, takes a little time doing it, and
// records what it did in the device's clean data, so a demo run shows real
// per-device logs and clean data coming back from the workers.
//
// Settings it reads (all optional):
//   images          images to use when the device's own clean data names none
//   clean_duration  seconds the fake clean takes (default 1.0)
#include <memory>
#include <string>

#include "bases/bases.h"
#include "host/log.h"
#include "host/process.h"
#include "host/signals.h"
#include "host/topology.h"

namespace glimmet_examples::cleaners {

using plindo::Node;

class SampleCleaner : public plindo::glimmet::bases::BaseCleaner {
 public:
  Node clean(const std::shared_ptr<plindo::topology::Device>& device) override {
    auto log = plindo::log::getLogger("glimmet_examples.cleaners");
    const std::string& name = device->name();
    log.info("Cleaning device {} (type {}) with {}", name,
             device->type().empty() ? "unknown" : device->type(), cleaner_class().short_name());

    Node images = device->clean().get("images");
    if (images.is_null() && has_setting("images")) images = setting("images");
    if (images.is_map()) {
      for (const auto& [role, files] : images.map_items()) log.info("  {} image: {}", role, files.str());
    } else if (images.is_list()) {
      for (const auto& file : images.list_items()) log.info("  image: {}", file.str());
    } else if (images.is_null()) {
      log.info("  no image to load: keeping the running software");
    } else {
      log.info("  image: {}", images.str());
    }

    double duration = has_setting("clean_duration") ? setting("clean_duration").as_float() : 1.0;
    log.info("  erasing configuration and reloading ({} s)...", duration);
    // Interruptible, so a termination signal or Control-C stops the fake clean.
    plindo::signals::sleep(duration);

    std::string finished = plindo::process::timestamp_now("%Y-%m-%d %H:%M:%S.%f");
    device->clean()["sample_clean"] = Node::map({{"cleaner", cleaner_class().name()},
                                                 {"images", images.is_null() ? Node() : images.deep_copy()},
                                                 {"finished", finished}});
    log.info("Device {} is clean.", name);
    return Node::map({{"device", name}, {"finished", finished}});
  }
};

PLINDO_REGISTER_CLASS(SampleCleaner, plindo::glimmet::bases::BaseCleaner,
                      "glimmet_examples.cleaners.SampleCleaner");

}  // namespace glimmet_examples::cleaners
