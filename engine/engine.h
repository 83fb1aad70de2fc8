// The clean engine: which cleaner cleans which device, and the cleaning of
// device sets. The devices of a set are cleaned at the same time, each in a
// forked GlimmetWorker with a log file of its own, under the set's deadline;
// the sets one after another. The first failure reported is raised, and the
// clean data each device reports is written back into the caller's devices.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/log.h"
#include "host/node.h"

namespace plindo::topology {
class Device;
class Testbed;
}  // namespace plindo::topology

namespace plindo::glimmet::bases {
class BaseCleaner;
}

namespace plindo::glimmet::engine {

inline constexpr bool glimmet_infra = true;
inline constexpr const char* LOGGER_NAME = "plindo.glimmet.engine";
// How often a running set is looked at.
inline constexpr double POLL_INTERVAL_SEC = 0.5;
// The text of the error raised when a set overruns its deadline.
inline constexpr const char* CLEAN_TIMEOUT_MESSAGE = "Not all clean processes finished running.";
// How long a terminated worker (with what its plug-in started) may take to
// end before it is killed.
inline constexpr double TERMINATE_GRACE_SEC = 3.0;

// The engine module's logger, "plindo.glimmet.engine".
const log::Logger& logger();

// A job-runner task: the engine reads only its task id, whose text form goes
// into the per-device log file names.
struct Task {
  Node taskid;
};

// The options of clean, clean_testbed and _clean_devices.
struct CleanArgs {
  // Seconds (int or float) for every device of a set; null or zero: none,
  // the time-outs then come from the devices' clean data and cleaners.
  Node timeout;
  std::optional<Task> task;
  // Receives the per-set messages; the engine module's logger when absent.
  std::optional<log::Logger> lcl_logger;
};

using CleanerPtr = std::shared_ptr<bases::BaseCleaner>;
// Device name to cleaner, in the order given; several names may share one cleaner.
using CleanMappings = std::vector<std::pair<std::string, CleanerPtr>>;
using DevicePtr = std::shared_ptr<topology::Device>;

class GlimmetEngine {
 public:
  // `clean_mappings` maps device names to cleaners; a name given twice keeps
  // its first place and the later cleaner. TypeError for a device named
  // "debug_" (the name of the debug switch) or a null cleaner.
  explicit GlimmetEngine(bool debug_ = false, const CleanMappings& clean_mappings = {});

  // Builds an engine (of class E, a GlimmetEngine or a class derived from it
  // with the same constructor) from clean definitions: mappings with `class`,
  // `devices` and the cleaner's settings. Removes `devices` from each
  // definition given (KeyError when one has none); creates one cleaner per
  // definition through BaseCleaner and maps each of its devices to it, a
  // later definition winning for a repeated name.
  template <class E = GlimmetEngine>
  static E from_cleandefs(const std::vector<Node>& cleandefs, bool debug_ = false) {
    return E(debug_, cleandefs_to_mappings(cleandefs));
  }
  // The mapping from_cleandefs builds (with the same effects on the definitions).
  static CleanMappings cleandefs_to_mappings(const std::vector<Node>& cleandefs);

  // Deep-merges each device entry of `cleaninfo` (an ordered mapping of
  // device name to entry) into the clean data of the testbed's device of that
  // name; a name the testbed lacks is a warning and is skipped. TypeError
  // when `cleaninfo` is not a mapping.
  static void update_testbed(topology::Testbed& testbed, const Node& cleaninfo);

  // Whether a cleaner is mapped for the device: a device object, or a name.
  bool has_cleandef(const Node& device) const;
  bool has_cleandef(const DevicePtr& device) const;
  bool has_cleandef(const std::string& device_name) const;

  // Cleans `devices`: a list of sets (a non-empty list whose every element is
  // a list), each a list of device objects, cleaned one set after another;
  // otherwise one set. A device named twice in a set is cleaned once, with a
  // warning. Every worker leads a process group of its own (outside debug
  // mode) and ends with this process. A worker that has ended is done with
  // for the deadline and its outcome stands; what it left in its group gets
  // SIGTERM, is killed (with a warning naming its pid) when still there
  // TERMINATE_GRACE_SEC later, and is gone before the set ends, so the next
  // set starts only then. On every way out of a set but its
  // normal end and its deadline (an error, an interrupt, an exit request) the
  // workers started are terminated with what they started and reaped before
  // the error goes on; at the deadline they are terminated and reaped later
  // (killed when still there after TERMINATE_GRACE_SEC, and at the latest
  // when this process exits). Raises: ValueError for a device without a cleaner,
  // TimeoutError "Not all clean processes finished running." when a set
  // overruns its deadline, the first failure a device reported (a
  // CleanExceptionWithTraceback), or an error naming a device whose child
  // ended without reporting. Later sets are not cleaned after a failure.
  void clean(const Node& devices, const CleanArgs& args = {});
  void clean(const std::vector<DevicePtr>& devices, const CleanArgs& args = {});
  void clean(const std::vector<std::vector<DevicePtr>>& device_sets, const CleanArgs& args = {});

  // Cleans, as one set, every device of the testbed that has a cleaner, in
  // testbed order; logs the testbed and the devices left out.
  void clean_testbed(const topology::Testbed& testbed, const CleanArgs& args = {});

  // Cleans one set (a list of device objects).
  void _clean_devices(const Node& devices, const CleanArgs& args = {});

  const CleanMappings& mapping() const { return _mapping; }
  bool debug() const { return _debug; }

 private:
  CleanerPtr cleaner_for(const std::string& device_name) const;

  CleanMappings _mapping;
  // Device name to its place in _mapping.
  std::unordered_map<std::string, size_t> _index;
  bool _debug = false;
};

}  // namespace plindo::glimmet::engine
