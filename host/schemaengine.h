// A small schema engine for configuration trees. A schema is a tree of rules
// built with the functions below; validate() checks data against it and
// returns the validated data, with Use() rules having replaced their values.
// No rule ever supplies a default.
//
//   Schema s = Map({{"cleaners", Map({{Any(), Map({{"module", Use(load)},
//                                                   {Optional("timeout"), Int()},
//                                                   {Any(), Any()}})}})},
//                   {Optional("devices"), List()}});
//   Node validated = validate(s, data);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/error.h"
#include "host/node.h"

namespace plindo::utils::schemaengine {

// Any validation failure. The message is "<path>: <reason>", the path being the
// keys (and list indexes) from the top joined by " -> ", or "top level" for the
// top itself. When a Use function failed, its error is the cause and its text
// is the reason.
class SchemaError : public plindo::Error {
 public:
  SchemaError(std::vector<std::string> path, std::string reason);
  // The form rebuilt from a tree: the whole text, no separate path.
  explicit SchemaError(std::string message, std::string type_name = "SchemaError");
  ~SchemaError() override;
  const std::vector<std::string>& path() const { return path_; }
  const std::string& reason() const { return reason_; }
  [[noreturn]] void rethrow() const override { throw *this; }

 private:
  std::vector<std::string> path_;
  std::string reason_;
};

// Marker for "any": as a key, every key that its mapping does not list by
// name; as a value, any value, left unchanged.
struct Any {};

// A mapping key rule: a required name, an optional name, or Any().
class Key {
 public:
  enum class Mode { Required, Optional, Any };
  Key(const char* name) : mode_(Mode::Required), name_(name) {}
  Key(std::string name) : mode_(Mode::Required), name_(std::move(name)) {}
  Key(Any) : mode_(Mode::Any) {}
  Mode mode() const { return mode_; }
  const std::string& name() const { return name_; }

 private:
  friend Key Optional(std::string name);
  Key(Mode mode, std::string name) : mode_(mode), name_(std::move(name)) {}
  Mode mode_;
  std::string name_;
};

// A key that may be absent; when absent, the result does not hold it either.
Key Optional(std::string name);

struct Rule;

// A value rule. Cheap to copy; rules are immutable and shared.
class Schema {
 public:
  Schema(Any);  // any value
  explicit Schema(std::shared_ptr<const Rule> rule) : rule_(std::move(rule)) {}
  const Rule& rule() const { return *rule_; }
  // Same as validate(*this, data).
  Node validate(const Node& data) const;

 private:
  std::shared_ptr<const Rule> rule_;
};

using Converter = std::function<Node(const Node&)>;

// A value of that kind, left unchanged. Kind::Int does not admit booleans.
Schema Is(Node::Kind kind);
inline Schema Int() { return Is(Node::Kind::Int); }
inline Schema Float() { return Is(Node::Kind::Float); }
inline Schema Str() { return Is(Node::Kind::Str); }
inline Schema Bool() { return Is(Node::Kind::Bool); }
inline Schema List() { return Is(Node::Kind::List); }
inline Schema Dict() { return Is(Node::Kind::Map); }

// f(value) replaces the value. An ordinary error of f fails the validation: it
// becomes the SchemaError's cause and its text the reason. `name` is only
// for debugging output of the schema.
Schema Use(Converter f, std::string name = "");

// A mapping: every named required key must be present, every key of the data
// must match a named key or the Any() key. Named keys win over Any(). The
// result is a new mapping in the data's key order.
Schema Map(std::vector<std::pair<Key, Schema>> entries);

// A list whose every element matches one of the alternatives (the first that
// accepts it gives the element's validated value). The result is a new list.
Schema ListOf(std::vector<Schema> alternatives);

// Checks `data` against `schema` and returns the validated data. Throws
// SchemaError; errors that are not ordinary (KeyboardInterrupt) pass through.
Node validate(const Schema& schema, const Node& data);

}  // namespace plindo::utils::schemaengine
