/*
 * Carries XML-RPC calls and replies over sockets. Writer turns Node trees into call, response and
 * fault texts. Reader rebuilds them from expat's events, using a stack of open elements and
 * checking each element against the grammar as it opens and closes. Text helpers check and render
 * UTF-8 against the characters XML 1.0 allows, and the writer and the reader both refuse trees
 * with more than kMaxDepth nested containers. The socket helpers send, receive and split a
 * CRLF-terminated head off a buffer under an optional deadline, while bounded_error_tree cuts a
 * fault's error tree down to fixed byte, item and chain limits before it is written.
 */
#include "rpc/wire.h"

#include <expat.h>
#include <fmt/format.h>
#include <locale.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "host/error.h"
#include "host/signals.h"

namespace plindo::rpc::detail {

// ---- text ------------------------------------------------------------------

namespace {

// Length of the UTF-8 character at s[i] and its code point; 0 when the bytes
// there are not a well-formed character (overlong forms and surrogates
// included).
size_t next_char(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t len;
  uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    // A lead byte of the form 110xxxxx starts two bytes with five payload bits; any result below
    // 0x80 would be an overlong form.
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A character cut short by the end of the text counts as malformed.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 yields 0, below the 0x800 minimum), values past the Unicode
  // range, and UTF-16 surrogate halves.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// The characters XML 1.0 allows in a document.
bool xml_char(uint32_t cp) {
  // Of the control characters, only tab, line feed and carriage return are allowed.
  if (cp < 0x20) return cp == 0x9 || cp == 0xA || cp == 0xD;
  // Besides the surrogates that next_char already refuses, this excludes U+FFFE and U+FFFF.
  return cp <= 0xD7FF || (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
}

}  // namespace

// The empty text passes. Checking stops with false at the first malformed byte or disallowed
// character.
bool is_xml_text(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = next_char(s, i, cp);
    if (n == 0 || !xml_char(cp)) return false;
    i += n;
  }
  return true;
}

// Copies each allowed character as it is and writes each byte of anything else as a \xNN escape,
// so the result always passes is_xml_text.
std::string xml_safe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = next_char(s, i, cp);
    if (n != 0 && xml_char(cp)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // A malformed lead costs one byte, so the next byte is tried as a fresh start. A well-formed
      // but disallowed character is escaped whole: U+FFFE (EF BF BE) becomes "\xef\xbf\xbe".
      size_t bad = n == 0 ? 1 : n;
      for (size_t k = 0; k < bad; ++k) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i + k]));
      i += bad;
    }
  }
  return out;
}

namespace {
// The standard base64 alphabet; a character's index here is its 6-bit value.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64_encode(std::string_view in) {
  std::string out;
  // Four characters for each started group of three bytes: 4 input bytes reserve 8.
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    // Packs up to three bytes into the low 24 bits of v; bytes past the end stay zero.
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    // One byte left over gives two characters and "==": "M" (0x4D) becomes "TQ==".
    out += i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kB64[v & 63] : '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view in) {
  // Only whole groups of four are accepted, so unpadded text is refused.
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = in[i + k];
      // strchr would find the terminating NUL of kB64 for c == 0, so a NUL byte is kept out of the
      // alphabet explicitly.
      const char* p = c ? std::strchr(kB64, c) : nullptr;
      // '=' counts only in the last group and only in its third or fourth place. It shifts in six
      // zero bits, so the data bytes keep their positions in v.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      // Any other character, or a data character after padding, refuses the input: "TQ=A" fails
      // here.
      if (!p || pad) return std::nullopt;
      v = (v << 6) | static_cast<uint32_t>(p - kB64);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    // Two pads leave one byte, one pad leaves two.
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

// Folds the difference of every byte up to the longer length into diff, so the work done depends
// on the lengths and not on where the first difference lies. A difference in length alone makes
// the result false.
bool equal_constant_time(std::string_view a, std::string_view b) {
  size_t n = std::max(a.size(), b.size());
  unsigned diff = a.size() != b.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? a[i] : 0;
    unsigned char y = i < b.size() ? b[i] : 0;
    diff |= x ^ y;
  }
  return diff == 0;
}

// ---- trees and values ------------------------------------------------------

namespace {

std::string too_deep() { return fmt::format("tree nested deeper than {} levels", kMaxDepth); }

// Writes values as XML-RPC text. Doubles are written as the shortest text
// that reads back as the same double (exponent form where it is shorter), so
// every finite double, subnormals included, crosses exactly.
struct Writer {
  // The caller's string, held by reference; everything is appended to it.
  std::string& out;
  // Whether null is written as <nil/>; when it is false, null throws TypeError.
  bool allow_nil;
  // Steps from the top down to the value being written, such as "parameter 0" then "[2]", which
  // where() joins for error messages.
  std::vector<std::string> path;

  std::string where() const {
    std::string w;
    for (const auto& p : path) w += p;
    // A path of "parameter 0" and "[2]" gives " at parameter 0[2]"; an empty path adds nothing.
    return w.empty() ? "" : " at " + w;
  }

  // Checks the text before escaping it, so no malformed byte reaches out; `what` names the item in
  // the message.
  void text(const std::string& s, const char* what) {
    if (!is_xml_text(s))
      throw ValueError(
          fmt::format("cannot marshal a {}{}: it is not valid UTF-8 or holds a character XML cannot carry",
                      what, where()));
    escape(out, s);
  }

  void value(const Node& n, int depth) {
    out += "<value>";
    switch (n.kind()) {
      case Node::Kind::Null:
        if (!allow_nil) throw TypeError("cannot marshal None unless allow_none is enabled");
        out += "<nil/>";
        break;
      case Node::Kind::Bool:
        out += n.as_bool() ? "<boolean>1</boolean>" : "<boolean>0</boolean>";
        break;
      case Node::Kind::Int: {
        int64_t i = n.as_int();
        // Values that fit in 32 bits go as <i4>, larger ones as <i8>: 2147483648 becomes
        // <i8>2147483648</i8>.
        if (i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max())
          fmt::format_to(std::back_inserter(out), "<i4>{}</i4>", i);
        else
          fmt::format_to(std::back_inserter(out), "<i8>{}</i8>", i);
        break;
      }
      case Node::Kind::Float: {
        double d = n.as_float();
        // NaN and the infinities have no XML-RPC form.
        if (!std::isfinite(d))
          throw ValueError(
              fmt::format("cannot marshal {}{}: XML-RPC has no such number", py_repr_float(d), where()));
        fmt::format_to(std::back_inserter(out), "<double>{}</double>", d);
        break;
      }
      case Node::Kind::Str:
        out += "<string>";
        text(n.as_str(), "text");
        out += "</string>";
        break;
      case Node::Kind::List: {
        // depth counts the containers around this value. The top value is at 0, so a container at
        // kMaxDepth would be the (kMaxDepth + 1)th nested one.
        if (depth >= kMaxDepth) throw ValueError(too_deep() + where());
        out += "<array><data>";
        size_t i = 0;
        for (const Node& item : n.list_items()) {
          // Pushed before and popped after each item, so an error deep inside names the item's
          // full position.
          path.push_back(fmt::format("[{}]", i++));
          value(item, depth + 1);
          path.pop_back();
        }
        out += "</data></array>";
        break;
      }
      case Node::Kind::Map: {
        if (depth >= kMaxDepth) throw ValueError(too_deep() + where());
        out += "<struct>";
        for (const auto& [key, item] : n.map_items()) {
          out += "<member><name>";
          text(key, "key");
          out += "</name>";
          path.push_back("[" + py_repr_str(key) + "]");
          value(item, depth + 1);
          path.pop_back();
          out += "</member>";
        }
        out += "</struct>";
        break;
      }
      case Node::Kind::Object:
        // Objects of any other type are refused, named by their type.
        throw TypeError(fmt::format("cannot marshal {} objects{}", n.type_name(), where()));
    }
    out += "</value>";
  }
};

}  // namespace

// Only the markup characters and CR are escaped. Quotes pass through unchanged, which is enough
// for element content, where Writer puts all its text.
void escape(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      // A bare CR would reach the reader as a line feed.
      case '\r':
        out += "&#13;";
        break;
      default:
        out += c;
    }
  }
}

// Nil is not allowed in a call. Each parameter's path restarts from its own index, so an error
// reads, for example, "at parameter 1[0]".
std::string write_call(const std::string& method, const std::vector<Node>& params) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodCall>\r\n<methodName>";
  Writer w{out, false, {}};
  w.text(method, "method name");
  out += "</methodName>\r\n<params>\r\n";
  size_t i = 0;
  for (const Node& p : params) {
    w.path = {fmt::format("parameter {}", i++)};
    out += "<param>";
    w.value(p, 0);
    out += "</param>\r\n";
  }
  out += "</params>\r\n</methodCall>\r\n";
  return out;
}

std::string write_response(const Node& result) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodResponse>\r\n<params>\r\n<param>";
  // Unlike calls and faults, a response may carry null as <nil/>.
  Writer w{out, true, {}};
  w.value(result, 0);
  out += "</param>\r\n</params>\r\n</methodResponse>\r\n";
  return out;
}

namespace {

// `s` made safe to carry, in at most `max` bytes: when it is longer, its
// start (or its end) up to a character boundary, with a mark of the cut.
std::string bounded_text(std::string_view s, size_t max, bool keep_end) {
  // Escapes first, so the bound applies to the bytes that are actually sent.
  std::string safe = xml_safe(s);
  if (safe.size() <= max) return safe;
  const std::string mark = fmt::format(" [... cut, {} bytes in all ...] ", safe.size());
  // When even the mark does not fit, nothing is kept.
  if (mark.size() >= max) return std::string();
  // For a max of 100 and 300 escaped bytes, the mark " [... cut, 300 bytes in all ...] " takes 33
  // bytes, leaving 67 to keep.
  const size_t keep = max - mark.size();
  auto continuation = [&](size_t i) { return (static_cast<unsigned char>(safe[i]) & 0xC0) == 0x80; };
  if (keep_end) {
    size_t from = safe.size() - keep;
    while (from < safe.size() && continuation(from)) ++from;
    return mark + safe.substr(from);
  }
  size_t to = keep;
  while (to > 0 && continuation(to)) --to;
  return safe.substr(0, to) + mark;
}

}  // namespace

// Rebuilds a mapping and its chain of "cause" mappings. Each level keeps only bools, integers,
// finite floats, texts and lists of texts under short, carriable keys, with every text cut by
// bounded_text. A tree that is not a mapping gives null.
Node bounded_error_tree(const Node& tree) {
  if (!tree.is_map()) return Node();
  // One budget for the whole chain: each text pays its kept size, and each member and list item
  // pays a fixed amount.
  size_t budget = kMaxFaultBytes;
  auto text = [&](const std::string& s, bool keep_end) {
    // Each text gets at most kMaxFaultText bytes and never more than the budget still holds.
    std::string t = bounded_text(s, std::min(kMaxFaultText, budget), keep_end);
    budget -= t.size();
    return t;
  };
  // Every member costs its key and a little, so that a mapping of many
  // small members meets the bound too.
  auto charge = [&](size_t bytes) {
    // The budget never goes below zero. False is returned once it is spent, and the member or item
    // is then skipped.
    budget -= std::min(budget, bytes);
    return budget > 0;
  };
  std::vector<Node> chain;
  // Walks "cause" iteratively, one flat mapping per level. It stops at a non-mapping, at
  // kMaxFaultErrors levels, or when the budget is spent.
  for (Node at = tree; at.is_map() && chain.size() < static_cast<size_t>(kMaxFaultErrors) && budget > 0;
       at = at.get("cause")) {
    Node out = Node::map();
    for (const auto& [key, value] : at.map_items()) {
      // Skips the cause link (it is rebuilt below), keys over 64 bytes, keys XML cannot carry, and
      // any member whose key plus 8 bytes the budget cannot pay.
      if (key == "cause" || key.size() > 64 || !is_xml_text(key) || !charge(key.size() + 8)) continue;
      switch (value.kind()) {
        case Node::Kind::Bool:
        case Node::Kind::Int:
          out[key] = value;
          break;
        case Node::Kind::Float:
          if (std::isfinite(value.as_float())) out[key] = value;
          break;
        case Node::Kind::Str:
          // A traceback reads most recent call last: its end is where the error was raised.
          out[key] = text(value.as_str(), key == "traceback");
          break;
        case Node::Kind::List: {
          Node items = Node::list();
          for (const Node& item : value.list_items()) {
            if (items.size() >= kMaxFaultListItems || !charge(8)) break;
            // Items that are not texts are dropped but still cost 8 bytes each.
            if (item.is_str()) items.append(text(item.as_str(), false));
          }
          out[key] = std::move(items);
          break;
        }
        // Nested mappings, nulls and objects are dropped.
        default:
          break;
      }
    }
    chain.push_back(std::move(out));
  }
  // Links levels from the deepest up, so when a level is attached to its parent, its own cause is
  // already in place.
  for (size_t i = chain.size() - 1; i > 0; --i) chain[i - 1]["cause"] = chain[i];
  return chain.front();
}

// faultString is escaped through xml_safe rather than refused, so any text can be reported. The
// error tree is attached under kFaultErrorMember only when it is a mapping.
std::string write_fault(int code, const std::string& text, const Node& error) {
  Node fault = Node::map({{"faultCode", code}, {"faultString", xml_safe(text)}});
  if (error.is_map()) fault[kFaultErrorMember] = bounded_error_tree(error);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodResponse>\r\n<fault>\r\n";
  Writer w{out, false, {}};
  w.value(fault, 0);
  out += "\r\n</fault>\r\n</methodResponse>\r\n";
  return out;
}

// ---- reading ---------------------------------------------------------------

namespace {

// The elements of the XML-RPC grammar; the scalars come last (is_scalar).
enum class El {
  MethodCall,
  MethodResponse,
  MethodName,
  Params,
  Param,
  Fault,
  Value,
  Struct,
  Member,
  Name,
  Array,
  Data,
  // From here on every element is read by scalar() as text; "int" and "i4" both map to this one.
  Int,
  I8,
  Bool,
  Double,
  String,
  DateTime,
  Base64,
  Nil
};

// Element names; the first of an element's names is the one messages use.
constexpr std::pair<std::string_view, El> kElementNames[] = {
    {"methodCall", El::MethodCall},
    {"methodResponse", El::MethodResponse},
    {"methodName", El::MethodName},
    {"params", El::Params},
    {"param", El::Param},
    {"fault", El::Fault},
    {"value", El::Value},
    {"struct", El::Struct},
    {"member", El::Member},
    {"name", El::Name},
    {"array", El::Array},
    {"data", El::Data},
    {"int", El::Int},
    {"i4", El::Int},
    {"i8", El::I8},
    {"boolean", El::Bool},
    {"double", El::Double},
    {"string", El::String},
    {"dateTime.iso8601", El::DateTime},
    {"base64", El::Base64},
    {"nil", El::Nil},
};

// Linear search over the short table; an unknown name gives nullopt, which start() reports.
std::optional<El> element(std::string_view name) {
  for (const auto& [n, el] : kElementNames)
    if (n == name) return el;
  return std::nullopt;
}

std::string_view name_of(El el) {
  for (const auto& [n, e] : kElementNames)
    if (e == el) return n;
  return "?";
}

bool is_scalar(El el) { return el >= El::Int; }

// Whether `child` may stand in `parent` (nullopt: the document itself).
bool allowed(std::optional<El> parent, El child, El root) {
  // At the top only the expected root is allowed, so reply text is refused where a call is read,
  // and call text where a reply is read.
  if (!parent) return child == root;
  switch (*parent) {
    case El::MethodCall:
      return child == El::MethodName || child == El::Params;
    case El::MethodResponse:
      return child == El::Params || child == El::Fault;
    case El::Params:
      return child == El::Param;
    case El::Param:
    case El::Fault:
    case El::Data:
      return child == El::Value;
    case El::Value:
      return is_scalar(child) || child == El::Struct || child == El::Array;
    case El::Struct:
      return child == El::Member;
    case El::Member:
      return child == El::Name || child == El::Value;
    case El::Array:
      return child == El::Data;
    default:
      return false;  // text-only elements
  }
}

// Elements that hold one child at most (a member: one name and one value).
bool single_child(El el) {
  // Struct, Data, Params and MethodCall may hold many children; a member's count of two is checked
  // when it closes.
  return el == El::Param || el == El::Fault || el == El::Value || el == El::Array || el == El::MethodResponse;
}

// True for the empty text as well.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::string_view trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  // "  ab \r\n" gives "ab"; text that is all blanks gives an empty view.
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// A bounded quotation of a value that could not be read.
std::string quoted(std::string_view s) {
  // At most 40 bytes are quoted. A cut inside a character leaves bytes that xml_safe escapes, and
  // longer text gets "..." after the closing quote.
  constexpr size_t kMax = 40;
  std::string q = py_repr_str(xml_safe(s.substr(0, kMax)));
  return s.size() > kMax ? q + "..." : q;
}

// For a decimal number that a double cannot hold: whether it is too close to
// zero rather than too large. Read in the C locale, whatever the process set.
bool underflows(std::string_view number) {
  // Created once and kept. strtod_l reads with it, so "." is the decimal point whatever locale
  // setlocale chose.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  std::string text(number);
  double d = strtod_l(text.c_str(), nullptr, c_locale);
  // strtod gives plus or minus HUGE_VAL on overflow and a value at or near zero on underflow, so
  // anything else means the number was too small.
  return std::fabs(d) != HUGE_VAL;
}

Node scalar(El el, std::string_view text) {
  switch (el) {
    case El::Int:
    case El::I8: {
      std::string_view t = trimmed(text);
      // from_chars accepts '-' but not '+', so "+42" is read as 42.
      if (!t.empty() && t[0] == '+') t.remove_prefix(1);
      long long i = 0;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), i);
      // Surrounding blanks are allowed, but trailing characters, empty text or more than 64 bits
      // throw: " 12 " is 12, and "12x" fails.
      if (t.empty() || ec != std::errc() || end != t.data() + t.size())
        throw ValueError("not an integer of 64 bits: " + quoted(text));
      return Node(i);
    }
    case El::Bool: {
      std::string_view t = trimmed(text);
      // Only "0" and "1" are booleans: "true" is refused.
      if (t != "0" && t != "1") throw ValueError("not a boolean: " + quoted(text));
      return Node(t == "1");
    }
    case El::Double: {
      std::string_view t = trimmed(text);
      if (!t.empty() && t[0] == '+') t.remove_prefix(1);
      double d = 0;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
      // Text that from_chars finds out of range, and that underflows() shows to be too small, gets
      // its own message; "1e400" falls through to the next check instead.
      if (!t.empty() && ec == std::errc::result_out_of_range && end == t.data() + t.size() && underflows(t))
        throw ValueError("out of range, too close to zero for a double: " + quoted(text));
      if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(d))
        throw ValueError("not a finite number: " + quoted(text));
      return Node(d);
    }
    case El::String:
    case El::DateTime:
      // Strings and dateTime values keep their raw, untrimmed text; a date is not converted.
      return Node(std::string(text));
    case El::Nil:
      return Node();
    case El::Base64:
      throw ValueError("base64 values are not supported");
    default:
      throw ValueError("not a value");
  }
}

// Builds the call or reply from expat's events, with a stack of the open
// elements instead of recursion, so hostile nesting meets the depth bound and
// nothing else. The first problem stops the parser and is kept.
class Reader {
 public:
  explicit Reader(El root) : root_(root) {}

  void parse(std::string_view xml, const char* what) {
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> owned(XML_ParserCreate(nullptr),
                                                                       XML_ParserFree);
    XML_Parser p = owned.get();
    // XML_ParserCreate returns null when it cannot allocate.
    if (!p) throw std::bad_alloc();
    // Kept for fail(), which stops this parser from inside the handlers.
    parser_ = p;
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, &Reader::on_start, &Reader::on_end);
    XML_SetCharacterDataHandler(p, &Reader::on_text);
    // Refused at its very start: no declaration in it is ever read, so no
    // entity can be defined, let alone expanded.
    XML_SetStartDoctypeDeclHandler(p, &Reader::on_doctype);
    XML_SetEntityDeclHandler(p, &Reader::on_entity);
    // External parameter entities are never parsed.
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
    // expat takes lengths as int: feed long messages in pieces.
    constexpr size_t kPiece = 1 << 20;
    size_t off = 0;
    // A do-while, so empty text still makes one final call with length 0, and expat reports that
    // no element was found.
    do {
      size_t n = std::min(kPiece, xml.size() - off);
      bool last = off + n == xml.size();
      // fail() in a handler stops the parser, which makes XML_Parse return an error; the handler's
      // reason, already in error_, then wins over expat's generic message.
      if (XML_Parse(p, xml.data() + off, static_cast<int>(n), last) != XML_STATUS_OK) {
        if (error_.empty())
          error_ = fmt::format("line {}, column {}: {}", XML_GetCurrentLineNumber(p),
                               XML_GetCurrentColumnNumber(p), XML_ErrorString(XML_GetErrorCode(p)));
        throw ValueError(fmt::format("{} cannot be read: {}", what, error_));
      }
      off += n;
    } while (off < xml.size());
    // done_ is set only when the root closes and passes its checks.
    if (!done_) throw ValueError(fmt::format("{} cannot be read: it holds no complete message", what));
  }

  // Filled when <methodName> closes.
  std::string method;
  // One entry per <param> in a call; a reply that reads without error holds exactly one.
  std::vector<Node> params;
  // Set when a <fault> value closes.
  std::optional<Node> fault;

 private:
  struct Frame {
    El el;
    Node node;        // Value: its value; Struct: the mapping; Data: the list; Member: its value
    std::string key;  // Member: its name
    // Member or MethodCall: whether its name has been seen.
    bool has_name = false;
    // Child elements started so far; it is counted when each child opens.
    int children = 0;
  };

  // Keeps only the first reason. Every handler returns at once once error_ is set, so nothing
  // after the first problem changes the result.
  void fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    XML_StopParser(parser_, XML_FALSE);
  }

  static void on_doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Reader*>(self)->fail("a document type declaration is not accepted");
  }
  static void on_entity(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                        const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Reader*>(self)->fail("an entity declaration is not accepted");
  }
  static void on_start(void* self, const XML_Char* name, const XML_Char**) {
    static_cast<Reader*>(self)->start(name);
  }
  static void on_end(void* self, const XML_Char*) { static_cast<Reader*>(self)->end(); }
  static void on_text(void* self, const XML_Char* s, int len) {
    static_cast<Reader*>(self)->text(std::string_view(s, static_cast<size_t>(len)));
  }

  // Whether the innermost element keeps its text (else text there must be
  // blank).
  bool keeps_text() const {
    // A value with no child element yet keeps its text, which becomes a string if no typed element
    // follows.
    if (stack_.empty()) return false;
    const Frame& f = stack_.back();
    return is_scalar(f.el) || f.el == El::Name || f.el == El::MethodName ||
           (f.el == El::Value && f.children == 0);
  }

  void start(std::string_view name) {
    if (!error_.empty()) return;
    auto el = element(name);
    std::optional<El> parent;
    if (!stack_.empty()) parent = stack_.back().el;
    // A second root after the first one has closed is refused as well.
    if (!el || !allowed(parent, *el, root_) || (!parent && done_)) {
      std::string where = parent ? fmt::format(" in <{}>", name_of(*parent)) : "";
      return fail(fmt::format("unexpected element <{}>{}", xml_safe(name), where));
    }
    if (parent) {
      Frame& up = stack_.back();
      // <value>a<i4>1</i4></value> fails here: text_ holds "a" when <i4> opens. Blank text before
      // a child is fine.
      if (up.el == El::Value && !blank(text_)) return fail("a value holds both text and an element");
      if (single_child(up.el) && up.children > 0)
        return fail(fmt::format("more than one element in <{}>", name_of(up.el)));
      ++up.children;
    }
    if (*el == El::Struct || *el == El::Array) {
      // Counts the structs and arrays open now, the same bound the writer applies.
      if (containers_ >= kMaxDepth) return fail(fmt::format("tree nested deeper than {} levels", kMaxDepth));
      ++containers_;
    }
    Frame f{*el, Node(), {}, false, 0};
    if (*el == El::Struct) f.node = Node::map();
    if (*el == El::Data) f.node = Node::list();
    stack_.push_back(std::move(f));
    // The new element starts with no text; blank text gathered for the parent is dropped.
    text_.clear();
  }

  void text(std::string_view s) {
    if (!error_.empty()) return;
    if (keeps_text()) {
      // expat may deliver one element's text in several pieces, so they are appended.
      text_.append(s);
    } else if (!blank(s)) {
      fail(stack_.empty() ? "text outside the document element"
                          : fmt::format("unexpected text in <{}>", name_of(stack_.back().el)));
    }
  }

  void end() {
    if (!error_.empty()) return;
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    // up is null only for the root, whose cases never touch it, because allowed() lets only
    // MethodCall or MethodResponse stand at the top.
    Frame* up = stack_.empty() ? nullptr : &stack_.back();
    try {
      switch (f.el) {
        case El::Struct:
        case El::Array:
          --containers_;
          // A struct's mapping or an array's list becomes the node of the value that holds it; a
          // data element's list becomes its array's.
          up->node = std::move(f.node);
          break;
        case El::Data:
          up->node = std::move(f.node);
          break;
        case El::Value:
          // A value with no child element is a string of its own untrimmed text: <value> x
          // </value> gives " x ".
          if (f.children == 0) f.node = Node(std::move(text_));
          deliver(*up, std::move(f.node));
          break;
        case El::Member:
          // children counts the name and the value, and a second name has already failed at its
          // Name end. So <member><name>a</name><value/><value/></member> fails with 3 children.
          if (!f.has_name || f.children != 2) return fail("a structure member needs one name and one value");
          up->node[f.key] = std::move(f.node);
          break;
        case El::Name:
          if (up->has_name) return fail("a structure member has two names");
          up->key = std::move(text_);
          up->has_name = true;
          break;
        case El::MethodName:
          if (up->has_name) return fail("a call has two method names");
          method = std::move(text_);
          up->has_name = true;
          break;
        case El::MethodCall:
          if (!f.has_name) return fail("the call has no method name");
          done_ = true;
          break;
        case El::MethodResponse:
          if (f.children == 0) return fail("the reply holds neither a value nor a fault");
          done_ = true;
          break;
        // A call may hold any number of params; a reply exactly one.
        case El::Params:
          if (up->el == El::MethodResponse && params.size() != 1)
            return fail("a reply holds exactly one value");
          break;
        case El::Param:
        case El::Fault:
          if (f.children == 0) return fail(fmt::format("<{}> holds no value", name_of(f.el)));
          break;
        default:  // scalars
          // The scalar's text is converted into its value's node; a conversion error reaches
          // fail() through the catch below.
          up->node = scalar(f.el, text_);
      }
    } catch (const ValueError& e) {
      fail(e.what());
    }
    // Cleared after every end, so a parent never takes its child's text as its own.
    text_.clear();
  }

  // Hands a closed value to its holder. A member keeps its value in its node until it closes with
  // its key.
  void deliver(Frame& up, Node v) {
    switch (up.el) {
      case El::Param:
        params.push_back(std::move(v));
        break;
      case El::Fault:
        fault = std::move(v);
        break;
      case El::Data:
        up.node.append(std::move(v));
        break;
      default:  // a member
        up.node = std::move(v);
    }
  }

  // Either MethodCall or MethodResponse; it is the only element allowed at the top.
  El root_;
  XML_Parser parser_ = nullptr;
  std::vector<Frame> stack_;
  std::string text_;
  std::string error_;
  // Structs and arrays open now, checked against kMaxDepth.
  int containers_ = 0;
  // Set when the root closes complete; a later root is refused.
  bool done_ = false;
};

}  // namespace

Call read_call(std::string_view xml) {
  Reader r(El::MethodCall);
  r.parse(xml, "the call");
  return Call{std::move(r.method), std::move(r.params)};
}

Reply read_reply(std::string_view xml) {
  Reader r(El::MethodResponse);
  r.parse(xml, "the reply");
  Reply out;
  if (!r.fault) {
    // With no fault, the reply's single child was params, and its check ensured exactly one value.
    out.value = std::move(r.params.front());
    return out;
  }
  const Node& f = *r.fault;
  if (!f.is_map() || !f.contains("faultCode") || !f.at("faultCode").is_int() || !f.contains("faultString") ||
      !f.at("faultString").is_str())
    throw ValueError("the reply cannot be read: a fault needs a faultCode integer and a faultString text");
  const int64_t code = f.at("faultCode").as_int();
  // Integers are read as 64 bits, but a faultCode must fit the int the fault stores.
  if (code < std::numeric_limits<int32_t>::min() || code > std::numeric_limits<int32_t>::max())
    throw ValueError(
        fmt::format("the reply cannot be read: the faultCode {} is outside the 32-bit range", code));
  out.fault.emplace(static_cast<int>(code), f.at("faultString").as_str());
  // Another peer's fault may lack the member, or use the name for something
  // else; the Fault made from it bounds what it keeps.
  if (f.contains(kFaultErrorMember) && f.at(kFaultErrorMember).is_map())
    out.fault_error = f.at(kFaultErrorMember);
  return out;
}

// ---- sockets -----------------------------------------------------------------

Fd::~Fd() {
  // Negative means no descriptor, so a moved-from Fd closes nothing.
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    // Closes the current descriptor before taking the other's; a move onto itself changes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

// No seconds means no deadline; 1.5 gives now plus 1.5 s in Clock ticks.
Deadline deadline_in(std::optional<double> seconds) {
  if (!seconds) return std::nullopt;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
}

void wait_ready(int fd, short events, Deadline deadline) {
  std::optional<double> left;
  if (deadline) {
    left = std::chrono::duration<double>(*deadline - Clock::now()).count();
    // A deadline already past times out without polling.
    if (*left <= 0) throw PeerError("timed out", 0, true);
  }
  // A false result from signals::wait_fd is reported as the same timeout.
  if (!signals::wait_fd(fd, left, events)) throw PeerError("timed out", 0, true);
}

namespace {

[[noreturn]] void socket_failure(int err) {
  throw PeerError(fmt::format("[Errno {}] {}", err, std::strerror(err)), err);
}

}  // namespace

void send_all(int fd, std::string_view data, Deadline deadline) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The socket is not ready: wait until it is writable or the deadline passes, then try again.
      wait_ready(fd, POLLOUT, deadline);
    } else {
      // send returning 0 while data remains is reported as EPIPE.
      socket_failure(n < 0 ? errno : EPIPE);
    }
  }
}

// Returns false only when the peer has closed. Each call reads at most max bytes, and at most 64
// KiB, waiting on the deadline whenever nothing is ready.
bool recv_some(int fd, std::string& buf, size_t max, Deadline deadline) {
  char tmp[65536];
  for (;;) {
    ssize_t n = ::recv(fd, tmp, std::min(max, sizeof tmp), 0);
    if (n > 0) {
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_ready(fd, POLLIN, deadline);
      continue;
    }
    socket_failure(errno);
  }
}

// Never waits: it returns 0 when nothing is ready and throws when the peer has closed.
size_t recv_ready(int fd, std::string& buf, size_t max) {
  char tmp[65536];
  for (;;) {
    ssize_t n = ::recv(fd, tmp, std::min(max, sizeof tmp), MSG_DONTWAIT);
    if (n > 0) {
      buf.append(tmp, static_cast<size_t>(n));
      return static_cast<size_t>(n);
    }
    if (n == 0) throw PeerError("the peer closed the connection");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    socket_failure(errno);
  }
}

// Names match without regard to case, and the first match wins.
std::optional<std::string> Head::field(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

namespace {
std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}
}  // namespace

std::optional<Head> take_head(std::string& buf, size_t max_head, size_t& scanned) {
  // Resumes 3 bytes before the scanned end, so a terminator split across reads is still found:
  // when the last read ended in "\r\n\r", the search restarts at that first "\r".
  size_t end = buf.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
  if (end == std::string::npos) {
    // Without a terminator, max_head + 3 bytes is the most that can still be a head of max_head
    // bytes plus part of its terminator.
    if (buf.size() > max_head + 3) throw PeerError("the head is too long");
    scanned = buf.size();
    return std::nullopt;
  }
  // end is the head's length without its terminator.
  if (end > max_head) throw PeerError("the head is too long");
  Head head;
  std::string_view text(buf.data(), end);
  size_t pos = 0;
  bool first = true;
  // Ends once pos passes the size by the skipped CRLF: "A\r\nB: c" gives the start line "A" and
  // one field.
  while (pos <= text.size()) {
    size_t eol = text.find("\r\n", pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 2;
    if (first) {
      head.start_line = std::string(line);
      first = false;
      continue;
    }
    size_t colon = line.find(':');
    // A line with no colon or an empty name is refused; the value is trimmed of spaces and tabs
    // only.
    if (colon == std::string_view::npos || colon == 0) throw PeerError("a broken header line");
    head.fields.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  // Removes the head and its terminator, leaving any body bytes already read in buf.
  buf.erase(0, end + 4);
  // Reset, because the next search starts in a fresh buffer.
  scanned = 0;
  return head;
}

Head read_head(int fd, std::string& buf, size_t max_head, Deadline deadline) {
  size_t scanned = 0;
  for (;;) {
    if (auto head = take_head(buf, max_head, scanned)) return std::move(*head);
    // take_head has thrown unless buf holds at most max_head + 3 bytes, so at least one byte is
    // asked for, and recv's 0 always means a closed peer.
    if (!recv_some(fd, buf, max_head + 4 - buf.size(), deadline))
      throw PeerError("the peer closed the connection before the end of the head");
  }
}

std::optional<size_t> parse_length(const std::string& text) {
  // At most 18 digits keeps the value below 10^18, within a 64-bit size_t. Signs and blanks are
  // refused, while "007" reads as 7.
  if (text.empty() || text.size() > 18) return std::nullopt;
  size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

}  // namespace plindo::rpc::detail
