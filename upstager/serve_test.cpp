// The serve loop and the channel's failure rows, over real loopback sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "rpc/xmlrpc.h"
#include "sigwarden/sigwarden.h"
#include "upstager/test_support.h"

namespace plindo::glimmet::upstager {
namespace {

// A live worker that only counts its tear-downs.
class CountingWorker : public utils::LiveWorker {
 public:
  // Reports that it is never shutting down, so nothing in the serve loop's tear-down path can skip
  // this worker on that account.
  bool shutting_down() const override { return false; }
  // Counts the call before it may throw, so a failed tear-down still counts as one.
  void tear_down_topology(bool) override {
    ++tear_downs;
    if (fail) throw RuntimeError("cannot tear down");
  }
  int tear_downs = 0;
  bool fail = false;
};

class Serve : public testing::UpstagerTest {
 protected:
  void SetUp() override {
    UpstagerTest::SetUp();
    // Adds the counter to the list the base SetUp has just emptied, so the loop's tear-down of all
    // topologies reaches it.
    utils::vodavuv_globals().vodavuv_instances.push_back(counter);
  }

  // Runs the loop on a fresh server, with `signum` pending and handled by `handler`.
  void serve_with(int signum, plindo::signals::Handler handler) {
    // The guard puts the earlier handler back when this scope ends.
    plindo::signals::HandlerGuard keep(signum);
    plindo::signals::install_handler(signum, std::move(handler));
    ::raise(signum);
    serve_forever(server);
    // Every way out of the loop clears the request and marks the server shut down.
    EXPECT_FALSE(server.shutdown_requested);
    EXPECT_TRUE(server.is_shut_down);
  }

  std::shared_ptr<CountingWorker> counter = std::make_shared<CountingWorker>();
  rpc::Server server{"secret"};
};

TEST_F(Serve, ARequestBeforeTheLoopEndsItAtOnce) {
  // The loop checks the flag before it waits, so no request is handled.
  server.shutdown_requested = true;
  serve_forever(server);
  EXPECT_FALSE(server.shutdown_requested);
  EXPECT_TRUE(server.is_shut_down);
  // A requested end is not an error and tears nothing down.
  EXPECT_EQ(counter->tear_downs, 0);
}

TEST_F(Serve, TheShutdownRequestSetsTheFlagOnce) {
  // Lowered so that the shutdown's debug line is recorded.
  log.set_level(plindo::log::DEBUG);
  auto shared = std::make_shared<rpc::Server>("secret");
  vodavuv_server_instance().push_back(shared);
  // Goes through the hook that initialise() gives the worker base, then calls the function
  // directly; the second call finds the flag already set and neither logs nor sets it again.
  bases::request_vodavuv_worker_server_shutdown();
  request_vodavuv_worker_server_shutdown();
  // Emptied so the shared list does not keep the server past this test.
  vodavuv_server_instance().clear();
  EXPECT_TRUE(shared->shutdown_requested);
  auto lines = records->messages(plindo::log::DEBUG);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Shutting down bringup worker server for process ", 0), 0u);
  // With the flag already set, the loop returns at once and clears it.
  serve_forever(*shared);
  EXPECT_FALSE(shared->shutdown_requested);
}

TEST_F(Serve, InterruptsAndSignalErrorsTearDownQuietly) {
  // Both an interrupt and a signal error end the loop with a tear-down but no log record.
  serve_with(SIGINT, plindo::signals::default_int_handler);
  serve_with(SIGUSR2, [](int s, plindo::signals::FramePtr f) { throw sigwarden::SignalError(s, f); });
  EXPECT_EQ(counter->tear_downs, 2);
  EXPECT_TRUE(records->messages().empty());
}

TEST_F(Serve, OtherErrorsAreLoggedThenTearDown) {
  // Any other exception takes the loop's last branch, which logs it before tearing down.
  serve_with(SIGUSR2, [](int, plindo::signals::FramePtr) { throw RuntimeError("odd"); });
  EXPECT_EQ(counter->tear_downs, 1);
  auto errors = records->messages(plindo::log::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  // Only the start is checked; the record carries more after the message's newline.
  EXPECT_EQ(errors[0].rfind("Exception encountered.  Tearing down all topologies ...\n", 0), 0u);
}

TEST_F(Serve, AFailedTearDownLeavesTheLoop) {
  // The tear-down throws inside the loop's catch, so the error leaves serve_forever, yet its last
  // step still runs while unwinding.
  counter->fail = true;
  plindo::signals::HandlerGuard keep(SIGINT);
  plindo::signals::install_handler(SIGINT, plindo::signals::default_int_handler);
  ::raise(SIGINT);
  EXPECT_THROW(serve_forever(server), RuntimeError);
  EXPECT_FALSE(server.shutdown_requested);
  EXPECT_TRUE(server.is_shut_down);
}

// ---------------------------------------------------------------------------
// The channel to a real worker server

class Channel : public testing::UpstagerTest {
 protected:
  void SetUp() override {
    UpstagerTest::SetUp();
    mgr = std::make_unique<VodavUv>(args());
    mgr->enter();
    // The port is read only after enter(), once the worker server has published it.
    port = mgr->_serverport();
  }
  void TearDown() override {
    mgr->exit();
    mgr.reset();
    UpstagerTest::TearDown();
  }

  rpc::ServerProxy proxy(std::string secret, std::string path = "/RPC2") const {
    return rpc::ServerProxy("127.0.0.1", port, std::move(secret), std::move(path));
  }

  int raw_connection() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT rather than ASSERT, which cannot stand in a function that returns a value.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }

  std::unique_ptr<VodavUv> mgr;
  int port = 0;
};

TEST_F(Channel, OtherPathsAndMissingSecretsNeverReachTheWorker) {
  // A wrong path, a wrong secret and an empty one are all refused at the transport level, as a
  // protocol error rather than a fault.
  EXPECT_THROW(proxy(mgr->channel_secret(), "/other").call("set_interactive", {Node(true)}),
               rpc::ProtocolError);
  EXPECT_THROW(proxy("not the secret").call("set_interactive", {Node(true)}), rpc::ProtocolError);
  EXPECT_THROW(proxy("").call("set_interactive", {Node(true)}), rpc::ProtocolError);
  // Still false from args(), so none of the refused calls reached the worker.
  EXPECT_EQ(mgr->vodavuv_worker->call("interactive"), Node(false));
}

TEST_F(Channel, RepliesAndFaults) {
  auto p = proxy(mgr->channel_secret());
  EXPECT_EQ(p.call("with_null"), Node::map({{"a", Node()}, {"b", Node::list({1, Node()})}}));
  EXPECT_TRUE(p.call("launch_topology").is_null());
  // Each name is refused on a different branch of _dispatch or in writing the reply: a value that
  // cannot be sent, a leading underscore, a dotted name, an unknown attribute, and an attribute
  // whose value is null.
  for (const char* name :
       {"unrepresentable", "_dispatch", "testbed_config.devices", "no_such_thing", "nothing"}) {
    SCOPED_TRACE(name);
    try {
      p.call(name);
      ADD_FAILURE() << "no fault";
    } catch (const rpc::Fault& f) {
      EXPECT_EQ(f.code(), 1);
    }
  }
  EXPECT_EQ(p.call("test_connection"), Node(true));
}

TEST_F(Channel, SilentAndBrokenPeersDoNotStopTheServer) {
  // A peer that connects but never sends anything.
  int silent = raw_connection();
  int broken = raw_connection();
  const char garbage[] = "NOT HTTP AT ALL\r\n\r\n";
  // The terminating zero is left out of the bytes sent.
  ASSERT_GT(::write(broken, garbage, sizeof garbage - 1), 0);
  ::close(broken);
  EXPECT_EQ(mgr->vodavuv_worker->call("test_connection"), Node(true));
  ::close(silent);
  EXPECT_EQ(mgr->vodavuv_worker->call("test_connection"), Node(true));
}

}  // namespace
}  // namespace plindo::glimmet::upstager
