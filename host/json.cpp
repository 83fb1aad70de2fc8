/*
 * Converts Node trees to and from nlohmann ordered JSON, with an exact round trip. Encoder walks a
 * tree recursively: non-finite floats and non-UTF-8 strings become one-key tag objects, real
 * one-key maps whose key starts with "$" are wrapped, and a stack of open containers catches a
 * container that holds itself. decode reverses those tags. Both directions count depth from zero
 * at the root and refuse anything past kMaxDepth. dumps and loads add the text step, and loads
 * turns parser errors into ValueError.
 */
#include "host/json.h"

#include <cmath>
#include <limits>
#include <vector>

#include "host/error.h"
#include "host/strings.h"

namespace plindo::utils::json {

namespace {

using json = nlohmann::ordered_json;

const char kFloatTag[] = "$float";
const char kHexTag[] = "$hex";
const char kMapTag[] = "$map";

// Records come from plug-in code in other processes. The conversions recurse,
// so a tree nested without end would take the stack with it.
const std::string kTooDeep = "nested more than " + std::to_string(kMaxDepth) + " levels deep";

// Two lowercase digits per byte, high half first: the byte 0x3F becomes "3f", and n bytes give 2n
// characters.
std::string to_hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

// Either letter case is accepted. An odd length is refused before any digit is read, so "abc"
// fails on its length; any non-hex character fails through val.
std::string from_hex(const std::string& s) {
  auto val = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw ValueError("malformed " + std::string(kHexTag) + " value: " + py_repr_str(s));
  };
  if (s.size() % 2) throw ValueError("malformed " + std::string(kHexTag) + " value: " + py_repr_str(s));
  std::string out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) out += static_cast<char>(val(s[i]) * 16 + val(s[i + 1]));
  return out;
}

// Valid UTF-8 stays a plain JSON string, even "$float": only objects are ever read as tags. Other
// bytes become {"$hex": ...}.
json text(const std::string& s) {
  if (strings::is_valid_utf8(s)) return json(s);
  json tagged = json::object();
  tagged[kHexTag] = to_hex(s);
  return tagged;
}

class Encoder {
 public:
  // The root is at depth 0 and each child one deeper. A list wrapped kMaxDepth times puts its
  // innermost list at depth 2000 and passes; one more wrap reaches 2001 and throws.
  json encode(const Node& n, int depth = 0) {
    if (depth > kMaxDepth) throw ValueError("cannot serialise a tree " + kTooDeep);
    switch (n.kind()) {
      case Node::Kind::Null:
        return json(nullptr);
      case Node::Kind::Bool:
        return json(n.as_bool());
      case Node::Kind::Int:
        return json(n.as_int());
      case Node::Kind::Float: {
        double d = n.as_float();
        if (std::isfinite(d)) return json(d);
        json tagged = json::object();
        // The sign picks "inf" or "-inf"; NaN is always written as "nan".
        tagged[kFloatTag] = std::isnan(d) ? "nan" : (d > 0 ? "inf" : "-inf");
        return tagged;
      }
      case Node::Kind::Str:
        return text(n.as_str());
      case Node::Kind::List: {
        // Guard keys on the address of the container, so reaching the same list again while it is
        // still open throws. The same list met twice side by side is fine, because each Guard pops
        // when its scope ends.
        Guard g(*this, &n.list_items());
        json out = json::array();
        for (const auto& item : n.list_items()) out.push_back(encode(item, depth + 1));
        return out;
      }
      case Node::Kind::Map: {
        Guard g(*this, &n.map_items());
        json out = json::object();
        for (const auto& [k, v] : n.map_items()) {
          // Keys must be JSON text too; a key that is not UTF-8 cannot be
          // tagged in place, so it is refused rather than altered.
          if (!strings::is_valid_utf8(k))
            throw ValueError("cannot serialise a key that is not UTF-8: " + py_repr_str(k));
          out[k] = encode(v, depth + 1);
        }
        // Any lone key starting with "$" is wrapped, known tag or not: {"$other": 1} is written as
        // {"$map": {"$other": 1}}. A map with two or more keys is left as it is, because decode
        // reads only one-key objects as tags.
        if (out.size() == 1 && !out.begin().key().empty() && out.begin().key()[0] == '$') {
          json wrapped = json::object();
          wrapped[kMapTag] = std::move(out);
          return wrapped;
        }
        return out;
      }
      case Node::Kind::Object:
        throw TypeError("Object of type " + n.repr() + " is not JSON serializable");
    }
    return json(nullptr);
  }

 private:
  // Pushes on construction and pops in its destructor, so open_ holds exactly the containers on
  // the current recursion path, also while an exception unwinds.
  struct Guard {
    Guard(Encoder& e, const void* id) : e_(e) {
      for (const void* open : e_.open_) {
        if (open == id) throw ValueError("Circular reference detected");
      }
      e_.open_.push_back(id);
    }
    ~Guard() { e_.open_.pop_back(); }
    Encoder& e_;
  };
  std::vector<const void*> open_;
};

Node decode(const json& j, int depth);

// Values sit one level deeper than the object. The "$map" branch passes the tag's own depth, so a
// wrapped map counts as a single level, as it does when encoding.
Node decode_object(const json& j, int depth) {
  Node out = Node::map();
  for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = decode(it.value(), depth + 1);
  return out;
}

Node decode(const json& j, int depth) {
  // Example: kMaxDepth + 1 nested "[" puts the innermost array at depth 2000, which is accepted;
  // kMaxDepth + 2 reaches 2001 and throws.
  if (depth > kMaxDepth) throw ValueError("cannot read a JSON record " + kTooDeep);
  switch (j.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return Node();
    case json::value_t::boolean:
      return Node(j.get<bool>());
    case json::value_t::number_integer:
      return Node(j.get<int64_t>());
    // An unsigned value above INT64_MAX, such as 18446744073709551615, is refused instead of
    // turning negative.
    case json::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw ValueError("integer out of range: " + std::to_string(u));
      }
      return Node(static_cast<int64_t>(u));
    }
    case json::value_t::number_float:
      // nlohmann writes 1.0 as "1.0" and reads it back as number_float, so the value stays a
      // float.
      return Node(j.get<double>());
    case json::value_t::string:
      return Node(j.get<std::string>());
    case json::value_t::binary:
      throw ValueError("binary JSON values have no tree form");
    case json::value_t::array: {
      Node out = Node::list();
      for (const auto& item : j) out.append(decode(item, depth + 1));
      return out;
    }
    case json::value_t::object: {
      // A tag is recognised only when it is an object's only key; any other object decodes as an
      // ordinary map.
      if (j.size() == 1) {
        const std::string& key = j.begin().key();
        const json& v = j.begin().value();
        if (key == kFloatTag) {
          // A value that is not a string becomes "", which matches none of the three words and
          // ends in the error below.
          std::string s = v.is_string() ? v.get<std::string>() : "";
          if (s == "inf") return Node(std::numeric_limits<double>::infinity());
          if (s == "-inf") return Node(-std::numeric_limits<double>::infinity());
          if (s == "nan") return Node(std::numeric_limits<double>::quiet_NaN());
          throw ValueError("malformed " + std::string(kFloatTag) + " value: " + v.dump());
        }
        if (key == kHexTag) {
          if (!v.is_string()) throw ValueError("malformed " + std::string(kHexTag) + " value: " + v.dump());
          return Node(from_hex(v.get<std::string>()));
        }
        if (key == kMapTag) {
          if (!v.is_object()) throw ValueError("malformed " + std::string(kMapTag) + " value: " + v.dump());
          return decode_object(v, depth);
        }
      }
      return decode_object(j, depth);
    }
  }
  return Node();
}

}  // namespace

nlohmann::ordered_json to_json(const Node& tree) {
  Encoder e;
  return e.encode(tree);
}

Node from_json(const nlohmann::ordered_json& value) { return decode(value, 0); }

std::string dumps(const Node& tree) { return to_json(tree).dump(); }

Node loads(std::string_view text) {
  json j;
  try {
    j = json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    // The message of nlohmann's parse_error includes the position where parsing failed.
    throw ValueError(std::string("invalid JSON: ") + e.what());
  }
  return decode(j, 0);
}

}  // namespace plindo::utils::json
