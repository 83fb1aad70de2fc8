#include "rpc/xmlrpc.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xmlrpc-c/server.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/signals.h"
#include "rpc/wire.h"

namespace plindo::rpc {

using namespace detail;

namespace {

// Longest head of an HTTP message either end accepts.
constexpr size_t kMaxHead = 64 * 1024;
// Container levels xmlrpc-c itself admits while parsing; the tree conversion
// enforces kMaxDepth exactly, this only has to let it through.
constexpr size_t kParseNesting = kMaxDepth + 2;

// xmlrpc-c bounds the XML it parses with process-wide limits (64 levels and
// 512 KiB by default, too little for a testbed); both ends bound their
// messages themselves, so the parser is given what the message needs.
void set_parse_limits(size_t xml_size) {
  xmlrpc_limit_set(XMLRPC_NESTING_LIMIT_ID, kParseNesting);
  xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, std::max<size_t>(xml_size + 1, XMLRPC_XML_SIZE_LIMIT_DEFAULT));
}

[[noreturn]] void throw_errno(int err, const std::string& what) {
  std::string msg = fmt::format("[Errno {}] {}: {}", err, std::strerror(err), what);
  if (err == ECONNREFUSED) throw ConnectionRefusedError(msg);
  if (err == ECONNRESET || err == EPIPE) throw ConnectionResetError(msg);
  throw OSError(msg);
}

std::string fault_text(const std::exception_ptr& e) {
  return exception_type_name(e) + ": " + exception_message(e);
}

std::string fault_xml(int code, const std::string& text) {
  Env fault;
  xmlrpc_env_set_fault(fault.get(), code, xml_safe(text).c_str());
  MemBlock out;
  Env env;
  xmlrpc_serialize_fault(env.get(), out.get(), fault.get());
  if (!env.failed()) return out.str();
  // Never reached with a text made safe above; a fault must still go out.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodResponse><fault><value><struct>"
         "<member><name>faultCode</name><value><i4>1</i4></value></member>"
         "<member><name>faultString</name><value><string>Exception: the fault could not be "
         "written</string></value>"
         "</member></struct></value></fault></methodResponse>\r\n";
}

std::string http_message(std::string_view start_line, std::string_view fields, std::string_view body) {
  return fmt::format("{}\r\n{}Content-Length: {}\r\n\r\n{}", start_line, fields, body.size(), body);
}

bool is_introspection(const std::string& m) {
  return m == "system.listMethods" || m == "system.methodHelp" || m == "system.methodSignature";
}

// A name as the registry of error kinds knows them: "KeyError",
// "plindo.Thing", "std::bad_alloc".
bool is_type_name(const std::string& s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != ':') return false;
  return true;
}

}  // namespace

// ---- Fault -----------------------------------------------------------------

Fault::Fault(int code, std::string fault_string) : Error(std::move(fault_string), "Fault"), code_(code) {}

std::exception_ptr Fault::rebuilt() const {
  const std::string& s = fault_string();
  size_t sep = s.find(": ");
  std::string type = sep == std::string::npos ? "" : s.substr(0, sep);
  if (!is_type_name(type)) return std::make_exception_ptr(RuntimeError(s));
  return exception_from_tree(Node::map({{"type", type}, {"message", s.substr(sep + 2)}}));
}

std::string make_secret() {
  unsigned char raw[32];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "getrandom");
    }
    got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// ---- Server ------------------------------------------------------------------

struct Server::Impl {
  Fd listener;
  int port = 0;
  std::string secret;
  std::string path;
  Dispatch dispatch;
  xmlrpc_registry* registry = nullptr;

  ~Impl() {
    if (registry) xmlrpc_registry_free(registry);
  }

  void serve(int fd, const Server& s);
  bool authorised(const Head& head) const;
  std::string answer(const std::string& body);
};

Server::Server(std::string secret, int port, std::string path) : impl_(std::make_unique<Impl>()) {
  if (secret.empty()) throw ValueError("the XML-RPC server needs a secret");
  impl_->secret = std::move(secret);
  impl_->path = std::move(path);
  impl_->listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (impl_->listener.get() < 0) throw_errno(errno, "cannot make a socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = impl_->listener.get();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw_errno(errno, fmt::format("cannot bind 127.0.0.1:{}", port));
  if (::listen(fd, SOMAXCONN) != 0) throw_errno(errno, "cannot listen");
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) throw_errno(errno, "getsockname");
  impl_->port = ntohs(addr.sin_port);
}

Server::~Server() = default;

int Server::port() const { return impl_->port; }
int Server::listen_fd() const { return impl_->listener.get(); }

void Server::register_introspection() {
  if (impl_->registry) return;
  Env env;
  impl_->registry = xmlrpc_registry_new(env.get());
  check(env, "cannot make the XML-RPC registry");
}

void Server::register_instance(Dispatch dispatch) { impl_->dispatch = std::move(dispatch); }

void Server::handle_request() {
  int c = ::accept4(impl_->listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  // Nothing waiting, or a connection that died in the queue: nothing to serve.
  if (c < 0) return;
  Fd conn(c);
  try {
    impl_->serve(conn.get(), *this);
  } catch (const PeerError&) {
    // The peer's problem costs its connection only.
  }
}

bool Server::Impl::authorised(const Head& head) const {
  auto field = head.field("Authorization");
  if (!field) return false;
  size_t sp = field->find(' ');
  if (sp == std::string::npos || strncasecmp(field->c_str(), "Basic", sp) != 0 || sp != 5) return false;
  size_t b = field->find_first_not_of(' ', sp);
  auto decoded = base64_decode(b == std::string::npos ? "" : std::string_view(*field).substr(b));
  if (!decoded) return false;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  // The user name is not checked: the secret alone identifies the peer.
  return equal_constant_time(std::string_view(*decoded).substr(colon + 1), secret);
}

void Server::Impl::serve(int fd, const Server& s) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(s.read_timeout_sec));
  std::string buf;
  Head head = read_head(fd, buf, kMaxHead, deadline);

  auto reply = [&](int code, std::string_view reason, std::string_view extra = "") {
    std::string body = fmt::format("{} {}\n", code, reason);
    send_all(fd,
             http_message(fmt::format("HTTP/1.0 {} {}", code, reason),
                          fmt::format("Server: plindo-rpc\r\n{}Content-Type: text/plain\r\n", extra), body),
             deadline);
  };

  // METHOD SP TARGET SP HTTP/1.x
  size_t a = head.start_line.find(' ');
  size_t b = a == std::string::npos ? a : head.start_line.find(' ', a + 1);
  if (b == std::string::npos || head.start_line.compare(b + 1, 7, "HTTP/1.") != 0)
    return reply(400, "Bad Request");
  std::string method = head.start_line.substr(0, a);
  std::string target = head.start_line.substr(a + 1, b - a - 1);
  if (method != "POST") return reply(501, "Unsupported method");
  if (head.field("Transfer-Encoding")) return reply(501, "Unsupported transfer encoding");
  auto length_field = head.field("Content-Length");
  if (!length_field) return reply(411, "Length Required");
  auto length = parse_length(*length_field);
  if (!length) return reply(400, "Bad Request");
  if (*length > s.max_request_bytes) return reply(413, "Request Entity Too Large");

  // A refused request is read to its end before the answer, so that the
  // answer is not lost to a reset caused by unread data.
  auto drain = [&] {
    size_t seen = buf.size();
    buf.clear();
    while (seen < *length) {
      if (!recv_some(fd, buf, *length - seen, deadline)) break;
      seen += buf.size();
      buf.clear();
    }
  };
  if (target != path) {
    drain();
    return reply(404, "No such page");
  }
  if (!authorised(head)) {
    drain();
    return reply(401, "Unauthorized", "WWW-Authenticate: Basic realm=\"rpc\"\r\n");
  }

  buf.reserve(*length);
  while (buf.size() < *length) {
    if (!recv_some(fd, buf, *length - buf.size(), deadline))
      throw PeerError("the peer closed the connection before the end of the request");
  }
  buf.resize(*length);

  std::string response;
  try {
    response = answer(buf);
  } catch (const std::exception&) {
    // Whatever goes wrong inside the call layer is this request's fault, not
    // the serve loop's end.
    response = fault_xml(1, fault_text(std::current_exception()));
  }
  buf.clear();
  buf.shrink_to_fit();
  auto write_deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(s.read_timeout_sec));
  send_all(fd, http_message("HTTP/1.0 200 OK", "Server: plindo-rpc\r\nContent-Type: text/xml\r\n", response),
           write_deadline);
  ::shutdown(fd, SHUT_WR);
}

std::string Server::Impl::answer(const std::string& body) {
  if (!xml_nesting_within(body, kMaxXmlNesting))
    return fault_xml(XMLRPC_PARSE_ERROR, fmt::format("the call nests deeper than {} levels", kMaxDepth));
  set_parse_limits(body.size());
  Env env;
  const char* name = nullptr;
  Value params;
  xmlrpc_parse_call(env.get(), body.data(), body.size(), &name, params.out());
  if (env.failed()) return fault_xml(env.code(), env.message());
  std::string method(name);
  std::free(const_cast<char*>(name));

  if (registry && is_introspection(method)) {
    xmlrpc_mem_block* out = nullptr;
    Env penv;
    xmlrpc_registry_process_call2(penv.get(), registry, body.data(), body.size(), nullptr, &out);
    if (penv.failed() || !out) return fault_xml(penv.code(), penv.message());
    std::string reply = MemBlock(out).str();
    if (method != "system.listMethods") return reply;
    // The registry also lists its other built-ins (multicall, shutdown, ...),
    // which this server does not offer: those names go to the dispatch.
    Value listed;
    int code = 0;
    const char* fault_string = nullptr;
    xmlrpc_parse_response2(penv.get(), reply.data(), reply.size(), listed.out(), &code, &fault_string);
    if (penv.failed() || fault_string) {
      std::free(const_cast<char*>(fault_string));
      return reply;
    }
    Node all = from_xmlrpc(listed.get());
    Node names = Node::list();
    for (const Node& n : all.list_items())
      if (n.is_str() && is_introspection(n.as_str())) names.append(n);
    return write_response(names);
  }

  std::vector<Node> args;
  try {
    args = params_from_xmlrpc(params.get());
  } catch (const std::exception&) {
    return fault_xml(1, fault_text(std::current_exception()));
  }
  if (!dispatch) return fault_xml(1, fmt::format("Exception: method \"{}\" is not supported", method));

  Node result;
  try {
    result = dispatch(method, args);
  } catch (const KeyboardInterrupt&) {
    throw;
  } catch (const SystemExit&) {
    throw;
  } catch (...) {
    return fault_xml(1, fault_text(std::current_exception()));
  }
  try {
    return write_response(result);
  } catch (const std::exception&) {
    return fault_xml(1, fault_text(std::current_exception()));
  }
}

// ---- ServerProxy ---------------------------------------------------------------

ServerProxy::ServerProxy(std::string host, int port, std::string secret, std::string path)
    : host_(std::move(host)), port_(port), secret_(std::move(secret)), path_(std::move(path)) {}

ServerProxy::~ServerProxy() = default;

namespace {

bool is_loopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// Connects to the first loopback address of `host` that accepts. The secret
// travels in the clear, so no other address is ever tried.
Fd connect_to(const std::string& host, int port, Deadline deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) throw OSError(fmt::format("[Errno {}] {}: {}", rc, gai_strerror(rc), host));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  int last = 0;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (!is_loopback(ai->ai_addr)) continue;
    Fd sock(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.get() < 0) {
      last = errno;
      continue;
    }
    if (::connect(sock.get(), ai->ai_addr, ai->ai_addrlen) == 0) return sock;
    if (errno != EINPROGRESS && errno != EINTR) {
      last = errno;
      continue;
    }
    std::optional<double> left;
    if (deadline) left = std::max(0.0, std::chrono::duration<double>(*deadline - Clock::now()).count());
    if (!signals::wait_fd(sock.get(), left, POLLOUT)) throw PeerError("timed out");
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) return sock;
    last = err;
  }
  if (last == 0) throw OSError(fmt::format("{}: not an address of this machine's loopback", host));
  throw_errno(last, fmt::format("{}:{}", host, port));
}

}  // namespace

Node ServerProxy::call(const std::string& method, const std::vector<Node>& params,
                       std::optional<double> timeout) {
  std::string body = write_call(method, params);

  std::string where = fmt::format("{}:{}{}", host_, port_, path_);
  Deadline deadline;
  if (timeout)
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(std::max(0.0, *timeout)));
  // A wait that ran out is the caller's time-out, not a fault of the peer.
  auto check_deadline = [&] {
    if (deadline && Clock::now() >= *deadline)
      throw TimeoutError(fmt::format("{}: no reply within {} s", where, *timeout));
  };
  Fd sock;
  try {
    sock = connect_to(host_, port_, deadline);
  } catch (const PeerError& e) {
    check_deadline();
    throw OSError(fmt::format("{}: {}", where, e.what()));
  }
  std::string buf;
  Head head;
  try {
    send_all(sock.get(),
             http_message(fmt::format("POST {} HTTP/1.0", path_),
                          fmt::format("Host: {}:{}\r\nUser-Agent: plindo-rpc\r\nContent-Type: text/xml\r\n"
                                      "Authorization: Basic {}\r\n",
                                      host_, port_, base64_encode(":" + secret_)),
                          body),
             deadline);
    body.clear();
    head = read_head(sock.get(), buf, kMaxHead, deadline);
  } catch (const PeerError& e) {
    if (e.err != 0) throw_errno(e.err, where);
    check_deadline();
    // A server that hangs up before answering at all is going away, as a
    // reset says; a broken answer is a protocol fault.
    if (buf.empty()) throw ConnectionResetError(fmt::format("{}: {}", where, e.what()));
    throw ProtocolError(fmt::format("{}: {}", where, e.what()));
  }

  // HTTP/1.x SP CODE SP REASON
  const std::string& line = head.start_line;
  size_t sp = line.find(' ');
  if (line.rfind("HTTP/1.", 0) != 0 || sp == std::string::npos || line.size() < sp + 4)
    throw ProtocolError(fmt::format("{}: not an HTTP reply", where));
  std::string code = line.substr(sp + 1, 3);
  std::string reason = line.size() > sp + 5 ? line.substr(sp + 5) : "";
  if (code != "200") throw ProtocolError(fmt::format("{}: {} {}", where, code, xml_safe(reason)));

  std::optional<size_t> length;
  if (auto f = head.field("Content-Length")) {
    length = parse_length(*f);
    if (!length) throw ProtocolError(fmt::format("{}: a broken Content-Length", where));
  }
  if (length && *length > max_response_bytes)
    throw ProtocolError(fmt::format("{}: the reply is larger than {} bytes", where, max_response_bytes));
  try {
    size_t want = length ? *length : max_response_bytes + 1;
    while (buf.size() < want) {
      if (!recv_some(sock.get(), buf, want - buf.size(), deadline)) break;
    }
  } catch (const PeerError& e) {
    if (e.err != 0) throw_errno(e.err, where);
    check_deadline();
    throw ProtocolError(fmt::format("{}: {}", where, e.what()));
  }
  if (length && buf.size() < *length) throw ProtocolError(fmt::format("{}: the reply was cut short", where));
  if (buf.size() > max_response_bytes)
    throw ProtocolError(fmt::format("{}: the reply is larger than {} bytes", where, max_response_bytes));
  if (length) buf.resize(*length);

  if (!xml_nesting_within(buf, kMaxXmlNesting))
    throw ProtocolError(fmt::format("{}: the reply nests deeper than {} levels", where, kMaxDepth));
  set_parse_limits(buf.size());
  Env env;
  Value result;
  int fault_code = 0;
  const char* fault_string = nullptr;
  xmlrpc_parse_response2(env.get(), buf.data(), buf.size(), result.out(), &fault_code, &fault_string);
  if (env.failed())
    throw ProtocolError(fmt::format("{}: a malformed reply: {}", where, xml_safe(env.message())));
  if (fault_string) {
    std::string text(fault_string);
    std::free(const_cast<char*>(fault_string));
    throw Fault(fault_code, std::move(text));
  }
  try {
    return from_xmlrpc(result.get());
  } catch (const std::exception& e) {
    throw ProtocolError(fmt::format("{}: the reply cannot be read: {}", where, e.what()));
  }
}

}  // namespace plindo::rpc
