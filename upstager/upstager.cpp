// The module frame of the bring-up manager and the worker server's side of
// the channel: the dispatch function, the serve loop, the shutdown request
// and the port cell.
#include "upstager/upstager.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include "host/debugger.h"
#include "host/error.h"
#include "host/log.h"
#include "host/process.h"
#include "host/signals.h"
#include "rpc/xmlrpc.h"
#include "sigwarden/sigwarden.h"
#include "support/live_workers.h"

namespace plindo::glimmet::upstager {

double PRE_TEARDOWN_SETTLING_TIME_SEC = 5;
// With the retry interval below, 50 tries span 50 × 0.5 = 25 s.
int MAX_XMLRPC_CONNECT_RETRY = 50;
double XMLRPC_CONNECT_RETRY_INTERVAL_SEC = 0.5;
// 30 checks of 1 s each bound the wait for a port to be published at 30 s.
int MAX_XMLRPC_SERVER_PORT_ALLOCATED_CHECK_ATTEMPTS = 30;
double XMLRPC_SERVER_PORT_ALLOCATED_CHECK_INTERVAL_SEC = 1;
double INTERACTIVE_HOLD_STEP_SEC = 1;
double TERMINATE_GRACE_SEC = 5;
double REQUEST_READ_TIMEOUT_SEC = 10;
double REMOTE_READ_TIMEOUT_SEC = 30;
double TEAR_DOWN_TIMEOUT_SEC = 1800;
// When set, a failing dispatched call opens a post-mortem before the error is passed on.
bool debug = false;

namespace {

plindo::log::Logger logger() { return plindo::log::getLogger(LOGGER_NAME); }

void initialise() {
  static std::once_flag once;
  // Runs once per process however often it is called, so the levels and the shutdown hook are set
  // a single time.
  std::call_once(once, [] {
    plindo::log::getLogger(LOGGER_NAME).set_level(level_to_set);
    plindo::log::getLogger("plindo.glimmet.loader").set_level(level_to_set);
    // The worker base ends its server through this hook (bases cannot link us).
    bases::set_worker_server_shutdown_hook(&request_vodavuv_worker_server_shutdown);
  });
}

// The library initialises itself when it loads, as a module does on import.
[[maybe_unused]] const bool initialised_on_load = (initialise(), true);

[[noreturn]] void not_supported(const std::string& name) {
  // Callers over the channel see this as "Exception: method \"x\" is not supported".
  throw plindo::Error("method \"" + name + "\" is not supported");
}

// Python's text of a positional-argument tuple: (), (True,), (1, 2).
std::string tuple_text(const std::vector<Node>& params) {
  std::string out = "(";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) out += ", ";
    out += params[i].repr();
  }
  // A single item gets a trailing comma: one param True gives "(True,)", while none gives "()" and
  // two give "(1, 2)".
  if (params.size() == 1) out += ",";
  return out + ")";
}

// Python's complaints about a call with the wrong number of arguments; the
// object itself counts among the positional arguments.
void check_arity(const std::string& name, const std::vector<Node>& params, size_t min, size_t max) {
  if (params.size() < min)
    throw TypeError(name + "() missing " + std::to_string(min - params.size()) +
                    " required positional argument" + (min - params.size() == 1 ? "" : "s"));
  // The counts shown add one for the object itself: set_interactive (min = max = 1) given 2 params
  // reports "takes 2 positional arguments but 3 were given", and tear_down_topology (0 to 1)
  // reports "from 1 to 2".
  if (params.size() > max) {
    std::string takes = min == max ? std::to_string(max + 1)
                                   : "from " + std::to_string(min + 1) + " to " + std::to_string(max + 1);
    throw TypeError(name + "() takes " + takes + " positional argument" + (max == 0 ? "" : "s") + " but " +
                    std::to_string(params.size() + 1) + " were given");
  }
}

using RemoteMethod = Node (*)(bases::VodavUvWorkerBase&, const std::vector<Node>&);

struct MethodEntry {
  const char* name;
  RemoteMethod call;
};

// The worker's methods the channel offers, by name. Everything else is read
// as an attribute.
const MethodEntry kMethods[] = {
    {"test_connection",
     [](bases::VodavUvWorkerBase&, const std::vector<Node>& p) {
       check_arity("test_connection", p, 0, 0);
       return test_connection();
     }},
    {"update_help",
     [](bases::VodavUvWorkerBase& w, const std::vector<Node>& p) {
       check_arity("update_help", p, 0, 0);
       w.update_help();
       return Node();
     }},
    {"launch_topology",
     [](bases::VodavUvWorkerBase& w, const std::vector<Node>& p) {
       check_arity("launch_topology", p, 0, 0);
       w.launch_topology();
       return Node();
     }},
    {"tear_down_topology",
     [](bases::VodavUvWorkerBase& w, const std::vector<Node>& p) {
       check_arity("tear_down_topology", p, 0, 1);
       // With no argument, the tear-down is called with true.
       w.tear_down_topology(p.empty() ? true : p[0].truthy());
       return Node();
     }},
    {"set_interactive",
     [](bases::VodavUvWorkerBase& w, const std::vector<Node>& p) {
       check_arity("set_interactive", p, 1, 1);
       w.set_interactive(p[0]);
       return Node();
     }},
};

}  // namespace

// ---------------------------------------------------------------------------
// Dispatch

Node test_connection() { return Node(true); }

// Resolves a name in this order: refused names, the fixed method table, the plug-in's exposed
// methods, then attributes, where both an attribute error and a null value count as not supported.
Node _dispatch(bases::VodavUvWorkerBase& worker, const std::string& method, const std::vector<Node>& params) {
  // Dotted names are one whole name, and no worker has one.
  if (method.empty() || method[0] == '_' || (!ALLOW_DOTTED_NAMES && method.find('.') != std::string::npos))
    not_supported(method);

  const MethodEntry* entry = nullptr;
  // There is no break, but the table's names are distinct, so at most one entry matches.
  for (const auto& m : kMethods)
    if (method == m.name) entry = &m;
  // The plug-in's own methods come after the worker's, so none can shadow the probe.
  const bases::VodavUvWorkerBase::RemoteMethod* own = entry ? nullptr : worker.exposed_method(method);

  Node value;
  // The attribute is read outside the try below, so a name that is not supported never opens a
  // post-mortem.
  if (!entry && !own) {
    try {
      value = worker.attribute(method);
    } catch (const AttributeError&) {
      not_supported(method);
    }
    // A null value is refused, so an attribute that is unset cannot be read as a reply.
    if (value.is_null()) not_supported(method);
  }

  try {
    if (entry) {
      logger().debug("Calling function {} with parameters {} ...", entry->name, tuple_text(params));
      return entry->call(worker, params);
    }
    if (own) {
      logger().debug("Calling function {} with parameters {} ...", method, tuple_text(params));
      return (*own)(params);
    }
    logger().debug("Retrieved attribute {} with value :\n{}.", method, plindo::pformat(value));
    return value;
  } catch (const std::exception&) {
    // The debugger sees the error first; it is then rethrown unchanged to the caller.
    if (upstager::debug) plindo::debugger::post_mortem(std::current_exception());
    throw;
  }
}

// ---------------------------------------------------------------------------
// Serve loop and shutdown

std::vector<std::shared_ptr<rpc::Server>>& vodavuv_server_instance() {
  static std::vector<std::shared_ptr<rpc::Server>> servers;
  return servers;
}

void request_vodavuv_worker_server_shutdown() {
  auto& servers = vodavuv_server_instance();
  // Only the first registered server is ever asked to stop.
  if (servers.empty() || !servers.front()) return;
  rpc::Server& server = *servers.front();
  // A repeated request neither logs nor sets anything, so one debug line is written however often
  // it is called.
  if (server.shutdown_requested) return;
  logger().debug("Shutting down bringup worker server for process {}...", plindo::process::get_proctitle());
  server.shutdown_requested = true;
}

namespace {
// How the last loop ended: 0 on a requested end, the signal number for an interrupt or signal
// error, and -1 for any other exception.
int serve_loop_end = 0;
}

int last_serve_loop_end() { return serve_loop_end; }

void serve_forever(rpc::Server& server, double poll_interval) {
  serve_loop_end = 0;
  server.is_shut_down = false;
  // The destructor runs on every exit, including when a tear-down in a handler below throws.
  struct LastStep {
    rpc::Server& server;
    ~LastStep() {
      server.shutdown_requested = false;
      server.is_shut_down = true;
    }
  } last_step{server};

  try {
    while (!server.shutdown_requested) {
      // The flag is checked again after each request or after each wait of poll_interval, so a
      // request made from elsewhere is seen within that interval.
      if (plindo::signals::wait_fd(server.ready_fd(), poll_interval)) server.handle_request();
    }
  } catch (const plindo::KeyboardInterrupt&) {
    serve_loop_end = SIGINT;
    utils::tear_down_all_topologies();
  } catch (const sigwarden::SignalError& e) {
    serve_loop_end = e.signum();
    utils::tear_down_all_topologies();
  } catch (const std::exception&) {
    serve_loop_end = -1;
    logger().exception("Exception encountered.  Tearing down all topologies ...");
    // Every catch tears down all topologies, and a throw from here leaves the loop.
    utils::tear_down_all_topologies();
  }
}

// ---------------------------------------------------------------------------
// Port cell

struct PortCell::Shared {
  // The whole struct lives in memory shared with a forked child, so every field is read and
  // written only under this lock.
  pthread_mutex_t lock;
  int32_t value;
  int32_t end;
  int32_t tearing_down;
};

namespace {
// The lock survives a holder that died holding it: a child killed mid-write
// must not wedge its manager.
void lock_cell(pthread_mutex_t* m) {
  int rc = pthread_mutex_lock(m);
  // A robust mutex whose holder died is handed over locked; marking it consistent lets it be used
  // again.
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(m);
  } else if (rc != 0) {
    throw OSError(std::string("cannot lock the port cell: ") + std::strerror(rc));
  }
}
}  // namespace

PortCell::PortCell() {
  // An anonymous shared mapping made before a fork is seen by both parent and child.
  void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) throw OSError(std::string("cannot map the port cell: ") + std::strerror(errno));
  shared_ = static_cast<Shared*>(mem);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  // Robust, so a child killed while holding the lock returns EOWNERDEAD to the next locker instead
  // of blocking it.
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&shared_->lock, &attr);
  pthread_mutexattr_destroy(&attr);
  shared_->value = REQUEST_KERNEL_TO_ALLOCATE_PORT;
  shared_->end = 0;
  shared_->tearing_down = 0;
  // Non-blocking, so draining the wake-up never blocks when its count is zero.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The destructor does not run when the constructor throws, so the mutex and the mapping are
  // released here first.
  if (wake_fd_ < 0) {
    int err = errno;
    pthread_mutex_destroy(&shared_->lock);
    ::munmap(shared_, sizeof(Shared));
    throw OSError(std::string("cannot make the port cell's wake-up: ") + std::strerror(err));
  }
}

PortCell::~PortCell() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
  // The mutex lives in shared memory a child may still map; unmapping our
  // view is all this process may do.
  if (shared_) ::munmap(shared_, sizeof(Shared));
}

int32_t PortCell::get() const { return read_field(&Shared::value); }

void PortCell::set(int32_t value) {
  // The value is stored before the wake-up is written, so a waiter woken by it reads the new
  // value.
  write_field(&Shared::value, value);
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

int32_t PortCell::end() const { return read_field(&Shared::end); }

void PortCell::set_end(int32_t how) { write_field(&Shared::end, how); }

bool PortCell::tear_down_running() const { return read_field(&Shared::tearing_down) != 0; }

void PortCell::set_tear_down_running(bool running) { write_field(&Shared::tearing_down, running ? 1 : 0); }

int32_t PortCell::read_field(int32_t Shared::*field) const {
  lock_cell(&shared_->lock);
  int32_t v = shared_->*field;
  pthread_mutex_unlock(&shared_->lock);
  return v;
}

void PortCell::write_field(int32_t Shared::*field, int32_t value) {
  lock_cell(&shared_->lock);
  shared_->*field = value;
  pthread_mutex_unlock(&shared_->lock);
}

void PortCell::clear_wakeup() const {
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
}

void PortCell::wait(double seconds) const {
  // Ends after `seconds` or on a wake-up, whichever comes first; reading the eventfd resets its
  // count, so the next wait blocks again.
  if (plindo::signals::wait_fd(wake_fd_, seconds)) {
    uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
  }
}

}  // namespace plindo::glimmet::upstager
