#include "engine/engine.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>

#include "bases/bases.h"
#include "engine/worker.h"
#include "host/dicts.h"
#include "host/error.h"
#include "host/objects.h"
#include "host/process.h"
#include "host/queue.h"
#include "host/signals.h"
#include "host/topology.h"
#include "support/exceptions.h"

namespace plindo::glimmet::engine {

using worker::CleanOutcome;
using worker::GlimmetWorker;
using WorkerPtr = std::shared_ptr<GlimmetWorker>;

const log::Logger& logger() {
  static const log::Logger log = log::getLogger(LOGGER_NAME);
  return log;
}

namespace {

// ---- helpers -------------------------------------------------------------------

// The list text form of names: ['a', 'b'].
std::string list_text(const std::vector<std::string>& names) { return Node::string_list(names).repr(); }

DevicePtr as_device(const Node& element) {
  if (!element.is_object()) return nullptr;
  return element.as<topology::Device>();
}

// What a set element is called in messages: its name, else its text form.
std::string element_name(const Node& element) {
  if (DevicePtr d = as_device(element)) return d->name();
  return element.str();
}

// A time-out is in force when it is a number other than zero.
bool timeout_in_force(const Node& timeout) { return timeout.is_number() && timeout.as_float() != 0.0; }

void check_timeout_value(const Node& timeout, const std::string& what) {
  if (timeout.is_null() || timeout.is_int() || timeout.is_float()) return;
  throw TypeError(
      fmt::format("The clean time-out {} must be a number of seconds, got {}.", what, timeout.repr()));
}

// A task id or a device name becomes part of a file name: it must not lead
// out of the log directory or into another one.
std::string file_name_part(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) out += (c == '/' || c == '\\' || c == '\0') ? '_' : c;
  for (size_t pos = 0; (pos = out.find("..", pos)) != std::string::npos;) out.replace(pos, 2, "__");
  return out;
}

std::string log_file_name(const std::optional<Task>& task, const std::string& device_name) {
  if (task)
    return "Glimmet_" + file_name_part(task->taskid.str()) + "." + file_name_part(device_name) + ".log";
  return "Glimmet." + file_name_part(device_name) + ".log";
}

std::string how_it_ended(GlimmetWorker& w) {
  std::optional<int> code = w.exitcode();
  if (!code) return "it is still running";
  if (*code < 0) {
    int sig = -*code;
    for (const auto& [name, number] : signals::signal_names()) {
      if (number == sig) return fmt::format("it was killed by signal {} ({})", sig, name);
    }
    return fmt::format("it was killed by signal {}", sig);
  }
  return fmt::format("it exited with status {}", *code);
}

// ---- workers terminated at a deadline -------------------------------------------

// A set that overruns its deadline raises at once, without waiting for the
// workers it terminated. They are kept here and reaped without blocking
// whenever the engine runs again, so a long-lived process does not collect
// zombies.
std::vector<WorkerPtr>& unreaped() {
  static std::vector<WorkerPtr> workers;
  return workers;
}

void reap_unreaped() {
  auto& workers = unreaped();
  workers.erase(
      std::remove_if(workers.begin(), workers.end(), [](const WorkerPtr& w) { return !w->is_alive(); }),
      workers.end());
}

// Ends workers already started when a set cannot go on, and waits for them.
void stop_and_reap(const std::vector<WorkerPtr>& started) {
  for (const auto& w : started) w->terminate();
  for (const auto& w : started) {
    // A child that ignores SIGTERM must not hold the error up for ever.
    if (!w->join(5.0)) {
      w->kill();
      w->join();
    }
  }
}

// ---- waiting between polls ------------------------------------------------------

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

// The pause of one poll cycle: at most POLL_INTERVAL_SEC, but over as soon as
// a record arrives, the watched worker ends or a signal needs its handler.
class Waiter {
 public:
  explicit Waiter(size_t workers) : pidfds_(workers, -2) {}
  ~Waiter() {
    for (int fd : pidfds_)
      if (fd >= 0) ::close(fd);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  void wait(queue::SimpleQueue& queue, size_t watched, pid_t watched_pid, double seconds) {
    if (pidfds_[watched] == -2) pidfds_[watched] = open_pidfd(watched_pid);
    pollfd fds[3] = {
        {queue.fileno(), POLLIN, 0}, {signals::wakeup_fd(), POLLIN, 0}, {pidfds_[watched], POLLIN, 0}};
    nfds_t count = pidfds_[watched] >= 0 ? 3 : 2;
    int rc = ::poll(fds, count, static_cast<int>(std::ceil(seconds * 1000)));
    if (rc < 0 && errno != EINTR) throw OSError(std::string("poll failed: ") + std::strerror(errno));
    signals::check_signals();
  }

 private:
  std::vector<int> pidfds_;
};

// Hands the workers of a set that ends by an error to the reaper, so that
// those still running are reaped later, whatever the error was.
class SetGuard {
 public:
  explicit SetGuard(const std::vector<WorkerPtr>& started) : started_(started) {}
  ~SetGuard() {
    if (!released_) {
      for (const auto& w : started_) unreaped().push_back(w);
    }
  }
  void release() { released_ = true; }

 private:
  const std::vector<WorkerPtr>& started_;
  bool released_ = false;
};

}  // namespace

// ---- construction -----------------------------------------------------------------

GlimmetEngine::GlimmetEngine(bool debug_, const CleanMappings& clean_mappings) : _debug(debug_) {
  for (const auto& [name, cleaner] : clean_mappings) {
    if (name == "debug_") throw TypeError("GlimmetEngine() got multiple values for argument 'debug_'");
    if (!cleaner) throw TypeError(fmt::format("GlimmetEngine() got no cleaner for device '{}'", name));
    auto it = std::find_if(_mapping.begin(), _mapping.end(), [&](const auto& e) { return e.first == name; });
    if (it != _mapping.end()) {
      it->second = cleaner;
    } else {
      _mapping.emplace_back(name, cleaner);
    }
  }
}

CleanMappings GlimmetEngine::cleandefs_to_mappings(const std::vector<Node>& cleandefs) {
  CleanMappings mappings;
  for (Node cleandef : cleandefs) {
    if (!cleandef.is_map()) {
      throw TypeError(fmt::format("A clean definition must be a mapping, got {}.", cleandef.repr()));
    }
    if (!cleandef.contains("devices")) throw KeyError(py_repr_str("devices"));
    Node devices = cleandef.pop("devices");
    auto cleaner = bases::BaseCleaner::call(cleandef);
    if (!devices.is_list()) {
      throw TypeError(fmt::format("The devices of a clean definition must be a list of device names, got {}.",
                                  devices.repr()));
    }
    for (const Node& name : devices.list_items()) {
      std::string key = name.str();
      auto it = std::find_if(mappings.begin(), mappings.end(), [&](const auto& e) { return e.first == key; });
      if (it != mappings.end()) {
        it->second = cleaner;
      } else {
        mappings.emplace_back(key, cleaner);
      }
    }
  }
  return mappings;
}

void GlimmetEngine::update_testbed(topology::Testbed& testbed, const Node& cleaninfo) {
  if (!cleaninfo.is_map()) {
    throw TypeError("GlimmetEngine.update_testbed() argument after ** must be a mapping, not " +
                    cleaninfo.type_name());
  }
  for (const auto& [name, entry] : cleaninfo.map_items()) {
    DevicePtr device = testbed.devices().find(name);
    if (!device) {
      logger().warning(
          "Device '{}' is specified in clean configuration but does not exist in testbed '{}'.  "
          "Ignoring this device.",
          name, testbed.name().str());
      continue;
    }
    // A device that came without clean data gets this entry as its clean
    // data, so that the clean file's settings reach its cleaner.
    Node target = device->clean();
    plindo::utils::dicts::recursive_update(target, entry);
    if (!device->has_clean()) device->set_clean(target);
  }
}

// ---- mapping ------------------------------------------------------------------------

CleanerPtr GlimmetEngine::cleaner_for(const std::string& device_name) const {
  for (const auto& [name, cleaner] : _mapping)
    if (name == device_name) return cleaner;
  return nullptr;
}

bool GlimmetEngine::has_cleandef(const std::string& device_name) const {
  return cleaner_for(device_name) != nullptr;
}

bool GlimmetEngine::has_cleandef(const DevicePtr& device) const {
  return device && has_cleandef(device->name());
}

bool GlimmetEngine::has_cleandef(const Node& device) const {
  if (DevicePtr d = as_device(device)) return has_cleandef(d->name());
  if (device.is_str()) return has_cleandef(device.as_str());
  return false;
}

// ---- cleaning -------------------------------------------------------------------------

void GlimmetEngine::clean(const Node& devices, const CleanArgs& args) {
  if (!devices.is_list()) {
    throw TypeError("clean() needs a list of devices or a list of device sets, got " + devices.type_name());
  }
  const auto& items = devices.list_items();
  bool sets =
      !items.empty() && std::all_of(items.begin(), items.end(), [](const Node& n) { return n.is_list(); });
  if (!sets) {
    _clean_devices(devices, args);
    return;
  }
  for (const Node& device_set : items) _clean_devices(device_set, args);
}

void GlimmetEngine::clean(const std::vector<DevicePtr>& devices, const CleanArgs& args) {
  Node list = Node::list();
  for (const auto& d : devices) list.append(Node(std::static_pointer_cast<Object>(d)));
  clean(list, args);
}

void GlimmetEngine::clean(const std::vector<std::vector<DevicePtr>>& device_sets, const CleanArgs& args) {
  Node sets = Node::list();
  for (const auto& device_set : device_sets) {
    Node list = Node::list();
    for (const auto& d : device_set) list.append(Node(std::static_pointer_cast<Object>(d)));
    sets.append(list);
  }
  clean(sets, args);
}

void GlimmetEngine::clean_testbed(const topology::Testbed& testbed, const CleanArgs& args) {
  Node to_clean = Node::list();
  std::vector<std::string> ignored;
  for (const auto& [name, device] : testbed.devices()) {
    if (has_cleandef(device)) {
      to_clean.append(Node(std::static_pointer_cast<Object>(device)));
    } else {
      ignored.push_back(device->name());
    }
  }
  logger().info("Cleaning testbed '{}':", testbed.name().str());
  logger().info("    devices ignored: {}", list_text(ignored));
  clean(to_clean, args);
}

void GlimmetEngine::_clean_devices(const Node& devices, const CleanArgs& args) {
  const log::Logger& lcl_logger = args.lcl_logger ? *args.lcl_logger : logger();
  if (!devices.is_list())
    throw TypeError("_clean_devices() needs a list of devices, got " + devices.type_name());
  reap_unreaped();

  auto queue = std::make_shared<queue::SimpleQueue>();
  std::vector<WorkerPtr> processes;

  std::vector<std::string> names;
  for (const Node& d : devices.list_items()) names.push_back(element_name(d));
  lcl_logger.info("   devices to clean: {}", list_text(names));

  check_timeout_value(args.timeout, "given");
  const bool timeout_supplied = timeout_in_force(args.timeout);
  Node p_timeout;
  std::vector<DevicePtr> set_devices;
  for (const Node& element : devices.list_items()) {
    if (!has_cleandef(element)) {
      std::vector<std::string> known;
      for (const auto& entry : _mapping) known.push_back(entry.first);
      throw ValueError(fmt::format("No known clean configuration/class for device '{}'. (known devices: {})",
                                   element_name(element), list_text(known)));
    }
    DevicePtr device = as_device(element);
    if (!device) throw TypeError(fmt::format("{} is not a device object.", element.repr()));
    CleanerPtr cleaner = cleaner_for(device->name());

    if (!timeout_supplied) {
      // The device's own clean data first, then its cleaner, then the value
      // carried over from the device before it.
      const Node& clean_data = device->clean();
      if (clean_data.contains("timeout")) {
        p_timeout = clean_data.at("timeout");
      } else if (cleaner->has_setting("timeout")) {
        p_timeout = cleaner->setting("timeout");
      }
      check_timeout_value(p_timeout, "of device '" + device->name() + "'");
    }

    worker::CleanerRef ref;
    ref.object = cleaner;
    ref.class_name = cleaner->cleaner_class().short_name();
    ref.clean = [cleaner](const DevicePtr& d) { return cleaner->clean(d); };
    processes.push_back(std::make_shared<GlimmetWorker>(worker::WorkerArgs{
        .cleaner = std::move(ref),
        .device = device,
        .queue = queue,
        .timeout = timeout_supplied ? args.timeout : p_timeout,
        .debug_ = _debug,
    }));
    set_devices.push_back(device);
  }

  const double starttime = process::time_now();

  // Starting. A worker that cannot be started ends the set; those already
  // running are stopped and waited for first.
  std::vector<WorkerPtr> started;
  SetGuard guard(started);
  for (const auto& w : processes) {
    try {
      auto scope =
          log::managed_handlers().tasklog->next_fork_logfile(log_file_name(args.task, w->device()->name()));
      try {
        w->start();
      } catch (...) {
        scope->exit(std::current_exception());
        throw;
      }
      started.push_back(w);
      scope->exit();
    } catch (const std::exception&) {
      stop_and_reap(started);
      guard.release();
      throw;
    }
    if (_debug) {
      if (timeout_in_force(w->timeout())) {
        w->join(w->timeout().as_float());
      } else {
        w->join();
      }
    }
  }

  // Polling.
  std::vector<std::string> results;
  const Node set_timeout = processes.empty() ? Node() : processes.back()->timeout();
  Waiter waiter(processes.size());
  auto first_alive = [&]() -> std::optional<size_t> {
    for (size_t i = 0; i < processes.size(); ++i)
      if (processes[i]->is_alive()) return i;
    return std::nullopt;
  };
  while (std::optional<size_t> alive = first_alive()) {
    if (!queue->empty()) {
      if (auto record = queue->get()) results.push_back(std::move(*record));
    }
    if (timeout_in_force(set_timeout) && process::time_now() > starttime + set_timeout.as_float()) {
      std::vector<std::string> lines;
      for (const auto& w : processes) {
        if (!w->is_alive()) continue;
        lines.push_back(fmt::format("    PID-{}: cleaner={}, device={}", w->pid(),
                                    w->cleaner().object->repr(), w->device()->repr()));
        w->terminate();
      }
      std::string extended_msg;
      for (size_t i = 0; i < lines.size(); ++i) extended_msg += (i ? "\n" : "") + lines[i];
      lcl_logger.error("The following cleaners are still running after {} seconds:\n{}\n", set_timeout.str(),
                       extended_msg);
      throw TimeoutError(CLEAN_TIMEOUT_MESSAGE);
    }
    reap_unreaped();
    waiter.wait(*queue, *alive, processes[*alive]->pid(), POLL_INTERVAL_SEC);
  }

  // Ending.
  while (!queue->empty()) {
    if (auto record = queue->get()) results.push_back(std::move(*record));
  }
  for (const auto& w : processes) w->join();
  guard.release();

  // Which devices reported: a device name may stand more than once in a set,
  // so each record accounts for one device of that name.
  std::map<std::string, int> reported;
  for (const std::string& text : results) {
    CleanOutcome outcome = CleanOutcome::loads(text);
    if (!outcome.success) std::rethrow_exception(outcome.error());
    std::string device_name = outcome.device_name.str();
    ++reported[device_name];
    auto found = plindo::utils::objects::find(set_devices, device_name);
    DevicePtr device = found.empty() ? nullptr : found.front();
    const Node& metadata = outcome.device_clean_metadata;
    if (!device || !metadata.truthy()) continue;
    if (!device->has_clean()) {
      lcl_logger.debug("Could not apply clean metadata for device {}.", device_name);
      continue;
    }
    if (!metadata.is_map()) {
      throw TypeError(fmt::format("The clean data reported for device '{}' is not a mapping: {}", device_name,
                                  metadata.repr()));
    }
    Node target = device->clean();
    for (const auto& [key, value] : metadata.map_items()) target[key] = value;
  }

  // A worker that ended without a record (its cleaner crashed the child or
  // ended it, or the record could not be sent) must not pass for a clean.
  for (const auto& w : processes) {
    auto it = reported.find(w->device()->name());
    if (it != reported.end() && it->second > 0) {
      --it->second;
      continue;
    }
    std::string message =
        fmt::format("The clean process of device '{}' (pid {}) ended without reporting an outcome: {}.",
                    w->device()->name(), w->pid(), how_it_ended(*w));
    throw exceptions::CleanExceptionWithTraceback(std::make_exception_ptr(RuntimeError(message)),
                                                  w->device()->name());
  }
}

}  // namespace plindo::glimmet::engine
