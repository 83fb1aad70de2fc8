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

namespace plindo::utils::dicts {

// Whether a mapping key names a secret: password, secret or token, or a name
// ending in "_key", in any case.
bool is_secret_key(const std::string& key);

// A copy of `tree` for records that show it: every value held under a secret
// key is replaced by "***", at any depth. The tree itself is left alone.
Node mask_secrets(const Node& tree);

}  // namespace plindo::utils::dicts
