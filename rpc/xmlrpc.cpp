#include "rpc/xmlrpc.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "rpc/wire.h"

namespace plindo::rpc {

using namespace detail;

namespace {

// Longest head of an HTTP message either end accepts.
constexpr size_t kMaxHead = 64 * 1024;
[[noreturn]] void throw_errno(int err, const std::string& what) {
  std::string msg = fmt::format("[Errno {}] {}: {}", err, std::strerror(err), what);
  if (err == ECONNREFUSED) throw ConnectionRefusedError(msg);
  if (err == ECONNRESET || err == EPIPE) throw ConnectionResetError(msg);
  throw OSError(msg);
}

std::string fault_text(const std::exception_ptr& e) {
  return exception_type_name(e) + ": " + exception_message(e);
}

// Fault code 1 for a failed request: "<type name>: <message>", as every
// XML-RPC peer reads it, and the error's tree beside it, so that our own
// client gets the error back whole (its stack where it was raised, its cause
// chain).
std::string fault_for(const std::exception_ptr& e) {
  Node tree;
  try {
    tree = exception_to_tree(e);
  } catch (const std::exception&) {
    // A tree that cannot be made leaves the fault as any peer knows it.
  }
  try {
    return write_fault(1, fault_text(e), tree);
  } catch (const std::exception&) {
    return write_fault(1, fault_text(e));
  }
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

Fault::Fault(int code, std::string fault_string, Node error)
    : Error(std::move(fault_string), "Fault"), code_(code), error_(bounded_error_tree(error)) {}

std::exception_ptr Fault::rebuilt() const {
  if (error_.is_map()) return exception_from_tree(error_);
  const std::string& s = fault_string();
  size_t sep = s.find(": ");
  std::string type = sep == std::string::npos ? "" : s.substr(0, sep);
  // The string carries no stack; where it is rebuilt here says nothing of the error.
  if (!is_type_name(type)) return exception_from_tree(Node::map({{"type", "RuntimeError"}, {"message", s}}));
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

namespace {

// A connection whose request is being read. Each is read without waiting,
// whenever it has sent something, under its own deadline and size bounds, so
// no peer can hold up another.
struct Conn {
  enum class State { Head, Body, Drain, Ready, Done };
  Fd fd;
  Clock::time_point deadline;
  State state = State::Head;
  std::string buf;
  size_t scanned = 0;  // of the head in `buf`
  size_t length = 0;   // of the body, once the head is read
  size_t drained = 0;  // Drain: body bytes read and thrown away
  int refusal = 0;     // Drain: the status answered once the body is read
};

// Bytes one connection may have read per pass, so that a large body does
// not hold up the others for long.
constexpr size_t kPassBytes = 1 << 20;
// Connections one pass may accept.
constexpr size_t kAcceptsPerPass = 256;

}  // namespace

struct Server::Impl {
  Fd listener;
  // Readable when handle_request has work: the listener, every connection
  // being read, and `wake` (set while a complete request waits its turn).
  Fd poller;
  Fd wake;
  bool woken = false;
  int port = 0;
  std::string secret;
  std::string path;
  Dispatch dispatch;
  bool introspection = false;
  // In the order they were accepted.
  std::vector<std::unique_ptr<Conn>> pending;

  void watch(int fd);
  void unwatch(int fd);
  void set_woken(bool on);
  void accept_new(const Server& s);
  void advance(Conn& c, const Server& s);
  void on_head(Conn& c, const Head& head, const Server& s);
  void serve(Conn& c, const Server& s);
  bool authorised(const Head& head) const;
  std::string answer(const std::string& body);
  std::string introspect(const std::string& method, const std::vector<Node>& params) const;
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
  impl_->poller = Fd(::epoll_create1(EPOLL_CLOEXEC));
  if (impl_->poller.get() < 0) throw_errno(errno, "cannot make an epoll instance");
  impl_->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (impl_->wake.get() < 0) throw_errno(errno, "cannot make an eventfd");
  impl_->watch(fd);
  impl_->watch(impl_->wake.get());
}

Server::~Server() = default;

int Server::port() const { return impl_->port; }
int Server::ready_fd() const { return impl_->poller.get(); }

void Server::register_introspection() { impl_->introspection = true; }

void Server::register_instance(Dispatch dispatch) { impl_->dispatch = std::move(dispatch); }

void Server::Impl::watch(int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (::epoll_ctl(poller.get(), EPOLL_CTL_ADD, fd, &ev) != 0) throw_errno(errno, "cannot watch a socket");
}

// Before every close: a forked child may hold a copy of the socket, and a
// socket closed here but still watched would keep the poller readable.
void Server::Impl::unwatch(int fd) { ::epoll_ctl(poller.get(), EPOLL_CTL_DEL, fd, nullptr); }

void Server::Impl::set_woken(bool on) {
  if (on == woken) return;
  uint64_t v = 1;
  ssize_t n = on ? ::write(wake.get(), &v, sizeof v) : ::read(wake.get(), &v, sizeof v);
  (void)n;
  woken = on;
}

void Server::Impl::accept_new(const Server& s) {
  // A bounded number per pass, so a flood of connections cannot keep the
  // server in here; the rest wait for the next pass.
  for (size_t i = 0; i < kAcceptsPerPass; ++i) {
    int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // Nothing waiting, or a connection that died in the queue.
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    auto conn = std::make_unique<Conn>();
    conn->fd = Fd(c);
    conn->deadline = *deadline_in(s.read_timeout_sec);
    watch(c);
    pending.push_back(std::move(conn));
  }
}

namespace {

// A short answer to a request that is not served. It fits the socket's
// buffer, so it is sent without waiting; a peer that cannot take it loses it.
void answer_now(int fd, int code, std::string_view reason, std::string_view extra = "") {
  std::string body = fmt::format("{} {}\n", code, reason);
  std::string msg =
      http_message(fmt::format("HTTP/1.0 {} {}", code, reason),
                   fmt::format("Server: plindo-rpc\r\n{}Content-Type: text/plain\r\n", extra), body);
  ssize_t n = ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)n;
}

}  // namespace

// Reads what the connection has sent and moves it on: to Ready once a
// complete request to the path with the secret is in, to Done once a refused
// one has been answered. PeerError when the peer is at fault.
void Server::Impl::advance(Conn& c, const Server& s) {
  size_t read = 0;
  for (;;) {
    switch (c.state) {
      case Conn::State::Head:
        if (auto head = take_head(c.buf, kMaxHead, c.scanned)) {
          on_head(c, *head, s);
          continue;
        }
        break;
      case Conn::State::Body:
        if (c.buf.size() >= c.length) {
          c.buf.resize(c.length);
          c.state = Conn::State::Ready;
          unwatch(c.fd.get());
          return;
        }
        break;
      case Conn::State::Drain:
        // A refused request is read to its end before the answer, so that
        // the answer is not lost to a reset caused by unread data.
        c.drained += c.buf.size();
        c.buf.clear();
        if (c.drained >= c.length) {
          answer_now(c.fd.get(), c.refusal, c.refusal == 404 ? "No such page" : "Unauthorized",
                     c.refusal == 401 ? "WWW-Authenticate: Basic realm=\"rpc\"\r\n" : "");
          c.state = Conn::State::Done;
          return;
        }
        break;
      case Conn::State::Ready:
      case Conn::State::Done:
        return;
    }
    if (read >= kPassBytes) return;
    size_t room = c.state == Conn::State::Head   ? kMaxHead + 4 - c.buf.size()
                  : c.state == Conn::State::Body ? c.length - c.buf.size()
                                                 : c.length - c.drained;
    size_t n = recv_ready(c.fd.get(), c.buf, room);
    if (n == 0) return;
    read += n;
  }
}

void Server::Impl::on_head(Conn& c, const Head& head, const Server& s) {
  auto refuse = [&](int code, std::string_view reason) {
    answer_now(c.fd.get(), code, reason);
    c.state = Conn::State::Done;
  };
  // METHOD SP TARGET SP HTTP/1.x
  size_t a = head.start_line.find(' ');
  size_t b = a == std::string::npos ? a : head.start_line.find(' ', a + 1);
  if (b == std::string::npos || head.start_line.compare(b + 1, 7, "HTTP/1.") != 0)
    return refuse(400, "Bad Request");
  std::string method = head.start_line.substr(0, a);
  std::string target = head.start_line.substr(a + 1, b - a - 1);
  if (method != "POST") return refuse(501, "Unsupported method");
  if (head.field("Transfer-Encoding")) return refuse(501, "Unsupported transfer encoding");
  auto length_field = head.field("Content-Length");
  if (!length_field) return refuse(411, "Length Required");
  auto length = parse_length(*length_field);
  if (!length) return refuse(400, "Bad Request");
  if (*length > s.max_request_bytes) return refuse(413, "Request Entity Too Large");
  c.length = *length;
  if (target != path) {
    c.refusal = 404;
    c.state = Conn::State::Drain;
  } else if (!authorised(head)) {
    c.refusal = 401;
    c.state = Conn::State::Drain;
  } else {
    c.buf.reserve(c.length);
    c.state = Conn::State::Body;
  }
}

void Server::handle_request() {
  Impl& I = *impl_;
  I.accept_new(*this);
  auto now = Clock::now();
  for (auto& c : I.pending) {
    try {
      I.advance(*c, *this);
    } catch (const PeerError&) {
      // The peer's problem costs its connection only.
      c->state = Conn::State::Done;
    }
    if (c->state != Conn::State::Ready && now > c->deadline) c->state = Conn::State::Done;
  }
  // The oldest connections still being read give way to newer ones beyond
  // the bound; complete requests never do.
  size_t reading = 0;
  for (const auto& c : I.pending) reading += c->state != Conn::State::Ready && c->state != Conn::State::Done;
  for (auto& c : I.pending) {
    if (reading <= max_pending_connections) break;
    if (c->state == Conn::State::Ready || c->state == Conn::State::Done) continue;
    c->state = Conn::State::Done;
    --reading;
  }
  std::unique_ptr<Conn> next;
  std::erase_if(I.pending, [&](std::unique_ptr<Conn>& c) {
    if (c->state == Conn::State::Done) {
      I.unwatch(c->fd.get());
      return true;
    }
    if (c->state == Conn::State::Ready && !next) {
      next = std::move(c);
      return true;
    }
    return false;
  });
  // Other complete requests are served by the next calls, one per call.
  I.set_woken(std::any_of(I.pending.begin(), I.pending.end(),
                          [](const auto& c) { return c->state == Conn::State::Ready; }));
  if (!next) return;
  try {
    I.serve(*next, *this);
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

void Server::Impl::serve(Conn& c, const Server& s) {
  std::string response;
  try {
    response = answer(c.buf);
  } catch (const KeyboardInterrupt&) {
    throw;
  } catch (const SystemExit&) {
    throw;
  } catch (const std::exception&) {
    // Whatever goes wrong inside the call layer is this request's fault, not
    // the serve loop's end.
    response = fault_for(std::current_exception());
  }
  c.buf.clear();
  c.buf.shrink_to_fit();
  send_all(c.fd.get(),
           http_message("HTTP/1.0 200 OK", "Server: plindo-rpc\r\nContent-Type: text/xml\r\n", response),
           deadline_in(s.read_timeout_sec));
  ::shutdown(c.fd.get(), SHUT_WR);
}

std::string Server::Impl::introspect(const std::string& method, const std::vector<Node>& params) const {
  static const std::pair<const char*, const char*> kHelp[] = {
      {"system.listMethods", "Return an array of the methods this server offers by name."},
      {"system.methodHelp", "Given the name of a method, return a help text for it."},
      {"system.methodSignature", "Given the name of a method, return an array of its known signatures."},
  };
  static const std::pair<const char*, Node> kSignature[] = {
      {"system.listMethods", Node::list({Node::string_list({"array"})})},
      {"system.methodHelp", Node::list({Node::string_list({"string", "string"})})},
      {"system.methodSignature", Node::list({Node::string_list({"array", "string"})})},
  };
  if (method == "system.listMethods") {
    if (!params.empty()) throw TypeError("system.listMethods takes no parameters");
    Node names = Node::list();
    for (const auto& [name, help] : kHelp) names.append(name);
    return write_response(names);
  }
  if (params.size() != 1 || !params[0].is_str()) throw TypeError(method + " takes one method name");
  const std::string& name = params[0].as_str();
  if (method == "system.methodHelp") {
    for (const auto& [n, help] : kHelp)
      if (name == n) return write_response(help);
    // Nothing is known of the methods behind the dispatch.
    return write_response("");
  }
  for (const auto& [n, signature] : kSignature)
    if (name == n) return write_response(signature);
  return write_response("undef");
}

std::string Server::Impl::answer(const std::string& body) {
  Call call;
  try {
    call = read_call(body);
  } catch (const ValueError&) {
    return fault_for(std::current_exception());
  }
  if (introspection && is_introspection(call.method)) {
    try {
      return introspect(call.method, call.params);
    } catch (const Error&) {
      return fault_for(std::current_exception());
    }
  }
  if (!dispatch) return write_fault(1, fmt::format("Exception: method \"{}\" is not supported", call.method));

  Node result;
  try {
    result = dispatch(call.method, call.params);
  } catch (const KeyboardInterrupt&) {
    throw;
  } catch (const SystemExit&) {
    throw;
  } catch (...) {
    return fault_for(std::current_exception());
  }
  try {
    return write_response(result);
  } catch (const std::exception&) {
    return fault_for(std::current_exception());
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
    wait_ready(sock.get(), POLLOUT, deadline);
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

Node ServerProxy::call(const std::string& method, const std::vector<Node>& params) {
  std::string body = write_call(method, params);

  std::string where = fmt::format("{}:{}{}", host_, port_, path_);
  Deadline deadline = deadline_in(timeout);
  auto timed_out = [&] {
    return TimeoutError(fmt::format("{}: no complete reply within {} s", where, timeout.value_or(0)));
  };
  Fd sock;
  std::string buf;
  Head head;
  try {
    sock = connect_to(host_, port_, deadline);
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
    if (e.timed_out) throw timed_out();
    if (e.err != 0) throw_errno(e.err, where);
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
    if (e.timed_out) throw timed_out();
    if (e.err != 0) throw_errno(e.err, where);
    throw ProtocolError(fmt::format("{}: {}", where, e.what()));
  }
  if (length && buf.size() < *length) throw ProtocolError(fmt::format("{}: the reply was cut short", where));
  if (buf.size() > max_response_bytes)
    throw ProtocolError(fmt::format("{}: the reply is larger than {} bytes", where, max_response_bytes));
  if (length) buf.resize(*length);

  Reply reply;
  try {
    reply = read_reply(buf);
  } catch (const ValueError& e) {
    throw ProtocolError(fmt::format("{}: {}", where, e.what()));
  }
  if (reply.fault)
    throw Fault(reply.fault->first, std::move(reply.fault->second), std::move(reply.fault_error));
  return std::move(reply.value);
}

}  // namespace plindo::rpc
