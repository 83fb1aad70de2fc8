#include "host/yaml.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fcntl.h>
#include <locale.h>
#include <pcre2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "host/strings.h"
#include "host/sys.h"

namespace plindo::utils::yaml {

size_t MAX_INPUT_FILE_BYTES = size_t{256} << 20;

namespace {

const ErrorKindRegistrar<YamlError> yaml_error_kind("YamlError");

// ---- YAML 1.1 scalar typing ---------------------------------------------

class Pattern {
 public:
  explicit Pattern(const char* re) {
    int err = 0;
    PCRE2_SIZE off = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(re), PCRE2_ZERO_TERMINATED,
                          PCRE2_ANCHORED | PCRE2_ENDANCHORED, &err, &off, nullptr);
    if (!code_) throw RuntimeError(std::string("bad scalar pattern: ") + re);
  }
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  bool matches(const std::string& s) const {
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    return rc >= 0;
  }

 private:
  pcre2_code* code_ = nullptr;
};

struct Patterns {
  Pattern null_{"~|null|Null|NULL|"};
  // Single-letter y/n stay text: device and key names like "y" are common in
  // testbeds, and the framework's files have always read them as text.
  Pattern bool_true{"yes|Yes|YES|true|True|TRUE|on|On|ON"};
  Pattern bool_false{"no|No|NO|false|False|FALSE|off|Off|OFF"};
  Pattern int_bin{"[-+]?0b[0-1_]+"};
  Pattern int_hex{"[-+]?0x[0-9a-fA-F_]+"};
  Pattern int_oct_o{"[-+]?0o[0-7_]+"};
  Pattern int_oct{"[-+]?0[0-7_]+"};
  Pattern int_dec{"[-+]?(?:0|[1-9][0-9_]*)"};
  Pattern int_sexa{"[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+"};
  Pattern float_dec{"[-+]?(?:[0-9][0-9_]*)?\\.[0-9_]*(?:[eE][-+][0-9]+)?"};
  Pattern float_sexa{"[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*"};
  Pattern float_inf{"[-+]?\\.(?:inf|Inf|INF)"};
  Pattern float_nan{"\\.(?:nan|NaN|NAN)"};
  // Types this reader leaves as text but a standard YAML 1.1 reader does not:
  // dates and times, and the "value" key.
  Pattern timestamp{
      "[0-9]{4}-[0-9]{2}-[0-9]{2}|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}(?:[Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}"
      "(?:\\.[0-9]*)?(?:[ \\t]*(?:Z|[-+][0-9]{1,2}(?::[0-9]{2})?))?"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

std::string without_underscores(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

// Splits a leading sign off; returns -1 or 1.
int take_sign(std::string& s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    int sign = s[0] == '-' ? -1 : 1;
    s.erase(0, 1);
    return sign;
  }
  return 1;
}

[[noreturn]] void out_of_range(const std::string& text) { throw ValueError("integer out of range: " + text); }

// Digits of `digits` in `base`, with the sign applied, as int64.
int64_t to_int(const std::string& digits, int base, int sign, const std::string& text) {
  // Accumulate as a negative number so INT64_MIN fits.
  int64_t v = 0;
  for (char c : digits) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
    if (v < (std::numeric_limits<int64_t>::min() + d) / base) out_of_range(text);
    v = v * base - d;
  }
  if (sign > 0) {
    if (v == std::numeric_limits<int64_t>::min()) out_of_range(text);
    return -v;
  }
  return v;
}

double c_strtod(const std::string& s) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(s.c_str(), nullptr, c_locale);
}

// Base-60 parts of a float: "1:30.5" -> 90.5.
double sexagesimal(const std::string& s) {
  double v = 0;
  size_t start = 0;
  while (true) {
    size_t colon = s.find(':', start);
    std::string part = s.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    v = v * 60 + c_strtod(part);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return v;
}

bool has_digit(const std::string& s) {
  for (char c : s) {
    if (c >= '0' && c <= '9') return true;
  }
  return false;
}

std::optional<Node> resolve_int(const std::string& text) {
  const Patterns& p = patterns();
  auto prefixed = [&](int base) -> std::optional<Node> {
    std::string s = without_underscores(text);
    int sign = take_sign(s);
    std::string digits = s.substr(2);
    if (digits.empty()) return std::nullopt;
    return Node(to_int(digits, base, sign, text));
  };
  if (p.int_bin.matches(text)) return prefixed(2);
  if (p.int_hex.matches(text)) return prefixed(16);
  if (p.int_oct_o.matches(text)) return prefixed(8);
  if (p.int_oct.matches(text)) {
    std::string s = without_underscores(text);
    int sign = take_sign(s);
    return Node(to_int(s, 8, sign, text));
  }
  if (p.int_dec.matches(text)) {
    std::string s = without_underscores(text);
    int sign = take_sign(s);
    return Node(to_int(s, 10, sign, text));
  }
  if (p.int_sexa.matches(text)) {
    std::string s = without_underscores(text);
    int sign = take_sign(s);
    // Each part but the first is below 60; exactness holds for any value an
    // int64 can take once it is checked against the range.
    int64_t v = 0;
    size_t start = 0;
    while (true) {
      size_t colon = s.find(':', start);
      std::string part = s.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      int64_t d = to_int(part, 10, 1, text);
      if (v > (std::numeric_limits<int64_t>::max() - d) / 60) out_of_range(text);
      v = v * 60 + d;
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    return Node(sign * v);
  }
  return std::nullopt;
}

std::optional<Node> resolve_float(const std::string& text) {
  const Patterns& p = patterns();
  if (p.float_inf.matches(text)) {
    return Node(text[0] == '-' ? -std::numeric_limits<double>::infinity()
                               : std::numeric_limits<double>::infinity());
  }
  if (p.float_nan.matches(text)) return Node(std::numeric_limits<double>::quiet_NaN());
  if (p.float_dec.matches(text)) {
    std::string s = without_underscores(text);
    // "." or "-._" have no digit: text, not a number.
    size_t e = s.find_first_of("eE");
    if (!has_digit(s.substr(0, e))) return std::nullopt;
    return Node(c_strtod(s));
  }
  if (p.float_sexa.matches(text)) {
    std::string s = without_underscores(text);
    int sign = take_sign(s);
    return Node(sign * sexagesimal(s));
  }
  return std::nullopt;
}

// ---- reading --------------------------------------------------------------

// yaml-cpp refuses text nested deeper than about 500 levels itself; aliases
// can still chain anchors deeper than that without nesting the text.
constexpr int kMaxDepth = 1000;
// Aliases are expanded to copies, so a few hundred bytes of aliases of
// aliases could ask for billions of values. The expanded tree may hold this
// many values, or as many as the text has bytes when that is more (a value
// takes at least one byte, so no file without aliases ever reaches it).
constexpr size_t kMinValueBudget = 1000000;
const char kTagStr[] = "tag:yaml.org,2002:str";
const char kTagInt[] = "tag:yaml.org,2002:int";
const char kTagFloat[] = "tag:yaml.org,2002:float";
const char kTagBool[] = "tag:yaml.org,2002:bool";
const char kTagNull[] = "tag:yaml.org,2002:null";
const char kTagMap[] = "tag:yaml.org,2002:map";
const char kTagSeq[] = "tag:yaml.org,2002:seq";

std::string where(const std::string& source, const YAML::Mark& mark) {
  std::string out = "YAML file '" + source + "'";
  if (!mark.is_null()) {
    out += " at line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
  }
  return out;
}

class Converter {
 public:
  Converter(const std::string& source, size_t value_budget) : source_(source), budget_(value_budget) {}

  Node convert(const YAML::Node& n, int depth) {
    if (depth > kMaxDepth)
      fail(n, "nested deeper than " + std::to_string(kMaxDepth) +
                  " levels once aliases are expanded (or an alias refers to its own anchor)");
    if (++values_ > budget_)
      fail(n, "the tree would hold more than " + std::to_string(budget_) +
                  " values once its aliases are expanded (aliases of aliases multiply)");
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        if (n.Tag() == kTagStr || n.Tag() == "!") return Node(std::string());
        return Node();
      case YAML::NodeType::Scalar:
        return scalar(n);
      case YAML::NodeType::Sequence: {
        check_tag(n, kTagSeq);
        Node out = Node::list();
        for (const auto& item : n) out.append(convert(item, depth + 1));
        return out;
      }
      case YAML::NodeType::Map:
        check_tag(n, kTagMap);
        return mapping(n, depth);
    }
    return Node();
  }

 private:
  [[noreturn]] void fail(const YAML::Node& n, const std::string& what) const {
    throw YamlError("Error in " + where(source_, n.Mark()) + ": " + what);
  }

  void check_tag(const YAML::Node& n, const char* standard) const {
    const std::string& tag = n.Tag();
    if (tag.empty() || tag == "?" || tag == "!" || tag == standard) return;
    fail(n, "unsupported tag '" + tag + "'");
  }

  Node scalar(const YAML::Node& n) const {
    const std::string& tag = n.Tag();
    const std::string& text = n.Scalar();
    try {
      if (tag == "!" || tag == kTagStr) return Node(text);
      if (tag.empty() || tag == "?") return resolve_plain_scalar(text);
      if (tag == kTagInt) {
        if (auto v = resolve_int(text)) return *v;
      } else if (tag == kTagFloat) {
        if (auto v = resolve_float(text)) return *v;
        if (auto v = resolve_int(text)) return Node(static_cast<double>(v->as_int()));
      } else if (tag == kTagBool) {
        Node v = resolve_plain_scalar(text);
        if (v.is_bool()) return v;
      } else if (tag == kTagNull) {
        if (resolve_plain_scalar(text).is_null()) return Node();
      } else {
        fail(n, "unsupported tag '" + tag + "'");
      }
    } catch (const YamlError&) {
      throw;
    } catch (const ValueError& e) {
      fail(n, e.message());
    }
    fail(n, "'" + text + "' is not a valid value for the tag '" + tag + "'");
  }

  static std::string key_text(const Node& key) { return key.str(); }

  static bool is_merge_key(const YAML::Node& k) {
    return k.IsScalar() && (k.Tag() == "?" || k.Tag().empty()) && k.Scalar() == "<<";
  }

  Node mapping(const YAML::Node& n, int depth) {
    Node out = Node::map();
    // Merged entries come first and lose to the mapping's own keys; among the
    // mappings of one merge list the earlier one wins.
    for (const auto& kv : n) {
      if (!is_merge_key(kv.first)) continue;
      const YAML::Node& v = kv.second;
      std::vector<Node> sources;
      if (v.IsMap()) {
        sources.push_back(convert(v, depth + 1));
      } else if (v.IsSequence()) {
        for (const auto& item : v) {
          if (!item.IsMap()) fail(item, "a merge key '<<' takes a mapping or a list of mappings");
          sources.push_back(convert(item, depth + 1));
        }
      } else {
        fail(v, "a merge key '<<' takes a mapping or a list of mappings");
      }
      for (auto it = sources.rbegin(); it != sources.rend(); ++it) {
        for (const auto& [k, val] : it->map_items()) out[k] = val;
      }
    }
    for (const auto& kv : n) {
      if (is_merge_key(kv.first)) continue;
      out[key_text(convert(kv.first, depth + 1))] = convert(kv.second, depth + 1);
    }
    return out;
  }

  const std::string& source_;
  size_t budget_;
  size_t values_ = 0;
};

std::string errno_text(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }

[[noreturn]] void too_large(const std::string& path, size_t bound) {
  std::string limit = std::to_string(bound) + " bytes";
  if (bound >= (size_t{1} << 20) && bound % (size_t{1} << 20) == 0)
    limit += " (" + std::to_string(bound >> 20) + " MiB)";
  throw OSError("File '" + path + "' is larger than " + limit + ", the most an input file may hold");
}

// The file's bytes, at most MAX_INPUT_FILE_BYTES of them. A regular file is
// judged by its size first; anything else (a pipe, a device) is read until
// it ends or passes the bound, so /dev/zero fails quickly instead of filling
// memory, and a pipe that ends in time reads like a file.
std::string read_file(const std::string& path) {
  const size_t bound = MAX_INPUT_FILE_BYTES;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    throw OSError(errno_text(err) + ": '" + path + "'");
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uintmax_t>(st.st_size) > bound)
    too_large(path, bound);
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      throw OSError(errno_text(err) + ": '" + path + "'");
    }
    if (got == 0) break;
    if (static_cast<size_t>(got) > bound - data.size()) too_large(path, bound);
    // Grown by hand so the buffer never holds more than the bound allows.
    if (data.capacity() - data.size() < static_cast<size_t>(got))
      data.reserve(std::min(bound, std::max(data.size() + static_cast<size_t>(got), data.capacity() * 2)));
    data.append(buf, static_cast<size_t>(got));
  }
  return data;
}

// ---- writing --------------------------------------------------------------

// True when a plain scalar of this text would read back as something else:
// another type, a merge key, or a document marker when it stands alone.
bool reads_back_as_other(const std::string& text) {
  if (text == "<<" || text == "=" || text.starts_with("---") || text.starts_with("...")) return true;
  if (patterns().timestamp.matches(text)) return true;
  try {
    return !resolve_plain_scalar(text).is_str();
  } catch (const ValueError&) {
    return true;  // an integer too large to read: it still must stay text
  }
}

// Floats as Python writes them, with a dot always present so that YAML 1.1
// reads them back as floats ("1e+20" alone would be text).
std::string float_text(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string s = py_repr_float(d);
  if (s.find('.') == std::string::npos) {
    size_t e = s.find_first_of("eE");
    if (e == std::string::npos) {
      s += ".0";
    } else {
      s.insert(e, ".0");
    }
  }
  return s;
}

// True when the text holds a character that the emitter would write raw but
// YAML does not allow raw in a scalar (DEL) or reads as a line break (U+2028,
// U+2029). ValueError for U+FFFE and U+FFFF: YAML allows neither raw, and the
// emitter turns both into U+FFFD even when asked to escape them.
bool needs_escapes_of_all_non_ascii(const std::string& s) {
  bool needs = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x7F) needs = true;
    if (i + 2 >= s.size()) continue;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    const auto c2 = static_cast<unsigned char>(s[i + 2]);
    if (c == 0xE2 && c1 == 0x80 && (c2 == 0xA8 || c2 == 0xA9)) needs = true;
    if (c == 0xEF && c1 == 0xBF && (c2 == 0xBE || c2 == 0xBF))
      throw ValueError("cannot write text holding U+FFFE or U+FFFF, which YAML cannot carry: " +
                       py_repr_str(s));
  }
  return needs;
}

class Writer {
 public:
  // `depth`: how many containers hold `n`. Writing recurses once per level,
  // so the tree's depth is bounded before each level is entered.
  void emit(YAML::Emitter& out, const Node& n, int depth = 0) {
    if ((n.is_list() || n.is_map()) && depth >= kMaxDepth)
      throw ValueError("cannot write a tree nested deeper than " + std::to_string(kMaxDepth) + " levels");
    switch (n.kind()) {
      case Node::Kind::Null:
        out << YAML::Null;
        return;
      case Node::Kind::Bool:
        out << YAML::TrueFalseBool << YAML::LowerCase << n.as_bool();
        return;
      case Node::Kind::Int:
        out << static_cast<long long>(n.as_int());
        return;
      case Node::Kind::Float:
        out << float_text(n.as_float());
        return;
      case Node::Kind::Str:
        text(out, n.as_str());
        return;
      case Node::Kind::List: {
        Guard g(*this, &n.list_items());
        out << YAML::BeginSeq;
        for (const auto& item : n.list_items()) emit(out, item, depth + 1);
        out << YAML::EndSeq;
        return;
      }
      case Node::Kind::Map: {
        Guard g(*this, &n.map_items());
        out << YAML::BeginMap;
        for (const auto& [k, v] : n.map_items()) {
          out << YAML::Key;
          text(out, k);
          out << YAML::Value;
          emit(out, v, depth + 1);
        }
        out << YAML::EndMap;
        return;
      }
      case Node::Kind::Object:
        throw TypeError("cannot represent an object: " + n.repr());
    }
  }

 private:
  // Refuses a container that is its own ancestor: writing it would never end.
  struct Guard {
    Guard(Writer& w, const void* id) : w_(w) {
      for (const void* open : w_.open_) {
        if (open == id) throw ValueError("cannot write a tree that contains itself");
      }
      w_.open_.push_back(id);
    }
    ~Guard() { w_.open_.pop_back(); }
    Writer& w_;
  };

  static void text(YAML::Emitter& out, const std::string& s) {
    if (!strings::is_valid_utf8(s))
      throw ValueError("cannot write text that is not UTF-8: " + py_repr_str(s));
    if (needs_escapes_of_all_non_ascii(s)) {
      // The emitter escapes the C0 and C1 controls and the byte-order mark of
      // its own accord but writes DEL, U+FFFE, U+FFFF and the Unicode line
      // separators raw, which a reader refuses or takes as line breaks; with
      // every non-ASCII character escaped none of them is left raw.
      out << YAML::DoubleQuoted << YAML::EscapeNonAscii << s;
    } else if (reads_back_as_other(s)) {
      out << YAML::DoubleQuoted << s;
    } else {
      out << s;
    }
  }

  std::vector<const void*> open_;
};

}  // namespace

Node resolve_plain_scalar(const std::string& text) {
  // Most scalars are names and addresses: settle them by their first letter.
  if (!text.empty() && std::string_view("~nNyYtTfFoO0123456789+-.").find(text[0]) == std::string_view::npos) {
    return Node(text);
  }
  const Patterns& p = patterns();
  if (p.null_.matches(text)) return Node();
  if (p.bool_true.matches(text)) return Node(true);
  if (p.bool_false.matches(text)) return Node(false);
  if (auto v = resolve_int(text)) return *v;
  if (auto v = resolve_float(text)) return *v;
  return Node(text);
}

Node Loader::loads(std::string_view text, const std::string& source) const {
  std::vector<YAML::Node> docs;
  // Raised outside the handler: yaml-cpp's own error would only repeat the
  // place as the context, and for deep nesting it says no more than "bad file".
  std::string failure;
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::DeepRecursion& e) {
    failure = "Error parsing " + where(source, e.mark) + ": nested deeper than " +
              std::to_string(e.depth() - 1) + " levels, the reader's limit";
  } catch (const YAML::Exception& e) {
    failure = "Error parsing " + where(source, e.mark) + ": " + e.msg;
  }
  if (!failure.empty()) throw YamlError(failure);
  if (docs.empty()) return Node();
  if (docs.size() > 1) {
    throw YamlError("Error parsing " + where(source, docs[1].Mark()) +
                    ": expected a single document, found another one");
  }
  Converter conv(source, std::max(kMinValueBudget, text.size()));
  return conv.convert(docs[0], 0);
}

namespace {

bool named_on_command_line(const std::string& path) {
  const auto& words = sys::argv();
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == path) return true;
    if (w.size() > path.size() && w.ends_with(path) && w[w.size() - path.size() - 1] == '=') return true;
  }
  return false;
}

}  // namespace

std::string read_input_file(const std::string& path) {
  // Only the command line's paths are kept: they are few, each within the
  // bound, and a library caller that rewrites a file it names between runs
  // gets its new content.
  static std::mutex mutex;
  static std::map<std::string, std::string> read_once;
  if (path.empty() || !named_on_command_line(path)) return read_file(path);
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = read_once.find(path); it != read_once.end()) return it->second;
  }
  std::string bytes = read_file(path);
  std::lock_guard<std::mutex> lock(mutex);
  return read_once.emplace(path, std::move(bytes)).first->second;
}

Node Loader::load(const std::string& path) const { return loads(read_file(path), path); }

Node Loader::load_arbitrary(const std::string& path) const { return load(path); }

std::string dump(const Node& tree) {
  YAML::Emitter out;
  Writer w;
  w.emit(out, tree);
  if (!out.good()) throw ValueError("cannot write YAML: " + out.GetLastError());
  std::string s = out.c_str();
  s += '\n';
  return s;
}

}  // namespace plindo::utils::yaml
