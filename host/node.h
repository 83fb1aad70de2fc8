// The configuration tree: one dynamic value for everything YAML gives and the
// system passes around. Lists and mappings are shared like Python's: copying a
// Node shares the container, deep_copy() makes an independent one.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace plindo {

// Anything that is not plain data but may sit in a tree: a loaded class, a
// device, a testbed. Identity matters, equality is identity.
class Object {
 public:
  virtual ~Object() = default;
  // Python-like text form, "<class 'a.b.C'>" for a class.
  virtual std::string repr() const;
};

class Node;

// The shared parts of a list and a mapping. Their destructors free a tree of
// any depth without recursing once per level (see node.cpp).
struct ListData {
  ListData();
  explicit ListData(std::vector<Node> items);
  ListData(const ListData&) = delete;
  ListData& operator=(const ListData&) = delete;
  ~ListData();
  std::vector<Node> items;
};

// Insertion-ordered mapping with text keys; reassigning a key keeps its place.
class MapData {
 public:
  using Item = std::pair<std::string, Node>;
  MapData();
  MapData(const MapData&) = delete;
  MapData& operator=(const MapData&) = delete;
  ~MapData();
  bool contains(const std::string& key) const;
  Node* find(const std::string& key);
  const Node* find(const std::string& key) const;
  Node& get_or_insert(const std::string& key);
  bool erase(const std::string& key);
  std::vector<Item>& items() { return items_; }
  const std::vector<Item>& items() const { return items_; }
  size_t size() const;  // defined below Node: an Item needs a complete Node

 private:
  void reindex();
  std::vector<Item> items_;
  std::unordered_map<std::string, size_t> index_;
};

class Node {
 public:
  enum class Kind { Null, Bool, Int, Float, Str, List, Map, Object };

  Node() = default;
  Node(std::nullptr_t) {}
  Node(bool v) : v_(v) {}
  Node(int v) : v_(static_cast<int64_t>(v)) {}
  Node(long v) : v_(static_cast<int64_t>(v)) {}
  Node(long long v) : v_(static_cast<int64_t>(v)) {}
  Node(unsigned v) : v_(static_cast<int64_t>(v)) {}
  Node(double v) : v_(v) {}
  Node(const char* v) : v_(std::string(v)) {}
  Node(std::string v) : v_(std::move(v)) {}
  Node(std::string_view v) : v_(std::string(v)) {}
  Node(std::shared_ptr<Object> v) : v_(std::move(v)) {}

  static Node list(std::initializer_list<Node> items = {});
  static Node list(std::vector<Node> items);
  static Node map(std::initializer_list<std::pair<std::string, Node>> items = {});
  static Node string_list(const std::vector<std::string>& items);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // Python's type name of the value: NoneType, bool, int, float, str, list, dict, or the object's.
  std::string type_name() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const { return is_int() || is_float(); }
  bool is_str() const { return kind() == Kind::Str; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_map() const { return kind() == Kind::Map; }
  bool is_object() const { return kind() == Kind::Object; }

  // Typed reads; the wrong kind raises TypeError naming the expected kind.
  bool as_bool() const;
  int64_t as_int() const;
  double as_float() const;  // ints widen
  const std::string& as_str() const;
  std::shared_ptr<Object> as_object() const;
  template <class T>
  std::shared_ptr<T> as() const {
    return std::dynamic_pointer_cast<T>(as_object());
  }

  // Python's truth value: None, False, 0, 0.0, '' and empty containers are false.
  bool truthy() const;
  explicit operator bool() const = delete;  // say truthy() or is_null()

  // Containers. size() of a scalar raises TypeError.
  size_t size() const;
  bool empty() const { return size() == 0; }

  // Lists.
  Node& operator[](size_t i);
  const Node& operator[](size_t i) const;
  void append(Node v);
  std::vector<Node>& list_items();
  const std::vector<Node>& list_items() const;

  // Mappings. operator[] with a key inserts null when absent (d[k] = v);
  // at() raises KeyError when absent; get() gives the fallback.
  Node& operator[](const std::string& key);
  Node& operator[](const char* key) { return (*this)[std::string(key)]; }
  const Node& at(const std::string& key) const;
  Node& at(const std::string& key);
  Node get(const std::string& key, Node fallback = Node()) const;
  bool contains(const std::string& key) const;  // false for non-mappings
  bool erase(const std::string& key);
  Node pop(const std::string& key, Node fallback = Node());
  std::vector<std::string> keys() const;
  std::vector<MapData::Item>& map_items();
  const std::vector<MapData::Item>& map_items() const;

  // Container identity: true when both name the same list or mapping (or the
  // same object); scalars compare by value.
  bool same(const Node& other) const;
  // A copy sharing nothing with this tree but objects; a container that holds
  // itself is copied as one that holds its copy.
  Node deep_copy() const;

  // Python's ==, without its limit on depth: a tree that holds itself equals
  // one of the same shape.
  bool operator==(const Node& other) const;
  bool operator!=(const Node& other) const { return !(*this == other); }

  // Python's repr(): None, True, 'text', ['a', 1], {'k': 'v'}; a container
  // inside itself shows as [...] or {...}.
  std::string repr() const;
  // Python's str(): like repr() but top-level text is bare.
  std::string str() const;

 private:
  friend struct ListData;
  friend class MapData;
  using Value = std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<ListData>,
                             std::shared_ptr<MapData>, std::shared_ptr<Object>>;
  // Whether this node holds the last reference to a list or mapping.
  bool last_owner_of_container() const;
  Value v_;
};

inline size_t MapData::size() const { return items_.size(); }

// Python's repr of a text ('...' or "..." when it holds a single quote).
std::string py_repr_str(const std::string& s);
// Python's repr of a float: shortest round-trip, "1.0", "inf", "nan", "1e+20".
std::string py_repr_float(double d);
// A multi-line indented rendering of a tree, for "pretty-printed" records.
std::string pformat(const Node& n);

}  // namespace plindo
