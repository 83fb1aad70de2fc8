/*
 * Builds and runs validation rules for configuration trees. Each builder fills a shared immutable
 * Rule, and validate walks the rule tree through run, which dispatches on the rule type and hands
 * containers to run_map and run_list. One path vector of keys and list indexes is passed by
 * reference through the recursion: a step pushes before it descends and pops after, so a
 * SchemaError records where the check failed. Maps and lists come back as new nodes, while Any and
 * Kind rules return the data node itself.
 */
#include "host/schemaengine.h"

namespace plindo::utils::schemaengine {

// Only the fields for type are read: kind for Kind, convert and name for Use, entries for Map,
// alternatives for List.
struct Rule {
  enum class Type { Any, Kind, Use, Map, List };
  Type type = Type::Any;
  Node::Kind kind = Node::Kind::Null;
  Converter convert;
  std::string name;
  std::vector<std::pair<Key, Schema>> entries;
  std::vector<Schema> alternatives;
};

namespace {

std::string join_path(const std::vector<std::string>& path) {
  // For example {"cleaners", "C1"} gives "cleaners -> C1", and {} gives "top level".
  if (path.empty()) return "top level";
  std::string out;
  for (const auto& p : path) {
    if (!out.empty()) out += " -> ";
    out += p;
  }
  return out;
}

std::string kind_name(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::Null:
      return "NoneType";
    case Node::Kind::Bool:
      return "bool";
    case Node::Kind::Int:
      return "int";
    case Node::Kind::Float:
      return "float";
    case Node::Kind::Str:
      return "str";
    case Node::Kind::List:
      return "list";
    case Node::Kind::Map:
      return "dict";
    case Node::Kind::Object:
      return "object";
  }
  return "?";
}

// "str 'x'": the kind and a bounded text form of a value, for messages.
std::string describe(const Node& value) {
  constexpr size_t kMaxRepr = 60;
  std::string r = value.repr();
  // A 100-character str prints as 102 characters with its quotes. The result keeps the first 60
  // (the quote and 59 x's) and adds "...".
  if (r.size() > kMaxRepr) r = r.substr(0, kMaxRepr) + "...";
  return value.type_name() + " " + r;
}

const std::shared_ptr<const Rule>& any_rule() {
  // One Rule, built on first use and shared by every Schema(Any). A default-built Rule already has
  // type Any.
  static const std::shared_ptr<const Rule> rule = std::make_shared<Rule>();
  return rule;
}

// Declared ahead because run_map and run_list recurse through it.
Node run(const Rule& rule, const Node& data, std::vector<std::string>& path);

Node run_map(const Rule& rule, const Node& data, std::vector<std::string>& path) {
  if (!data.is_map()) throw SchemaError(path, "expected dict, got " + describe(data));
  // The loop does not stop at the first match, so if several Any keys are listed, the last one is
  // used.
  const std::pair<Key, Schema>* any_entry = nullptr;
  for (const auto& e : rule.entries)
    if (e.first.mode() == Key::Mode::Any) any_entry = &e;

  Node result = Node::map();
  // The result is filled while walking the data's items, so it keeps the data's key order.
  for (const auto& [key, value] : data.map_items()) {
    const std::pair<Key, Schema>* entry = nullptr;
    // Named keys are searched first, so a named entry wins over Any wherever Any is listed.
    for (const auto& e : rule.entries) {
      if (e.first.mode() != Key::Mode::Any && e.first.name() == key) {
        entry = &e;
        break;
      }
    }
    if (!entry) entry = any_entry;
    if (!entry) {
      std::string allowed;
      // This point is reached only when no Any entry exists, so every name listed here is a named
      // key, in schema order.
      for (const auto& e : rule.entries) {
        if (!allowed.empty()) allowed += ", ";
        allowed += e.first.name();
      }
      throw SchemaError(path, "unexpected key " + py_repr_str(key) + " (allowed keys: " + allowed + ")");
    }
    // A throw below skips the pop. The error has already copied the path, and run_list trims any
    // leftover entries itself.
    path.push_back(key);
    Node validated = run(entry->second.rule(), value, path);
    path.pop_back();
    result[key] = std::move(validated);
  }
  // Required keys are checked after all items, so a bad value of a present key is reported before
  // a missing key.
  for (const auto& e : rule.entries) {
    if (e.first.mode() == Key::Mode::Required && !data.contains(e.first.name()))
      throw SchemaError(path, "missing key " + py_repr_str(e.first.name()));
  }
  return result;
}

Node run_list(const Rule& rule, const Node& data, std::vector<std::string>& path) {
  if (!data.is_list()) throw SchemaError(path, "expected list, got " + describe(data));
  Node result = Node::list();
  const auto& items = data.list_items();
  for (size_t i = 0; i < items.size(); ++i) {
    // The index as text becomes the path element, as in "devices -> 1".
    path.push_back(std::to_string(i));
    // A failed alternative can leave deeper keys on the path, because its throw skipped their
    // pops. resize trims the path back to this element before the next alternative is tried.
    const size_t i_depth = path.size();
    std::exception_ptr first_failure;
    bool done = false;
    for (const auto& alt : rule.alternatives) {
      try {
        result.append(run(alt.rule(), items[i], path));
        done = true;
        break;
      } catch (const SchemaError&) {
        // The first failure is kept, so when nothing matches, the error comes from the first
        // alternative.
        if (!first_failure) first_failure = std::current_exception();
        path.resize(i_depth);
      }
    }
    if (!done) {
      if (first_failure) std::rethrow_exception(first_failure);
      // Reached only when the list of alternatives is empty.
      throw SchemaError(path, "no element is allowed here");
    }
    path.pop_back();
  }
  return result;
}

Node run(const Rule& rule, const Node& data, std::vector<std::string>& path) {
  switch (rule.type) {
    case Rule::Type::Any:
      return data;
    case Rule::Type::Kind:
      if (data.kind() != rule.kind)
        throw SchemaError(path, "expected " + kind_name(rule.kind) + ", got " + describe(data));
      return data;
    case Rule::Type::Use:
      try {
        return rule.convert(data);
      } catch (const std::exception& e) {
        std::string reason = e.what();
        if (reason.empty()) reason = exception_summary(std::current_exception());
        SchemaError err(path, reason);
        // The original exception stays reachable, so its type and message can be read later.
        err.set_cause(std::current_exception());
        throw err;
      }
    case Rule::Type::Map:
      return run_map(rule, data, path);
    case Rule::Type::List:
      return run_list(rule, data, path);
  }
  return data;
}

}  // namespace

SchemaError::SchemaError(std::vector<std::string> path, std::string reason)
    : Error(join_path(path) + ": " + reason, "SchemaError"),
      path_(std::move(path)),
      reason_(std::move(reason)) {}

// This form has no path, and its reason is the whole message.
SchemaError::SchemaError(std::string message, std::string type_name)
    : Error(message, std::move(type_name)), reason_(message) {}

SchemaError::~SchemaError() = default;

Key Optional(std::string name) { return Key(Key::Mode::Optional, std::move(name)); }

Schema::Schema(Any) : rule_(any_rule()) {}

Node Schema::validate(const Node& data) const {
  std::vector<std::string> path;
  return run(*rule_, data, path);
}

Schema Is(Node::Kind kind) {
  auto r = std::make_shared<Rule>();
  r->type = Rule::Type::Kind;
  r->kind = kind;
  return Schema(std::move(r));
}

Schema Use(Converter f, std::string name) {
  auto r = std::make_shared<Rule>();
  r->type = Rule::Type::Use;
  r->convert = std::move(f);
  r->name = std::move(name);
  return Schema(std::move(r));
}

Schema Map(std::vector<std::pair<Key, Schema>> entries) {
  auto r = std::make_shared<Rule>();
  r->type = Rule::Type::Map;
  r->entries = std::move(entries);
  return Schema(std::move(r));
}

Schema ListOf(std::vector<Schema> alternatives) {
  auto r = std::make_shared<Rule>();
  r->type = Rule::Type::List;
  r->alternatives = std::move(alternatives);
  return Schema(std::move(r));
}

Node validate(const Schema& schema, const Node& data) { return schema.validate(data); }

namespace {
// Built during static initialisation, pairing SchemaError with its type name.
const ErrorKindRegistrar<SchemaError> registrar("SchemaError");
}  // namespace

}  // namespace plindo::utils::schemaengine
