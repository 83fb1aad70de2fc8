/*
 * Exercises the XML-RPC layer whole and in parts: a Server serving in a forked child against a
 * ServerProxy in the test process, canned peers that answer with fixed bytes, a LocalServer whose
 * handle_request the test calls itself against raw sockets, and the detail wire helpers called
 * directly. Servers in a child record each method that reaches their dispatch, and the method
 * "calls" reads that record back, so refusal tests can show nothing was dispatched. Every Rpc test
 * ends by checking that no child process is left, so each helper that forks terminates or joins
 * its child before the test returns.
 */
#include "rpc/xmlrpc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <limits>

#include "host/process.h"
#include "host/signals.h"
#include "rpc/wire.h"
#include "tests/peers/peers.h"
#include "tests/peers/program.h"

namespace plindo::rpc {
namespace {

// Every test leaves no child behind.
class Rpc : public ::testing::Test {
 protected:
  // waitpid(-1, WNOHANG) returns -1 with ECHILD only when this process has no children at all; a
  // running child gives 0 and an unreaped one its pid, and either fails the test.
  void TearDown() override {
    // Cleared first so the ECHILD check reflects this waitpid call and not an errno left by
    // earlier code.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "a child process was left behind";
  }
};

// A server serving in a forked child. It records the method of every call
// that reaches its dispatch; the method "calls" answers that record.
struct ChildServer {
  // Declared before `server`, and members are built in declaration order, so the secret exists
  // when `server{secret}` reads it.
  std::string secret = make_secret();
  // Built and bound in the parent before the fork, so the parent can read the port while the child
  // serves on the same listening socket.
  Server server{secret};
  // Declared after `server` because the child's lambda captures `this` and uses `server`.
  process::Process proc;

  // `setup` runs on the parent's Server before start(), so settings such as read_timeout_sec are
  // already in place in the child's copy.
  explicit ChildServer(Dispatch dispatch, bool introspection = false,
                       const std::function<void(Server&)>& setup = nullptr)
      : proc([this, dispatch, introspection] {
          // Exists only in the child; the dispatch captures it by reference, which stays valid
          // because the serve loop below never returns.
          Node calls = Node::list();
          server.register_instance([&](const std::string& m, const std::vector<Node>& p) -> Node {
            // "calls" itself is not recorded, so a test's expected record holds only the methods
            // it sent.
            if (m == "calls") return calls;
            calls.append(m);
            return dispatch(m, p);
          });
          if (introspection) server.register_introspection();
          // Waits at most half a second per turn for ready_fd, then runs one pass, which never
          // waits for a peer; the loop ends only when the parent terminates the child.
          for (;;)
            if (signals::wait_fd(server.ready_fd(), 0.5)) server.handle_request();
        }) {
    if (setup) setup(server);
    proc.start();
  }
  // Terminate before join, since the child's loop never ends by itself; this keeps the fixture's
  // no-child check passing.
  ~ChildServer() {
    proc.terminate();
    proc.join();
  }
  // An empty `with_secret` means the server's own secret; a test passes another one to provoke a
  // 401.
  ServerProxy proxy(std::string with_secret = "") const {
    return ServerProxy("127.0.0.1", server.port(), with_secret.empty() ? secret : with_secret);
  }
  // Opens a fresh proxy for each read of the record.
  Node calls() const { return proxy().call("calls"); }
};

// Ends the header block too: for a body "abc" it gives "Content-Length: 3\r\n\r\n", so the body
// can follow directly.
std::string fmt_length(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
}

// Gives an empty string when n is zero or negative.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A document whose one value is built by nested entities ("billion laughs"):
// 10^9 copies of "lol" once expanded.
std::string laughs(const std::string& root, const std::string& type) {
  // Level li holds ten references to level l(i-1), so expansion grows tenfold per level while the
  // document stays a few hundred bytes.
  std::string d = "<?xml version=\"1.0\"?>\n<!DOCTYPE " + root + " [\n<!ENTITY l0 \"lol\">\n";
  for (int i = 1; i <= 9; ++i)
    d += "<!ENTITY l" + std::to_string(i) + " \"" + repeat("&l" + std::to_string(i - 1) + ";", 10) + "\">\n";
  d += "]>\n<" + root + ">";
  // A methodCall gets the entity in its method name as well, so a reader meets it before reaching
  // any parameter.
  if (root == "methodCall") d += "<methodName>&l9;</methodName>";
  d += "<params><param><value><" + type + ">&l9;</" + type + "></value></param></params></" + root + ">";
  return d;
}

// An Object with no tree form, used to make marshalling fail with TypeError in a reply and in a
// request.
struct Boom : Object {
  std::string repr() const override { return "<boom>"; }
};

// Returns null when called without parameters, otherwise the first parameter unchanged.
Node echo(const std::string&, const std::vector<Node>& p) { return p.empty() ? Node() : p[0]; }

// depth 1 is {"leaf": 1}; each further step wraps in a list on odd i and in a map under "k" on
// even i, so nested(3) is {"k": [{"leaf": 1}]}, three levels.
Node nested(int depth) {
  Node n = Node::map({{"leaf", 1}});
  for (int i = 1; i < depth; ++i) n = (i % 2) ? Node::list({n}) : Node::map({{"k", n}});
  return n;
}

// Same kinds, same values (doubles to the bit), same member order.
bool identical(const Node& a, const Node& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Node::Kind::Float: {
      double x = a.as_float(), y = b.as_float();
      // Bitwise, so -0.0 and 0.0, equal under ==, count as different here.
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case Node::Kind::List: {
      const auto &l = a.list_items(), &m = b.list_items();
      if (l.size() != m.size()) return false;
      for (size_t i = 0; i < l.size(); ++i)
        if (!identical(l[i], m[i])) return false;
      return true;
    }
    case Node::Kind::Map: {
      const auto &l = a.map_items(), &m = b.map_items();
      if (l.size() != m.size()) return false;
      for (size_t i = 0; i < l.size(); ++i)
        if (l[i].first != m[i].first || !identical(l[i].second, m[i].second)) return false;
      return true;
    }
    default:
      // Null, booleans, integers and texts fall back to ==.
      return a == b;
  }
}

// Every value crosses exactly in each direction on its own: the server checks
// what arrived against its copy of the table, then sends its copy back.
TEST_F(Rpc, EveryValueCrossesExactlyBothWays) {
  // The index of a case travels as the first parameter, so the child can find the expected value
  // in its own copy of this table, made by the fork.
  const std::pair<const char*, Node> cases[] = {
      {"true", true},
      {"false", false},
      {"zero", 0},
      {"int32 max", std::numeric_limits<int32_t>::max()},
      {"int32 min", std::numeric_limits<int32_t>::min()},
      {"past int32", 1LL << 40},
      {"int64 min", std::numeric_limits<int64_t>::min()},
      {"int64 max", std::numeric_limits<int64_t>::max()},
      {"double", 0.1},
      {"largest double", std::numeric_limits<double>::max()},
      {"smallest normal double", std::numeric_limits<double>::min()},
      {"subnormal double", 1.0e-310},
      {"smallest subnormal", std::numeric_limits<double>::denorm_min()},
      {"negative subnormal", -4.9e-320},
      {"many digits", 123456789.12345679},
      {"large integral double", 1e22},
      {"negative zero", -0.0},
      {"negative double", -2.5},
      {"empty text", ""},
      {"markup and line ends", "<a href=\"x\">&amp;</a> ]]> a\nb\td"},
      {"carriage returns", "a\rb\r\nc\r"},
      {"only white space", " \t\r\n "},
      {"non-ASCII text", "grüße ✓ \ufffd"},
      {"beyond U+FFFF", "emoji \U0001F600, rare CJK \U00020000, last \U0010FFFF"},
      {"edges of the allowed ranges", "\u0020\ud7ff\ue000\ufdd0\ufffd\U00010000\U0001FFFE"},
      {"byte order mark and C1 controls", "\ufeff\u0085\u009f\u007f"},
      {"empty list", Node::list()},
      {"empty mapping", Node::map()},
      {"mixed list", Node::list({1, "two", 3.5, Node::list({true}), Node::map({{"x", "y"}})})},
      {"ordered mapping",
       Node::map({{"zeta", 1}, {"alpha", Node::map({{"m", 1}, {"b", 2}, {"a", 3}})}, {"mid", 3}})},
      {"keys that need care",
       Node::map({{"\U0001F511\r", 1}, {"<&>", 2}, {"", 3}, {" padded ", 4}, {"line\nfeed", 5}})},
      {"deepest tree", nested(detail::kMaxDepth)},
  };
  // "arrived" compares the second parameter with the child's copy and answers a boolean; any other
  // method answers the case's value, which the parent then compares on its side.
  ChildServer s([&cases](const std::string& m, const std::vector<Node>& p) -> Node {
    const Node& expected = cases[p.at(0).as_int()].second;
    return m == "arrived" ? Node(identical(p.at(1), expected)) : expected;
  });
  ServerProxy p = s.proxy();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& [what, value] = cases[i];
    // The index crosses as an integer parameter ahead of the value under test.
    Node n = static_cast<long long>(i);
    // Comparing with identical() rather than reading a bool also catches a reply of another kind.
    EXPECT_TRUE(identical(p.call("arrived", {n, value}), Node(true))) << what << ": changed on its way there";
    EXPECT_TRUE(identical(p.call("expected", {n}), value)) << what << ": changed on its way back";
  }
}

// Nulls are refused in requests by the client, but a dispatch may answer null anywhere in its
// result.
TEST_F(Rpc, NullsCrossInRepliesButNeverInRequests) {
  ChildServer s([](const std::string& m, const std::vector<Node>&) -> Node {
    if (m == "nothing") return Node();
    return Node::map({{"a", Node()}, {"b", Node::list({Node(), 1})}});
  });
  ServerProxy p = s.proxy();
  EXPECT_TRUE(p.call("nothing").is_null());
  EXPECT_EQ(p.call("tree"), Node::map({{"a", Node()}, {"b", Node::list({Node(), 1})}}));
  // The client raises TypeError before sending, whether the null is the parameter itself or sits
  // inside a mapping.
  EXPECT_THROW(p.call("echo", {Node()}), TypeError);
  EXPECT_THROW(p.call("echo", {Node::map({{"a", Node()}})}), TypeError);
  // The two refused "echo" calls never reached the dispatch.
  EXPECT_EQ(s.calls(), Node::string_list({"nothing", "tree"}));
}

TEST_F(Rpc, ParametersArePositionalInOrder) {
  // Answers its parameters as a list, so order and count are visible in the reply.
  ChildServer s([](const std::string&, const std::vector<Node>& p) { return Node::list(p); });
  EXPECT_EQ(s.proxy().call("m", {1, "b", true}), Node::list({1, "b", true}));
  // A call without parameters arrives as an empty parameter list.
  EXPECT_EQ(s.proxy().call("m"), Node::list());
}

TEST_F(Rpc, FailuresAreFaultOneAndTheNextRequestIsServed) {
  ChildServer s([](const std::string& m, const std::vector<Node>&) -> Node {
    // The first three raise inside the dispatch; the rest return values that cannot be marshalled,
    // so the error arises while the server builds the reply, yet each still becomes fault code 1.
    if (m == "key") throw KeyError("'x'");
    if (m == "own") throw Error("went wrong", "UnheardOfError");
    if (m == "std") throw std::out_of_range("index");
    if (m == "object") return Node::map({{"a", Node(std::make_shared<Boom>())}});
    if (m == "bytes") return Node::list({std::string("\xff\xfe", 2)});
    if (m == "control") return Node(std::string("a\x01", 2));
    if (m == "noncharacter") return Node("\uffff");
    if (m == "inf") return Node(std::numeric_limits<double>::infinity());
    if (m == "deep") return nested(detail::kMaxDepth + 1);
    return "fine";
  });
  ServerProxy p = s.proxy();
  struct Case {
    const char* method;
    std::string fault;
  };
  const Case cases[] = {
      {"key", "KeyError: 'x'"},
      {"own", "UnheardOfError: went wrong"},
      {"std", "std::out_of_range: index"},
      {"object", "TypeError: cannot marshal"},
      {"bytes", "ValueError: cannot marshal a text at [0]"},
      {"control", "ValueError: cannot marshal a text"},
      {"noncharacter",
       "ValueError: cannot marshal a text: it is not valid UTF-8 or holds a character XML "
       "cannot carry"},
      {"inf", "ValueError: cannot marshal inf"},
      {"deep", "ValueError: tree nested deeper than 1000 levels"},
  };
  for (const auto& c : cases) {
    try {
      p.call(c.method);
      ADD_FAILURE() << c.method << " gave no fault";
    } catch (const Fault& f) {
      EXPECT_EQ(f.code(), 1) << c.method;
      // rfind at position 0 is a starts-with check: a fault string may carry more text after the
      // expected start.
      EXPECT_EQ(f.fault_string().rfind(c.fault, 0), 0u) << c.method << ": " << f.fault_string();
    }
    // After every fault the same proxy is served again, so the server carries on past each
    // failure.
    EXPECT_EQ(p.call("next"), Node("fine")) << c.method;
  }
}

TEST_F(Rpc, FaultRebuildsTheNamedErrorType) {
  // Every call raises KeyError, so the fault carries that error's tree.
  ChildServer s([](const std::string&, const std::vector<Node>&) -> Node { throw KeyError("'x'"); });
  try {
    s.proxy().call("anything");
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_THROW(std::rethrow_exception(f.rebuilt()), KeyError);
    // The rebuilt error keeps the message without the "KeyError: " prefix.
    EXPECT_EQ(exception_message(f.rebuilt()), "'x'");
  }
}

// Built directly with no error tree, so rebuilt() has only the fault string to go on.
TEST_F(Rpc, FaultRebuiltFromItsText) {
  struct Case {
    const char* text;
    const char* type;
    const char* message;
  };
  // The string is split at the first ": " only, so "ValueError: a: b" keeps "a: b" whole; an
  // unregistered name such as UnheardOfError becomes a plain Error that still reports that name.
  const Case cases[] = {
      {"KeyError: 'x'", "KeyError", "'x'"},
      {"ValueError: a: b", "ValueError", "a: b"},
      {"KeyError: ", "KeyError", ""},
      {"UnheardOfError: m", "UnheardOfError", "m"},
      {"no type named here: m", "RuntimeError", "no type named here: m"},
      {"plain words", "RuntimeError", "plain words"},
  };
  for (const auto& c : cases) {
    auto e = Fault(1, c.text).rebuilt();
    EXPECT_EQ(exception_type_name(e), c.type) << c.text;
    EXPECT_EQ(exception_message(e), c.message) << c.text;
  }
  // The rebuilt exception is the registered C++ type, so it can be caught as TypeError.
  EXPECT_THROW(std::rethrow_exception(Fault(1, "TypeError: t").rebuilt()), TypeError);
}

// Where a plug-in raised its errors: the frames a fault must bring back.
[[gnu::noinline]] void raise_while_booting() { throw RuntimeError("did not boot"); }
// Catches the booting error and raises a new one with it as cause, giving a chain of two errors
// raised in two distinct frames.
[[gnu::noinline]] void raise_while_releasing() {
  try {
    raise_while_booting();
  } catch (...) {
    RuntimeError e("could not release");
    e.set_cause(std::current_exception());
    throw e;
  }
}

// The fault of a chained error brings the error back whole to our client:
// each error of the chain with the stack where it was raised in the server's
// process, not where the client rebuilt it. A plain XML-RPC client (Python's)
// reads the same fault as code 1 and "<type name>: <message>".
TEST_F(Rpc, AFaultBringsTheErrorBackWithItsCauseChainAndWhereItWasRaised) {
  // Returns nothing: the call always ends in the two-error chain.
  ChildServer s([](const std::string&, const std::vector<Node>&) -> Node {
    raise_while_releasing();
    return Node();
  });
  try {
    s.proxy().call("tear_down");
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_EQ(f.code(), 1);
    // The fault string names only the outer error of the chain.
    EXPECT_EQ(f.fault_string(), "RuntimeError: could not release");
    // Walks the chain from the rebuilt error through each cause, one link per listed entry.
    std::exception_ptr e = f.rebuilt();
    EXPECT_THROW(std::rethrow_exception(e), RuntimeError);
    struct Link {
      const char* message;
      const char* raised_in;
    } chain[] = {{"could not release", "raise_while_releasing"}, {"did not boot", "raise_while_booting"}};
    for (const auto& link : chain) {
      SCOPED_TRACE(link.message);
      ASSERT_TRUE(e);
      try {
        std::rethrow_exception(e);
      } catch (const Error& err) {
        EXPECT_EQ(err.message(), link.message);
        // The stack must name the function that raised this link in the server's process.
        EXPECT_NE(err.stack().find(link.raised_in), std::string::npos) << err.stack();
        // A stack naming "rebuilt" would mean it was captured in the client while rebuilding.
        EXPECT_EQ(err.stack().find("rebuilt"), std::string::npos) << err.stack();
        e = err.cause();
      }
    }
    // The chain has exactly two links, so the second error has no cause.
    EXPECT_FALSE(e);
  }

  // A scratch directory for the Python run, removed once it has finished.
  const std::string dir = glimmet_test::make_temp_dir("glimmet-rpc-peer");
  // Python puts the URL's user and password into Basic credentials; the user name differs from the
  // one post() sends, so the server accepts either as long as the secret matches.
  auto python = glimmet_test::run(
      "/usr/bin/python3",
      {"-c",
       "import sys, xmlrpc.client\n"
       "p = xmlrpc.client.ServerProxy('http://peer:%s@127.0.0.1:%s/RPC2' % (sys.argv[1], sys.argv[2]))\n"
       "try:\n"
       "    p.tear_down()\n"
       "    print('no fault')\n"
       "except xmlrpc.client.Fault as f:\n"
       "    print('%d|%s' % (f.faultCode, f.faultString))\n",
       s.secret, std::to_string(s.server.port())},
      dir, {});
  std::filesystem::remove_all(dir);
  EXPECT_EQ(python.status, 0) << python.out;
  // Python reads only faultCode and faultString and passes over the extra error-tree member.
  EXPECT_EQ(python.out, "1|RuntimeError: could not release\n");
}

// A peer on a free loopback port that answers one request with `reply`, as
// it stands, and hangs up.
class CannedPeer {
 public:
  // The listener is bound with port 0 so the kernel picks a free port, then getsockname reads it
  // back; this happens in the parent, before the fork.
  explicit CannedPeer(const std::string& reply)
      : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen on loopback");
    // getsockname returned the port in network byte order.
    port_ = ntohs(a.sin_port);
    // The child accepts a single connection, reads only the request head, sends the canned bytes
    // and returns, which closes the connection.
    peer_ = std::make_unique<process::Process>([this, reply] {
      detail::Fd conn(::accept(listener_.get(), nullptr, nullptr));
      std::string buf;
      // Reading the head first means the reply goes out only after the client has sent its
      // request.
      detail::read_head(conn.get(), buf, 1 << 16, std::nullopt);
      detail::send_all(conn.get(), reply, std::nullopt);
    });
    peer_->start();
  }
  int port() const { return port_; }
  // Each test joins the peer so the fixture's no-child check passes.
  void join() { peer_->join(); }

 private:
  detail::Fd listener_;
  int port_ = 0;
  std::unique_ptr<process::Process> peer_;
};

// A fault whose error tree is `errors` errors deep, each with a traceback of
// about `traceback_bytes` ending where it was raised, a list of `items`
// texts, and members no error tree has (a mapping, a null).
std::string fault_reply_with_tree(int errors, size_t traceback_bytes, int items) {
  // Each error is a struct whose "cause" member, present on all but the last, holds the next
  // error, so `errors` structs nest one inside another.
  const std::string raised = "  at where_it_was_raised\n";
  const std::string frame = "  at somewhere_deeper_down\n";
  // The frame count is traceback_bytes divided by the frame's length, rounded down, and the
  // "raised" line always ends the text.
  const std::string traceback = repeat(frame, int(traceback_bytes / frame.size())) + raised;
  const std::string list =
      "<array><data>" + repeat("<value><string>a line</string></value>", items) + "</data></array>";
  std::string tree;
  for (int i = 0; i < errors; ++i) {
    tree +=
        "<value><struct><member><name>type</name><value><string>ValueError</string></value></member>"
        "<member><name>message</name><value><string>error " +
        std::to_string(i) +
        "</string></value></member>"
        "<member><name>traceback</name><value><string>" +
        traceback +
        "</string></value></member>"
        "<member><name>lines</name><value>" +
        list +
        "</value></member>"
        "<member><name>nested</name><value><struct><member><name>k</name><value><i4>1</i4></value>"
        "</member></struct></value></member>"
        "<member><name>nothing</name><value><nil/></value></member>";
    // The cause member is left open here; the loop below closes it.
    if (i + 1 < errors) tree += "<member><name>cause</name>";
  }
  // Closes the structs innermost first: for errors = 2 it appends "</struct></value></member>" for
  // the inner one, then "</struct></value>" for the outer.
  for (int i = errors - 1; i >= 0; --i) tree += i > 0 ? "</struct></value></member>" : "</struct></value>";
  std::string body =
      "<?xml version=\"1.0\"?><methodResponse><fault><value><struct>"
      "<member><name>faultCode</name><value><int>1</int></value></member>"
      "<member><name>faultString</name><value><string>ValueError: error 0</string></value></member>"
      "<member><name>errorTree</name>" +
      tree + "</member></struct></value></fault></methodResponse>";
  // The reply carries a Content-Length, so the client reads exactly this body.
  return "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n" + fmt_length(body) + body;
}

// What a hostile peer's fault carries meets bounds: the chain, each text,
// each list and all texts together; members that are not plain values are
// left out. The string of the fault stays as sent.
TEST_F(Rpc, TheErrorTreeAFaultBringsIsBounded) {
  struct Case {
    const char* what;
    int errors;
    size_t traceback_bytes;
    int items;
  } cases[] = {{"a deep chain", 900, 40, 2}, {"large texts", 40, 200 * 1024, 3000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string reply = fault_reply_with_tree(c.errors, c.traceback_bytes, c.items);
    CannedPeer peer(reply);
    try {
      // The canned peer does not check credentials, so any secret does.
      ServerProxy("127.0.0.1", peer.port(), "s").call("m");
      ADD_FAILURE() << "no fault";
    } catch (const Fault& f) {
      EXPECT_EQ(f.fault_string(), "ValueError: error 0");
      size_t errors = 0, text_bytes = 0;
      // Follows "cause" links while they are mappings, counting the errors the tree kept and the
      // bytes of all their texts.
      for (Node t = f.error_tree(); t.is_map(); t = t.get("cause"), ++errors) {
        EXPECT_FALSE(t.contains("nested"));
        EXPECT_FALSE(t.contains("nothing"));
        for (const auto& [key, value] : t.map_items()) {
          if (value.is_str()) text_bytes += value.as_str().size();
          // List members are counted item by item and must respect the per-list bound.
          if (!value.is_list()) continue;
          EXPECT_LE(value.size(), detail::kMaxFaultListItems);
          for (const Node& item : value.list_items()) text_bytes += item.as_str().size();
        }
      }
      EXPECT_LE(text_bytes, detail::kMaxFaultBytes);
      // The rebuilt chain must hold exactly as many errors as the tree.
      std::exception_ptr e = f.rebuilt();
      size_t rebuilt = 0;
      for (bool first = true; e; ++rebuilt, first = false) {
        try {
          std::rethrow_exception(e);
        } catch (const Error& err) {
          if (first) {
            EXPECT_EQ(err.message(), "error 0");
            // The traceback is cut to the per-text bound, yet its end, where the error was raised,
            // is kept.
            EXPECT_LE(err.stack().size(), detail::kMaxFaultText);
            // A traceback keeps its end, where the error was raised.
            EXPECT_TRUE(err.stack().ends_with("  at somewhere_deeper_down\n  at where_it_was_raised\n"))
                << err.stack().substr(err.stack().size() - std::min<size_t>(200, err.stack().size()));
          }
          e = err.cause();
        }
      }
      EXPECT_EQ(rebuilt, errors);
      // A chain longer than the error bound is cut at that bound; otherwise it stops early because
      // the bound on all texts together was reached.
      if (c.errors > detail::kMaxFaultErrors) {
        EXPECT_EQ(errors, size_t(detail::kMaxFaultErrors));
      } else {
        EXPECT_GE(errors, 1u);
        EXPECT_LT(errors, size_t(c.errors));  // all texts together met their bound
      }
    }
    // Joined per case so the next case starts with no peer left.
    peer.join();
  }
}

TEST_F(Rpc, WrongSecretOrPathIsRefusedBeforeDispatch) {
  ChildServer s(echo);
  std::string wrong = s.secret;
  // Changes only the last hex digit, so the wrong secret has the right length and differs in one
  // character.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  try {
    s.proxy(wrong).call("echo", {1});
    FAIL() << "a wrong secret was accepted";
  } catch (const ProtocolError& e) {
    EXPECT_NE(std::string(e.what()).find(": 401 Unauthorized"), std::string::npos) << e.what();
  }
  try {
    // The right secret on another path is refused with 404.
    ServerProxy("127.0.0.1", s.server.port(), s.secret, "/other").call("echo", {1});
    FAIL() << "another path was served";
  } catch (const ProtocolError& e) {
    EXPECT_NE(std::string(e.what()).find(": 404"), std::string::npos) << e.what();
  }
  // Neither refused request reached the dispatch.
  EXPECT_EQ(s.calls(), Node::list());
}

TEST_F(Rpc, IntrospectionIsAnsweredWithoutTheDispatch) {
  // The introspection methods are answered by the server itself, so they never enter the record.
  ChildServer s(echo, /*introspection=*/true);
  ServerProxy p = s.proxy();
  EXPECT_EQ(p.call("system.listMethods"),
            Node::string_list({"system.listMethods", "system.methodHelp", "system.methodSignature"}));
  EXPECT_TRUE(p.call("system.methodHelp", {"system.listMethods"}).is_str());
  EXPECT_TRUE(p.call("system.methodSignature", {"system.listMethods"}).is_list());
  // Multicall is not offered: the name goes to the dispatch like any other.
  EXPECT_EQ(p.call("system.multicall", {Node::list()}), Node::list());
  // Only system.multicall went through the dispatch.
  EXPECT_EQ(s.calls(), Node::string_list({"system.multicall"}));
}

// No instance is registered, so every method the serve loop receives is answered with a fault.
TEST_F(Rpc, WithoutAnInstanceEveryCallIsAFault) {
  std::string secret = make_secret();
  Server server(secret);
  process::Process child([&] {
    for (;;)
      if (signals::wait_fd(server.ready_fd(), 0.5)) server.handle_request();
  });
  child.start();
  try {
    ServerProxy("127.0.0.1", server.port(), secret).call("m");
    ADD_FAILURE() << "no fault";
  } catch (const Fault& f) {
    // Without an instance the fault names the method that is not supported.
    EXPECT_EQ(f.fault_string(), "Exception: method \"m\" is not supported");
  }
  child.terminate();
  child.join();
}

// The server is destroyed at the end of the inner scope, closing its socket, so the port it had
// has no listener when the call connects.
TEST_F(Rpc, RefusedConnectionIsConnectionRefusedError) {
  int port;
  {
    Server gone(make_secret());
    port = gone.port();
  }
  EXPECT_THROW(ServerProxy("127.0.0.1", port, "s").call("m"), ConnectionRefusedError);
}

// Values that cannot cross are refused by the client before anything is sent.
TEST_F(Rpc, ClientRefusesWhatCannotCrossBeforeSending) {
  ChildServer s(echo);
  ServerProxy p = s.proxy();
  // One level beyond what the wire allows.
  EXPECT_THROW(p.call("echo", {nested(detail::kMaxDepth + 1)}), ValueError);
  const std::pair<const char*, std::string> texts[] = {
      {"NUL", std::string("a\0b", 3)},
      {"a C0 control", "a\x01"},
      {"escape", "\x1b[0m"},
      {"U+FFFE", "\uFFFE"},
      {"U+FFFF", "\uFFFF"},
      {"a lone surrogate", "\xed\xa0\x80"},
      {"an overlong form", "\xc0\xaf"},
      {"a cut character", "\xc3"},
      {"a byte that is not UTF-8", "\xff"},
  };
  for (const auto& [what, text] : texts) {
    // Each text is refused both as a value and as a mapping key.
    EXPECT_THROW(p.call("echo", {text}), ValueError) << what;
    EXPECT_THROW(p.call("echo", {Node::map({{text, 1}})}), ValueError) << what << " in a key";
  }
  EXPECT_THROW(p.call("echo", {Node(std::make_shared<Boom>())}), TypeError);
  // A control character in the method name is refused too.
  EXPECT_THROW(p.call(std::string("m\x02", 2)), ValueError);
  // None of the refused calls reached the server's dispatch.
  EXPECT_EQ(s.calls(), Node::list());
}

// A peer that answers every connection with the same bytes, whatever it was
// asked, then hangs up. Hanging up without a byte is the server going away.
TEST_F(Rpc, BrokenRepliesAreProtocolErrorsAndAHangUpIsAReset) {
  const char* ok_head = "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n";
  std::string good =
      "<?xml version=\"1.0\"?><methodResponse><params><param><value><i4>5</i4></value>"
      "</param></params></methodResponse>";
  enum Outcome { kOk, kProtocol, kReset };
  struct Case {
    const char* what;
    std::string reply;
    Outcome outcome;
  };
  // The first reply has no Content-Length and is read until the peer hangs up; the second is read
  // by its length.
  const Case cases[] = {
      {"a good reply read to its end", std::string(ok_head) + "\r\n" + good, kOk},
      {"a good reply with its length", std::string(ok_head) + fmt_length(good) + good, kOk},
      {"a hang-up before any reply", "", kReset},
      {"not HTTP", "SMTP ready\r\n\r\n", kProtocol},
      {"an error status", "HTTP/1.0 500 Internal Server Error\r\n\r\n", kProtocol},
      {"broken XML", std::string(ok_head) + "\r\n<methodResponse><params>", kProtocol},
      {"a reply cut short", std::string(ok_head) + fmt_length(good) + good.substr(0, 20), kProtocol},
      {"a reply too large", std::string(ok_head) + "\r\n" + good + std::string(5000, ' '), kProtocol},
      {"a reply with a document type",
       std::string(ok_head) + "\r\n<!DOCTYPE methodResponse>" + good.substr(good.find("<methodResponse>")),
       kProtocol},
      {"a reply that expands an entity", std::string(ok_head) + "\r\n" + laughs("methodResponse", "i4"),
       kProtocol},
      {"a reply with a fault that is not one",
       std::string(ok_head) + "\r\n<methodResponse><fault><value><i4>1</i4></value></fault></methodResponse>",
       kProtocol},
      {"a reply nested too deep",
       std::string(ok_head) + "\r\n<methodResponse><params><param>" + repeat("<value><array><data>", 5000),
       kProtocol},
  };
  for (const auto& c : cases) {
    CannedPeer peer(c.reply);
    ServerProxy p("127.0.0.1", peer.port(), "s");
    // Low enough that the good reply fits while the one padded with 5000 spaces does not.
    p.max_response_bytes = 4096;
    if (c.outcome == kOk) {
      EXPECT_EQ(p.call("m"), Node(5)) << c.what;
    } else if (c.outcome == kReset) {
      EXPECT_THROW(p.call("m"), ConnectionResetError) << c.what;
    } else {
      EXPECT_THROW(p.call("m"), ProtocolError) << c.what;
    }
    peer.join();
  }
}

// The child sends SIGUSR1 to the parent while its dispatch sleeps, so the handler runs while the
// parent's call is still waiting, and its ValueError ends the call.
TEST_F(Rpc, SignalHandlerErrorEndsAWaitingCall) {
  signals::HandlerGuard guard(SIGUSR1);
  signals::install_handler(SIGUSR1, [](int, signals::FramePtr) { throw ValueError("interrupted"); });
  ChildServer s([](const std::string&, const std::vector<Node>&) -> Node {
    ::kill(::getppid(), SIGUSR1);
    signals::sleep(600);
    return Node();
  });
  EXPECT_THROW(s.proxy().call("slow"), ValueError);
}

// A secret is 64 lowercase hex digits, and two calls give different secrets.
TEST_F(Rpc, SecretsAreFreshHexText) {
  std::string a = make_secret(), b = make_secret();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

// ---- the HTTP layer, driven in one process ----------------------------------

// A raw client: connects, sends `data` (unless empty), and reads what the
// server answers once handle_request has run.
struct RawClient {
  detail::Fd fd;
  // Connects to loopback and sends the whole request at once, so the request is in the server's
  // socket before the test runs a pass.
  explicit RawClient(int port, const std::string& data = "", bool close_write = false) {
    fd = detail::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // An answer that never comes ends the read after a minute.
    timeval limit{60, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (!data.empty()) {
      // MSG_NOSIGNAL turns a send to a closed peer into an error rather than SIGPIPE.
      EXPECT_EQ(::send(fd.get(), data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
    }
    // Closing only the write side lets the server see the end of the stream while this side can
    // still read an answer.
    if (close_write) ::shutdown(fd.get(), SHUT_WR);
  }
  // Reads until the server closes the connection (recv gives 0) or the receive time limit ends it,
  // and returns what arrived.
  std::string answer() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0) out.append(buf, size_t(n));
    return out;
  }
};

// The one i4 parameter 7 comes back in the reply whenever the dispatch echoes it, so "<i4>7</i4>"
// in an answer shows the dispatch ran.
std::string call_body(const std::string& method) {
  return "<?xml version=\"1.0\"?><methodCall><methodName>" + method +
         "</methodName><params><param><value><i4>7</i4></value></param></params></methodCall>";
}

// An empty secret omits the Authorization header; otherwise the user is "u". Headers in `extra` go
// before the real Content-Length, so a bad length given there comes first.
std::string post(const std::string& path, const std::string& secret, const std::string& body,
                 const std::string& extra = "") {
  std::string auth =
      secret.empty() ? "" : "Authorization: Basic " + detail::base64_encode("u:" + secret) + "\r\n";
  return "POST " + path + " HTTP/1.0\r\nContent-Type: text/xml\r\n" + auth + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A server driven in the test's own process: the test calls handle_request and reads the answer
// with a RawClient.
struct LocalServer {
  std::string secret = make_secret();
  Server server{secret};
  std::vector<std::string> calls;
  LocalServer() {
    server.register_instance([this](const std::string& m, const std::vector<Node>& p) -> Node {
      calls.push_back(m);
      // These two methods raise errors that handle_request must pass through rather than turn into
      // faults.
      if (m == "interrupt") throw KeyboardInterrupt{};
      if (m == "exit") throw SystemExit{3};
      return p.empty() ? Node() : p[0];
    });
  }
  // Runs exactly one pass, so the request must already be complete in the socket when it runs;
  // RawClient's constructor has sent it all by then.
  std::string roundtrip(const std::string& request) {
    RawClient c(server.port(), request);
    server.handle_request();
    return c.answer();
  }
};

TEST_F(Rpc, HttpAnswersForRequestsThatAreNotServed) {
  LocalServer s;
  // 4096 bytes, so the body of 5000 spaces is refused with 413.
  s.server.max_request_bytes = 4096;
  std::string body = call_body("m");
  struct Case {
    const char* what;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"another path", post("/RPC3", s.secret, body), "HTTP/1.0 404 "},
      {"the path with a query", post("/RPC2?x", s.secret, body), "HTTP/1.0 404 "},
      {"no credentials", post("/RPC2", "", body), "HTTP/1.0 401 "},
      {"a wrong secret", post("/RPC2", s.secret + "0", body), "HTTP/1.0 401 "},
      {"a prefix of the secret", post("/RPC2", s.secret.substr(0, 10), body), "HTTP/1.0 401 "},
      {"credentials that are not base64", post("/RPC2", "", body, "Authorization: Basic %%%\r\n"),
       "HTTP/1.0 401 "},
      {"another scheme", post("/RPC2", "", body, "Authorization: Bearer " + s.secret + "\r\n"),
       "HTTP/1.0 401 "},
      {"GET", "GET /RPC2 HTTP/1.0\r\n\r\n", "HTTP/1.0 501 "},
      {"no length", "POST /RPC2 HTTP/1.0\r\n\r\n", "HTTP/1.0 411 "},
      {"a broken length", post("/RPC2", s.secret, body, "Content-Length: -1\r\n"), "HTTP/1.0 400 "},
      {"too large", post("/RPC2", s.secret, std::string(5000, ' ')), "HTTP/1.0 413 "},
      {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.0 400 "},
  };
  // Each refused request is answered in the same pass that read it.
  for (const auto& c : cases) {
    std::string answer = s.roundtrip(c.request);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.what << ": " << answer;
  }
  // None of the refused requests reached the dispatch.
  EXPECT_TRUE(s.calls.empty());
  // The same server still serves a correct request after all the refusals.
  std::string ok = s.roundtrip(post("/RPC2", s.secret, body));
  EXPECT_EQ(ok.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << ok;
  EXPECT_NE(ok.find("<i4>7</i4>"), std::string::npos) << ok;
  EXPECT_EQ(s.calls, std::vector<std::string>{"m"});
}

TEST_F(Rpc, BadPeersCostOnlyTheirConnection) {
  LocalServer s;
  // A short read deadline, so peers that never finish are dropped quickly.
  s.server.read_timeout_sec = 0.2;
  std::string good = post("/RPC2", s.secret, call_body("m"));
  std::string deep = std::string(200000, '[');
  // A body with 100000 nested array openings, far beyond the depth the reader accepts.
  std::string deep_body = "<?xml version=\"1.0\"?><methodCall><methodName>m</methodName><params><param>";
  for (int i = 0; i < 100000; ++i) deep_body += "<value><array><data>";
  deep_body += "</params></methodCall>";
  struct Case {
    const char* what;
    std::string data;
    bool close_write;
  };
  const Case cases[] = {
      {"sends nothing", "", false},
      {"sends half a head", "POST /RPC2 HTTP/1.0\r\nContent-", false},
      {"hangs up within the body", good.substr(0, good.size() - 10), true},
      {"hangs up at once", "", true},
      {"sends an endless head", std::string(70000, 'x'), false},
      {"sends broken XML", post("/RPC2", s.secret, "<methodCall><oops"), false},
      {"nests without end", post("/RPC2", s.secret, deep_body), false},
  };
  for (const auto& c : cases) {
    // The bad connection is opened first, so any complete request it sends is older than the good
    // one.
    RawClient bad(s.server.port(), c.data, c.close_write);
    RawClient next(s.server.port(), good);
    // A pass serves at most one complete request, the oldest; bad connections that send a complete
    // request (broken XML, endless nesting) are served first, so two passes are needed before the
    // good one is answered.
    s.server.handle_request();
    s.server.handle_request();
    std::string answer = next.answer();
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << c.what << ": " << answer;
    EXPECT_NE(answer.find("<i4>7</i4>"), std::string::npos) << c.what;
  }
  // Only the good requests reached the dispatch, one per case.
  EXPECT_EQ(s.calls.size(), std::size(cases));
}

TEST_F(Rpc, NothingWaitingReturnsAtOnce) {
  LocalServer s;
  // With no connection waiting, the pass returns without blocking and dispatches nothing.
  s.server.handle_request();
  EXPECT_TRUE(s.calls.empty());
}

TEST_F(Rpc, InterruptAndExitLeaveHandleRequestAfterClosingTheConnection) {
  LocalServer s;
  {
    RawClient c(s.server.port(), post("/RPC2", s.secret, call_body("interrupt")));
    EXPECT_THROW(s.server.handle_request(), KeyboardInterrupt);
    // The connection is closed without any answer when KeyboardInterrupt passes through.
    EXPECT_EQ(c.answer(), "");
  }
  {
    RawClient c(s.server.port(), post("/RPC2", s.secret, call_body("exit")));
    try {
      s.server.handle_request();
      ADD_FAILURE() << "SystemExit did not pass";
    } catch (const SystemExit& e) {
      // SystemExit leaves with the code the dispatch gave it.
      EXPECT_EQ(e.code, 3);
    }
    EXPECT_EQ(c.answer(), "");
  }
  // The server still serves a request after both errors passed through.
  EXPECT_EQ(s.roundtrip(post("/RPC2", s.secret, call_body("m"))).rfind("HTTP/1.0 200 OK", 0), 0u);
}

// A document type is refused before anything in it is read: no entity is
// declared, let alone expanded, and nothing reaches the dispatch.
TEST_F(Rpc, DocumentTypesAreRefusedBeforeAnythingIsExpanded) {
  LocalServer s;
  const std::pair<const char*, std::string> cases[] = {
      {"nested entities in the method name and a text", laughs("methodCall", "string")},
      {"an internal entity",
       "<!DOCTYPE methodCall [<!ENTITY m \"echo\">]><methodCall><methodName>&m;</methodName></methodCall>"},
      {"an external entity",
       "<!DOCTYPE methodCall [<!ENTITY f SYSTEM \"file:///etc/passwd\">]>"
       "<methodCall><methodName>m</methodName><params><param><value>&f;</value></param></params></"
       "methodCall>"},
      {"a parameter entity",
       "<!DOCTYPE methodCall [<!ENTITY % p SYSTEM \"http://127.0.0.1:1/x\"> %p;]>"
       "<methodCall><methodName>m</methodName></methodCall>"},
      {"an external subset", "<!DOCTYPE methodCall SYSTEM \"http://127.0.0.1:1/x.dtd\">" + call_body("m")},
      {"a bare document type", "<!DOCTYPE methodCall>" + call_body("m")},
  };
  for (const auto& [what, body] : cases) {
    std::string answer = s.roundtrip(post("/RPC2", s.secret, body));
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << what << ": " << answer;
    EXPECT_NE(answer.find("ValueError: the call cannot be read: a document type declaration is not accepted"),
              std::string::npos)
        << what << ": " << answer;
  }
  // No body with a document type reached the dispatch.
  EXPECT_TRUE(s.calls.empty());
}

// The reader takes what XML-RPC peers write and refuses the rest clearly.
TEST(RpcWire, ReaderAcceptsTheGrammarAndRefusesTheRest) {
  // Wraps one value in a complete reply, XML declaration included.
  auto reply = [](const std::string& value) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><methodResponse><params><param>" + value +
           "</param></params></methodResponse>";
  };
  // A fault whose faultCode holds the given value.
  auto fault = [](const std::string& code) {
    return "<methodResponse><fault><value><struct><member><name>faultCode</name><value>" + code +
           "</value></member><member><name>faultString</name><value>E: x</value></member></struct></value>"
           "</fault></methodResponse>";
  };
  // An untyped value is text, white space around an integer is allowed, a dateTime is read as its
  // text, and struct members keep their order.
  const std::pair<std::string, Node> good[] = {
      {"<value>plain text</value>", "plain text"},
      {"<value></value>", ""},
      {"<value>\n  <i4> 7 </i4>\n</value>", 7},
      {"<value><int>+12</int></value>", 12},
      {"<value><i8>-9223372036854775808</i8></value>", std::numeric_limits<int64_t>::min()},
      {"<value><boolean>1</boolean></value>", true},
      {"<value><double>1e-310</double></value>", 1e-310},
      {"<value><double>-0.5</double></value>", -0.5},
      {"<value><string>a&#13;b&#x1F600;<![CDATA[<c>]]></string></value>", "a\rb\U0001F600<c>"},
      {"<value><nil/></value>", Node()},
      {"<value><dateTime.iso8601>20260101T00:00:00</dateTime.iso8601></value>", "20260101T00:00:00"},
      {"<value><array><data/></array></value>", Node::list()},
      {"<value><struct><member><name>b</name><value>1</value></member><member><name>a</name>"
       "<value><i4>2</i4></value></member></struct></value>",
       Node::map({{"b", "1"}, {"a", 2}})},
  };
  for (const auto& [value, expected] : good) {
    detail::Reply r = detail::read_reply(reply(value));
    EXPECT_FALSE(r.fault) << value;
    EXPECT_TRUE(identical(r.value, expected)) << value;
  }
  // Each refusal must raise ValueError whose text contains the given reason.
  const std::pair<std::string, const char*> bad[] = {
      {"", "line 1, column 0: no element found"},
      {"<methodCall><methodName>m</methodName></methodCall>", "unexpected element <methodCall>"},
      {reply("<value><blob>1</blob></value>"), "unexpected element <blob>"},
      {reply("<value>text<i4>1</i4></value>"), "a value holds both text and an element"},
      {reply("<value><i4>1</i4>text</value>"), "unexpected text in <value>"},
      {reply("<value><i4>1</i4><i4>2</i4></value>"), "more than one element in <value>"},
      {reply("<value><i4>1.5</i4></value>"), "not an integer of 64 bits: '1.5'"},
      {reply("<value><i8>9223372036854775808</i8></value>"), "not an integer of 64 bits"},
      {reply("<value><boolean>2</boolean></value>"), "not a boolean: '2'"},
      {reply("<value><double>1e400</double></value>"), "not a finite number: '1e400'"},
      {reply("<value><double>nan</double></value>"), "not a finite number: 'nan'"},
      {reply("<value><double>inf</double></value>"), "not a finite number: 'inf'"},
      {reply("<value><base64>AA==</base64></value>"), "base64 values are not supported"},
      {reply("<value><struct><member><value>1</value></member></struct></value>"),
       "a structure member needs one name and one value"},
      {reply(repeat("<value><array><data>", 1001)), "tree nested deeper than 1000 levels"},
      {"<methodResponse><params><param><value>1</value></param><param><value>2</value></param></params>"
       "</methodResponse>",
       "a reply holds exactly one value"},
      {"<methodResponse></methodResponse>", "the reply holds neither a value nor a fault"},
      {"<methodResponse><params>", "line 1, column 24: no element found"},
      {reply("<value>&#1;</value>"), "reference to invalid character number"},
      {reply("<value>&undefined;</value>"), "undefined entity"},
      {reply("<value><double>1e-400</double></value>"),
       "out of range, too close to zero for a double: '1e-400'"},
      {reply("<value><double>-2e-324</double></value>"),
       "out of range, too close to zero for a double: '-2e-324'"},
      {fault("<i8>99999999999</i8>"), "the faultCode 99999999999 is outside the 32-bit range"},
      {fault("<i8>-2147483649</i8>"), "the faultCode -2147483649 is outside the 32-bit range"},
  };
  for (const auto& [xml, why] : bad) {
    try {
      detail::read_reply(xml);
      ADD_FAILURE() << xml << " was read";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << xml << ": " << e.what();
    }
  }
  // A call is read into its method name and positional parameters.
  detail::Call call = detail::read_call(call_body("a.b"));
  EXPECT_EQ(call.method, "a.b");
  EXPECT_TRUE(identical(Node::list(call.params), Node::list({7})));
  // A call without a methodName is refused.
  EXPECT_THROW(detail::read_call("<methodCall><params/></methodCall>"), ValueError);
}

// ---- peers that never finish a request ---------------------------------------

// Opens `n` connections to `port` and sends each `data` (if any).
std::vector<detail::Fd> open_connections(int port, int n, const std::string& data = "") {
  // The fd is moved out of each temporary RawClient, so the connections stay open as long as the
  // returned vector lives.
  std::vector<detail::Fd> out;
  for (int i = 0; i < n; ++i) out.push_back(std::move(RawClient(port, data).fd));
  return out;
}

// However many peers sit on unfinished requests, or keep connecting, a
// complete call is served at once: long before any of their deadlines.
TEST_F(Rpc, UnfinishedRequestsNeverHoldUpACompleteOne) {
  constexpr double kReadTimeout = 40;
  // The read deadline is set before the fork, so the child serves with it.
  ChildServer s(echo, false, [&](Server& server) { server.read_timeout_sec = kReadTimeout; });
  const int port = s.server.port();
  std::string request = post("/RPC2", s.secret, call_body("m"));
  struct Case {
    const char* what;
    std::function<std::vector<detail::Fd>()> open;       // connections held here
    std::function<void(std::vector<detail::Fd>&)> peer;  // run in a forked child, if any
  };
  const Case cases[] = {
      {"20 idle connections", [&] { return open_connections(port, 20); }, nullptr},
      {"20 heads cut short", [&] { return open_connections(port, 20, request.substr(0, 30)); }, nullptr},
      {"20 requests with the secret whose body never ends",
       [&] { return open_connections(port, 20, request.substr(0, request.size() - 5)); }, nullptr},
      {"20 connections sending a byte a second", [&] { return open_connections(port, 20); },
       [&](std::vector<detail::Fd>& conns) {
         // Each connection gets one byte a second, cycling through the first 30 bytes of the
         // request, so no head ever finishes while bytes keep arriving.
         for (size_t i = 0;; ++i) {
           for (auto& c : conns) ::send(c.get(), &request[i % 30], 1, MSG_NOSIGNAL);
           ::sleep(1);
         }
       }},
      {"a client that keeps opening connections, more than the server reads at a time",
       [] { return std::vector<detail::Fd>(); },
       [&](std::vector<detail::Fd>&) {
         // Each new connection replaces the one opened 200 steps earlier, closing it, so about 200
         // stay open at a time, while a new one opens every 200 microseconds.
         std::vector<detail::Fd> ring(200);
         for (size_t i = 0;; ++i) {
           ring[i % ring.size()] = std::move(RawClient(port).fd);
           ::usleep(200);
         }
       }},
  };
  for (const auto& c : cases) {
    std::vector<detail::Fd> conns = c.open();
    std::unique_ptr<process::Process> peer;
    if (c.peer) {
      // The forked peer works on its own copies of the connections held in `conns`.
      peer = std::make_unique<process::Process>([&] { c.peer(conns); });
      peer->start();
      ::usleep(300000);  // the peer is at work
    }
    ServerProxy p = s.proxy();
    // Past its deadlines, each unfinished peer would cost the call
    // kReadTimeout if it were read in turn.
    p.timeout = kReadTimeout / 4;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p.call("echo", {c.what}), Node(c.what)) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::duration<double>(kReadTimeout / 4))
        << c.what;
    if (peer) {
      peer->terminate();
      peer->join();
    }
  }
  // One echo call per case reached the dispatch.
  EXPECT_EQ(s.calls().size(), std::size(cases));
}

// Beyond the bound, the connections read longest give way; a complete
// request is served whatever its place.
TEST_F(Rpc, TheOldestUnfinishedConnectionsGiveWay) {
  LocalServer s;
  // Five connections read at a time while eight idle ones are opened, so three must give way.
  s.server.max_pending_connections = 5;
  std::vector<detail::Fd> idle = open_connections(s.server.port(), 8);
  std::string answer = s.roundtrip(post("/RPC2", s.secret, call_body("m")));
  EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer;
  for (size_t i = 0; i < idle.size(); ++i) {
    char b;
    // MSG_DONTWAIT: 0 means the server closed the connection; -1 with EAGAIN means it is still
    // open with nothing to read.
    ssize_t n = ::recv(idle[i].get(), &b, 1, MSG_DONTWAIT);
    // The three opened first are the ones closed; the five newest remain.
    if (i < 3) {
      EXPECT_EQ(n, 0) << "connection " << i << " was kept";
    } else {
      EXPECT_TRUE(n < 0 && errno == EAGAIN) << "connection " << i << " was dropped";
    }
  }
}

TEST_F(Rpc, ACallPastItsTimeoutIsATimeoutError) {
  ChildServer s([](const std::string&, const std::vector<Node>&) -> Node {
    signals::sleep(600);
    return Node();
  });
  ServerProxy p = s.proxy();
  // Far shorter than the dispatch's sleep, so the call always times out.
  p.timeout = 0.3;
  try {
    p.call("slow");
    FAIL() << "no time-out";
  } catch (const TimeoutError& e) {
    // The error names the time limit that was passed.
    EXPECT_NE(std::string(e.what()).find("no complete reply within 0.3 s"), std::string::npos) << e.what();
  }
}

// A server built with an empty secret raises ValueError.
TEST_F(Rpc, ServerNeedsASecret) { EXPECT_THROW(Server(""), ValueError); }

TEST(RpcWire, Base64BothWays) {
  // Covers the three padding cases (lengths 1, 2 and 3), an empty input, a colon as in
  // credentials, and bytes that are not text.
  for (std::string s :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", ":secret", std::string("\0\xff\x10", 3)}) {
    auto back = detail::base64_decode(detail::base64_encode(s));
    ASSERT_TRUE(back.has_value()) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(detail::base64_encode("u:pw"), "dTpwdw==");
  // Refused: a length that is not a multiple of four, "=" before the end, and characters outside
  // the alphabet.
  for (const char* bad : {"abc", "a=bc", "ab=c", "%%%%", "=abc"})
    EXPECT_FALSE(detail::base64_decode(bad)) << bad;
}

}  // namespace
}  // namespace plindo::rpc
