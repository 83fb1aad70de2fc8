/*
 * Turns a parser's result into a map of the options that have values, and turns a clean-devices
 * value into a list of sets of device names. It also rewrites logical names in clean definitions
 * to actual testbed device names. Text goes through DeviceSetReader, which walks the string with a
 * single position and raises ValueError through fail at the first malformed piece. Lists are
 * checked item by item through device_name_of. update_cleandefs_with_actual_device_names calls
 * devices_with_alias for each name the testbed does not hold directly.
 */
#include "support/utils.h"

#include "host/error.h"
#include "host/sys.h"
#include "host/topology.h"

namespace plindo::glimmet::utils {

Node parse_cli_args(ArgvQuotingParser& parser) {
  auto [ns, extras] = parser.parse_known_args();
  (void)extras;  // words of the other option sets of this command line
  Node out = Node::map();
  for (const auto& [dest, value] : ns.map_items()) {
    // Only nulls are dropped, so false and an empty list stay: -words with no words gives an empty
    // list rather than a missing key.
    if (!value.is_null()) out[dest] = value;
  }
  return out;
}

Node parse_cli_args_or_usage(ArgvQuotingParser& parser) {
  try {
    return parse_cli_args(parser);
  } catch (const std::exception&) {
    // The usage goes out before the bare rethrow, so callers still catch the original exception
    // type.
    parser.print_usage();
    throw;
  }
}

namespace {

// The device-set text: '[' and ']' group, commas and blanks separate, names
// may be quoted (the text form of a list quotes them).
class DeviceSetReader {
 public:
  // Keeps a reference to text, not a copy, so the reader must not outlive the string it was given.
  explicit DeviceSetReader(const std::string& text) : s_(text) {}

  // Trace of "[[dev1, dev2], dev3]": the outer '[' is consumed, the inner '[' hands off to
  // names_until_close, which gives [dev1, dev2], and the bare dev3 becomes [dev3]. The final ']'
  // then ends the loop. Blank text returns an empty list before any bracket check.
  Node read() {
    Node sets = Node::list();
    skip();
    if (at_end()) return sets;
    if (peek() == '[') {
      ++pos_;
      while (true) {
        skip();
        if (at_end()) fail("missing ']'");
        if (peek() == ']') {
          ++pos_;
          break;
        }
        if (peek() == '[') {
          ++pos_;
          sets.append(names_until_close());
        } else {
          sets.append(Node::list({Node(name())}));
        }
      }
      skip();
      // A bracketed text must end at its closing ']', so "[a] b" fails here.
      if (!at_end()) fail("unexpected text after the closing ']'");
      return sets;
    }
    // Names without brackets are one set, cleaned together.
    Node set = Node::list();
    while (true) {
      skip();
      if (at_end()) break;
      // A stray bracket after bare names, as in "a ]", fails here.
      if (peek() == '[' || peek() == ']') fail("unexpected " + std::string(1, peek()));
      set.append(Node(name()));
    }
    sets.append(set);
    return sets;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw ValueError("invalid device sets " + py_repr_str(s_) + ": " + what);
  }
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  // Commas and whitespace are treated alike, and runs of them are skipped whole, so "a,,b" gives
  // two names and no empty one.
  static bool separator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void skip() {
    while (!at_end() && separator(peek())) ++pos_;
  }

  Node names_until_close() {
    Node set = Node::list();
    while (true) {
      skip();
      if (at_end()) fail("missing ']'");
      if (peek() == ']') {
        ++pos_;
        return set;
      }
      // Nesting deeper than sets, as in "[[a, [b]]]", fails here.
      if (peek() == '[') fail("sets of devices cannot hold further sets");
      set.append(Node(name()));
    }
  }

  // A quoted name ends at the next quote of the same kind, with no escapes, and may hold blanks,
  // commas or brackets. An unquoted name stops at a separator, a bracket or a quote, so "a'b'"
  // gives the two names a and b. Every caller calls this only at a character that is neither a
  // separator nor a bracket, so an unquoted name has at least one character.
  std::string name() {
    char c = peek();
    if (c == '\'' || c == '"') {
      size_t close = s_.find(c, pos_ + 1);
      // "['a]" has no closing quote and fails here.
      if (close == std::string::npos) fail("unterminated quoted name");
      std::string n = s_.substr(pos_ + 1, close - pos_ - 1);
      pos_ = close + 1;
      if (n.empty()) fail("empty device name");
      return n;
    }
    size_t start = pos_;
    while (!at_end() && !separator(peek()) && peek() != '[' && peek() != ']' && peek() != '\'' &&
           peek() != '"') {
      ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

  const std::string& s_;
  // Index into s_; it only moves forward, and at_end guards every peek.
  size_t pos_ = 0;
};

// Numbers and booleans, as a YAML list may hold for names, become their str() text. Other non-text
// types raise TypeError, and the message names the whole value rather than the item.
std::string device_name_of(const Node& n, const Node& whole) {
  if (n.is_str()) {
    if (n.as_str().empty()) throw ValueError("invalid device sets " + whole.repr() + ": empty device name");
    return n.as_str();
  }
  if (n.is_int() || n.is_float() || n.is_bool()) return n.str();
  throw TypeError("invalid device sets " + whole.repr() + ": a device name must be text, not " +
                  n.type_name());
}

}  // namespace

Node validate_clean_devices(const Node& value) {
  // Null stays null, so an absent option passes through unchanged.
  if (value.is_null()) return Node();
  if (value.is_str()) return DeviceSetReader(value.as_str()).read();
  if (!value.is_list()) {
    throw TypeError("invalid device sets " + value.repr() + ": expected a text or a list, not " +
                    value.type_name());
  }
  // Words typed after -clean_devices ("[[dev1,", "dev2],", "dev3]") spell one
  // text between them; splitting them into names would give names such as
  // "[[dev1,".
  bool all_text = true;
  // The list is re-read as text only when every item is text and at least one holds a bracket.
  // ["a", "b"] therefore stays a list of two one-name sets.
  bool any_bracket = false;
  for (const auto& item : value.list_items()) {
    if (!item.is_str()) {
      all_text = false;
      break;
    }
    if (item.as_str().find_first_of("[]") != std::string::npos) any_bracket = true;
  }
  if (all_text && any_bracket) {
    std::string text;
    // The words are joined with single blanks, which the reader treats as separators: ["[[dev1,",
    // "dev2],", "dev3]"] becomes "[[dev1, dev2], dev3]".
    for (size_t i = 0; i < value.size(); ++i) text += (i ? " " : "") + value[i].as_str();
    return DeviceSetReader(text).read();
  }
  // A list gives its sets directly: a name is a set of one.
  Node sets = Node::list();
  for (const auto& item : value.list_items()) {
    if (item.is_list()) {
      Node set = Node::list();
      for (const auto& n : item.list_items()) {
        // A list inside a set, as in [[[]]], is rejected as one level too deep.
        if (n.is_list())
          throw ValueError("invalid device sets " + value.repr() + ": sets cannot hold further sets");
        set.append(Node(device_name_of(n, value)));
      }
      sets.append(set);
    } else {
      sets.append(Node::list({Node(device_name_of(item, value))}));
    }
  }
  return sets;
}

std::string help_suppress_glimmet(const std::string& text) {
  return plindo::sys::program_name() == "glimmet" ? SUPPRESS : text;
}

std::vector<std::string> devices_with_alias(const plindo::topology::Testbed& testbed,
                                            const std::string& name) {
  std::vector<std::string> found;
  for (const auto& [actual, device] : testbed.devices()) {
    // A device whose raw data is not a map, or whose alias is missing or not text, never matches.
    Node alias = device->raw().is_map() ? device->raw().get("alias") : Node();
    if (alias.is_str() && alias.as_str() == name) found.push_back(actual);
  }
  return found;
}

void update_cleandefs_with_actual_device_names(const plindo::topology::Testbed& testbed,
                                               const std::vector<Node>& cleandefs) {
  const auto& devices = testbed.devices();
  for (const Node& cleandef : cleandefs) {
    if (!cleandef.is_map() || !cleandef.contains("devices")) continue;
    // Entries are rewritten through this copy. That the definition's own list changes relies on
    // Node copies sharing their list, which the tests check by identity.
    Node names = cleandef.at("devices");
    if (!names.is_list()) continue;
    for (Node& entry : names.list_items()) {
      // Non-text entries and names that already name a testbed device are left alone, so an actual
      // name wins over an alias equal to it.
      if (!entry.is_str() || devices.contains(entry.as_str())) continue;
      const std::string& logical = entry.as_str();
      std::vector<std::string> actual = devices_with_alias(testbed, logical);
      // An alias carried by several devices is ambiguous and raises. With no match the name stays
      // as given, as "elsewhere" does in the tests.
      if (actual.size() > 1) {
        throw ValueError("logical device " + py_repr_str(logical) +
                         " is the alias of several testbed devices: " + Node::string_list(actual).repr());
      }
      if (actual.size() == 1) entry = Node(actual[0]);
    }
  }
}

}  // namespace plindo::glimmet::utils
