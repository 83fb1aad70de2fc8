#include "host/node.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "host/error.h"

namespace plindo {

std::string Object::repr() const { return "<object>"; }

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
  n.v_ = std::make_shared<ListData>(ListData{std::vector<Node>(items)});
  return n;
}

Node Node::list(std::vector<Node> items) {
  Node n;
  n.v_ = std::make_shared<ListData>(ListData{std::move(items)});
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

Node Node::deep_copy() const {
  switch (kind()) {
    case Kind::List: {
      std::vector<Node> items;
      items.reserve(size());
      for (const auto& i : list_items()) items.push_back(i.deep_copy());
      return list(std::move(items));
    }
    case Kind::Map: {
      Node out = map();
      for (const auto& [k, v] : map_items()) out[k] = v.deep_copy();
      return out;
    }
    default:
      return *this;  // scalars are values; objects (classes, devices) are shared as in Python
  }
}

bool Node::operator==(const Node& o) const {
  // Python: 1 == 1.0 == True.
  if (is_number() || is_bool()) {
    if (!(o.is_number() || o.is_bool())) return false;
    if (is_float() || o.is_float()) return as_float() == o.as_float();
    return as_int() == o.as_int();
  }
  if (kind() != o.kind()) return false;
  switch (kind()) {
    case Kind::Null:
      return true;
    case Kind::Str:
      return as_str() == o.as_str();
    case Kind::List: {
      const auto& a = list_items();
      const auto& b = o.list_items();
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
      return true;
    }
    case Kind::Map: {
      // Python dict equality ignores order.
      if (size() != o.size()) return false;
      const auto& od = *std::get<std::shared_ptr<MapData>>(o.v_);
      for (const auto& [k, v] : map_items()) {
        const Node* other = od.find(k);
        if (!other || *other != v) return false;
      }
      return true;
    }
    case Kind::Object:
      return same(o);
    default:
      return false;
  }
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

std::string Node::repr() const {
  switch (kind()) {
    case Kind::Null:
      return "None";
    case Kind::Bool:
      return std::get<bool>(v_) ? "True" : "False";
    case Kind::Int:
      return std::to_string(std::get<int64_t>(v_));
    case Kind::Float:
      return py_repr_float(std::get<double>(v_));
    case Kind::Str:
      return py_repr_str(std::get<std::string>(v_));
    case Kind::List: {
      std::string out = "[";
      bool first = true;
      for (const auto& i : list_items()) {
        if (!first) out += ", ";
        first = false;
        out += i.repr();
      }
      return out + "]";
    }
    case Kind::Map: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, v] : map_items()) {
        if (!first) out += ", ";
        first = false;
        out += py_repr_str(k) + ": " + v.repr();
      }
      return out + "}";
    }
    case Kind::Object: {
      auto o = std::get<std::shared_ptr<Object>>(v_);
      return o ? o->repr() : "None";
    }
  }
  return "";
}

std::string Node::str() const { return is_str() ? as_str() : repr(); }

namespace {
void pformat_into(const Node& n, int indent, std::string& out) {
  std::string pad(static_cast<size_t>(indent), ' ');
  if (n.is_map() && !n.empty()) {
    out += "{\n";
    size_t i = 0;
    for (const auto& [k, v] : n.map_items()) {
      out += pad + "  " + py_repr_str(k) + ": ";
      pformat_into(v, indent + 2, out);
      out += (++i < n.size()) ? ",\n" : "\n";
    }
    out += pad + "}";
  } else if (n.is_list() && !n.empty()) {
    out += "[\n";
    size_t i = 0;
    for (const auto& v : n.list_items()) {
      out += pad + "  ";
      pformat_into(v, indent + 2, out);
      out += (++i < n.size()) ? ",\n" : "\n";
    }
    out += pad + "]";
  } else {
    out += n.repr();
  }
}
}  // namespace

std::string pformat(const Node& n) {
  std::string out;
  pformat_into(n, 0, out);
  return out;
}

}  // namespace plindo
