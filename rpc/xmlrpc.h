// XML-RPC over HTTP between two processes of one machine: a single-threaded
// server whose caller runs the serve loop (so signals and a shutdown flag are
// seen between requests), and a client proxy that sends one call at a time.
//
// Both ends speak HTTP/1.0 on a loopback TCP socket and share a per-run
// secret: every request carries it as HTTP Basic credentials, and a request
// without them is refused with 401 before anything is dispatched. The peer is
// always our own process, but the testbeds that cross this channel carry
// device credentials, so no other local user may drive it.
//
// Values are configuration trees: mappings cross as structures with their
// member order kept both ways, lists as arrays, null as <nil/>. A failure in
// a dispatched call is answered as fault code 1 whose string is
// "<type name>: <message>", as any XML-RPC peer reads it; beside faultCode
// and faultString the fault struct carries the error's tree form (type,
// message, traceback, cause chain, bounded in depth and size), which other
// peers pass over. The client rebuilds the error from that tree, or else from
// the string, as the registered error type of that name.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/error.h"
#include "host/node.h"

namespace plindo::rpc {

// A fault reply. `code` and `fault_string` are the reply's, `error` the
// error's tree that our server puts beside them (null from other peers).
// rebuilt() gives the error the fault stands for: from the tree when there is
// one (its kind, message, the stack where it was raised and its cause chain);
// else the registered error type of the name before the first ": " of the
// string with the rest as its message (a plain Error carrying that type name
// when no such type is registered; the whole string as a RuntimeError when it
// names no type), with no stack.
class Fault : public Error {
 public:
  Fault(int code, std::string fault_string, Node error = Node());
  int code() const { return code_; }
  const std::string& fault_string() const { return message(); }
  const Node& error_tree() const { return error_; }
  std::exception_ptr rebuilt() const;
  [[noreturn]] void rethrow() const override { throw *this; }

 private:
  int code_;
  Node error_;
};

// An HTTP answer other than 200 (404 for a wrong path, 401 without the
// secret), or a reply that is not a well-formed method response.
PLINDO_ERROR(ProtocolError, OSError);

// Makes a new random secret for one server and its clients.
std::string make_secret();

// The server's dispatch hook: the method name and the positional parameters;
// the result is the reply. An error it raises becomes fault code 1.
using Dispatch = std::function<Node(const std::string& method, const std::vector<Node>& params)>;

class Server {
 public:
  // Binds 127.0.0.1:`port` (0: the kernel chooses) and listens at once.
  // Only requests to `path` are answered (404 otherwise), and only those that
  // carry `secret`. Raises OSError when the socket cannot be bound.
  explicit Server(std::string secret, int port = 0, std::string path = "/RPC2");
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port the socket is bound to.
  int port() const;
  // Readable when handle_request has work: a connection waits to be
  // accepted, one being read has sent more, or a complete request waits its
  // turn. The serve loop polls it.
  int ready_fd() const;

  // Answers system.listMethods (those three names), system.methodHelp and
  // system.methodSignature itself; no multicall.
  void register_introspection();
  // Every other method goes here. Until an instance is registered, such
  // calls get a fault.
  void register_instance(Dispatch dispatch);

  // One pass of the serve loop; it never waits for a peer. Accepts waiting
  // connections, reads what every connection being read has sent, and
  // serves at most one request that is complete and carries the secret, to
  // the end, reply included (the oldest such one). Each connection is read
  // under its own deadline (`read_timeout_sec` from its accept) and size
  // bounds, so idle, slow, broken or oversized peers cost only their own
  // connection and never hold up a complete request; refused requests are
  // answered (404, 401, ...) as soon as they are read. Beyond
  // `max_pending_connections` connections being read, the oldest are
  // dropped. Plain errors of the dispatch become faults; KeyboardInterrupt
  // and SystemExit pass through after the connection has been closed.
  // Pending signal handlers run while the reply is sent; their errors leave
  // this call too, after the connection has been closed.
  void handle_request();

  // The serve loop's state: the shutdown-request flag and the shut-down event.
  bool shutdown_requested = false;
  bool is_shut_down = true;

  // Bounds on one request (defaults: 10 s to read it, 64 MiB of body), and
  // on the connections read at a time.
  double read_timeout_sec = 10.0;
  size_t max_request_bytes = 64u << 20;
  size_t max_pending_connections = 64;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A client proxy for "http://<host>:<port>" addressing `path`. Sends no null
// parameters (TypeError). A call waits as long as `timeout` allows (no limit
// by default); while it waits, pending signal handlers run and their errors
// end the call. `host` must resolve to a loopback address, since the secret
// travels in the clear.
class ServerProxy {
 public:
  ServerProxy(std::string host, int port, std::string secret, std::string path = "/RPC2");
  ~ServerProxy();

  // Calls `method` with `params`. Raises ConnectionRefusedError when nothing
  // listens on the port, ConnectionResetError when the server hangs up (a
  // reset, or closing before any reply), TimeoutError past `timeout`,
  // OSError for other connection failures, ProtocolError for an HTTP error or
  // a malformed reply, Fault for a fault reply.
  Node call(const std::string& method, const std::vector<Node>& params = {});

  const std::string& host() const { return host_; }
  int port() const { return port_; }

  // Bound on one reply's body; a larger reply is a ProtocolError.
  size_t max_response_bytes = 64u << 20;
  // Seconds one call may take, from the connection to the end of the reply;
  // nullopt: no limit.
  std::optional<double> timeout;

 private:
  std::string host_;
  int port_;
  std::string secret_;
  std::string path_;
};

}  // namespace plindo::rpc
