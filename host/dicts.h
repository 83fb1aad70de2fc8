// Deep merge of configuration trees.
#pragma once

#include "host/node.h"

namespace plindo::utils::dicts {

// Merges `overlay` into `target` in place and returns `target` (the same
// mapping). Where both hold a mapping under a key the merge goes one level
// down; everywhere else the overlay's value replaces the target's. Values
// taken from the overlay are deep copies, so later changes to the overlay do
// not reach the target. TypeError when either argument is not a mapping.
Node recursive_update(Node target, const Node& overlay);

}  // namespace plindo::utils::dicts
