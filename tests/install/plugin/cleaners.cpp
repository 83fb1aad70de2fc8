// A cleaner plug-in that touches nothing: it says which device it cleaned.
#include <memory>

#include "bases/bases.h"
#include "host/log.h"
#include "host/topology.h"

namespace mylab::cleaners {

class LabCleaner : public plindo::glimmet::bases::BaseCleaner {
 public:
  plindo::Node clean(const std::shared_ptr<plindo::topology::Device>& device) override {
    plindo::log::getLogger("mylab.cleaners").info("mylab cleaned {}", device->name());
    return plindo::Node();
  }
};

PLINDO_REGISTER_CLASS(LabCleaner, plindo::glimmet::bases::BaseCleaner, "mylab.cleaners.LabCleaner");

}  // namespace mylab::cleaners
