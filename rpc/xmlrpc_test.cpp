#include "rpc/xmlrpc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <limits>

#include "host/process.h"
#include "host/signals.h"
#include "rpc/wire.h"

namespace plindo::rpc {
namespace {

// Every test leaves no child behind.
class Rpc : public ::testing::Test {
 protected:
  void TearDown() override {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "a child process was left behind";
  }
};

// A server serving in a forked child. It records the method of every call
// that reaches its dispatch; the method "calls" answers that record.
struct ChildServer {
  std::string secret = make_secret();
  Server server{secret};
  process::Process proc;

  explicit ChildServer(Dispatch dispatch, bool introspection = false)
      : proc([this, dispatch, introspection] {
          Node calls = Node::list();
          server.register_instance([&](const std::string& m, const std::vector<Node>& p) -> Node {
            if (m == "calls") return calls;
            calls.append(m);
            return dispatch(m, p);
          });
          if (introspection) server.register_introspection();
          for (;;)
            if (signals::wait_fd(server.listen_fd(), 0.5)) server.handle_request();
        }) {
    proc.start();
  }
  ~ChildServer() {
    proc.terminate();
    proc.join();
  }
  ServerProxy proxy(std::string with_secret = "") const {
    return ServerProxy("127.0.0.1", server.port(), with_secret.empty() ? secret : with_secret);
  }
  Node calls() const { return proxy().call("calls"); }
};

std::string fmt_length(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Boom : Object {
  std::string repr() const override { return "<boom>"; }
};

Node echo(const std::string&, const std::vector<Node>& p) { return p.empty() ? Node() : p[0]; }

Node nested(int depth) {
  Node n = Node::map({{"leaf", 1}});
  for (int i = 1; i < depth; ++i) n = (i % 2) ? Node::list({n}) : Node::map({{"k", n}});
  return n;
}

TEST_F(Rpc, EveryKindCrossesBothWaysWithMemberOrderKept) {
  ChildServer s(echo);
  ServerProxy p = s.proxy();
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
      {"large double", 1.7976931348623157e308},
      {"tiny double", 2.2250738585072014e-308},
      {"many digits", 123456789.12345679},
      {"negative zero", -0.0},
      {"negative double", -2.5},
      {"empty text", ""},
      {"markup and line ends", "<a href=\"x\">&amp;</a> ]]> a\nb\td"},
      {"non-ASCII text", "grüße ✓ \ufffd"},
      {"empty list", Node::list()},
      {"empty mapping", Node::map()},
      {"mixed list", Node::list({1, "two", 3.5, Node::list({true}), Node::map({{"x", "y"}})})},
      {"ordered mapping",
       Node::map({{"zeta", 1}, {"alpha", Node::map({{"m", 1}, {"b", 2}, {"a", 3}})}, {"mid", 3}})},
      {"deepest tree", nested(detail::kMaxDepth)},
  };
  for (const auto& [what, value] : cases) {
    Node back = p.call("echo", {value});
    EXPECT_EQ(back, value) << what;
    EXPECT_EQ(back.kind(), value.kind()) << what;
    if (value.is_map()) {
      EXPECT_EQ(back.keys(), value.keys()) << what;
      if (value.contains("alpha")) {
        EXPECT_EQ(back.at("alpha").keys(), value.at("alpha").keys()) << what;
      }
    }
  }
}

TEST_F(Rpc, NullsCrossInRepliesButNeverInRequests) {
  ChildServer s([](const std::string& m, const std::vector<Node>&) -> Node {
    if (m == "nothing") return Node();
    return Node::map({{"a", Node()}, {"b", Node::list({Node(), 1})}});
  });
  ServerProxy p = s.proxy();
  EXPECT_TRUE(p.call("nothing").is_null());
  EXPECT_EQ(p.call("tree"), Node::map({{"a", Node()}, {"b", Node::list({Node(), 1})}}));
  EXPECT_THROW(p.call("echo", {Node()}), TypeError);
  EXPECT_THROW(p.call("echo", {Node::map({{"a", Node()}})}), TypeError);
  EXPECT_EQ(s.calls(), Node::string_list({"nothing", "tree"}));
}

TEST_F(Rpc, ParametersArePositionalInOrder) {
  ChildServer s([](const std::string&, const std::vector<Node>& p) { return Node::list(p); });
  EXPECT_EQ(s.proxy().call("m", {1, "b", true}), Node::list({1, "b", true}));
  EXPECT_EQ(s.proxy().call("m"), Node::list());
}

TEST_F(Rpc, FailuresAreFaultOneAndTheNextRequestIsServed) {
  ChildServer s([](const std::string& m, const std::vector<Node>&) -> Node {
    if (m == "key") throw KeyError("'x'");
    if (m == "own") throw Error("went wrong", "UnheardOfError");
    if (m == "std") throw std::out_of_range("index");
    if (m == "object") return Node::map({{"a", Node(std::make_shared<Boom>())}});
    if (m == "bytes") return Node::list({std::string("\xff\xfe", 2)});
    if (m == "control") return Node(std::string("a\x01", 2));
    if (m == "astral") return Node("\U0001D11E");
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
      {"astral", "ValueError: cannot marshal a text: it holds a character beyond U+FFFF"},
      {"inf", "ValueError: cannot marshal inf"},
      {"deep", "ValueError: tree nested deeper than 1000 levels"},
  };
  for (const auto& c : cases) {
    try {
      p.call(c.method);
      ADD_FAILURE() << c.method << " gave no fault";
    } catch (const Fault& f) {
      EXPECT_EQ(f.code(), 1) << c.method;
      EXPECT_EQ(f.fault_string().rfind(c.fault, 0), 0u) << c.method << ": " << f.fault_string();
    }
    EXPECT_EQ(p.call("next"), Node("fine")) << c.method;
  }
}

TEST_F(Rpc, FaultRebuildsTheNamedErrorType) {
  ChildServer s([](const std::string&, const std::vector<Node>&) -> Node { throw KeyError("'x'"); });
  try {
    s.proxy().call("anything");
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_THROW(std::rethrow_exception(f.rebuilt()), KeyError);
    EXPECT_EQ(exception_message(f.rebuilt()), "'x'");
  }
}

TEST_F(Rpc, FaultRebuiltFromItsText) {
  struct Case {
    const char* text;
    const char* type;
    const char* message;
  };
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
  EXPECT_THROW(std::rethrow_exception(Fault(1, "TypeError: t").rebuilt()), TypeError);
}

TEST_F(Rpc, WrongSecretOrPathIsRefusedBeforeDispatch) {
  ChildServer s(echo);
  std::string wrong = s.secret;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  try {
    s.proxy(wrong).call("echo", {1});
    FAIL() << "a wrong secret was accepted";
  } catch (const ProtocolError& e) {
    EXPECT_NE(std::string(e.what()).find(": 401 Unauthorized"), std::string::npos) << e.what();
  }
  try {
    ServerProxy("127.0.0.1", s.server.port(), s.secret, "/other").call("echo", {1});
    FAIL() << "another path was served";
  } catch (const ProtocolError& e) {
    EXPECT_NE(std::string(e.what()).find(": 404"), std::string::npos) << e.what();
  }
  EXPECT_EQ(s.calls(), Node::list());
}

TEST_F(Rpc, IntrospectionIsAnsweredWithoutTheDispatch) {
  ChildServer s(echo, /*introspection=*/true);
  ServerProxy p = s.proxy();
  EXPECT_EQ(p.call("system.listMethods"),
            Node::string_list({"system.listMethods", "system.methodHelp", "system.methodSignature"}));
  EXPECT_TRUE(p.call("system.methodHelp", {"system.listMethods"}).is_str());
  EXPECT_TRUE(p.call("system.methodSignature", {"system.listMethods"}).is_list());
  // Multicall is not offered: the name goes to the dispatch like any other.
  EXPECT_EQ(p.call("system.multicall", {Node::list()}), Node::list());
  EXPECT_EQ(s.calls(), Node::string_list({"system.multicall"}));
}

TEST_F(Rpc, WithoutAnInstanceEveryCallIsAFault) {
  std::string secret = make_secret();
  Server server(secret);
  process::Process child([&] {
    for (;;)
      if (signals::wait_fd(server.listen_fd(), 0.5)) server.handle_request();
  });
  child.start();
  try {
    ServerProxy("127.0.0.1", server.port(), secret).call("m");
    ADD_FAILURE() << "no fault";
  } catch (const Fault& f) {
    EXPECT_EQ(f.fault_string(), "Exception: method \"m\" is not supported");
  }
  child.terminate();
  child.join();
}

TEST_F(Rpc, RefusedConnectionIsConnectionRefusedError) {
  int port;
  {
    Server gone(make_secret());
    port = gone.port();
  }
  EXPECT_THROW(ServerProxy("127.0.0.1", port, "s").call("m"), ConnectionRefusedError);
}

TEST_F(Rpc, ClientRefusesWhatCannotCrossBeforeSending) {
  ChildServer s(echo);
  ServerProxy p = s.proxy();
  EXPECT_THROW(p.call("echo", {nested(detail::kMaxDepth + 1)}), ValueError);
  EXPECT_THROW(p.call("echo", {"\U0001D11E"}), ValueError);
  EXPECT_THROW(p.call("echo", {std::string("\xc3", 1)}), ValueError);
  EXPECT_THROW(p.call("echo", {Node(std::make_shared<Boom>())}), TypeError);
  EXPECT_THROW(p.call(std::string("m\x02", 2)), ValueError);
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
  const Case cases[] = {
      {"a good reply read to its end", std::string(ok_head) + "\r\n" + good, kOk},
      {"a good reply with its length", std::string(ok_head) + fmt_length(good) + good, kOk},
      {"a hang-up before any reply", "", kReset},
      {"not HTTP", "SMTP ready\r\n\r\n", kProtocol},
      {"an error status", "HTTP/1.0 500 Internal Server Error\r\n\r\n", kProtocol},
      {"broken XML", std::string(ok_head) + "\r\n<methodResponse><params>", kProtocol},
      {"a reply cut short", std::string(ok_head) + fmt_length(good) + good.substr(0, 20), kProtocol},
      {"a reply too large", std::string(ok_head) + "\r\n" + good + std::string(5000, ' '), kProtocol},
      {"a reply nested too deep",
       std::string(ok_head) + "\r\n<methodResponse><params><param>" + repeat("<value><array><data>", 5000),
       kProtocol},
  };
  for (const auto& c : cases) {
    detail::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    process::Process peer([&] {
      detail::Fd conn(::accept(listener.get(), nullptr, nullptr));
      std::string buf;
      detail::read_head(conn.get(), buf, 1 << 16, std::nullopt);
      detail::send_all(conn.get(), c.reply, std::nullopt);
    });
    peer.start();
    ServerProxy p("127.0.0.1", ntohs(a.sin_port), "s");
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
  explicit RawClient(int port, const std::string& data = "", bool close_write = false) {
    fd = detail::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (!data.empty()) {
      EXPECT_EQ(::send(fd.get(), data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
    }
    if (close_write) ::shutdown(fd.get(), SHUT_WR);
  }
  std::string answer() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0) out.append(buf, size_t(n));
    return out;
  }
};

std::string call_body(const std::string& method) {
  return "<?xml version=\"1.0\"?><methodCall><methodName>" + method +
         "</methodName><params><param><value><i4>7</i4></value></param></params></methodCall>";
}

std::string post(const std::string& path, const std::string& secret, const std::string& body,
                 const std::string& extra = "") {
  std::string auth =
      secret.empty() ? "" : "Authorization: Basic " + detail::base64_encode("u:" + secret) + "\r\n";
  return "POST " + path + " HTTP/1.0\r\nContent-Type: text/xml\r\n" + auth + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct LocalServer {
  std::string secret = make_secret();
  Server server{secret};
  std::vector<std::string> calls;
  LocalServer() {
    server.register_instance([this](const std::string& m, const std::vector<Node>& p) -> Node {
      calls.push_back(m);
      if (m == "interrupt") throw KeyboardInterrupt{};
      if (m == "exit") throw SystemExit{3};
      return p.empty() ? Node() : p[0];
    });
  }
  std::string roundtrip(const std::string& request) {
    RawClient c(server.port(), request);
    server.handle_request();
    return c.answer();
  }
};

TEST_F(Rpc, HttpAnswersForRequestsThatAreNotServed) {
  LocalServer s;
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
  for (const auto& c : cases) {
    std::string answer = s.roundtrip(c.request);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.what << ": " << answer;
  }
  EXPECT_TRUE(s.calls.empty());
  std::string ok = s.roundtrip(post("/RPC2", s.secret, body));
  EXPECT_EQ(ok.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << ok;
  EXPECT_NE(ok.find("<i4>7</i4>"), std::string::npos) << ok;
  EXPECT_EQ(s.calls, std::vector<std::string>{"m"});
}

TEST_F(Rpc, BadPeersCostOnlyTheirConnection) {
  LocalServer s;
  s.server.read_timeout_sec = 0.2;
  std::string good = post("/RPC2", s.secret, call_body("m"));
  std::string deep = std::string(200000, '[');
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
    RawClient bad(s.server.port(), c.data, c.close_write);
    RawClient next(s.server.port(), good);
    s.server.handle_request();
    s.server.handle_request();
    std::string answer = next.answer();
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << c.what << ": " << answer;
    EXPECT_NE(answer.find("<i4>7</i4>"), std::string::npos) << c.what;
  }
  EXPECT_EQ(s.calls.size(), std::size(cases));
}

TEST_F(Rpc, NothingWaitingReturnsAtOnce) {
  LocalServer s;
  s.server.handle_request();
  EXPECT_TRUE(s.calls.empty());
}

TEST_F(Rpc, InterruptAndExitLeaveHandleRequestAfterClosingTheConnection) {
  LocalServer s;
  {
    RawClient c(s.server.port(), post("/RPC2", s.secret, call_body("interrupt")));
    EXPECT_THROW(s.server.handle_request(), KeyboardInterrupt);
    EXPECT_EQ(c.answer(), "");
  }
  {
    RawClient c(s.server.port(), post("/RPC2", s.secret, call_body("exit")));
    try {
      s.server.handle_request();
      ADD_FAILURE() << "SystemExit did not pass";
    } catch (const SystemExit& e) {
      EXPECT_EQ(e.code, 3);
    }
    EXPECT_EQ(c.answer(), "");
  }
  EXPECT_EQ(s.roundtrip(post("/RPC2", s.secret, call_body("m"))).rfind("HTTP/1.0 200 OK", 0), 0u);
}

TEST_F(Rpc, ServerNeedsASecret) { EXPECT_THROW(Server(""), ValueError); }

TEST(RpcWire, Base64BothWays) {
  for (std::string s :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", ":secret", std::string("\0\xff\x10", 3)}) {
    auto back = detail::base64_decode(detail::base64_encode(s));
    ASSERT_TRUE(back.has_value()) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(detail::base64_encode("u:pw"), "dTpwdw==");
  for (const char* bad : {"abc", "a=bc", "ab=c", "%%%%", "=abc"})
    EXPECT_FALSE(detail::base64_decode(bad)) << bad;
}

}  // namespace
}  // namespace plindo::rpc
