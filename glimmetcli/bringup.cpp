#include "glimmetcli/bringup.h"

namespace plindo::glimmet::glimmetcli {
namespace {

BringUpFactory& factory() {
  static BringUpFactory f;
  return f;
}

}  // namespace

void set_bringup_factory(BringUpFactory f) { factory() = std::move(f); }

bool has_bringup_factory() { return static_cast<bool>(factory()); }

std::unique_ptr<BringUp> create_bringup(const BringUpArgs& args) {
  if (!factory()) {
    std::string what = args.orchestrator.is_str() ? " (orchestrator " + args.orchestrator.as_str() + ")" : "";
    throw BringUpUnavailable(
        "Bring-up is not available yet: this glimmet cleans only, but the clean file or "
        "-orchestrator asks for a dynamic topology" +
        what + ".");
  }
  return factory()(args);
}

}  // namespace plindo::glimmet::glimmetcli
