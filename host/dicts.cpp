#include "host/dicts.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>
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
  // One frame a level instead of one call, so trees of any depth merge with
  // bounded stack. Each level works on a snapshot of the overlay's entries:
  // the overlay may be the target itself or hold it, and the loop must not
  // walk a container it is changing. A pair met again inside itself (trees
  // that hold themselves) is already being merged further up.
  using Pair = std::pair<const void*, const void*>;
  struct Frame {
    Node target;
    std::vector<MapData::Item> items;
    size_t next;
    Pair id;
  };
  std::set<Pair> open;
  std::vector<Frame> stack;
  auto start = [&](const Node& t, const Node& o) {
    const Pair id{&t.map_items(), &o.map_items()};
    if (!open.insert(id).second) return;
    stack.push_back({t, o.map_items(), 0, id});
  };
  start(target, overlay);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.items.size()) {
      open.erase(f.id);
      stack.pop_back();
      continue;
    }
    // Copies: `f` does not outlive a push.
    const auto [key, value] = f.items[f.next++];
    Node level = f.target;
    if (value.is_map() && level.contains(key) && level.at(key).is_map()) {
      Node existing = level.at(key);  // shares the nested mapping
      if (!existing.same(value)) start(existing, value);
    } else {
      level[key] = value.deep_copy();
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
