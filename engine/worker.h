// The clean worker: one forked child per device, which runs the device's
// cleaner and sends one CleanOutcome record back over the set's queue.
//
// The worker knows nothing of the plug-in bases: the engine hands it the
// cleaner as a CleanerRef (the object, its class name and its clean hook).
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "host/node.h"
#include "host/process.h"
#include "host/queue.h"

namespace plindo::topology {
class Device;
}

namespace plindo::glimmet::worker {

inline constexpr bool glimmet_infra = true;
inline constexpr const char* LOGGER_NAME = "plindo.glimmet.worker";

// The record a worker sends to the engine. Exactly four fields, in this order.
struct CleanOutcome {
  bool success = false;
  // On success the value the cleaner's clean returned (null when it returned
  // nothing); on failure the wrapped error (a CleanExceptionWithTraceback).
  std::variant<Node, std::exception_ptr> result;
  // The device's name on success; null on failure.
  Node device_name;
  // On success the device's clean data as the clean left it; null on failure.
  Node device_clean_metadata;

  // The cleaner's return value; null for a failure record.
  Node value() const;
  // The wrapped error; null for a success record.
  std::exception_ptr error() const;

  // The wire form: a JSON list of the four fields, the error as its tree.
  // TypeError when a field holds something that cannot travel (an object).
  std::string dumps() const;
  // Rebuilds a record from its wire form; the error comes back as its own
  // registered kind. ValueError when the text is not a list of exactly four
  // fields of the right kinds.
  static CleanOutcome loads(const std::string& text);
};

// The cleaner as the worker runs it.
struct CleanerRef {
  // The cleaner object; its text form shows in the engine's time-out report.
  std::shared_ptr<Object> object;
  // The class name used in the worker's messages; when empty, the name of the
  // object's C++ class (without namespaces) is used.
  std::string class_name;
  // Cleans one device in the child; its result goes into the record.
  std::function<Node(const std::shared_ptr<topology::Device>& device)> clean;
};

// The worker's named arguments, all but debug_ required.
struct WorkerArgs {
  CleanerRef cleaner;
  std::shared_ptr<topology::Device> device;
  std::shared_ptr<queue::SimpleQueue> queue;
  // Seconds (an int or a float), or null; kept for the engine, the worker
  // never uses it.
  Node timeout;
  bool debug_ = false;
};

class GlimmetWorker : public process::Process {
 public:
  // Creates no process. TypeError when the cleaner's object or clean hook,
  // the device or the queue is missing.
  explicit GlimmetWorker(WorkerArgs args);
  ~GlimmetWorker() override;

  const CleanerRef& cleaner() const { return cleaner_; }
  const std::shared_ptr<topology::Device>& device() const { return device_; }
  const std::shared_ptr<queue::SimpleQueue>& queue() const { return queue_; }
  const Node& timeout() const { return timeout_; }
  bool debug() const { return debug_; }

  // The class name the messages show (CleanerRef::class_name, else the C++ class).
  std::string cleaner_class_name() const;

  // The name of the log file the engine gave the worker's task log (empty:
  // none). The child checks that it writes there, and says so at error
  // level, naming the device and the file, when it could not be opened.
  void set_log_file(std::string name) { log_file_ = std::move(name); }
  const std::string& log_file() const { return log_file_; }

 protected:
  // In the child only: cleans the device and puts the one record.
  void run() override;

 private:
  CleanerRef cleaner_;
  std::shared_ptr<queue::SimpleQueue> queue_;
  std::shared_ptr<topology::Device> device_;
  Node timeout_;
  bool debug_ = false;
  std::string log_file_;
};

}  // namespace plindo::glimmet::worker
