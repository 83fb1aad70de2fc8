/*
 * Keeps one process-wide bring-up factory in a function-local static and creates each bring-up
 * through it, falling back to the VodavUv bring-up while none is installed.
 */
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
  if (!factory()) return make_upstager_bringup(args);
  return factory()(args);
}

}  // namespace plindo::glimmet::glimmetcli
