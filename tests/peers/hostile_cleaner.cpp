// A cleaner plug-in for end-to-end tests that returns what a broken or
// hostile cleaner might: a result nested `depth` levels deep, lists in lists
// or, with `shape: map`, mappings in mappings.
#include <memory>

#include "bases/bases.h"
#include "host/topology.h"

namespace glimmet_tests::hostile {

using plindo::Node;

class DeepCleaner : public plindo::glimmet::bases::BaseCleaner {
 public:
  Node clean(const std::shared_ptr<plindo::topology::Device>&) override {
    int64_t depth = has_setting("depth") ? setting("depth").as_int() : 25000;
    const bool maps = has_setting("shape") && setting("shape") == Node("map");
    Node result = maps ? Node::map() : Node::list();
    for (int64_t i = 0; i < depth; ++i) result = maps ? Node::map({{"n", result}}) : Node::list({result});
    return result;
  }
};

PLINDO_REGISTER_CLASS(DeepCleaner, plindo::glimmet::bases::BaseCleaner, "glimmet_tests.hostile.DeepCleaner");

}  // namespace glimmet_tests::hostile
