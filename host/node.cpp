#include "host/node.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "host/error.h"

namespace plindo {

std::string Object::repr() const { return "<object>"; }

// ---- freeing ----------------------------------------------------------------
//
// A container's destructor frees its items, each item's container frees its
// own, and so on: once per level, so a tree nested deep enough (a plug-in's
// result, say) took the stack of the process that freed it. Here the first
// container freed on a thread collects the containers only its items hold
// and frees them one after the other; a container freed meanwhile hands its
// own to that list instead of freeing them in place. The stack stays two
// destructors deep whatever the tree's depth.

namespace {

thread_local std::vector<Node>* t_freeing = nullptr;

// `node_of(item)` is the item's node when it holds the last reference to a
// list or mapping, else null.
template <class Items, class NodeOf>
void release_items(Items& items, NodeOf node_of) noexcept {
  auto hand_over = [&](std::vector<Node>& to) {
    for (auto& item : items) {
      Node* n = node_of(item);
      if (!n) continue;
      // Should the list not grow, the item is freed in place: deeper, but
      // still handing its own items over.
      try {
        to.push_back(std::move(*n));
      } catch (...) {
      }
    }
  };
  if (t_freeing) {
    hand_over(*t_freeing);
    return;
  }
  std::vector<Node> pending;
  t_freeing = &pending;
  hand_over(pending);
  while (!pending.empty()) {
    Node n = std::move(pending.back());
    pending.pop_back();
  }
  t_freeing = nullptr;
}

}  // namespace

bool Node::last_owner_of_container() const {
  if (const auto* l = std::get_if<std::shared_ptr<ListData>>(&v_)) return l->use_count() == 1;
  if (const auto* m = std::get_if<std::shared_ptr<MapData>>(&v_)) return m->use_count() == 1;
  return false;
}

ListData::ListData() = default;
ListData::ListData(std::vector<Node> v) : items(std::move(v)) {}
ListData::~ListData() {
  release_items(items, [](Node& n) { return n.last_owner_of_container() ? &n : nullptr; });
}

MapData::MapData() = default;
MapData::~MapData() {
  release_items(items_, [](Item& i) { return i.second.last_owner_of_container() ? &i.second : nullptr; });
}

// ---- MapData ------------------------------------------------------------

bool MapData::contains(const std::string& key) const { return index_.count(key) != 0; }

Node* MapData::find(const std::string& key) {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &items_[it->second].second;
}

const Node* MapData::find(const std::string& key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &items_[it->second].second;
}

Node& MapData::get_or_insert(const std::string& key) {
  auto it = index_.find(key);
  if (it != index_.end()) return items_[it->second].second;
  index_.emplace(key, items_.size());
  items_.emplace_back(key, Node());
  return items_.back().second;
}

bool MapData::erase(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(it->second));
  reindex();
  return true;
}

void MapData::reindex() {
  index_.clear();
  for (size_t i = 0; i < items_.size(); ++i) index_.emplace(items_[i].first, i);
}

// ---- construction -------------------------------------------------------

Node Node::list(std::initializer_list<Node> items) {
  Node n;
  n.v_ = std::make_shared<ListData>(std::vector<Node>(items));
  return n;
}

Node Node::list(std::vector<Node> items) {
  Node n;
  n.v_ = std::make_shared<ListData>(std::move(items));
  return n;
}

Node Node::map(std::initializer_list<std::pair<std::string, Node>> items) {
  Node n;
  auto m = std::make_shared<MapData>();
  for (const auto& [k, v] : items) m->get_or_insert(k) = v;
  n.v_ = std::move(m);
  return n;
}

Node Node::string_list(const std::vector<std::string>& items) {
  std::vector<Node> v(items.begin(), items.end());
  return list(std::move(v));
}

std::string Node::type_name() const {
  switch (kind()) {
    case Kind::Null:
      return "NoneType";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Float:
      return "float";
    case Kind::Str:
      return "str";
    case Kind::List:
      return "list";
    case Kind::Map:
      return "dict";
    case Kind::Object:
      return "object";
  }
  return "object";
}

// ---- typed reads --------------------------------------------------------

namespace {
[[noreturn]] void wrong_kind(const Node& n, const char* want) {
  throw TypeError("expected " + std::string(want) + ", got " + n.type_name() + " " + n.repr());
}
}  // namespace

bool Node::as_bool() const {
  if (!is_bool()) wrong_kind(*this, "bool");
  return std::get<bool>(v_);
}

int64_t Node::as_int() const {
  if (is_int()) return std::get<int64_t>(v_);
  if (is_bool()) return std::get<bool>(v_) ? 1 : 0;
  wrong_kind(*this, "int");
}

double Node::as_float() const {
  if (is_float()) return std::get<double>(v_);
  if (is_int()) return static_cast<double>(std::get<int64_t>(v_));
  if (is_bool()) return std::get<bool>(v_) ? 1.0 : 0.0;
  wrong_kind(*this, "float");
}

const std::string& Node::as_str() const {
  if (!is_str()) wrong_kind(*this, "str");
  return std::get<std::string>(v_);
}

std::shared_ptr<Object> Node::as_object() const {
  if (!is_object()) wrong_kind(*this, "object");
  return std::get<std::shared_ptr<Object>>(v_);
}

bool Node::truthy() const {
  switch (kind()) {
    case Kind::Null:
      return false;
    case Kind::Bool:
      return std::get<bool>(v_);
    case Kind::Int:
      return std::get<int64_t>(v_) != 0;
    case Kind::Float:
      return std::get<double>(v_) != 0.0;
    case Kind::Str:
      return !std::get<std::string>(v_).empty();
    case Kind::List:
      return !std::get<std::shared_ptr<ListData>>(v_)->items.empty();
    case Kind::Map:
      return std::get<std::shared_ptr<MapData>>(v_)->size() != 0;
    case Kind::Object:
      return std::get<std::shared_ptr<Object>>(v_) != nullptr;
  }
  return false;
}

size_t Node::size() const {
  switch (kind()) {
    case Kind::Str:
      return std::get<std::string>(v_).size();
    case Kind::List:
      return std::get<std::shared_ptr<ListData>>(v_)->items.size();
    case Kind::Map:
      return std::get<std::shared_ptr<MapData>>(v_)->size();
    default:
      throw TypeError("object of type '" + type_name() + "' has no len()");
  }
}

// ---- lists --------------------------------------------------------------

std::vector<Node>& Node::list_items() {
  if (!is_list()) wrong_kind(*this, "list");
  return std::get<std::shared_ptr<ListData>>(v_)->items;
}

const std::vector<Node>& Node::list_items() const {
  if (!is_list()) wrong_kind(*this, "list");
  return std::get<std::shared_ptr<ListData>>(v_)->items;
}

Node& Node::operator[](size_t i) {
  auto& items = list_items();
  if (i >= items.size()) throw KeyError("list index out of range");
  return items[i];
}

const Node& Node::operator[](size_t i) const {
  const auto& items = list_items();
  if (i >= items.size()) throw KeyError("list index out of range");
  return items[i];
}

void Node::append(Node v) { list_items().push_back(std::move(v)); }

// ---- mappings -----------------------------------------------------------

std::vector<MapData::Item>& Node::map_items() {
  if (!is_map()) wrong_kind(*this, "dict");
  return std::get<std::shared_ptr<MapData>>(v_)->items();
}

const std::vector<MapData::Item>& Node::map_items() const {
  if (!is_map()) wrong_kind(*this, "dict");
  return std::get<std::shared_ptr<MapData>>(v_)->items();
}

Node& Node::operator[](const std::string& key) {
  if (!is_map()) wrong_kind(*this, "dict");
  return std::get<std::shared_ptr<MapData>>(v_)->get_or_insert(key);
}

const Node& Node::at(const std::string& key) const {
  if (!is_map()) wrong_kind(*this, "dict");
  const Node* n = std::get<std::shared_ptr<MapData>>(v_)->find(key);
  if (!n) throw KeyError(py_repr_str(key));
  return *n;
}

Node& Node::at(const std::string& key) {
  if (!is_map()) wrong_kind(*this, "dict");
  Node* n = std::get<std::shared_ptr<MapData>>(v_)->find(key);
  if (!n) throw KeyError(py_repr_str(key));
  return *n;
}

Node Node::get(const std::string& key, Node fallback) const {
  if (!is_map()) wrong_kind(*this, "dict");
  const Node* n = std::get<std::shared_ptr<MapData>>(v_)->find(key);
  return n ? *n : fallback;
}

bool Node::contains(const std::string& key) const {
  return is_map() && std::get<std::shared_ptr<MapData>>(v_)->contains(key);
}

bool Node::erase(const std::string& key) {
  if (!is_map()) wrong_kind(*this, "dict");
  return std::get<std::shared_ptr<MapData>>(v_)->erase(key);
}

Node Node::pop(const std::string& key, Node fallback) {
  if (!contains(key)) return fallback;
  Node v = at(key);
  erase(key);
  return v;
}

std::vector<std::string> Node::keys() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : map_items()) out.push_back(k);
  return out;
}

// ---- identity, copies, equality -------------------------------------------

bool Node::same(const Node& other) const {
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::List:
      return std::get<std::shared_ptr<ListData>>(v_) == std::get<std::shared_ptr<ListData>>(other.v_);
    case Kind::Map:
      return std::get<std::shared_ptr<MapData>>(v_) == std::get<std::shared_ptr<MapData>>(other.v_);
    case Kind::Object:
      return std::get<std::shared_ptr<Object>>(v_) == std::get<std::shared_ptr<Object>>(other.v_);
    default:
      return *this == other;
  }
}

// The walks below keep their own stack instead of recursing, so a tree of any
// depth is copied, compared and shown with bounded stack; each remembers the
// containers open on its path, so a tree that holds itself ends the walk.

namespace {

// A list's or mapping's identity; null for anything else.
const void* identity(const Node& n) {
  if (n.is_list()) return &n.list_items();
  if (n.is_map()) return &n.map_items();
  return nullptr;
}

const Node& item_at(const Node& container, size_t i) {
  return container.is_list() ? container.list_items()[i] : container.map_items()[i].second;
}

using Pair = std::pair<const void*, const void*>;

struct PairHash {
  size_t operator()(const Pair& p) const {
    return std::hash<const void*>()(p.first) * 31 + std::hash<const void*>()(p.second);
  }
};

// The identities of the containers open on a walk's path, root first. Real
// trees are shallow, so the first levels are looked through in order and only
// the deeper ones are hashed.
template <class Id, class Hash = std::hash<Id>>
class OpenPath {
 public:
  // The place of `id` on the path, or -1.
  ptrdiff_t find(const Id& id) const {
    const size_t shallow = std::min(path_.size(), kScanned);
    for (size_t i = 0; i < shallow; ++i)
      if (path_[i] == id) return static_cast<ptrdiff_t>(i);
    auto it = deep_.find(id);
    return it == deep_.end() ? -1 : static_cast<ptrdiff_t>(it->second);
  }
  void push(const Id& id) {
    if (path_.size() >= kScanned) deep_.emplace(id, path_.size());
    path_.push_back(id);
  }
  void pop() {
    if (path_.size() > kScanned) deep_.erase(path_.back());
    path_.pop_back();
  }

 private:
  static constexpr size_t kScanned = 32;
  std::vector<Id> path_;
  std::unordered_map<Id, size_t, Hash> deep_;
};

}  // namespace

Node Node::deep_copy() const {
  if (!is_list() && !is_map()) return *this;  // scalars are values; objects are shared as in Python
  struct Frame {
    const Node* from;
    Node to;
    size_t next;
  };
  // The frames follow the open path: an item that is a container open on
  // it is that container's copy, as Python's deepcopy does.
  OpenPath<const void*> open;
  std::vector<Frame> stack;
  auto start = [&](const Node& from) {
    Node to = from.is_list() ? list() : map();
    if (from.is_list()) to.list_items().reserve(from.size());
    open.push(identity(from));
    stack.push_back({&from, to, 0});
    return to;
  };
  Node root = start(*this);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.from->size()) {
      open.pop();
      stack.pop_back();
      continue;
    }
    const size_t i = f.next++;
    const Node& from = *f.from;  // `f` does not outlive a push
    const Node& item = item_at(from, i);
    Node to = f.to;
    Node copy;
    const void* id = identity(item);
    bool descend = false;
    if (!id) {
      copy = item;
    } else if (ptrdiff_t at = open.find(id); at >= 0) {
      copy = stack[static_cast<size_t>(at)].to;
    } else {
      descend = true;
    }
    if (descend) copy = start(item);
    if (to.is_list())
      to.list_items().push_back(std::move(copy));
    else
      to[from.map_items()[i].first] = std::move(copy);
  }
  return root;
}

namespace {

// Python's == for two nodes that are not both containers; `descend` is set
// when both are containers of one kind and size that must be compared item
// by item.
bool shallow_equal(const Node& a, const Node& b, bool& descend) {
  descend = false;
  // Python: 1 == 1.0 == True.
  if (a.is_number() || a.is_bool()) {
    if (!(b.is_number() || b.is_bool())) return false;
    if (a.is_float() || b.is_float()) return a.as_float() == b.as_float();
    return a.as_int() == b.as_int();
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Node::Kind::Null:
      return true;
    case Node::Kind::Str:
      return a.as_str() == b.as_str();
    case Node::Kind::List:
    case Node::Kind::Map:
      if (a.same(b)) return true;  // as Python compares items: identity first
      if (a.size() != b.size()) return false;
      descend = true;
      return true;
    case Node::Kind::Object:
      return a.same(b);
    default:
      return false;
  }
}

}  // namespace

bool Node::operator==(const Node& o) const {
  bool descend = false;
  if (!shallow_equal(*this, o, descend)) return false;
  if (!descend) return true;
  struct Frame {
    const Node* a;
    const Node* b;
    size_t next;
  };
  // Pairs being compared on the path: met again inside themselves, they are
  // taken as equal, so two trees that hold themselves compare by shape.
  OpenPath<Pair, PairHash> open;
  std::vector<Frame> stack;
  auto start = [&](const Node& a, const Node& b) {
    const Pair id{identity(a), identity(b)};
    if (open.find(id) >= 0) return;
    open.push(id);
    stack.push_back({&a, &b, 0});
  };
  start(*this, o);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.a->size()) {
      open.pop();
      stack.pop_back();
      continue;
    }
    const size_t i = f.next++;
    const Node* x;
    const Node* y;
    if (f.a->is_list()) {
      x = &f.a->list_items()[i];
      y = &f.b->list_items()[i];
    } else {
      // Python dict equality ignores order.
      const auto& [key, value] = f.a->map_items()[i];
      x = &value;
      y = std::get<std::shared_ptr<MapData>>(f.b->v_)->find(key);
      if (!y) return false;
    }
    if (!shallow_equal(*x, *y, descend)) return false;
    if (descend) start(*x, *y);
  }
  return true;
}

// ---- text forms ---------------------------------------------------------

std::string py_repr_str(const std::string& s) {
  bool has_single = s.find('\'') != std::string::npos;
  bool has_double = s.find('"') != std::string::npos;
  char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  for (unsigned char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c == static_cast<unsigned char>(q)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += q;
  return out;
}

std::string py_repr_float(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, res.ptr);
  // Python switches to exponent form at 1e16 and below 1e-4; to_chars picks
  // the shortest form, so normalise the cases that differ.
  auto epos = s.find('e');
  if (epos == std::string::npos) {
    if (std::fabs(d) >= 1e16) {
      res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
      s.assign(buf, res.ptr);
      epos = s.find('e');
    } else {
      if (s.find('.') == std::string::npos) s += ".0";
      return s;
    }
  }
  // Python writes exponents with a sign and at least two digits: 1e+20, 1e-05.
  std::string mant = s.substr(0, epos);
  std::string ex = s.substr(epos + 1);
  char sign = '+';
  if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) {
    sign = ex[0];
    ex = ex.substr(1);
  }
  while (ex.size() < 2) ex = "0" + ex;
  return mant + "e" + sign + ex;
}

namespace {

std::string scalar_repr(const Node& n) {
  switch (n.kind()) {
    case Node::Kind::Null:
      return "None";
    case Node::Kind::Bool:
      return n.as_bool() ? "True" : "False";
    case Node::Kind::Int:
      return std::to_string(n.as_int());
    case Node::Kind::Float:
      return py_repr_float(n.as_float());
    case Node::Kind::Str:
      return py_repr_str(n.as_str());
    case Node::Kind::Object: {
      auto o = n.as_object();
      return o ? o->repr() : "None";
    }
    default:
      return "";
  }
}

// Writes `root` in Python's text form, as repr() (`pretty` false) or as
// pformat() (one item a line, indented two spaces a level), with bounded
// stack. A container met again inside itself is written [...] or {...}.
void write_tree(const Node& root, bool pretty, std::string& out) {
  struct Frame {
    const Node* n;
    size_t next;
  };
  OpenPath<const void*> open;
  std::vector<Frame> stack;
  auto begin_item = [&]() {
    if (pretty) out.append(2 * stack.size(), ' ');
  };
  // Writes `n`, or its opening and its first item's start when it is a
  // container to walk.
  auto visit = [&](const Node& n) {
    const void* id = identity(n);
    if (!id) {
      out += scalar_repr(n);
      return;
    }
    const bool is_list = n.is_list();
    if (open.find(id) >= 0) {
      out += is_list ? "[...]" : "{...}";
      return;
    }
    if (n.empty()) {
      out += is_list ? "[]" : "{}";
      return;
    }
    out += is_list ? '[' : '{';
    if (pretty) out += '\n';
    open.push(id);
    stack.push_back({&n, 0});
  };
  visit(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Node& n = *f.n;
    if (f.next == n.size()) {
      open.pop();
      stack.pop_back();
      if (pretty) {
        out += '\n';
        out.append(2 * stack.size(), ' ');
      }
      out += n.is_list() ? ']' : '}';
      continue;
    }
    const size_t i = f.next++;
    if (i > 0) out += pretty ? ",\n" : ", ";
    begin_item();
    if (n.is_map()) out += py_repr_str(n.map_items()[i].first) + ": ";
    visit(item_at(n, i));
  }
}

}  // namespace

std::string Node::repr() const {
  std::string out;
  write_tree(*this, false, out);
  return out;
}

std::string Node::str() const { return is_str() ? as_str() : repr(); }

std::string pformat(const Node& n) {
  std::string out;
  write_tree(n, true, out);
  return out;
}

}  // namespace plindo
