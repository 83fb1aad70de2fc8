#include "engine/engine.h"

#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>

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

// What a worker's cleaner left running in its group and that had to be
// killed once its grace ran out (it ignored SIGTERM): said at warning level,
// since the clean itself is not at fault.
void warn_of_killed_leftovers(GlimmetWorker& w, const log::Logger& log) {
  for (pid_t pid : w.take_killed_leftovers()) {
    log.warning(
        "The clean of device '{}' left process {} running, which had not ended {} seconds after SIGTERM; "
        "it was killed.",
        w.device()->name(), pid, TERMINATE_GRACE_SEC);
  }
}

// ---- workers terminated at a deadline -------------------------------------------

// A set that overruns its deadline raises at once, without waiting for the
// workers it terminated. They are kept here and reaped without blocking
// whenever the engine runs again, so a long-lived process does not collect
// zombies; one still there TERMINATE_GRACE_SEC after its SIGTERM (it ignores
// it, or is stopped) is killed with its group. When the process ends, every
// one left is killed and reaped: nothing the engine started outlives it.
class Unreaped {
 public:
  ~Unreaped() {
    // A forked child has a copy of this list, but the workers are not its own.
    if (::getpid() != owner_) return;
    std::vector<process::Process*> all;
    for (const auto& w : workers_) all.push_back(w.get());
    process::end_processes(all, 0.0);
  }
  void add(const WorkerPtr& w) {
    if (workers_.empty()) owner_ = ::getpid();
    if (owner_ != ::getpid()) {
      // Workers of a process forked from the first owner: the inherited entries are not ours.
      workers_.clear();
      owner_ = ::getpid();
    }
    workers_.push_back(w);
  }
  void reap() {
    if (workers_.empty()) return;
    if (owner_ != ::getpid()) {
      workers_.clear();
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto grace = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(TERMINATE_GRACE_SEC));
    workers_.erase(std::remove_if(workers_.begin(), workers_.end(),
                                  [&](const WorkerPtr& w) {
                                    if (!w->is_alive()) {
                                      warn_of_killed_leftovers(*w, logger());
                                      return true;
                                    }
                                    auto since = w->terminated_at();
                                    if (since && now - *since >= grace) w->kill();
                                    return false;
                                  }),
                   workers_.end());
  }

 private:
  std::vector<WorkerPtr> workers_;
  pid_t owner_ = 0;
};

Unreaped& unreaped() {
  static Unreaped workers;
  return workers;
}

void reap_unreaped() { unreaped().reap(); }

// Ends workers already started when a set cannot go on, and reaps them.
void stop_and_reap(const std::vector<WorkerPtr>& started, const log::Logger& log) {
  std::vector<process::Process*> all;
  all.reserve(started.size());
  for (const auto& w : started) all.push_back(w.get());
  process::end_processes(all, TERMINATE_GRACE_SEC);
  for (const auto& w : started) warn_of_killed_leftovers(*w, log);
}

// ---- waiting between polls ------------------------------------------------------

// The pause of one poll cycle: at most POLL_INTERVAL_SEC, but over as soon as
// a record arrives, the watched worker ends or a signal needs its handler.
void wait_a_cycle(queue::SimpleQueue& queue, GlimmetWorker& watched, double seconds) {
  int sentinel = watched.sentinel();
  pollfd fds[3] = {{queue.fileno(), POLLIN, 0}, {signals::wakeup_fd(), POLLIN, 0}, {sentinel, POLLIN, 0}};
  nfds_t count = sentinel >= 0 ? 3 : 2;
  int rc = ::poll(fds, count, static_cast<int>(std::ceil(seconds * 1000)));
  if (rc < 0 && errno != EINTR) throw OSError(std::string("poll failed: ") + std::strerror(errno));
  signals::check_signals();
}

}  // namespace

// ---- construction -----------------------------------------------------------------

GlimmetEngine::GlimmetEngine(bool debug_, const CleanMappings& clean_mappings) : _debug(debug_) {
  for (const auto& [name, cleaner] : clean_mappings) {
    if (name == "debug_") throw TypeError("GlimmetEngine() got multiple values for argument 'debug_'");
    if (!cleaner) throw TypeError(fmt::format("GlimmetEngine() got no cleaner for device '{}'", name));
    auto [it, added] = _index.emplace(name, _mapping.size());
    if (added) {
      _mapping.emplace_back(name, cleaner);
    } else {
      _mapping[it->second].second = cleaner;
    }
  }
}

CleanMappings GlimmetEngine::cleandefs_to_mappings(const std::vector<Node>& cleandefs) {
  CleanMappings mappings;
  std::unordered_map<std::string, size_t> index;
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
      auto [it, added] = index.emplace(key, mappings.size());
      if (added) {
        mappings.emplace_back(std::move(key), cleaner);
      } else {
        mappings[it->second].second = cleaner;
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
  auto it = _index.find(device_name);
  return it == _index.end() ? nullptr : _mapping[it->second].second;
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
  // The set's devices by name; the first of a name is the one cleaned.
  std::unordered_map<std::string, DevicePtr> by_name;
  for (const Node& element : devices.list_items()) {
    if (!has_cleandef(element)) {
      std::vector<std::string> known;
      for (const auto& entry : _mapping) known.push_back(entry.first);
      throw ValueError(fmt::format("No known clean configuration/class for device '{}'. (known devices: {})",
                                   element_name(element), list_text(known)));
    }
    DevicePtr device = as_device(element);
    if (!device) throw TypeError(fmt::format("{} is not a device object.", element.repr()));
    // Two workers on one device would clean it at the same time into one log.
    if (!by_name.emplace(device->name(), device).second) {
      lcl_logger.warning("Device '{}' is named more than once in this set; it is cleaned once.",
                         device->name());
      continue;
    }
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
    // In debug mode a worker may need the terminal, which only the
    // foreground process group can read: it stays in ours.
    processes.back()->set_own_group(!_debug);
    processes.back()->set_group_grace(TERMINATE_GRACE_SEC);
    processes.back()->set_die_with_parent(true);
  }

  const double starttime = process::time_now();
  // Every child starts with a copy of this process's memory: give back what
  // is free first, so there is less to copy.
  ::malloc_trim(0);

  std::vector<WorkerPtr> started;
  started.reserve(processes.size());
  bool handed_over = false;  // the deadline hands its workers to the reaper
  std::vector<std::string> results;
  auto read_waiting_records = [&] {
    while (!queue->empty()) {
      if (auto record = queue->get()) results.push_back(std::move(*record));
    }
  };
  try {
    // Starting. Records that arrive meanwhile are read at once: a worker
    // whose record does not fit into the queue would wait, alive, and every
    // live child that shares this process's pages makes the next fork dearer.
    for (const auto& w : processes) {
      std::string name = log_file_name(args.task, w->device()->name());
      w->set_log_file(name);
      auto scope = log::managed_handlers().tasklog->next_fork_logfile(name);
      try {
        w->start();
      } catch (...) {
        scope->exit(std::current_exception());
        throw;
      }
      started.push_back(w);
      scope->exit();
      read_waiting_records();
      // An interrupt while a large set is being started ends it now.
      signals::check_signals();
      if (_debug) {
        if (timeout_in_force(w->timeout())) {
          w->join(w->timeout().as_float());
        } else {
          w->join();
        }
      }
    }

    // Polling. Workers before `first` have ended; they stay ended. A worker
    // that has ended is done with for the deadline, whatever it left running
    // in its group: that is being ended (SIGTERM, the grace, SIGKILL) on the
    // side, and the set waits for it only once every worker has ended.
    const Node set_timeout = processes.empty() ? Node() : processes.back()->timeout();
    size_t first = 0;
    for (;;) {
      while (first < processes.size() && processes[first]->has_ended()) ++first;
      // Moves on the ending of what the ended ones left (killed past its grace).
      for (size_t i = 0; i < first; ++i) {
        if (!processes[i]->is_alive()) warn_of_killed_leftovers(*processes[i], lcl_logger);
      }
      if (first == processes.size()) break;
      if (!queue->empty()) {
        if (auto record = queue->get()) results.push_back(std::move(*record));
      }
      if (timeout_in_force(set_timeout) && process::time_now() > starttime + set_timeout.as_float()) {
        std::vector<std::string> lines;
        for (const auto& w : processes) {
          if (w->has_ended()) continue;
          lines.push_back(fmt::format("    PID-{}: cleaner={}, device={}", w->pid(),
                                      w->cleaner().object->repr(), w->device()->repr()));
          w->terminate();
        }
        for (const auto& w : processes) unreaped().add(w);
        handed_over = true;
        std::string extended_msg;
        for (size_t i = 0; i < lines.size(); ++i) extended_msg += (i ? "\n" : "") + lines[i];
        lcl_logger.error("The following cleaners are still running after {} seconds:\n{}\n",
                         set_timeout.str(), extended_msg);
        throw TimeoutError(CLEAN_TIMEOUT_MESSAGE);
      }
      reap_unreaped();
      wait_a_cycle(*queue, *processes[first], POLL_INTERVAL_SEC);
    }

    // Ending. The set's processes are all gone before it ends (so sets never
    // overlap): this waits for what ended workers left, up to its grace.
    read_waiting_records();
    for (const auto& w : processes) {
      w->join();
      warn_of_killed_leftovers(*w, lcl_logger);
    }

    std::unordered_map<std::string, bool> reported;
    for (const std::string& text : results) {
      CleanOutcome outcome = CleanOutcome::loads(text);
      if (!outcome.success) std::rethrow_exception(outcome.error());
      std::string device_name = outcome.device_name.str();
      reported[device_name] = true;
      auto found = by_name.find(device_name);
      DevicePtr device = found == by_name.end() ? nullptr : found->second;
      const Node& metadata = outcome.device_clean_metadata;
      if (!device || !metadata.truthy()) continue;
      if (!device->has_clean()) {
        lcl_logger.debug("Could not apply clean metadata for device {}.", device_name);
        continue;
      }
      if (!metadata.is_map()) {
        throw TypeError(fmt::format("The clean data reported for device '{}' is not a mapping: {}",
                                    device_name, metadata.repr()));
      }
      Node target = device->clean();
      for (const auto& [key, value] : metadata.map_items()) target[key] = value;
    }

    // A worker that ended without a record (its cleaner crashed the child or
    // ended it, or the record could not be sent) must not pass for a clean.
    for (const auto& w : processes) {
      if (reported.count(w->device()->name())) continue;
      std::string message =
          fmt::format("The clean process of device '{}' (pid {}) ended without reporting an outcome: {}.",
                      w->device()->name(), w->pid(), how_it_ended(*w));
      throw exceptions::CleanExceptionWithTraceback(std::make_exception_ptr(RuntimeError(message)),
                                                    w->device()->name());
    }
  } catch (...) {
    // Whatever ends the set early (an error, an interrupt, an exit request)
    // ends its workers first, and with them what their plug-ins started.
    if (!handed_over) stop_and_reap(started, lcl_logger);
    throw;
  }
}

}  // namespace plindo::glimmet::engine
