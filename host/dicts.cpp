#include "host/dicts.h"

#include <algorithm>
#include <cctype>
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

bool is_secret_key(const std::string& key) {
  std::string k = key;
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
  return k == "password" || k == "secret" || k == "token" || (k.size() > 4 && k.ends_with("_key"));
}

namespace {

// Trees come from files and peers; a tree that holds itself must not send the
// walk round for ever, so the depth is bounded and deeper levels are cut.
constexpr int kMaskDepth = 1000;

Node mask(const Node& tree, int depth) {
  if (depth > kMaskDepth) return Node("...");
  if (tree.is_map()) {
    Node out = Node::map();
    for (const auto& [key, value] : tree.map_items()) {
      out[key] = is_secret_key(key) && !value.is_null() ? Node("***") : mask(value, depth + 1);
    }
    return out;
  }
  if (tree.is_list()) {
    std::vector<Node> items;
    items.reserve(tree.size());
    for (const auto& item : tree.list_items()) items.push_back(mask(item, depth + 1));
    return Node::list(std::move(items));
  }
  return tree;
}

}  // namespace

Node mask_secrets(const Node& tree) { return mask(tree, 0); }

}  // namespace plindo::utils::dicts
