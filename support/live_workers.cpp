#include "support/live_workers.h"

#include <exception>

namespace plindo::glimmet::utils {

VodavuvGlobals& vodavuv_globals() {
  static VodavuvGlobals g;
  return g;
}

void tear_down_all_topologies() {
  std::exception_ptr first;
  // Copy: a tear-down may construct nothing, but must not invalidate our walk.
  auto workers = vodavuv_globals().vodavuv_instances;
  for (const auto& w : workers) {
    if (!w) continue;
    try {
      w->tear_down_topology();
    } catch (const std::exception&) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace plindo::glimmet::utils
