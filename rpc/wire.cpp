#include "rpc/wire.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "host/error.h"
#include "host/signals.h"

namespace plindo::rpc::detail {

// ---- memory blocks -------------------------------------------------------

MemBlock::MemBlock() {
  Env env;
  b_ = xmlrpc_mem_block_new(env.get(), 0);
  if (env.failed() || !b_) throw std::bad_alloc();
}

MemBlock::~MemBlock() {
  if (b_) xmlrpc_mem_block_free(b_);
}

std::string MemBlock::str() const {
  return std::string(static_cast<const char*>(xmlrpc_mem_block_contents(b_)), xmlrpc_mem_block_size(b_));
}

void check(Env& env, const std::string& what) {
  if (env.failed()) throw ValueError(what + ": " + xml_safe(env.message()));
}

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
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// The characters XML 1.0 allows in a document.
bool xml_char(uint32_t cp) {
  if (cp < 0x20) return cp == 0x9 || cp == 0xA || cp == 0xD;
  return cp <= 0xD7FF || (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
}

}  // namespace

bool is_xml_text(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = next_char(s, i, cp);
    if (n == 0 || !xml_char(cp)) return false;
    i += n;
  }
  return true;
}

std::string xml_safe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = next_char(s, i, cp);
    if (n != 0 && xml_char(cp) && cp <= 0xFFFF) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      size_t bad = n == 0 ? 1 : n;
      for (size_t k = 0; k < bad; ++k) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i + k]));
      i += bad;
    }
  }
  return out;
}

bool xml_nesting_within(std::string_view xml, size_t max_depth) {
  size_t depth = 0;
  size_t i = 0;
  auto skip_past = [&](std::string_view end) {
    size_t e = xml.find(end, i);
    i = e == std::string_view::npos ? xml.size() : e + end.size();
  };
  while ((i = xml.find('<', i)) != std::string_view::npos) {
    std::string_view rest = xml.substr(i);
    if (rest.substr(0, 4) == "<!--") {
      skip_past("-->");
    } else if (rest.substr(0, 9) == "<![CDATA[") {
      skip_past("]]>");
    } else if (rest.substr(0, 2) == "<?" || rest.substr(0, 2) == "<!") {
      skip_past(">");
    } else if (rest.substr(0, 2) == "</") {
      if (depth > 0) --depth;
      skip_past(">");
    } else {
      // A start tag; '>' may sit inside a quoted attribute value.
      char quote = 0;
      size_t k = i + 1;
      for (; k < xml.size(); ++k) {
        char c = xml[k];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      if (k >= xml.size() || xml[k - 1] != '/') {
        if (++depth > max_depth) return false;
      }
      i = k + 1;
    }
  }
  return true;
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64_encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kB64[v & 63] : '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = in[i + k];
      const char* p = c ? std::strchr(kB64, c) : nullptr;
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      if (!p || pad) return std::nullopt;
      v = (v << 6) | static_cast<uint32_t>(p - kB64);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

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

// Writes values as XML-RPC text. xmlrpc-c's own writer prints doubles with
// sixteen digits in fixed notation, which changes some values and turns the
// smallest into zero; this one writes the shortest text that reads back as
// the same double.
struct Writer {
  std::string& out;
  bool allow_nil;
  std::vector<std::string> path;

  std::string where() const {
    std::string w;
    for (const auto& p : path) w += p;
    return w.empty() ? "" : " at " + w;
  }

  void text(const std::string& s, const char* what) {
    if (!is_xml_text(s))
      throw ValueError(
          fmt::format("cannot marshal a {}{}: it is not valid UTF-8 or holds a character XML cannot carry",
                      what, where()));
    // xmlrpc-c's reader refuses characters beyond the Basic Multilingual
    // Plane; say so here rather than as a parse error at the other end.
    for (unsigned char c : s)
      if (c >= 0xF0)
        throw ValueError(
            fmt::format("cannot marshal a {}{}: it holds a character beyond U+FFFF", what, where()));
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
        if (i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max())
          fmt::format_to(std::back_inserter(out), "<i4>{}</i4>", i);
        else
          fmt::format_to(std::back_inserter(out), "<i8>{}</i8>", i);
        break;
      }
      case Node::Kind::Float: {
        double d = n.as_float();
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
        if (depth >= kMaxDepth) throw ValueError(too_deep() + where());
        out += "<array><data>";
        size_t i = 0;
        for (const Node& item : n.list_items()) {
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
        throw TypeError(fmt::format("cannot marshal {} objects{}", n.type_name(), where()));
    }
    out += "</value>";
  }
};

std::string read_text(xmlrpc_value* v) {
  Env env;
  const char* s = nullptr;
  size_t len = 0;
  xmlrpc_read_string_lp(env.get(), v, &len, &s);
  check(env, "cannot read a text");
  std::string out(s, len);
  std::free(const_cast<char*>(s));
  if (!is_xml_text(out)) throw ValueError("a text is not valid UTF-8");
  return out;
}

Node from(xmlrpc_value* v, int depth) {
  Env env;
  switch (xmlrpc_value_type(v)) {
    case XMLRPC_TYPE_NIL:
      return Node();
    case XMLRPC_TYPE_BOOL: {
      xmlrpc_bool b = 0;
      xmlrpc_read_bool(env.get(), v, &b);
      check(env, "cannot read a boolean");
      return Node(b != 0);
    }
    case XMLRPC_TYPE_INT: {
      int i = 0;
      xmlrpc_read_int(env.get(), v, &i);
      check(env, "cannot read an integer");
      return Node(i);
    }
    case XMLRPC_TYPE_I8: {
      xmlrpc_int64 i = 0;
      xmlrpc_read_i8(env.get(), v, &i);
      check(env, "cannot read an integer");
      return Node(static_cast<long long>(i));
    }
    case XMLRPC_TYPE_DOUBLE: {
      double d = 0;
      xmlrpc_read_double(env.get(), v, &d);
      check(env, "cannot read a number");
      return Node(d);
    }
    case XMLRPC_TYPE_STRING:
      return Node(read_text(v));
    case XMLRPC_TYPE_DATETIME: {
      const char* s = nullptr;
      xmlrpc_read_datetime_str(env.get(), v, &s);
      check(env, "cannot read a date");
      std::string out(s);
      std::free(const_cast<char*>(s));
      return Node(out);
    }
    case XMLRPC_TYPE_ARRAY: {
      if (depth >= kMaxDepth) throw ValueError(too_deep());
      int size = xmlrpc_array_size(env.get(), v);
      check(env, "cannot read an array");
      Node out = Node::list();
      auto& items = out.list_items();
      items.reserve(static_cast<size_t>(size));
      for (int i = 0; i < size; ++i) {
        Value item;
        xmlrpc_array_read_item(env.get(), v, static_cast<unsigned>(i), item.out());
        check(env, "cannot read an array");
        items.push_back(from(item.get(), depth + 1));
      }
      return out;
    }
    case XMLRPC_TYPE_STRUCT: {
      if (depth >= kMaxDepth) throw ValueError(too_deep());
      int size = xmlrpc_struct_size(env.get(), v);
      check(env, "cannot read a structure");
      Node out = Node::map();
      // By index, so the members keep the order they came in.
      for (int i = 0; i < size; ++i) {
        Value key, item;
        xmlrpc_struct_read_member(env.get(), v, static_cast<unsigned>(i), key.out(), item.out());
        check(env, "cannot read a structure");
        out[read_text(key.get())] = from(item.get(), depth + 1);
      }
      return out;
    }
    case XMLRPC_TYPE_BASE64:
      throw ValueError("base64 values are not supported");
    default:
      throw ValueError("a value of an unknown XML-RPC type");
  }
}

}  // namespace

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
  Writer w{out, true, {}};
  w.value(result, 0);
  out += "</param>\r\n</params>\r\n</methodResponse>\r\n";
  return out;
}

Node from_xmlrpc(xmlrpc_value* v) { return from(v, 0); }

std::vector<Node> params_from_xmlrpc(xmlrpc_value* array) {
  Env env;
  int size = xmlrpc_array_size(env.get(), array);
  check(env, "cannot read the parameters");
  std::vector<Node> out;
  out.reserve(static_cast<size_t>(size));
  for (int i = 0; i < size; ++i) {
    Value item;
    xmlrpc_array_read_item(env.get(), array, static_cast<unsigned>(i), item.out());
    check(env, "cannot read the parameters");
    out.push_back(from(item.get(), 0));
  }
  return out;
}

// ---- sockets -----------------------------------------------------------------

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

namespace {

void wait_ready(int fd, short events, Deadline deadline) {
  std::optional<double> left;
  if (deadline) {
    left = std::chrono::duration<double>(*deadline - Clock::now()).count();
    if (*left <= 0) throw PeerError("timed out");
  }
  if (!signals::wait_fd(fd, left, events)) throw PeerError("timed out");
}

[[noreturn]] void socket_failure(int err) {
  throw PeerError(fmt::format("[Errno {}] {}", err, std::strerror(err)), err);
}

}  // namespace

void send_all(int fd, std::string_view data, Deadline deadline) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait_ready(fd, POLLOUT, deadline);
    } else {
      socket_failure(n < 0 ? errno : EPIPE);
    }
  }
}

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

Head read_head(int fd, std::string& buf, size_t max_head, Deadline deadline) {
  size_t end;
  size_t scanned = 0;
  while ((end = buf.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0)) == std::string::npos) {
    if (buf.size() > max_head) throw PeerError("the head is too long");
    scanned = buf.size();
    if (!recv_some(fd, buf, max_head + 4 - buf.size() + 1, deadline))
      throw PeerError("the peer closed the connection before the end of the head");
  }
  if (end > max_head) throw PeerError("the head is too long");
  Head head;
  std::string_view text(buf.data(), end);
  size_t pos = 0;
  bool first = true;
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
    if (colon == std::string_view::npos || colon == 0) throw PeerError("a broken header line");
    head.fields.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  buf.erase(0, end + 4);
  return head;
}

std::optional<size_t> parse_length(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

}  // namespace plindo::rpc::detail
