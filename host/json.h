// Configuration trees as JSON, the wire form of records passed between
// forked processes. The round trip is exact: ints stay ints, floats stay
// floats (1.0 too), mapping order is kept, and inf, -inf and NaN survive.
//
// JSON has no room for non-finite numbers or for text that is not UTF-8, so
// those travel as one-key tagged objects: {"$float": "inf" | "-inf" | "nan"}
// and {"$hex": "<hex of the bytes>"}. A real mapping that has exactly one key
// starting with "$" is wrapped as {"$map": {...}} so it is never mistaken for
// a tag.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "host/node.h"

namespace plindo::utils::json {

// How deep containers may nest, both ways. nlohmann's own parser and its
// destructor do not recurse, so deeper text is refused cleanly.
constexpr int kMaxDepth = 2000;

// TypeError for a tree holding an Object (a loaded class, a device, ...);
// ValueError for a tree that holds itself or nests deeper than kMaxDepth.
nlohmann::ordered_json to_json(const Node& tree);
// ValueError for a malformed tag, an integer outside int64 or nesting deeper
// than kMaxDepth.
Node from_json(const nlohmann::ordered_json& value);

// Compact JSON text; errors as for to_json.
std::string dumps(const Node& tree);
// ValueError (with the parser's position) for text that is not JSON.
Node loads(std::string_view text);

}  // namespace plindo::utils::json
