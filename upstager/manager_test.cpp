// The manager with real worker server processes: start, connection, scope,
// commands, the remote properties and signals, each test ending with no
// process left behind.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "host/process.h"
#include "rpc/xmlrpc.h"
#include "support/exceptions.h"
#include "upstager/test_support.h"

namespace plindo::glimmet::upstager {
namespace {

using testing::Behaviour;
using testing::behaviour;

// Fixture over testing::UpstagerTest, which supplies args(), dir, events(), count(), records and
// logical_testbed() used below; each test builds its own VodavUv manager and leaves with its
// worker server ended.
class Manager : public testing::UpstagerTest {
 protected:
  // kwargs is taken by value, so the caller's map is left unchanged; the default sets interactive
  // to false so that exit does not hold, and the interactive test passes its own map with true.
  Node with_logical_devices(Node kwargs = Node::map({{"interactive", false}})) const {
    kwargs["logical_testbed_file"] = logical_testbed();
    return kwargs;
  }

  // A loopback port on which nothing listens.
  static int closed_port() {
    // The value-initialized address has port 0, so bind lets the kernel pick a free loopback port;
    // getsockname reads which port it chose, and closing the socket leaves that port with no
    // listener.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    // sin_port is in network byte order; ntohs gives the plain number handed to _serverport and
    // ServerProxy.
    return ntohs(a.sin_port);
  }
};

// ---------------------------------------------------------------------------
// Start, connection, termination

TEST_F(Manager, StartConnectAndTerminate) {
  VodavUv mgr(args());
  // _start_server gives back the port, host name and pid reported by the child; a port above 1
  // shows that a real port was read from the worker server.
  StartTriple t = mgr._start_server();
  EXPECT_GT(t.port, 1);
  EXPECT_EQ(t.hostname, Node(plindo::process::nodename()));
  // The pid is held as a long Node, so it is compared against the child process's own pid wrapped
  // the same way.
  EXPECT_EQ(t.serverpid, Node(static_cast<long>(mgr._svr_process->pid())));
  EXPECT_TRUE(mgr._isserverstarted);

  // A second start only warns. (The first may have warned of slow port reads
  // on a busy machine.)
  log::warnings::CatchWarnings warnings;
  // A repeated start returns the same port instead of launching a second child.
  StartTriple again = mgr._start_server();
  EXPECT_EQ(again.port, t.port);
  EXPECT_EQ(warnings.messages(), (std::vector<std::string>{"Server has already been started with pid " +
                                                           t.serverpid.str() + "."}));

  // A true answer from test_connection, together with a single "is connected" line, shows that one
  // connection attempt was enough.
  auto proxy = mgr._connect();
  EXPECT_EQ(proxy->call("test_connection"), Node(true));
  EXPECT_EQ(count(mgr.repr() + " is connected on port " + std::to_string(t.port)), 1u);

  // Termination clears the started flag and waits until the child is gone; the log names its pid
  // once.
  mgr._terminate_server();
  EXPECT_FALSE(mgr._isserverstarted);
  EXPECT_FALSE(mgr._svr_process->is_alive());
  EXPECT_EQ(count("Vodavuv worker server (pid " + t.serverpid.str() + ") terminated."), 1u);
  // Terminating an ended process is no error.
  EXPECT_NO_THROW(mgr._terminate_server());
}

TEST_F(Manager, AWorkerThatCannotBeBuiltFailsTheStart) {
  // fail_construct makes the worker's construction raise inside the child; stderr is captured
  // because the child prints the cause there.
  behaviour().fail_construct = true;
  VodavUv mgr(args());
  ::testing::internal::CaptureStderr();
  // raised runs the lambda and returns what it threw as an exception_ptr, which the checks below
  // inspect.
  auto e = raised([&] { mgr._start_server(); });
  EXPECT_EQ(plindo::exception_type_name(e), "FailedToCreateVodavuvWorker");
  // The started flag stays set, while pid and host stay null because the child never reported
  // them.
  EXPECT_TRUE(mgr._isserverstarted);
  EXPECT_TRUE(mgr._serverpid.is_null());
  EXPECT_TRUE(mgr._hostname.is_null());
  // join_within waits a bounded time, so a hung child fails the check instead of stalling the
  // test; the child ends with exit code 1.
  EXPECT_TRUE(glimmet_test::join_within(*mgr._svr_process)) << "the worker server did not end";
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot build the orchestrator"), std::string::npos);
  EXPECT_EQ(mgr._svr_process->exitcode(), 1);
}

// The worker server writes the failed construction's error, with its
// traceback, into the log it writes (the run's, or its own under a task id)
// before it ends, and the manager's error says where that is.
TEST_F(Manager, AWorkerThatCannotBeBuiltLogsWhyWhereTheErrorSays) {
  // Each case gives an optional task id, whether a log file handler is attached, the file the
  // worker should write and how the error names it; for example, task id "T/2" leads to
  // VodavUv_T_2.log.
  struct Case {
    std::string name;
    Node taskid;
    bool with_file;
    std::string file;   // the worker server's log, in the test's folder
    std::string place;  // how the error names it
  } cases[] = {
      {"the run's log", Node(), true, "main.log", "the run's log file "},
      {"a task's own log", Node("T/2"), true, "VodavUv_T_2.log", "the bring-up worker server's log file "},
      {"no log file", Node(), false, "", "the output above"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    behaviour().fail_construct = true;
    // The task log handler is pointed at main.log in the test folder and attached to the root
    // logger only for cases with a file; without it, the error points at "the output above".
    auto tasklog = plindo::log::managed_handlers().tasklog;
    if (c.with_file) {
      tasklog->changeFile(dir + "/main.log");
      plindo::log::root().add_handler(tasklog);
    }
    Node kwargs = Node::map({{"interactive", false}});
    if (!c.taskid.is_null()) kwargs["taskid"] = c.taskid;
    std::exception_ptr e;
    {
      // The inner block destroys the manager before the handler is removed, so its teardown still
      // logs through the handler.
      VodavUv mgr(args(kwargs));
      ::testing::internal::CaptureStderr();
      e = raised([&] { mgr.enter(); });
      EXPECT_TRUE(glimmet_test::join_within(*mgr._svr_process)) << "the worker server did not end";
      ::testing::internal::GetCapturedStderr();
    }
    // Detaching after each case keeps the handler from carrying into the next case.
    plindo::log::root().remove_handler(tasklog);
    ASSERT_EQ(plindo::exception_type_name(e), "FailedToCreateVodavuvWorker");
    // For the no-file case path is empty, so the expected message ends "in the output above.".
    std::string path = c.file.empty() ? "" : dir + "/" + c.file;
    EXPECT_EQ(plindo::exception_message(e),
              "The bring-up worker could not be created; its error and traceback "
              "are in " +
                  c.place + path + ".");
    if (path.empty()) continue;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // The cause line must be present, and searching backward from its position requires the
    // traceback header to come before it.
    auto cause = text.str().find("RuntimeError: cannot build the orchestrator");
    ASSERT_NE(cause, std::string::npos) << text.str();
    EXPECT_NE(text.str().rfind("Traceback (most recent call last):", cause), std::string::npos) << text.str();
    std::filesystem::remove(path);
  }
}

TEST_F(Manager, NoPortInTimeIsServerNotStarted) {
  // A 600-second construction keeps the child from reporting a port within the shortened wait.
  behaviour().construct_sleep_sec = 600;
  // The port never comes: 30 short pauses make the whole wait.
  XMLRPC_SERVER_PORT_ALLOCATED_CHECK_INTERVAL_SEC = 0.01;
  VodavUv mgr(args());
  log::warnings::CatchWarnings warnings;
  auto e = raised([&] { mgr._start_server(); });
  // All 30 reads come up empty; the first five are silent, which leaves 25 warnings for attempts 6
  // through 30.
  EXPECT_EQ(plindo::exception_type_name(e), "ServerNotStarted");
  // Reads 6 to 30 warn.
  ASSERT_EQ(warnings.messages().size(), 25u);
  EXPECT_EQ(warnings.messages().front(), "Attempt 6 out of 30 to launch bringup worker server");
  EXPECT_EQ(warnings.messages().back(), "Attempt 30 out of 30 to launch bringup worker server");
  EXPECT_EQ(count("Vodavuv worker server could not start after 30 attempts."), 1u);
  // The child still runs; leaving the scope ends it.
  EXPECT_TRUE(mgr._svr_process->is_alive());
  // exit returns false, so the error is not suppressed, and it ends the child that is still
  // constructing.
  EXPECT_FALSE(mgr.exit());
  EXPECT_FALSE(mgr._svr_process->is_alive());
}

TEST_F(Manager, DebugModeStopsWaitingForADeadServer) {
  // die_in_construct makes the child die during construction; in debug mode the manager still
  // raises ServerNotStarted, and the child is gone.
  behaviour().die_in_construct = true;
  VodavUvArgs a = args();
  a.debug = true;
  VodavUv mgr(a);
  auto e = raised([&] { mgr._start_server(); });
  EXPECT_EQ(plindo::exception_type_name(e), "ServerNotStarted");
  EXPECT_FALSE(mgr._svr_process->is_alive());
}

TEST_F(Manager, ConnectionTriesThenNoConnectionError) {
  // No server is started: the manager is given the closed port and a made-up host and pid, so
  // every connect try is refused.
  VodavUv mgr(args());
  int port = closed_port();
  mgr._serverport(port);
  mgr._hostname = Node("somehost");
  mgr._serverpid = Node(4242L);
  log::warnings::CatchWarnings warnings;
  auto e = raised([&] { mgr._connect(); });
  ASSERT_EQ(plindo::exception_type_name(e), "NoConnectionError");
  try {
    std::rethrow_exception(e);
  } catch (const exceptions::NoConnectionError& err) {
    // The error carries the port it tried and the recorded pid, 4242.
    EXPECT_EQ(err.port(), port);
    EXPECT_EQ(err.pid(), 4242);
  }
  // 50 tries with the first five silent give 45 warnings; each one names the 0.01-second pause
  // before the next try.
  ASSERT_EQ(warnings.messages().size(), 45u);
  EXPECT_EQ(warnings.messages().front(), "Attempt 6 out of 50 " + mgr.repr() + " could not connect on port " +
                                             std::to_string(port) + ".Trying to reconnect in 0.01 sec...");
  EXPECT_EQ(
      count(mgr.repr() + " could not connect to Server (host: somehost, port: " + std::to_string(port) + ")"),
      1u);

  // Without a recorded host name every try fails alike.
  mgr._hostname = Node();
  // MAX_XMLRPC_CONNECT_RETRY is global; it is lowered to keep this run short, and raised catches
  // the throw, so the restore line always runs and later tests see 50 again.
  MAX_XMLRPC_CONNECT_RETRY = 3;
  e = raised([&] { mgr._connect(); });
  MAX_XMLRPC_CONNECT_RETRY = 50;
  EXPECT_EQ(plindo::exception_type_name(e), "NoConnectionError");
}

// ---------------------------------------------------------------------------
// Scope

TEST_F(Manager, ScopeWithLogicalDevicesLaunchesAndTearsDown) {
  VodavUv mgr(args(with_logical_devices()));
  // With logical devices, enter starts the server and commands the launch.
  mgr.enter();
  EXPECT_TRUE(mgr.called_as_context_mgr);
  // The two logical devices r1 and r2 appear in the topology config as sim-r1 and sim-r2.
  EXPECT_EQ(mgr.logical_devices(), Node::list({"r1", "r2"}));
  Node tb = mgr.topology_config();
  EXPECT_EQ(tb["devices"].keys(), (std::vector<std::string>{"sim-r1", "sim-r2"}));
  EXPECT_EQ(mgr.output_clean_config(), Node::map({{"cleaners", Node::map()}}));
  EXPECT_TRUE(mgr.topology_name().is_str());
  EXPECT_EQ(mgr.interactive(), Node(false));
  EXPECT_EQ(mgr.help(), Node(false));

  // The first exit commands the tear-down; the worker records its events in the order constructed,
  // launch, tear-down.
  EXPECT_FALSE(mgr.exit());
  EXPECT_FALSE(mgr._svr_process->is_alive());
  EXPECT_EQ(events(), (std::vector<std::string>{"constructed", "launch", "tear-down"}));
  EXPECT_EQ(count("Commanding bringup worker to launch topology..."), 1u);
  EXPECT_EQ(count("Commanding bringup worker to tear down topology..."), 1u);
  // The server ended itself after the tear-down: the process ended normally.
  EXPECT_EQ(mgr._svr_process->exitcode(), 0);

  // A second exit only waits; the properties give what they kept.
  EXPECT_FALSE(mgr.exit());
  // After the end, topology_config gives null while logical_devices keeps its value, so the two
  // properties are kept differently.
  EXPECT_TRUE(mgr.topology_config().is_null());
  EXPECT_EQ(mgr.logical_devices(), Node::list({"r1", "r2"}));
  mgr.launch_topology();  // nothing to command
  EXPECT_EQ(count("Commanding bringup worker to launch topology..."), 1u);
}

TEST_F(Manager, ScopeWithoutLogicalDevicesOnlyRunsTheServer) {
  VodavUv mgr(args());
  // with_scope enters, runs the lambda and exits, even for an empty body.
  bases::with_scope(mgr, [](VodavUv& m) {
    EXPECT_EQ(m.logical_devices(), Node::list());
    EXPECT_EQ(m.topology_config(), Node::map());
  });
  // Without logical devices, only construction happens: no launch and no tear-down are commanded.
  EXPECT_EQ(events(), (std::vector<std::string>{"constructed"}));
  EXPECT_EQ(count("Commanding bringup worker to tear down topology..."), 0u);
  EXPECT_FALSE(mgr._svr_process->is_alive());
}

TEST_F(Manager, AFailedLaunchReachesTheCallerAsTheWorkersError) {
  // kRaise makes the worker's launch raise; the caller gets the same type and message, ValueError
  // "launch went wrong".
  behaviour().launch = Behaviour::kRaise;
  VodavUv mgr(args(with_logical_devices()));
  auto e = raised([&] { mgr.enter(); });
  EXPECT_EQ(plindo::exception_type_name(e), "ValueError");
  EXPECT_EQ(plindo::exception_message(e), "launch went wrong");
  // After a failed enter, exit is still needed, and it still tears down and ends the child.
  EXPECT_FALSE(mgr.exit());
  EXPECT_FALSE(mgr._svr_process->is_alive());
  EXPECT_EQ(events(), (std::vector<std::string>{"constructed", "launch", "tear-down"}));
}

TEST_F(Manager, AFailedTearDownStillEndsTheServer) {
  // The tear-down error reaches the caller from exit, yet the child is ended regardless.
  behaviour().fail_tear_down = true;
  VodavUv mgr(args(with_logical_devices()));
  mgr.enter();
  auto e = raised([&] { mgr.exit(); });
  EXPECT_EQ(plindo::exception_type_name(e), "RuntimeError");
  EXPECT_EQ(plindo::exception_message(e), "tear-down went wrong");
  EXPECT_FALSE(mgr._svr_process->is_alive());
}

TEST_F(Manager, InteractiveHoldEndsWithControlC) {
  VodavUv mgr(args(with_logical_devices(Node::map({{"interactive", true}}))));
  mgr.enter();
  // The hold in exit waits for an interrupt, which relies on this SIGINT handling being installed.
  plindo::signals::install_keyboard_interrupt();
  // The user presses Control-C a moment into the hold.
  testing::UserAtTheTerminal user(dir, {{0.3, ::getpid(), SIGINT}});
  // exit returns false after the Control-C; the prompt line is all the user sees, and the
  // tear-down follows.
  bool exited = mgr.exit();
  std::string out = user.output();
  EXPECT_FALSE(exited);
  EXPECT_TRUE(user.done()) << "the user never saw the prompt";
  EXPECT_EQ(out, "*** Press Control-C to take down the testbed.\n");
  EXPECT_EQ(events(), (std::vector<std::string>{"constructed", "launch", "tear-down"}));
  EXPECT_FALSE(mgr._svr_process->is_alive());
  // The user is told what the interrupt does now, as at the other stages.
  EXPECT_EQ(count("Interrupted: the topology is being torn down; interrupt again to stop waiting for it."),
            1u);
}

TEST_F(Manager, TaskIdNamesTheServersLog) {
  auto tasklog = plindo::log::managed_handlers().tasklog;
  tasklog->changeFile(dir + "/main.log");
  plindo::log::root().add_handler(tasklog);
  {
    // Task id T1 makes the worker server write its own log, VodavUv_T1.log, beside main.log.
    VodavUv mgr(args(Node::map({{"interactive", false}, {"taskid", "T1"}})));
    bases::with_scope(mgr, [](VodavUv&) {});
  }
  plindo::log::root().remove_handler(tasklog);
  std::ifstream in(dir + "/VodavUv_T1.log");
  std::stringstream text;
  text << in.rdbuf();
  // The server's readiness line in that file shows it logged there rather than to main.log.
  EXPECT_NE(text.str().find("ready to receive requests"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Remote properties

TEST_F(Manager, PropertiesOfAManagerWithoutWorker) {
  // A manager that has never entered has no worker: every property reads null and no debug read
  // line is logged.
  VodavUv mgr(args());
  records->clear();
  EXPECT_TRUE(mgr.topology_config().is_null());
  EXPECT_TRUE(mgr.output_clean_config().is_null());
  EXPECT_TRUE(mgr.cli_usage_details().is_null());
  EXPECT_TRUE(mgr.cli_help_details().is_null());
  EXPECT_TRUE(mgr.topology_name().is_null());
  EXPECT_TRUE(mgr.interactive().is_null());
  EXPECT_TRUE(mgr.help().is_null());
  EXPECT_TRUE(mgr.logical_devices().is_null());
  EXPECT_TRUE(records->messages(plindo::log::DEBUG).empty());
  // Setting without a worker logs an error instead of throwing.
  mgr.set_interactive(Node(true));
  EXPECT_EQ(records->messages(plindo::log::ERROR),
            (std::vector<std::string>{"Cannot set interactive attribute of bringup worker."}));

  // The null read before the start stays, also while the worker runs.
  mgr.enter();
  // The help read made before the start was kept, so no read line appears while the worker runs.
  EXPECT_TRUE(mgr.help().is_null());
  EXPECT_EQ(count("Retrieving help mode from bringup worker..."), 0u);
  mgr.exit();
}

TEST_F(Manager, CacheRules) {
  // Two managers running side by side test whether reads are kept per manager.
  VodavUv first(args());
  VodavUv second(args());
  first.enter();
  second.enter();
  const std::string help_read = "Retrieving help mode from bringup worker...";
  records->clear();
  first.help();
  first.help();
  second.help();
  first.help();
  // Four calls give three worker reads, with second's read falling between first's calls.
  EXPECT_EQ(count(help_read), 3u);

  // The setter reaches the worker but leaves the kept value alone.
  EXPECT_EQ(first.interactive(), Node(false));
  first.set_interactive(Node(true));
  EXPECT_EQ(first.interactive(), Node(false));
  EXPECT_EQ(first.vodavuv_worker->call("interactive"), Node(true));
  // A first read after the setting gives the new value.
  second.set_interactive(Node(true));
  // second sets the value before its first read, so that read fetches true.
  EXPECT_EQ(second.interactive(), Node(true));

  // Help fragments: the manager's first, then the worker's; sources unchanged.
  first.manager_cli_usage_details = Node::list({"A"});
  Node worker_usage = first.vodavuv_worker->call("cli_usage_details");
  Node merged = first.cli_usage_details();
  ASSERT_EQ(merged.size(), worker_usage.size() + 1);
  EXPECT_EQ(merged[size_t{0}], Node("A"));
  EXPECT_EQ(first.manager_cli_usage_details, Node::list({"A"}));
  EXPECT_EQ(first.cli_help_details().size(),
            first.manager_cli_help_details.size() + first.vodavuv_worker->call("cli_help_details").size());

  first.exit();
  second.exit();
  // Kept after the worker ended; the uncached ones give null.
  EXPECT_EQ(second.interactive(), Node(true));
  EXPECT_TRUE(first.cli_usage_details().is_null());
}

TEST_F(Manager, ARefusedReadRaisesAndStoresNothing) {
  VodavUv mgr(args());
  mgr.enter();
  // The worker is alive, but the proxy points where nothing listens.
  auto good = mgr.vodavuv_worker;
  // The proxy is swapped for one on a closed port, so the next read is refused while the worker
  // stays alive.
  mgr.vodavuv_worker = std::make_shared<rpc::ServerProxy>("127.0.0.1", closed_port(), "x");
  auto e = raised([&] { mgr.help(); });
  EXPECT_EQ(plindo::exception_type_name(e), "ConnectionRefusedError");
  mgr.vodavuv_worker = good;
  // With the good proxy restored, the read succeeds, showing the refused read stored nothing.
  EXPECT_EQ(mgr.help(), Node(false));
  mgr.exit();
}

TEST_F(Manager, RefusedNamesAndRaisingMethodsAnswerFaults) {
  // raise_in_later_update_help makes update_help raise inside the worker, which should come back
  // as a fault.
  behaviour().raise_in_later_update_help = true;
  VodavUv mgr(args());
  mgr.enter();
  // A refused name and a raising method; the server keeps serving.
  auto e = raised([&] { mgr.vodavuv_worker->call("nothing"); });
  ASSERT_TRUE(e);
  try {
    std::rethrow_exception(e);
  } catch (const rpc::Fault& f) {
    // An unsupported method name comes back as fault code 1; rebuilt turns it into an exception
    // carrying the worker's message.
    EXPECT_EQ(f.code(), 1);
    EXPECT_EQ(plindo::exception_message(f.rebuilt()), "method \"nothing\" is not supported");
  }
  e = raised([&] { mgr.vodavuv_worker->call("update_help"); });
  ASSERT_TRUE(e);
  // The server still answers after both faults.
  EXPECT_EQ(mgr.vodavuv_worker->call("test_connection"), Node(true));
  mgr.exit();
}

// ---------------------------------------------------------------------------
// Signals

TEST_F(Manager, SigtermWhileTheLaunchWaits) {
  int fds[2];
  // The worker's launch writes to the pipe's write end once it starts waiting; the sender process
  // reads a pid from the other end.
  ASSERT_EQ(::pipe(fds), 0);
  behaviour().launch = Behaviour::kWaitForSignal;
  behaviour().notify_fd = fds[1];
  VodavUv mgr(args(with_logical_devices()));
  // Someone else ends the worker server while its launch waits.
  plindo::process::Process sender([&] {
    pid_t server = 0;
    if (glimmet_test::read_within(fds[0], &server, sizeof server)) ::kill(server, SIGTERM);
  });
  sender.start();
  auto e = raised([&] { mgr.enter(); });
  EXPECT_TRUE(glimmet_test::join_within(sender)) << "the launch never began";
  ::close(fds[0]);
  ::close(fds[1]);
  // The signal during the launch surfaces as TopologyTerminatedDueToSignal, and the worker still
  // tears down and exits with code 0.
  EXPECT_EQ(plindo::exception_type_name(e), "TopologyTerminatedDueToSignal");
  ASSERT_TRUE(glimmet_test::join_within(*mgr._svr_process)) << "the worker server did not end";
  EXPECT_EQ(mgr._svr_process->exitcode(), 0);
  EXPECT_FALSE(mgr.exit());
  EXPECT_EQ(events(), (std::vector<std::string>{"constructed", "launch", "tear-down"}));
}

TEST_F(Manager, TheServerDiesWithItsManager) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A manager process that vanishes without cleaning up.
  plindo::process::Process owner([&] {
    VodavUv mgr(args());
    mgr.enter();
    pid_t server = mgr._svr_process->pid();
    // The server's pid is passed to the test process through the pipe.
    [[maybe_unused]] ssize_t n = ::write(fds[1], &server, sizeof server);
    ::_exit(0);
  });
  owner.start();
  pid_t server = 0;
  // read_within waits a bounded time; told is false if the child never wrote.
  bool told = glimmet_test::read_within(fds[0], &server, sizeof server);
  EXPECT_TRUE(glimmet_test::join_within(owner)) << "the manager process did not end";
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(told) << "the manager process never started its worker server";
  // The orphan ends (gone, or a zombie its new parent has yet to reap).
  auto running = [server] {
    std::ifstream stat("/proc/" + std::to_string(server) + "/stat");
    std::string text;
    std::getline(stat, text);
    auto close = text.rfind(')');
    return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
  };
  EXPECT_TRUE(glimmet_test::eventually([&] { return !running(); }))
      << "the worker server outlived its manager";
  // If it still runs, the negative pid sends SIGKILL to the process group whose id is the server's
  // pid, so no process is left behind.
  if (running()) ::kill(-server, SIGKILL);
}

}  // namespace
}  // namespace plindo::glimmet::upstager
