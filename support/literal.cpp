/*
 * Parses one Python-style literal from text into a Node with a recursive-descent reader that
 * evaluates nothing and looks nothing up. literal_eval builds a fresh Reader over the caller's
 * text. read() skips blanks and calls value(), which picks a number, string, bracket or keyword
 * reader from the first character, then requires that nothing but blanks and comments follow. All
 * readers share one cursor, pos_: each advances it past what it consumes, and some rewind it
 * before failing so the reported offset points at the offending token. Every failure goes through
 * fail(), which raises ValueError quoting a bounded prefix of the text.
 */
#include "support/literal.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "host/error.h"

namespace plindo::glimmet::utils {

namespace {

// Python's own parser gives up at about 200 nested brackets.
constexpr int kMaxDepth = 100;
// How much of the text an error quotes: a hostile value can be megabytes.
constexpr size_t kQuotedText = 200;

// Bytes with the high bit set count as name characters, so a name written in non-ASCII UTF-8 is
// read as a whole word and then refused as a name, not as a stray byte.
bool is_ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); }
bool is_ident_char(char c) { return is_ident_start(c) || std::isdigit(static_cast<unsigned char>(c)); }

// Encodes a code point as one to four UTF-8 bytes; code_point has already refused values above
// 0x10FFFF and surrogates. Example: 0xE9 gives 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) =
// 0xA9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Holds a reference to the text, not a copy, so it must not outlive that string; literal_eval uses
// it only within one call.
class Reader {
 public:
  explicit Reader(const std::string& text) : s_(text) {}

  // The whole text must be exactly one value: blanks and # comments may surround it, and anything
  // else after it fails with the offset of the extra text.
  Node read() {
    skip_space();
    if (at_end()) fail("no value");
    Node v = value(0);
    skip_space();
    if (!at_end()) fail("unexpected text after the value");
    return v;
  }

 private:
  // The message quotes at most kQuotedText characters and adds '...' when the text was cut, so a
  // 100000-character input still gives a short error; the offset is pos_ at the moment of failure.
  [[noreturn]] void fail(const std::string& what) const {
    std::string shown = s_.size() > kQuotedText ? s_.substr(0, kQuotedText) : s_;
    throw ValueError("not a literal: " + py_repr_str(shown) + (s_.size() > kQuotedText ? "..." : "") + " (" +
                     what + " at offset " + std::to_string(pos_) + ")");
  }

  bool at_end() const { return pos_ >= s_.size(); }
  // Past the end this returns '\0', so lookahead such as peek(2) never reads out of range; it
  // simply fails to match.
  char peek(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }

  void skip_space() {
    while (!at_end()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        ++pos_;
      } else if (c == '\\' && (peek(1) == '\n' || (peek(1) == '\r' && peek(2) == '\n'))) {
        pos_ += peek(1) == '\n' ? 2 : 3;
      } else if (c == '#') {
        while (!at_end() && peek() != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  // depth counts the enclosing brackets and is checked first, so a run of 100000 '[' fails at
  // value(101), at offset 101, before recursion goes deeper.
  Node value(int depth) {
    if (depth > kMaxDepth) fail("nested deeper than " + std::to_string(kMaxDepth) + " levels");
    char c = peek();
    // Only one sign is taken, and blanks may follow it: '+ 7' gives 7, while '--1' and '-True'
    // fail because the sign is not followed by a digit.
    if (c == '+' || c == '-') {
      bool negative = c == '-';
      ++pos_;
      skip_space();
      char d = peek();
      if (std::isdigit(static_cast<unsigned char>(d)) ||
          (d == '.' && std::isdigit(static_cast<unsigned char>(peek(1))))) {
        return number(negative);
      }
      fail("a sign applies to numbers only");
    }
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (c == '.' && std::isdigit(static_cast<unsigned char>(peek(1))))) {
      return number(false);
    }
    if (c == '[') return sequence(depth, ']');
    if (c == '(') return parenthesised(depth);
    if (c == '{') return braces(depth);
    if (c == '\'' || c == '"') return strings();
    // A word directly followed by a quote is a string prefix such as r or u, so the cursor goes
    // back and strings() reads the prefix and the text together.
    if (is_ident_start(c)) {
      size_t start = pos_;
      std::string word = identifier();
      if (peek() == '\'' || peek() == '"') {
        pos_ = start;
        return strings();
      }
      if (word == "True") return Node(true);
      if (word == "False") return Node(false);
      if (word == "None") return Node();
      // set() with nothing inside is the empty set and comes back as an empty list, like every
      // set; set(1) falls through to the name failure.
      if (word == "set") {
        skip_space();
        if (peek() == '(') {
          ++pos_;
          skip_space();
          if (peek() == ')') {
            ++pos_;
            return Node::list();
          }
        }
      }
      // Rewinding makes the reported offset that of the name's first character.
      pos_ = start;
      fail("name " + py_repr_str(word) + " is not a literal");
    }
    if (at_end()) fail("unexpected end");
    fail("unexpected " + py_repr_str(std::string(1, c)));
  }

  std::string identifier() {
    size_t start = pos_;
    while (!at_end() && is_ident_char(peek())) ++pos_;
    return s_.substr(start, pos_ - start);
  }

  // Digits with single underscores between them; returns them without the underscores.
  std::string digits(bool (*ok)(char)) {
    std::string out;
    if (!ok(peek())) fail("digit expected");
    while (true) {
      out += peek();
      ++pos_;
      // An underscore is consumed only when a valid digit follows it. So '1_000' gives '1000',
      // while for '1__0' the loop stops at the first underscore and end_of_number then rejects it
      // as an invalid number.
      if (peek() == '_' && ok(peek(1))) {
        ++pos_;
        continue;
      }
      if (!ok(peek())) break;
    }
    return out;
  }

  static bool dec(char c) { return c >= '0' && c <= '9'; }
  static bool hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
  static bool oct(char c) { return c >= '0' && c <= '7'; }
  static bool bin(char c) { return c == '0' || c == '1'; }

  // digits() has already checked every character, so strtoull reads them all, and ERANGE flags a
  // magnitude past unsigned 64 bits. The sign is applied afterwards, which lets a negative value
  // go one beyond the positive limit: '-9223372036854775808' gives mag = max_pos + 1 and so
  // INT64_MIN, while the same digits without a sign fail.
  Node make_int(const std::string& digits_text, int base, bool negative) {
    errno = 0;
    unsigned long long mag = std::strtoull(digits_text.c_str(), nullptr, base);
    if (errno == ERANGE) fail("integer beyond 64 bits");
    const auto max_pos = static_cast<unsigned long long>(std::numeric_limits<int64_t>::max());
    if (negative) {
      if (mag > max_pos + 1) fail("integer beyond 64 bits");
      return Node(mag == max_pos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag));
    }
    if (mag > max_pos) fail("integer beyond 64 bits");
    return Node(static_cast<int64_t>(mag));
  }

  // A number must end at something that cannot continue a name: '1j' fails as complex, and in
  // '0x1G' the hex digits stop at G, which then fails here as invalid.
  void end_of_number() {
    if (peek() == 'j' || peek() == 'J') fail("complex numbers are not supported");
    if (is_ident_char(peek())) fail("invalid number");
  }

  Node number(bool negative) {
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X' || peek(1) == 'o' || peek(1) == 'O' ||
                          peek(1) == 'b' || peek(1) == 'B')) {
      char kind = static_cast<char>(std::tolower(static_cast<unsigned char>(peek(1))));
      pos_ += 2;
      // One underscore may sit between the prefix and the first digit, as in 0x_1F.
      if (peek() == '_') ++pos_;
      std::string d = digits(kind == 'x' ? hex : kind == 'o' ? oct : bin);
      end_of_number();
      return make_int(d, kind == 'x' ? 16 : kind == 'o' ? 8 : 2, negative);
    }
    std::string text;
    bool is_float = false;
    // The integer part is optional ('.5'), and so are the digits after a point ('5.'); either way
    // the point makes the value a float.
    if (dec(peek())) text = digits(dec);
    if (peek() == '.') {
      is_float = true;
      ++pos_;
      text += '.';
      if (dec(peek())) text += digits(dec);
    }
    // An e counts as an exponent only when a digit, or a sign and then a digit, follows. Otherwise
    // it stays unread and end_of_number refuses it, so '1e' fails.
    if ((peek() == 'e' || peek() == 'E') &&
        (dec(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && dec(peek(2))))) {
      is_float = true;
      text += 'e';
      ++pos_;
      if (peek() == '+' || peek() == '-') {
        text += peek();
        ++pos_;
      }
      text += digits(dec);
    }
    end_of_number();
    if (is_float) {
      // strtod gives infinity on overflow, so '1e400' reads as inf rather than failing.
      double d = std::strtod(text.c_str(), nullptr);
      return Node(negative ? -d : d);
    }
    // Zeros alone pass ('00' is 0), but a zero followed by other digits, as in '007', is refused.
    if (text.size() > 1 && text[0] == '0' && text.find_first_not_of('0') != std::string::npos) {
      fail("leading zeros in a decimal integer");
    }
    return make_int(text, 10, negative);
  }

  // Reads one or more adjacent quoted texts, each with its own prefix, and joins them: 'a' "b"
  // gives ab. Prefix letters are lower-cased before the check, so R and U work too.
  Node strings() {
    std::string out;
    bool any = false;
    while (true) {
      size_t start = pos_;
      std::string prefix;
      while (std::isalpha(static_cast<unsigned char>(peek()))) {
        prefix += static_cast<char>(std::tolower(static_cast<unsigned char>(peek())));
        ++pos_;
      }
      // Letters with no quote after them end the run, and the cursor goes back so that read()
      // reports them as text after the value.
      if (peek() != '\'' && peek() != '"') {
        pos_ = start;
        break;
      }
      bool raw = false;
      if (prefix == "r") {
        raw = true;
      } else if (prefix == "b" || prefix == "rb" || prefix == "br") {
        pos_ = start;
        fail("bytes are not supported");
      } else if (!prefix.empty() && prefix != "u") {
        pos_ = start;
        fail("string prefix " + py_repr_str(prefix) + " is not a literal");
      }
      out += string_body(raw);
      any = true;
      skip_space();
    }
    if (!any) fail("string expected");
    return Node(out);
  }

  std::string string_body(bool raw) {
    char q = peek();
    // Three equal quotes open a triple-quoted text; an empty text '' is not taken for one because
    // the third character must match as well.
    bool triple = peek(1) == q && peek(2) == q;
    pos_ += triple ? 3 : 1;
    std::string out;
    while (true) {
      if (at_end()) fail("unterminated string");
      char c = peek();
      // Inside a triple-quoted text a lone quote is ordinary content; only three in a row close
      // it.
      if (c == q && (!triple || (peek(1) == q && peek(2) == q))) {
        pos_ += triple ? 3 : 1;
        return out;
      }
      if (c == '\n' && !triple) fail("unterminated string");
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      char e = peek(1);
      // A backslash as the very last character leaves nothing to escape, so the text is
      // unterminated.
      if (pos_ + 1 >= s_.size()) fail("unterminated string");
      if (raw) {
        // A backslash keeps the quote from ending the text but stays in it.
        out += c;
        out += e;
        pos_ += 2;
        continue;
      }
      pos_ += 2;
      switch (e) {
        // Backslash-newline continues the text on the next line and adds nothing to it.
        case '\n':
          break;
        case '\\':
          out += '\\';
          break;
        case '\'':
          out += '\'';
          break;
        case '"':
          out += '"';
          break;
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'v':
          out += '\v';
          break;
        case 'x':
          code_point(out, hex_escape(2));
          break;
        case 'u':
          code_point(out, hex_escape(4));
          break;
        case 'U':
          code_point(out, hex_escape(8));
          break;
        case 'N':
          fail("named escapes are not supported");
        default:
          // Reads up to three octal digits, counting the one already read: '\101' gives 1*64 + 0*8
          // + 1 = 65, which is 'A'. A backslash before any other character is kept along with it,
          // so '\q' stays two characters.
          if (oct(e)) {
            uint32_t v = static_cast<uint32_t>(e - '0');
            for (int i = 0; i < 2 && oct(peek()); ++i, ++pos_)
              v = v * 8 + static_cast<uint32_t>(peek() - '0');
            code_point(out, v);
          } else {
            out += '\\';
            out += e;
          }
      }
    }
  }

  // Reads exactly n hex digits and fails on fewer, so '\x4' followed by a quote is refused. The
  // result is treated as a code point, so \x80 through \xFF become two UTF-8 bytes, not single raw
  // bytes.
  uint32_t hex_escape(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      char c = peek();
      if (!hex(c)) fail("truncated \\x, \\u or \\U escape");
      v = v * 16 + static_cast<uint32_t>(
                       std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
      ++pos_;
    }
    return v;
  }

  // Surrogate halves cannot stand alone in UTF-8, and values past 0x10FFFF are not code points, so
  // both are refused before encoding.
  void code_point(std::string& out, uint32_t cp) {
    if (cp > 0x10FFFF) fail("escape beyond the Unicode range");
    if (cp >= 0xD800 && cp <= 0xDFFF) fail("a lone surrogate cannot be represented");
    append_utf8(out, cp);
  }

  // [a, b] and the inside of (a, b): values separated by commas, an optional
  // trailing comma. Returns whether a comma was seen, for tuples.
  bool items(int depth, char close, Node& list) {
    // Starts on the opening bracket and consumes the closing one, parsing each element one level
    // deeper. '[1,,2]' fails at the second comma as an unexpected character, '[1 2]' at the
    // missing separator, and '[1, 2' at the end of the text.
    bool comma = false;
    ++pos_;
    skip_space();
    while (peek() != close) {
      if (at_end()) fail("missing " + py_repr_str(std::string(1, close)));
      list.append(value(depth + 1));
      skip_space();
      if (peek() == ',') {
        comma = true;
        ++pos_;
        skip_space();
      } else if (peek() != close) {
        fail("',' or " + py_repr_str(std::string(1, close)) + " expected");
      }
    }
    ++pos_;
    return comma;
  }

  Node sequence(int depth, char close) {
    Node list = Node::list();
    items(depth, close, list);
    return list;
  }

  Node parenthesised(int depth) {
    Node list = Node::list();
    bool comma = items(depth, ')', list);
    // (x) is x itself; (), (x,) and (x, y) are tuples.
    if (list.size() == 1 && !comma) return list[size_t{0}];
    return list;
  }

  // Lists and maps are refused as mapping keys or set members, and so are tuples, since they are
  // stored as lists.
  void require_hashable(const Node& v, const char* what) {
    if (v.is_list() || v.is_map()) fail(std::string("unhashable ") + v.type_name() + " as " + what);
  }

  // A ':' after the first value makes the braces a mapping; otherwise they hold a set. '{}' is the
  // empty mapping.
  Node braces(int depth) {
    ++pos_;
    skip_space();
    if (peek() == '}') {
      ++pos_;
      return Node::map();
    }
    Node first = value(depth + 1);
    skip_space();
    if (peek() == ':') {
      Node map = Node::map();
      Node key = first;
      while (true) {
        require_hashable(key, "a mapping key");
        ++pos_;  // the ':'
        skip_space();
        if (at_end()) fail("missing '}'");
        Node v = value(depth + 1);
        // The mapping's keys are text: other keys go in by their text form.
        map[key.str()] = v;
        skip_space();
        if (peek() == ',') {
          ++pos_;
          skip_space();
        } else if (peek() != '}') {
          fail("',' or '}' expected");
        }
        if (peek() == '}') break;
        if (at_end()) fail("missing '}'");
        // After a comma another key must follow, with its ':'; '{1: 2, 3}' fails here with "':'
        // expected".
        key = value(depth + 1);
        skip_space();
        if (peek() != ':') fail("':' expected");
      }
      ++pos_;
      return map;
    }
    // A set: kept as a list without repeats, in the order written.
    Node set = Node::list();
    // Repeats are found by a linear scan using Node equality and the first occurrence is kept, so
    // '{1, 2, 1}' gives [1, 2].
    auto add = [&](const Node& v) {
      require_hashable(v, "a set member");
      for (const auto& existing : set.list_items()) {
        if (existing == v) return;
      }
      set.append(v);
    };
    add(first);
    while (true) {
      if (peek() == ',') {
        ++pos_;
        skip_space();
      } else if (peek() != '}') {
        fail("',' or '}' expected");
      }
      if (peek() == '}') break;
      if (at_end()) fail("missing '}'");
      add(value(depth + 1));
      skip_space();
    }
    ++pos_;
    return set;
  }

  const std::string& s_;
  size_t pos_ = 0;
};

}  // namespace

// Each call gets its own Reader and cursor, so calls share no state.
Node literal_eval(const std::string& text) { return Reader(text).read(); }

}  // namespace plindo::glimmet::utils
