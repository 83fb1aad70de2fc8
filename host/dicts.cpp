#include "host/dicts.h"

#include <vector>

#include "host/error.h"

namespace plindo::utils::dicts {

Node recursive_update(Node target, const Node& overlay) {
  if (!target.is_map()) {
    throw TypeError("recursive_update needs a mapping to update, got " + target.type_name() + " " +
                    target.repr());
  }
  if (!overlay.is_map()) {
    throw TypeError("recursive_update needs a mapping to merge, got " + overlay.type_name() + " " +
                    overlay.repr());
  }
  // A snapshot of the overlay's entries: the overlay may be the target itself
  // or hold it, and the loop must not walk a container it is changing.
  const std::vector<MapData::Item> items = overlay.map_items();
  for (const auto& [key, value] : items) {
    if (value.is_map() && target.contains(key) && target.at(key).is_map()) {
      Node existing = target.at(key);  // shares the nested mapping
      if (!existing.same(value)) recursive_update(existing, value);
    } else {
      target[key] = value.deep_copy();
    }
  }
  return target;
}

}  // namespace plindo::utils::dicts
