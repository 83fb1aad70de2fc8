// The bring-up manager VodavUv: construction, the worker server process, its
// start, connection and termination, the scope and the remote properties.
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <thread>

#include "host/debugger.h"
#include "host/error.h"
#include "host/log.h"
#include "host/process.h"
#include "host/signals.h"
#include "host/sys.h"
#include "options/mgropts.h"
#include "rpc/xmlrpc.h"
#include "schema/schema.h"
#include "support/exceptions.h"
#include "support/loader/loader.h"
#include "support/utils.h"
#include "upstager/upstager.h"

namespace plindo::glimmet::upstager {

namespace {

plindo::log::Logger logger() { return plindo::log::getLogger(LOGGER_NAME); }

std::atomic<uint64_t> next_serial{1};

// Python's rule for a value being set: not null and, for text, mappings and
// lists, not empty.
bool is_set(const Node& v) {
  if (v.is_null()) return false;
  if (v.is_str() || v.is_map() || v.is_list()) return !v.empty();
  return true;
}

const ClassInfo* class_in(const Node& v) {
  if (!v.is_object()) return nullptr;
  return dynamic_cast<const ClassInfo*>(v.as_object().get());
}

// The error the user receives for a failed exchange with the worker. A fault
// carries the worker's error (its kind, message, the stack where it was
// raised and its cause chain); it is rebuilt first so the user gets that
// error itself, not the fault.
std::exception_ptr user_error(std::exception_ptr caught) {
  try {
    std::rethrow_exception(caught);
  } catch (const rpc::Fault& f) {
    caught = f.rebuilt();
  } catch (...) {
  }
  return exceptions::VodavuvExceptionWithTraceback(caught).get_user_exception();
}

// A tear-down command that finds the worker server gone, or going: refused,
// or reset because the server is ending by itself (an interrupt from the
// keyboard reaches the whole foreground group, and the server then tears its
// topology down on its own).
bool server_gone(const std::exception_ptr& e) {
  return plindo::holds<ConnectionRefusedError>(e) || plindo::holds<ConnectionResetError>(e);
}

void nap(double seconds) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::string signal_name(int signum) {
  for (const auto& [name, number] : plindo::signals::signal_names())
    if (number == signum) return name;
  return "signal " + std::to_string(signum);
}

// A process's end as its exit code tells it (minus the signal that ended it).
std::string exit_text(int code) {
  return code < 0 ? "died by " + signal_name(-code) : fmt::format("exited with status {}", code);
}

// In the worker server process: whether a tear-down hook runs now. Written
// by the worker's tear-down on the main thread, read by the watch below.
std::atomic<bool> tear_down_running_here{false};

// In the worker server process: a thread that watches for the manager's end.
// The manager's death sends SIGTERM (the parent-death signal), which tears
// the topology down once the launch has installed its handlers; this watch
// gives the process the grace to start that tear-down. A tear-down that runs
// then, whoever started it and whether or not the plug-in ignores SIGTERM,
// gets the tear-down's bound to complete and the grace to end the process;
// a process with no tear-down running (its plug-in blocks in a system call,
// or ignores SIGTERM while idle) is killed after the grace. Outside debug
// mode the process leads its own group, and the whole group goes, so what the
// plug-in started goes with it. The thread only sleeps, reads an atomic and
// makes system calls, so it holds no lock a fork could copy.
void watch_manager(pid_t manager, bool whole_group, double grace, double tear_down_bound) {
  sigset_t all, old;
  sigfillset(&all);
  // Signals stay with the main thread, whose waits they must wake.
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::thread([=] {
    while (::getppid() == manager) nap(0.2);
    nap(grace);
    if (tear_down_running_here.load()) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(tear_down_bound);
      while (tear_down_running_here.load() && std::chrono::steady_clock::now() < deadline) nap(0.2);
      nap(grace);
    }
    ::kill(whole_group ? 0 : ::getpid(), SIGKILL);
  }).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

constexpr const char* kTearingDownNotice =
    "Interrupted: the topology is being torn down; interrupt again to stop waiting for it.";

// The three cached properties: one entry each for the whole process.
struct CacheEntry {
  uint64_t owner = 0;  // the serial of the manager it was read through; 0: empty
  Node value;
};
CacheEntry& cache(int which) {
  static CacheEntry entries[3];
  return entries[which];
}
enum { kInteractive = 0, kHelp = 1, kLogicalDevices = 2 };

}  // namespace

// ---------------------------------------------------------------------------
// Construction

VodavUv::VodavUv(VodavUvArgs a) : serial_(next_serial++) {
  auto log = logger();
  // 1. Base (its constructor ignores the arguments).
  called_as_context_mgr = false;
  vodavuv_log_level = Node();

  // 2.
  orchestrator = a.orchestrator.value_or(Node());
  clean_file = a.clean_file.value_or(Node());
  vodavuv_log_level = a.vodavuv_log_level.value_or(Node());

  // 3. The very mapping given, not a copy.
  Node section_arg = a.vodavuv_clean_config.value_or(Node());
  VodavUvBase::vodavuv_clean_config = is_set(section_arg) ? section_arg : Node::map();

  // 4. Server state; the first write makes the port cell.
  _svr_process = nullptr;
  _hostname = Node();
  _isserverstarted = false;
  _serverport(REQUEST_KERNEL_TO_ALLOCATE_PORT);
  _serverpid = Node();

  // 5.
  cli_parser =
      std::make_shared<utils::ArgvQuotingParser>(utils::ArgvQuotingParser::Settings{.add_help = false});
  mgropts::populate_upstager_parser(*cli_parser);

  // 6. Command-line values win over the arguments.
  Node cliargs = utils::parse_cli_args_or_usage(*cli_parser);
  if (cliargs.is_map()) {
    for (const auto& [name, value] : cliargs.map_items()) {
      if (name == "orchestrator")
        orchestrator = value;
      else if (name == "clean_file")
        clean_file = value;
      else if (name == "vodavuv_log_level")
        vodavuv_log_level = value;
    }
  }

  // 7.
  if (vodavuv_log_level.is_str() && vodavuv_log_level.as_str() == "None") vodavuv_log_level = Node();

  // 8, 9.
  log.debug("Detecting and importing the bringup worker class...");
  plindo::log::getLogger("plindo.utils.yaml.loader").set_level(level_to_set);

  // 10, 11. A named orchestrator is resolved before any clean file is read.
  bring_up_class = Node();
  if (is_set(orchestrator)) {
    try {
      bring_up_class = schema::translate(orchestrator.str());
      log.debug("Import of {} successful.", orchestrator.str());
    } catch (const std::exception&) {
      plindo::Error error("Could not import bringup class.");
      error.set_cause(std::current_exception());
      throw error;
    }
  }

  // 12.
  Node config = a.clean_config.value_or(Node());
  if (!is_set(config) && is_set(clean_file)) {
    try {
      config = loader::GlimmetFileLoader().load(clean_file);
    } catch (const KeyError&) {
      plindo::Error error("Could not load clean configuration.");
      error.set_cause(std::current_exception());
      throw error;
    } catch (const TypeError&) {
      plindo::Error error("Could not load clean configuration.");
      error.set_cause(std::current_exception());
      throw error;
    } catch (const AttributeError&) {
      plindo::Error error("Could not load clean configuration.");
      error.set_cause(std::current_exception());
      throw error;
    }
  }

  // 13.
  VodavUvBase::clean_config = config;

  // 14. Only the first entry under `vodavuv` ever counts.
  Node vodavuv_worker_class_name;
  {
    const Node& cc = VodavUvBase::clean_config;
    Node section_map = cc.is_map() ? cc.get("vodavuv") : Node();
    if (section_map.is_map() && !section_map.empty())
      vodavuv_worker_class_name = section_map.map_items().front().first;
    else
      log.debug("Could not find bringup worker class name.");
  }

  // 15.
  if (is_set(VodavUvBase::clean_config) && !is_set(VodavUvBase::vodavuv_clean_config)) {
    const Node& cc = VodavUvBase::clean_config;
    Node section_map = cc.is_map() ? cc.get("vodavuv") : Node();
    if (cc.is_map() && cc.contains("vodavuv") && section_map.is_map() && vodavuv_worker_class_name.is_str() &&
        section_map.contains(vodavuv_worker_class_name.as_str()))
      VodavUvBase::vodavuv_clean_config = section_map.at(vodavuv_worker_class_name.as_str());
    else
      log.debug("Could not derive bringup clean configuration.");
  }

  // 16. The section loses `class`, in place.
  Node& section = VodavUvBase::vodavuv_clean_config;
  if (is_set(section)) {
    if (!section.is_map())
      throw TypeError("'" + section.type_name() + "' object does not support item deletion");
    if (!section.contains("class")) {
      log.debug("The bringup class was not imported successfully.");
    } else {
      Node configured_bring_up_class = section.pop("class");
      if (is_set(bring_up_class)) {
        if (is_set(configured_bring_up_class) &&
            !(class_in(configured_bring_up_class) &&
              class_in(configured_bring_up_class) == class_in(bring_up_class)) &&
            !configured_bring_up_class.same(bring_up_class))
          log.debug("Ignoring the bringup class {} specified as part of clean configuration.",
                    configured_bring_up_class.str());
      } else {
        bring_up_class = configured_bring_up_class;
      }
    }
  }

  // 17.
  if (!bring_up_class.truthy()) throw exceptions::NoOrchestratorSpecified();

  // 18.
  const ClassInfo* cls = class_in(bring_up_class);
  if (!cls) throw TypeError("issubclass() arg 1 must be a class");
  if (!cls->derives_from(*class_of<bases::VodavUvWorkerBase>()))
    throw plindo::Error("The specified bringup class " + bring_up_class.str() +
                        " does not inherit from VodavUvWorkerBase as required.");

  // 19.
  _derive_and_set_log_level();

  // 20.
  log.info("Using the following bringup class : {}.", bring_up_class.str());

  // 21. The dispatch function and the probe are the module's own and reach
  // every orchestrator class by the server's registration: nothing to attach.

  // 22.
  manager_cli_help_details = Node::list();
  manager_cli_usage_details = Node::list();
  vodavuv_worker = nullptr;
  vodavuv_args = a.args;
  vodavuv_kwargs = a.kwargs.is_null() ? Node::map() : a.kwargs;
  debug = a.debug;

  // 23, 24.
  log.debug("{}", plindo::log::utils::banner("Vodavuv instantiated."));
  log.debug(
      "clean_file = {}\norchestrator={}\nbringup_log_level={}\nclean_config={}\nbringup_clean_config={}\n"
      "debug={}",
      clean_file.str(), orchestrator.str(), vodavuv_log_level.str(),
      plindo::pformat(VodavUvBase::clean_config), plindo::pformat(VodavUvBase::vodavuv_clean_config),
      Node(debug).str());
}

VodavUv::~VodavUv() {
  // A tear-down the worker server runs by itself still completes; an
  // interrupt ends this wait.
  try {
    wait_for_running_tear_down();
  } catch (...) {
  }
  end_server();
}

std::string VodavUv::repr() const {
  return "<plindo.glimmet.upstager.VodavUv object #" + std::to_string(serial_) + ">";
}

void VodavUv::_set_log_level(int level) { logger().set_level(level); }

int32_t VodavUv::_serverport() const {
  if (!cell_) throw AttributeError("'VodavUv' object has no port cell");
  return cell_->get();
}

void VodavUv::_serverport(int32_t value) {
  if (!cell_) cell_ = std::make_unique<PortCell>();
  cell_->set(value);
}

// ---------------------------------------------------------------------------
// The worker server process

void VodavUv::_run_server() {
  // The process ends with its manager: a parent that dies sends SIGTERM,
  // which tears the topology down once the launch has installed its handlers,
  // and the watch below makes sure the process is gone within a bound.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent_pid_) return;
  // The manager and the watch below learn when a tear-down runs, so that
  // neither cuts it short.
  PortCell* cell = cell_.get();
  bases::set_worker_tear_down_hook([cell](bool running) {
    tear_down_running_here.store(running);
    try {
      cell->set_tear_down_running(running);
    } catch (...) {
    }
  });
  watch_manager(parent_pid_, !debug, TERMINATE_GRACE_SEC, TEAR_DOWN_TIMEOUT_SEC);
  // Tells the manager how the serve loop ended; once the manager is gone,
  // nobody reaps this process's group, so it empties the group itself.
  struct Epilogue {
    VodavUv& self;
    bool served = false;
    ~Epilogue() {
      if (served) {
        int end = last_serve_loop_end();
        self.cell_->set_end(end == 0 ? PortCell::kEndShutdown : end < 0 ? PortCell::kEndError : end);
      }
      if (::getppid() != self.parent_pid_ && !self.debug) {
        plindo::log::flush_all();
        std::fflush(nullptr);
        ::kill(0, SIGKILL);
      }
    }
  } epilogue{*this};

  // 1, 2.
  upstager::debug = debug;
  // 3.
  if (debug && !std::freopen("/dev/stdin", "r", stdin)) throw OSError("cannot re-open standard input");
  auto log = logger();
  // 4.
  log.debug("Starting bringup worker XML-RPC server-------------------");
  // 5, 6. The server listens on the loopback address whatever the node name
  // resolves to; only the holder of this run's secret may call it.
  auto server = std::make_shared<rpc::Server>(secret_, REQUEST_KERNEL_TO_ALLOCATE_PORT, "/RPC2");
  server->read_timeout_sec = REQUEST_READ_TIMEOUT_SEC;
  // 7, 8, 9. The serve loop is serve_forever below.
  vodavuv_server_instance().push_back(server);
  server->register_introspection();

  // 10, 11.
  std::shared_ptr<bases::VodavUvWorkerBase> worker;
  try {
    Node kwargs = Node::map();
    kwargs["clean_config"] = VodavUvBase::clean_config;
    kwargs["vodavuv_clean_config"] = VodavUvBase::vodavuv_clean_config;
    kwargs["vodavuv_log_level"] = vodavuv_log_level.str();
    kwargs["set_proc_title"] = true;
    if (vodavuv_kwargs.is_map()) {
      for (const auto& [name, value] : vodavuv_kwargs.map_items()) {
        if (kwargs.contains(name))
          throw TypeError(class_in(bring_up_class)->short_name() +
                          "() got multiple values for keyword argument '" + name + "'");
        kwargs[name] = value;
      }
    }
    bases::WorkerArgs wargs = bases::WorkerArgs::from_kwargs(kwargs);
    wargs.args = vodavuv_args;
    worker = bases::VodavUvWorkerBase::create(*class_in(bring_up_class), std::move(wargs));
  } catch (...) {
    if (debug) plindo::debugger::post_mortem(std::current_exception());
    // The cause belongs in the log this process writes (the run's, or its
    // task's own), where the manager's message points, and it is there
    // before the manager learns of the failure. It still leaves the process
    // too, so standard error shows it as well.
    try {
      log.exception(fmt::format("The bringup worker server (pid {}) could not create the orchestrator {}:",
                                static_cast<long>(::getpid()), bring_up_class.str()));
      plindo::log::flush_all();
    } catch (...) {
    }
    _serverport(VODAVUV_OBJ_INSTANTIATE_FAILED_PORT);
    throw;
  }

  // 12.
  server->register_instance([worker](const std::string& method, const std::vector<Node>& params) {
    return _dispatch(*worker, method, params);
  });
  // 13, 14.
  _serverport(server->port());
  log.debug("Vodavuv worker server (port {}) ready to receive requests------------", _serverport());
  // 15.
  epilogue.served = true;
  serve_forever(*server);
}

StartTriple VodavUv::_start_server() {
  if (_isserverstarted) {
    plindo::log::warnings::warn(
        fmt::format("Server has already been started with pid {}.", _serverpid.str()));
    return {_serverpid, _serverport(), _hostname};
  }
  _isserverstarted = true;

  // Made before the fork: the child learns it by its copy of this object.
  secret_ = rpc::make_secret();
  parent_pid_ = ::getpid();
  sent_sigterm_ = sent_sigkill_ = sent_sigint_ = tear_down_answered_ = interrupted_ = end_told_ = give_up_ =
      false;
  cell_->set_end(0);
  cell_->set_tear_down_running(false);
  // Only a write of the new child may end the first pause.
  cell_->clear_wakeup();
  _svr_process = std::make_shared<plindo::process::Process>([this] { _run_server(); }, "VodavUvWorkerServer");
  // Outside debug mode the server leads a process group of its own, so that
  // ending it ends what its plug-in started; in debug mode it stays in the
  // terminal's group, whose input its debugger reads.
  _svr_process->set_own_group(!debug);
  _svr_process->start();

  int read_number = 1;
  for (;;) {
    // Liveness first: a child that publishes and then ends is still seen to
    // have published.
    bool alive = server_alive();
    if (_serverport() != REQUEST_KERNEL_TO_ALLOCATE_PORT) break;
    if (!alive) {
      end_told_ = true;
      std::string text =
          fmt::format("Vodavuv worker server (pid {}) could not start: it {} before it published its port.",
                      _svr_process->pid(), exit_text(_svr_process->exitcode().value_or(0)));
      logger().error("{}", text);
      throw exceptions::ServerNotStarted(text);
    }
    if (debug) {
      cell_->wait(XMLRPC_SERVER_PORT_ALLOCATED_CHECK_INTERVAL_SEC);
      continue;
    }
    if (read_number > RETRY_WARNING_THRESHOLD)
      plindo::log::warnings::warn(fmt::format("Attempt {} out of {} to launch bringup worker server",
                                              read_number, MAX_XMLRPC_SERVER_PORT_ALLOCATED_CHECK_ATTEMPTS));
    cell_->wait(XMLRPC_SERVER_PORT_ALLOCATED_CHECK_INTERVAL_SEC);
    ++read_number;
    if (read_number > MAX_XMLRPC_SERVER_PORT_ALLOCATED_CHECK_ATTEMPTS) {
      logger().error("Vodavuv worker server could not start after {} attempts.",
                     MAX_XMLRPC_SERVER_PORT_ALLOCATED_CHECK_ATTEMPTS);
      throw exceptions::ServerNotStarted();
    }
  }
  if (_serverport() == VODAVUV_OBJ_INSTANTIATE_FAILED_PORT) {
    end_told_ = true;
    throw exceptions::FailedToCreateVodavuvWorker(fmt::format(
        "The bring-up worker could not be created; its error and traceback are in {}.", server_log_place()));
  }

  _hostname = plindo::process::nodename();
  _serverpid = static_cast<long>(_svr_process->pid());
  auto log = logger();
  log.debug("Vodavuv worker server has been started on host {} with pid {}", _hostname.str(),
            _serverpid.str());
  log.debug("Vodavuv worker server has been invoked from pid {}", static_cast<long>(::getpid()));
  return {_serverpid, _serverport(), _hostname};
}

std::string VodavUv::server_log_place() const {
  // The worker server inherits the task log when the fork is made; under a
  // task id it writes to a file of that name beside the run's log instead.
  auto tasklog = plindo::log::managed_handlers().tasklog;
  bool attached = false;
  std::string name = LOGGER_NAME;
  for (;;) {
    attached = attached || plindo::log::getLogger(name).has_handler(tasklog);
    auto dot = name.rfind('.');
    if (dot == std::string::npos) break;
    name.erase(dot);
  }
  attached = attached || plindo::log::root().has_handler(tasklog);
  if (!attached || tasklog->file().empty()) return "the output above";
  if (server_log_name_.empty()) return "the run's log file " + tasklog->file();
  return "the bring-up worker server's log file " + tasklog->fork_log_path(server_log_name_);
}

std::shared_ptr<rpc::ServerProxy> VodavUv::_connect() {
  auto log = logger();
  log.debug("{} trying to connect to Server (host: {}, port: {})", repr(), _hostname.str(), _serverport());
  long pid = _serverpid.is_int() ? static_cast<long>(_serverpid.as_int()) : 0;
  // A worker server that has ended answers no probe: the tries stop at once,
  // saying how it ended.
  auto ended = [&]() -> exceptions::NoConnectionError {
    end_told_ = true;
    std::string how = fmt::format("The bringup worker server (pid {}) {} after it published its port.",
                                  _svr_process->pid(), exit_text(_svr_process->exitcode().value_or(0)));
    log.error("{} could not connect to Server (host: {}, port: {}): {}", repr(), _hostname.str(),
              _serverport(), how);
    exceptions::NoConnectionError error(_serverport(), pid);
    error.set_cause(std::make_exception_ptr(WorkerServerLost(how)));
    return error;
  };
  std::shared_ptr<rpc::ServerProxy> proxy;
  for (int i = 1; i <= MAX_XMLRPC_CONNECT_RETRY; ++i) {
    try {
      if (!_hostname.is_str()) throw TypeError("no host name has been recorded for the worker server");
      // The node name stays in the messages; the connection goes to the
      // loopback address the server listens on.
      auto attempt = std::make_shared<rpc::ServerProxy>("127.0.0.1", _serverport(), secret_);
      attempt->timeout = REMOTE_READ_TIMEOUT_SEC;
      attempt->call("test_connection");
      proxy = attempt;
      break;
    } catch (const plindo::KeyboardInterrupt&) {
      // The user's interrupt ends the connection step, also during a try.
      throw;
    } catch (const plindo::SystemExit&) {
      throw;
    } catch (...) {
    }
    if (server_ended()) throw ended();
    if (i > RETRY_WARNING_THRESHOLD)
      plindo::log::warnings::warn(
          fmt::format("Attempt {} out of {} {} could not connect on port {}.Trying to reconnect in {} sec...",
                      i, MAX_XMLRPC_CONNECT_RETRY, repr(), _serverport(), XMLRPC_CONNECT_RETRY_INTERVAL_SEC));
    // The pause ends as soon as the worker server does.
    if (_svr_process && _svr_process->pid() != 0) {
      if (wait_server_end(XMLRPC_CONNECT_RETRY_INTERVAL_SEC)) throw ended();
    } else {
      plindo::signals::sleep(XMLRPC_CONNECT_RETRY_INTERVAL_SEC);
    }
  }
  if (proxy) {
    log.debug("{} is connected on port {}", repr(), _serverport());
    return proxy;
  }
  log.error("{} could not connect to Server (host: {}, port: {})", repr(), _hostname.str(), _serverport());
  throw exceptions::NoConnectionError(_serverport(), pid);
}

void VodavUv::_terminate_server() {
  std::string pid = _serverpid.str();
  auto log = logger();
  log.debug("Terminate server invoked on pid {}", pid);
  try {
    // A tear-down the worker server runs is never cut short by the grace; a
    // further interrupt gives up on it.
    try {
      wait_for_running_tear_down();
    } catch (const plindo::KeyboardInterrupt&) {
      end_server();
      throw;
    }
    end_server();
    log.debug("Vodavuv worker server (pid {}) terminated.", pid);
    _isserverstarted = false;
  } catch (const plindo::KeyboardInterrupt&) {
    throw;
  } catch (...) {
    log.exception(
        fmt::format("Vodavuv worker server (pid {}) could not be terminated... caught error:", pid));
    throw;
  }
}

// ---------------------------------------------------------------------------
// The worker server's end

bool VodavUv::server_alive() {
  if (!_svr_process || _svr_process->pid() == 0) return false;
  pid_t pid = _svr_process->pid();
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0 && info.si_pid == 0) return true;
  // No longer a child to wait for: reaped already.
  if (rc < 0) return _svr_process->is_alive();
  // Until it is reaped its id cannot be reused, so the group it led can be
  // emptied safely: what its plug-in started goes with it.
  if (rc == 0 && _svr_process->own_group()) {
    ::kill(-pid, SIGKILL);
    plindo::process::wait_group_gone(pid);
  }
  return _svr_process->is_alive();
}

bool VodavUv::server_ended() { return _svr_process && _svr_process->pid() != 0 && !server_alive(); }

void VodavUv::wait_for_running_tear_down() {
  if (!cell_ || !server_alive() || !cell_->tear_down_running()) return;
  logger().info("Waiting for the bringup worker server (pid {}) to complete its tear-down...",
                _svr_process->pid());
  wait_server_end(TEAR_DOWN_TIMEOUT_SEC);
}

bool VodavUv::wait_server_end(double seconds) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(std::max(0.0, seconds)));
  for (;;) {
    if (!server_alive()) {
      // A Control-C that reached both processes may have ended the server
      // before this one's handler ran: it is taken first, so the end is
      // judged as the user's interrupt.
      plindo::signals::check_signals();
      return true;
    }
    double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    int fd = _svr_process->sentinel();
    if (fd >= 0)
      plindo::signals::wait_fd(fd, left);
    else
      plindo::signals::sleep(std::min(left, 0.05));
  }
}

void VodavUv::end_server() noexcept {
  try {
    if (!server_alive()) return;
    sent_sigterm_ = true;
    auto started = std::chrono::steady_clock::now();
    plindo::process::end_processes({_svr_process.get()}, TERMINATE_GRACE_SEC);
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() >=
        TERMINATE_GRACE_SEC)
      sent_sigkill_ = true;
  } catch (...) {
  }
}

VodavUv::ServerEnd VodavUv::server_end() {
  int code = _svr_process->exitcode().value_or(0);
  int record = cell_->end();
  if (code < 0) {
    int sig = -code;
    bool ours = (sig == SIGTERM && sent_sigterm_) || (sig == SIGKILL && sent_sigkill_);
    return {ours, false, exit_text(code)};
  }
  if (code > 0) return {false, false, exit_text(code)};
  if (record == PortCell::kEndShutdown) return {true, true, "ended after its tear-down"};
  if (record == PortCell::kEndError) return {false, true, "tore its topology down after an error"};
  if (record > 0) {
    // Its own tear-down on a signal is expected only when the manager sent
    // that signal, or when the user's Control-C reached both processes.
    bool expected =
        (record == SIGTERM && sent_sigterm_) || (record == SIGINT && (interrupted_ || sent_sigint_));
    return {expected, true, "tore its topology down on " + signal_name(record)};
  }
  return {false, false, "ended before its tear-down reported completion"};
}

void VodavUv::check_server_end() {
  if (end_told_ || !_svr_process || server_alive()) return;
  // A Control-C still pending reached this process too: the end is judged as
  // the user's interrupt, which then goes on to the caller.
  std::exception_ptr interrupt;
  try {
    plindo::signals::check_signals();
  } catch (const plindo::KeyboardInterrupt&) {
    interrupted_ = true;
    interrupt = std::current_exception();
  }
  ServerEnd end = server_end();
  if (end.expected) {
    if (interrupt) std::rethrow_exception(interrupt);
    return;
  }
  end_told_ = true;
  const char* topology = end.torn_down         ? " during the run"
                         : tear_down_answered_ ? " after its tear-down had completed"
                                               : "; the topology may still be up";
  std::string text =
      fmt::format("The bringup worker server (pid {}) {}{}.", _svr_process->pid(), end.how, topology);
  logger().error("{}", text);
  throw WorkerServerLost(text);
}

void VodavUv::abandon_server(const std::string& what) {
  // A user who has interrupted the run already may only hasten this.
  if (rule_active_ && (interrupted_ || give_up_)) end_server_on_give_up();
  end_server();
  end_told_ = true;
  ServerEnd end = server_end();
  std::string text =
      fmt::format("The bringup worker server (pid {}) {}; it was stopped and {}{}.", _svr_process->pid(),
                  what, end.how, end.torn_down ? "" : "; the topology may still be up");
  logger().error("{}", text);
  throw WorkerServerLost(text);
}

void VodavUv::end_server_on_give_up() {
  if (!server_alive()) return;
  struct Ending {
    bool& flag;
    ~Ending() { flag = false; }
  } ending{ending_on_give_up_};
  ending_on_give_up_ = true;
  sent_sigterm_ = true;
  _svr_process->terminate();
  try {
    // The rule kills the server on a Control-C, which ends this wait. Once
    // the server has ended, the wait takes what is pending, so a Control-C
    // that came with its end is the rule's too.
    wait_server_end(TERMINATE_GRACE_SEC);
    if (server_alive()) {
      sent_sigkill_ = true;
      _svr_process->kill();
      wait_server_end(TERMINATE_GRACE_SEC);
    }
  } catch (...) {
    end_server();
    throw;
  }
}

// ---------------------------------------------------------------------------
// Help

void VodavUv::update_help() { _update_help(*cli_parser); }

void VodavUv::_update_help(utils::ArgvQuotingParser& parser) {
  utils::append_help_fragments(parser, manager_cli_usage_details, manager_cli_help_details);
}

// ---------------------------------------------------------------------------
// Scope

VodavUv& VodavUv::enter() {
  try {
    // 1, 2.
    Node taskid = vodavuv_kwargs.is_map() ? vodavuv_kwargs.get("taskid") : Node();
    server_log_name_.clear();
    if (taskid.truthy()) {
      std::string name = fmt::format(TASK_LOG_NAME_PAT, taskid.str());
      server_log_name_ = name;
      auto scope = plindo::log::managed_handlers().tasklog->next_fork_logfile(name);
      try {
        _start_server();
      } catch (...) {
        if (!scope->exit(std::current_exception())) throw;
      }
      scope->exit();
    } else {
      _start_server();
    }
    // 3.
    vodavuv_worker = _connect();
    // 4. Not converted: the caller sees the channel's own error.
    vodavuv_worker->timeout = REMOTE_READ_TIMEOUT_SEC;
    vodavuv_worker->call("update_help");
    // 5.
    update_help();
    // 6.
    bases::VodavUvBase::enter();
  } catch (const plindo::Error& e) {
    // An end of input met while only help is wanted.
    bool absorb = false;
    if (e.type_name() == "EOFError" && vodavuv_kwargs.is_map() && !vodavuv_kwargs.empty()) {
      std::string joined;
      for (const auto& word : plindo::sys::argv()) joined += (joined.empty() ? "" : " ") + word;
      absorb = joined.find("-h") != std::string::npos;
    }
    if (!absorb) throw;
  }
  return *this;
}

bool VodavUv::exit(std::exception_ptr error) {
  struct Leaving {
    bool& flag;
    bool before;
    ~Leaving() { flag = before; }
  } leaving{leaving_, leaving_};
  leaving_ = true;
  // A scope ended by the user's interrupt asks for the tear-down: no hold.
  if (plindo::holds<plindo::KeyboardInterrupt>(error)) interrupted_ = true;
  // An interrupt taken while the scope is left ends it as a failure, but only
  // once the topology is down; the one that ends the hold is the hold's
  // normal way out.
  const bool interrupted_at_entry = interrupted_;
  bool hold_interrupted = false;
  auto leave = [&](bool result) {
    if (interrupted_ && !interrupted_at_entry && !hold_interrupted) throw plindo::KeyboardInterrupt{};
    return result;
  };

  // 1. An interrupt here (or during the read before it) ends the wait and
  // starts the tear-down at once; the tear-down is then waited for as long as
  // any (a further interrupt gives up).
  bool interrupted_before = interrupted_;
  bool help_mode = help().truthy();
  if (!help_mode && interrupted_ == interrupted_before) {
    try {
      plindo::signals::sleep(PRE_TEARDOWN_SETTLING_TIME_SEC);
    } catch (const plindo::KeyboardInterrupt&) {
      interrupted_ = true;
      if (server_alive()) logger().info("Interrupted: tearing the topology down now.");
    }
  }
  // 2. A worker server that has ended must have ended the expected way.
  if (!server_alive()) {
    check_server_end();
    return leave(false);
  }
  // 3. The hold watches the worker server, so that its end is noticed at once.
  // After an interrupt the user has asked for the tear-down already.
  if (!interrupted_ && interactive().truthy() && !help().truthy() && logical_devices().truthy()) {
    std::cout << "*** Press Control-C to take down the testbed." << std::endl;
    bool ended = false;
    try {
      while (!(ended = wait_server_end(INTERACTIVE_HOLD_STEP_SEC))) {
      }
    } catch (const plindo::KeyboardInterrupt&) {
      interrupted_ = hold_interrupted = true;
      if (server_alive()) logger().info("{}", kTearingDownNotice);
    } catch (const std::exception&) {
    }
    if (ended) {
      if (server_end().expected)
        logger().info("The bringup worker server (pid {}) {} during the interactive hold.",
                      _svr_process->pid(), server_end().how);
      check_server_end();
      return leave(false);
    }
  }
  // 4.
  bool result = false;
  try {
    result = bases::VodavUvBase::exit(error);
  } catch (const WorkerServerLost&) {
    throw;
  } catch (...) {
    auto tear_down_error = std::current_exception();
    if (!server_gone(tear_down_error)) {
      // After a failed tear-down command the process is ended all the same:
      // nothing else would ever end it.
      try {
        _terminate_server();
      } catch (...) {
      }
      std::rethrow_exception(tear_down_error);
    }
    // The command found the worker server gone or going, and it ended the
    // expected way (the forwarder raised WorkerServerLost otherwise).
    if (server_alive()) abandon_server("refused the tear-down command but kept running");
    check_server_end();
    logger().debug("Reconnect attempt has been refused as expected.");
    _isserverstarted = false;
    return leave(result);
  }
  _terminate_server();
  check_server_end();
  return leave(result);
}

// ---------------------------------------------------------------------------
// Forwarders and properties

// The user's interrupt while the manager waits on the worker server: the
// handler runs at the safe points of the wait; when it returns, the wait goes
// on. Only a process that takes SIGINT through deferred handlers (not one
// that ignores it) gets a rule.
//   launch:    the first interrupt of the run is passed on to the worker
//              server, and its launch's own tear-down is waited for at most
//              TEAR_DOWN_TIMEOUT_SEC (a timer signal ends the wait); a
//              further one gives up on the worker server.
//   tear-down: the first interrupt of the run only says that the tear-down
//              runs; a further one gives up.
//   read:      (while the scope is left, before the tear-down command) an
//              interrupt asks for the tear-down, which comes next anyway; a
//              second one during the same read gives up.
struct VodavUv::InterruptRule {
  enum Kind { kLaunch, kTearDown, kRead };

  InterruptRule(VodavUv& m, Kind k) : mgr(m), kind(k), self(::getpid()) {
    if (!plindo::signals::has_handler(SIGINT)) return;
    saved_int.emplace(SIGINT);
    plindo::signals::install_handler(SIGINT, [this](int, plindo::signals::FramePtr) { take(); });
    mgr.rule_active_ = true;
  }
  ~InterruptRule() {
    if (!saved_int) return;
    mgr.rule_active_ = false;
    // The timer goes before SIGALRM gets its own handling back, and SIGINT
    // gets its own last.
    timer.end();
    saved_alarm.reset();
    // An interrupt that came after the wait's last safe point was never seen
    // by the rule; giving SIGINT its handling back drops what is pending, so
    // it is raised again for the handling that follows (the user's Control-C
    // must not be lost between two waits).
    bool unseen = plindo::signals::pending(SIGINT);
    saved_int.reset();
    if (unseen) ::raise(SIGINT);
  }
  InterruptRule(const InterruptRule&) = delete;
  InterruptRule& operator=(const InterruptRule&) = delete;

  void take() {
    // A process forked meanwhile has no worker server of its own.
    if (::getpid() != self) throw plindo::KeyboardInterrupt{};
    if (mgr.ending_on_give_up_) {
      // The worker server is being stopped already: the interrupt only
      // spares it the rest of the grace. The run goes on to its report,
      // mail and upload, which it must not cut.
      if (mgr.server_alive()) {
        logger().info("Interrupted again: the bringup worker server (pid {}) is killed now.",
                      mgr._svr_process->pid());
        mgr.sent_sigkill_ = true;
        mgr._svr_process->kill();
      }
      return;
    }
    bool first = kind == kRead ? !taken : !mgr.interrupted_;
    taken = true;
    if (!first) {
      mgr.give_up_ = true;
      // Said now: the server is given the termination grace before it is
      // killed, and that silence must not look like a hang.
      if (mgr.server_alive())
        logger().info(
            "Interrupted again: no longer waiting for {}; the bringup worker server is being stopped.",
            kind == kTearDown ? "the tear-down"
            : kind == kLaunch ? "the interrupted launch to stop"
                              : "the bringup worker server's answer");
      throw plindo::KeyboardInterrupt{};
    }
    mgr.interrupted_ = true;
    if (kind == kRead) {
      logger().info("Interrupted: the topology is torn down next.");
    } else if (kind == kTearDown) {
      logger().info("{}", kTearingDownNotice);
    } else {
      // The worker server's launch takes the interrupt as a signal: it
      // stops, tears its topology down and answers with the error that says
      // so. A worker server in the terminal's group (debug mode) has had it
      // already.
      logger().info(
          "Interrupted: the launch is being stopped and its topology torn down; interrupt again to stop "
          "waiting for it.");
      if (mgr._svr_process && mgr._svr_process->own_group() && mgr.server_alive()) {
        mgr.sent_sigint_ = true;
        ::kill(mgr._svr_process->pid(), SIGINT);
      }
      arm_deadline();
    }
  }

  void arm_deadline() {
    saved_alarm.emplace(SIGALRM);
    plindo::signals::install_handler(SIGALRM, [this](int, plindo::signals::FramePtr) {
      if (deadline_passed) return;
      deadline_passed = true;
      mgr.abandon_server(fmt::format("did not complete the tear-down of its interrupted launch within {} s",
                                     TEAR_DOWN_TIMEOUT_SEC));
    });
    struct sigevent event = {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGALRM;
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer.id) != 0) return;
    timer.made = true;
    struct itimerspec when = {};
    double seconds = std::max(TEAR_DOWN_TIMEOUT_SEC, 0.001);
    when.it_value.tv_sec = static_cast<time_t>(seconds);
    when.it_value.tv_nsec = static_cast<long>((seconds - static_cast<double>(when.it_value.tv_sec)) * 1e9);
    ::timer_settime(timer.id, 0, &when, nullptr);
  }

  VodavUv& mgr;
  Kind kind;
  pid_t self;
  bool taken = false;
  bool deadline_passed = false;
  // Destroyed in reverse order: the timer goes before SIGALRM gets its own
  // handling back, and SIGINT gets its own last.
  std::optional<plindo::signals::HandlerGuard> saved_int;
  std::optional<plindo::signals::HandlerGuard> saved_alarm;
  struct Timer {
    timer_t id{};
    bool made = false;
    void end() {
      if (made) ::timer_delete(id);
      made = false;
    }
    ~Timer() { end(); }
  } timer;
};

bool VodavUv::worker_reachable() { return vodavuv_worker && server_alive(); }

Node VodavUv::remote_call(const std::string& name, const std::vector<Node>& params,
                          std::optional<double> timeout) {
  // Before the scope is left, an interrupt during a read passes to the
  // caller, which then leaves the scope. While it is left, and during the
  // launch and tear-down commands, the interrupt rule decides; an interrupt
  // reaches this only when it gives up on the worker server.
  const std::string busy = fmt::format("was still busy with {} when the wait was interrupted", name);
  // A worker server that tears its topology down by itself (on a signal)
  // serves nothing more: its end is waited for as long as a tear-down may
  // take, and nobody is left to answer (null), instead of its being cut off.
  auto sat_out_tear_down = [&]() -> bool {
    if (name == "tear_down_topology" || !cell_->tear_down_running()) return false;
    try {
      wait_for_running_tear_down();
    } catch (const plindo::KeyboardInterrupt&) {
      if (leaving_ || give_up_ || interrupted_) abandon_server(busy);
      throw;
    }
    if (server_alive()) return false;
    check_server_end();
    return true;
  };
  std::optional<InterruptRule> rule;
  if (leaving_ && !rule_active_) rule.emplace(*this, InterruptRule::kRead);
  if (sat_out_tear_down()) return Node();
  try {
    vodavuv_worker->timeout = timeout;
    return vodavuv_worker->call(name, params);
  } catch (const WorkerServerLost&) {
    throw;
  } catch (const plindo::KeyboardInterrupt&) {
    if (leaving_ || give_up_) abandon_server(busy);
    throw;
  } catch (const TimeoutError&) {
    if (sat_out_tear_down()) return Node();
    abandon_server(fmt::format("did not answer {} within {} s", name, timeout.value_or(0)));
  } catch (const std::exception&) {
    auto caught = std::current_exception();
    if (server_gone(caught)) {
      // Refused or reset: the worker server is going, or gone. How it ended
      // tells whether that is the end the manager expected.
      bool ended = !server_alive();
      if (!ended) {
        try {
          bool tearing_down = name == "tear_down_topology" || cell_->tear_down_running();
          ended = wait_server_end(tearing_down ? TEAR_DOWN_TIMEOUT_SEC : TERMINATE_GRACE_SEC);
        } catch (const plindo::KeyboardInterrupt&) {
          if (leaving_ || give_up_) abandon_server(busy);
          throw;
        }
      }
      if (ended) check_server_end();
    } else if (plindo::holds<rpc::Fault>(caught) &&
               (name == "launch_topology" || name == "tear_down_topology")) {
      // The worker server answers a command with a fault only after asking
      // for its own shutdown: it stops serving once the answer is out. Its
      // end is awaited, so that what follows finds it gone, not half-way
      // through ending, where a call would be cut off.
      try {
        wait_server_end(TERMINATE_GRACE_SEC);
      } catch (const plindo::KeyboardInterrupt&) {
        if (leaving_ || give_up_) abandon_server(busy);
        throw;
      }
    }
    std::rethrow_exception(user_error(caught));
  }
}

Node VodavUv::command(const std::string& name, std::optional<double> timeout, bool launch) {
  InterruptRule rule(*this, launch ? InterruptRule::kLaunch : InterruptRule::kTearDown);
  bool interrupted_before = interrupted_;
  Node reply = remote_call(name, {}, timeout);
  if (launch) {
    // An interrupt that came with the reply is taken by the same rule.
    plindo::signals::check_signals();
    // The launch completed before the worker server took the interrupt: it
    // tears the topology down from its serve loop, and the run ends here.
    if (interrupted_ && !interrupted_before) throw plindo::KeyboardInterrupt{};
  }
  return reply;
}

void VodavUv::launch_topology() {
  if (!worker_reachable()) return;
  logger().debug("Commanding bringup worker to launch topology...");
  // A launch may take as long as the topology needs.
  command("launch_topology", std::nullopt, true);
}

void VodavUv::tear_down_topology(bool /*raise_stored_exception*/) {
  if (!worker_reachable()) return;
  logger().debug("Commanding bringup worker to tear down topology...");
  try {
    command("tear_down_topology", TEAR_DOWN_TIMEOUT_SEC, false);
  } catch (const WorkerServerLost&) {
    throw;
  } catch (const ConnectionRefusedError&) {
    throw;
  } catch (const ConnectionResetError&) {
    throw;
  } catch (const std::exception&) {
    // A failed tear-down is an answer too.
    tear_down_answered_ = true;
    throw;
  }
  tear_down_answered_ = true;
}

Node VodavUv::remote_read(const char* debug_text, const std::string& name) {
  if (!worker_reachable()) return Node();
  logger().debug("{}", debug_text);
  return remote_call(name, {}, REMOTE_READ_TIMEOUT_SEC);
}

Node VodavUv::cached_read(int which, const char* debug_text, const std::string& name) {
  CacheEntry& entry = cache(which);
  if (entry.owner == serial_) return entry.value;
  Node value = remote_read(debug_text, name);
  entry.owner = serial_;
  entry.value = value;
  return value;
}

Node VodavUv::topology_config() {
  return remote_read("Retrieving testbed details from bringup worker...", "testbed_config");
}

Node VodavUv::output_clean_config() {
  return remote_read("Retrieving output clean configuration details from bringup worker...",
                     "output_clean_config");
}

Node VodavUv::merged_details(const char* debug_text, const Node& own, const std::string& name) {
  if (!worker_reachable()) return Node();
  logger().debug("{}", debug_text);
  Node out = Node::list();
  for (const auto& item : own.list_items()) out.append(item);
  Node remote = remote_call(name, {}, REMOTE_READ_TIMEOUT_SEC);
  if (remote.is_list())
    for (const auto& item : remote.list_items()) out.append(item);
  return out;
}

Node VodavUv::cli_usage_details() {
  return merged_details("Retrieving CLI usage details from bringup worker...", manager_cli_usage_details,
                        "cli_usage_details");
}

Node VodavUv::topology_name() {
  return remote_read("Retrieving topology name from bringup worker...", "topology_name");
}

Node VodavUv::cli_help_details() {
  return merged_details("Retrieving CLI help details from bringup worker...", manager_cli_help_details,
                        "cli_help_details");
}

Node VodavUv::interactive() {
  return cached_read(kInteractive, "Retrieving interactive mode from bringup worker...", "interactive");
}

Node VodavUv::help() { return cached_read(kHelp, "Retrieving help mode from bringup worker...", "help"); }

Node VodavUv::logical_devices() {
  return cached_read(kLogicalDevices, "Retrieving list of logical devices from bringup worker...",
                     "logical_devices");
}

void VodavUv::set_interactive(const Node& value) {
  if (!worker_reachable()) {
    logger().error("Cannot set interactive attribute of bringup worker.");
    return;
  }
  logger().debug("Setting interactive mode on bringup worker...");
  remote_call("set_interactive", {value}, REMOTE_READ_TIMEOUT_SEC);
}

}  // namespace plindo::glimmet::upstager
