// The bring-up manager: VodavUv runs the chosen orchestrator plug-in in a
// worker server process of its own, forked when its scope is entered, and
// drives it over the XML-RPC channel (rpc/xmlrpc.h): launch, tear-down and
// reads of the worker's state. Leaving the scope ends the process.
//
//   VodavUv mgr({.orchestrator = Node("pkg.mod.MyOrchestrator"), .kwargs = Node::map({{"interactive",
//   false}})}); bases::with_scope(mgr, [](VodavUv& m) { use(m.topology_config()); });
//
// The worker server process serves one orchestrator object. Every request
// goes through one dispatch function: a small table of the worker's remote
// methods, then the worker's public attributes (VodavUvWorkerBase::attribute).
// The server listens on 127.0.0.1 only and every request must carry a secret
// made for that one server before the fork.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bases/bases.h"
#include "host/node.h"
#include "host/process.h"
#include "support/argparse.h"

namespace plindo::rpc {
class Server;
class ServerProxy;
}  // namespace plindo::rpc

namespace plindo::glimmet::upstager {

inline constexpr bool glimmet_infra = true;
inline constexpr const char* LOGGER_NAME = "plindo.glimmet.upstager";

// ---------------------------------------------------------------------------
// Module settings. The timings are variables so that tests and benchmarks can
// shorten them; their initial values are the system's.

inline constexpr const char* TASK_LOG_NAME_PAT = "VodavUv_{}.log";
extern double PRE_TEARDOWN_SETTLING_TIME_SEC;  // 5
inline constexpr int REQUEST_KERNEL_TO_ALLOCATE_PORT = 0;
inline constexpr int VODAVUV_OBJ_INSTANTIATE_FAILED_PORT = 1;
inline constexpr bool ALLOW_DOTTED_NAMES = false;
extern int MAX_XMLRPC_CONNECT_RETRY;                            // 50
extern double XMLRPC_CONNECT_RETRY_INTERVAL_SEC;                // 0.5
extern int MAX_XMLRPC_SERVER_PORT_ALLOCATED_CHECK_ATTEMPTS;     // 30
extern double XMLRPC_SERVER_PORT_ALLOCATED_CHECK_INTERVAL_SEC;  // 1
// The interactive hold's sleeping step.
extern double INTERACTIVE_HOLD_STEP_SEC;  // 1
// How long a terminated worker server process may take to end before it is
// killed: its SIGTERM path tears topologies down, which must not hang the caller.
extern double TERMINATE_GRACE_SEC;  // 5
// How long the worker server waits for one request's bytes: a peer that
// connects and sends nothing costs the loop this long, never more.
extern double REQUEST_READ_TIMEOUT_SEC;  // 10
// How long a remote read (the connection probe, the help, a property) may
// wait for its reply. A worker server that does not answer in time is taken
// for lost: it is ended and the topology may still be up.
extern double REMOTE_READ_TIMEOUT_SEC;  // 30
// How long the tear-down command may wait for its reply: as long as a real
// tear-down may take. Past it the worker server is ended as above. A worker
// server whose manager has gone ends itself within the grace plus this bound.
extern double TEAR_DOWN_TIMEOUT_SEC;  // 1800
// Failed reads or tries up to this number pass without a warning.
inline constexpr int RETRY_WARNING_THRESHOLD = 5;
// The logging facility's warning level.
inline constexpr int level_to_set = 30;

// The worker server did not end the way its manager expected (it died by a
// signal, failed, or ended before its tear-down completed), or the manager
// gave up waiting on it: the message says how it ended and whether its
// topology may still be up.
PLINDO_ERROR(WorkerServerLost, Error);

// The module-wide debug switch: set only in a worker server process, from its
// manager's debug; a failing remote call then enters the post-mortem debugger.
extern bool debug;

// The worker server of this process (at most one element; empty outside a
// worker server process and its forked children).
std::vector<std::shared_ptr<rpc::Server>>& vodavuv_server_instance();

// Asks the worker server of this process to end its serve loop once the
// request in progress has been answered. Does nothing outside a worker server
// process, or when already asked.
void request_vodavuv_worker_server_shutdown();

// The serve loop: waits for the listening socket at most `poll_interval`
// seconds at a time (pending signal handlers run there), serves one request
// per connection, and ends when the shutdown-request flag is set. An
// interrupt, a SignalError or another error ending the loop tears down every
// topology of the process first; the loop itself then returns normally.
void serve_forever(rpc::Server& server, double poll_interval = 0.5);

// How the last serve loop of this process ended: 0 by a shutdown request (or
// not yet), the signal number when an interrupt or a SignalError ended it,
// -1 after another error.
int last_serve_loop_end();

// The dispatch function the worker server registers: calls the worker's
// remote method of that name with `params`, else the plug-in's method exposed
// under it (VodavUvWorkerBase::expose), else reads its public attribute.
// Private, dotted, unknown names and null values are refused with the
// not-supported error.
Node _dispatch(bases::VodavUvWorkerBase& worker, const std::string& method, const std::vector<Node>& params);

// The connection probe every orchestrator answers.
Node test_connection();

// ---------------------------------------------------------------------------
// The port cell: one lock-protected int32 in memory shared with the children
// forked after it was made, plus a wake-up descriptor the child signals after
// each write, so the manager's pause ends as soon as a value is published.
class PortCell {
 public:
  PortCell();
  ~PortCell();
  PortCell(const PortCell&) = delete;
  PortCell& operator=(const PortCell&) = delete;

  int32_t get() const;
  void set(int32_t value);
  // Readable after a write; drained by wait().
  int wakeup_fd() const { return wake_fd_; }
  // Waits at most `seconds` for a write (pending signal handlers run meanwhile).
  void wait(double seconds) const;
  // Forgets earlier writes, so that the next wait() waits for a new one.
  void clear_wakeup() const;

  // How the worker server's life ended, written by it as it ends: 0 not
  // (yet) said, kEndShutdown after a shutdown request, kEndError after an
  // error, or the number of the signal on which it tore its topologies down.
  static constexpr int32_t kEndShutdown = -1;
  static constexpr int32_t kEndError = -2;
  int32_t end() const;
  void set_end(int32_t how);

  // Whether the worker server runs a tear-down hook now (written by it).
  bool tear_down_running() const;
  void set_tear_down_running(bool running);

 private:
  struct Shared;
  // One access under the cell's lock.
  int32_t read_field(int32_t Shared::*field) const;
  void write_field(int32_t Shared::*field, int32_t value);
  Shared* shared_ = nullptr;
  int wake_fd_ = -1;
};

// ---------------------------------------------------------------------------
// The manager

// The constructor's named arguments. An absent field takes its default (null,
// debug false). `args` are the positional arguments and `kwargs` the further
// named arguments (an ordered mapping); both go to the orchestrator class.
struct VodavUvArgs {
  std::optional<Node> orchestrator;
  std::optional<Node> clean_file;
  std::optional<Node> vodavuv_log_level;
  std::optional<Node> clean_config;
  std::optional<Node> vodavuv_clean_config;
  bool debug = false;
  std::vector<Node> args;
  Node kwargs = Node::map();
};

// What _start_server returns: the child's pid (null until the port check
// passed), the port cell's value and the host name (null likewise).
struct StartTriple {
  Node serverpid;
  int32_t port = 0;
  Node hostname;
};

class VodavUv : public bases::VodavUvBase {
 public:
  explicit VodavUv(VodavUvArgs a = {});
  // Ends and reaps a worker server process that still runs (SIGTERM, then
  // SIGKILL after TERMINATE_GRACE_SEC), without logging or raising.
  ~VodavUv() override;
  VodavUv(const VodavUv&) = delete;
  VodavUv& operator=(const VodavUv&) = delete;

  // The port cell. The first write creates it.
  int32_t _serverport() const;
  void _serverport(int32_t value);

  StartTriple _start_server();
  void _terminate_server();
  // The body of the worker server process.
  void _run_server();
  std::shared_ptr<rpc::ServerProxy> _connect();

  void update_help();
  void _update_help(utils::ArgvQuotingParser& parser);

  // Scope entry: start, connect, merge help, launch. Returns the manager.
  VodavUv& enter() override;
  // Scope exit: settling wait, interactive hold, tear-down, termination.
  // Returns false; `error` (the error that ended the scope) is never absorbed.
  bool exit(std::exception_ptr error = nullptr) override;

  // Command forwarders: null without a reachable worker.
  void launch_topology() override;
  void tear_down_topology(bool raise_stored_exception = true) override;

  // Remote properties: null while the worker cannot be reached.
  Node topology_config();
  Node output_clean_config();
  Node cli_usage_details();
  Node topology_name();
  Node cli_help_details();
  // Cached after the first read that returns (one entry per property for the
  // whole process, holding the manager it was read through).
  Node interactive();
  Node help();
  Node logical_devices();
  // The setter of `interactive`; leaves its cache alone.
  void set_interactive(const Node& value);

  Node current_logical_devices() override { return logical_devices(); }
  void _set_log_level(int level) override;

  std::string repr() const override;

  // The secret the current worker server accepts (for code that talks to the
  // server directly, as tests do).
  const std::string& channel_secret() const { return secret_; }

  // Attributes (construction sets them; the operations above keep them).
  Node orchestrator;
  Node clean_file;
  std::shared_ptr<plindo::process::Process> _svr_process;
  Node _hostname;
  bool _isserverstarted = false;
  Node _serverpid;
  std::shared_ptr<utils::ArgvQuotingParser> cli_parser;
  Node bring_up_class;  // holds the orchestrator's ClassInfo
  Node manager_cli_help_details = Node::list();
  Node manager_cli_usage_details = Node::list();
  std::shared_ptr<rpc::ServerProxy> vodavuv_worker;
  std::vector<Node> vodavuv_args;
  Node vodavuv_kwargs = Node::map();
  bool debug = false;

 private:
  // Whether the worker can be reached: a proxy, a process, and it is alive.
  bool worker_reachable();
  Node remote_read(const char* debug_text, const std::string& name);
  Node cached_read(int which, const char* debug_text, const std::string& name);
  // The manager's own help fragments followed by the worker's list `name`.
  Node merged_details(const char* debug_text, const Node& own, const std::string& name);
  // Sends one command and waits at most `timeout` seconds; a failure comes
  // back as the user's error, a lost worker server as WorkerServerLost.
  Node remote_call(const std::string& name, const std::vector<Node>& params, std::optional<double> timeout);

  // Whether the worker server process runs. One that has ended is reaped,
  // and what is left of its process group is killed first.
  bool server_alive();
  // Waits at most `seconds` for the worker server to end (pending signal
  // handlers run meanwhile). Returns whether it has ended.
  bool wait_server_end(double seconds);
  // Ends the worker server: SIGTERM, the grace, then SIGKILL; reaps it. Runs
  // no signal handler.
  void end_server() noexcept;
  // How the ended worker server ended, in words, and whether that is an end
  // the manager expected.
  struct ServerEnd {
    bool expected;
    bool torn_down;
    std::string how;
  };
  ServerEnd server_end();
  // For an ended worker server: raises WorkerServerLost (logged at error
  // level) when it did not end the expected way, once.
  void check_server_end();
  // Gives up on the worker server: ends it and raises WorkerServerLost,
  // saying `what` happened and how the server ended.
  [[noreturn]] void abandon_server(const std::string& what);
  // Ends the worker server for a give-up while an interrupt rule holds
  // SIGINT: SIGTERM, then the grace, during which a further Control-C kills
  // it at once and does nothing else (the rule takes it); then SIGKILL.
  // Pending signal handlers run meanwhile: an error of one ends the wait,
  // with the server ended all the same.
  void end_server_on_give_up();
  // Whether a worker server process was started and has ended.
  bool server_ended();
  // Where the worker server's log records go, in words: the file of the
  // task log it inherits (or the one named for it under a task id), or the
  // output when the task log has no file.
  std::string server_log_place() const;
  // Waits, at most TEAR_DOWN_TIMEOUT_SEC, for a tear-down that the worker
  // server says runs now to complete and the process to end; an interrupt
  // ends the wait (and passes on).
  void wait_for_running_tear_down();
  // Sends the launch or tear-down command with the run's rule for the user's
  // interrupt (InterruptRule): the first one asks for the tear-down (a launch
  // in progress is stopped by passing the interrupt on to the worker server,
  // which then tears its topology down), and the wait goes on; a further one
  // gives up on the worker server.
  Node command(const std::string& name, std::optional<double> timeout, bool launch);

  std::unique_ptr<PortCell> cell_;
  std::string secret_;
  // The task-log file name the scope entry gives the worker server (empty:
  // it writes to the log it inherits).
  std::string server_log_name_;
  pid_t parent_pid_ = 0;
  // What the manager knows of its current worker server's end: the signals
  // it sent it, whether the tear-down command was answered, whether the user
  // interrupted the run (the interrupt reached the server too when they
  // share the terminal's group), and whether its end was already told.
  bool sent_sigterm_ = false;
  bool sent_sigkill_ = false;
  bool sent_sigint_ = false;
  bool tear_down_answered_ = false;
  bool interrupted_ = false;
  bool end_told_ = false;
  // Set when a further interrupt gives up on the worker server.
  bool give_up_ = false;
  // Set while the worker server is ended for a give-up.
  bool ending_on_give_up_ = false;
  // Whether an interrupt rule holds SIGINT now (see manager.cpp).
  struct InterruptRule;
  bool rule_active_ = false;
  // Set while the scope is being left: an interrupt there ends every wait on
  // the worker server.
  bool leaving_ = false;
  uint64_t serial_;
};

}  // namespace plindo::glimmet::upstager
