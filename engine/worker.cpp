#include "engine/worker.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <typeinfo>

#include "host/debugger.h"
#include "host/error.h"
#include "host/json.h"
#include "host/log.h"
#include "host/signals.h"
#include "host/topology.h"
#include "support/exceptions.h"

namespace plindo::glimmet::worker {

namespace {

const log::Logger& logger() {
  static const log::Logger log = log::getLogger(LOGGER_NAME);
  return log;
}

// The name of the object's C++ class without its namespaces, as Python's
// __class__.__name__ would read.
std::string cxx_class_name(const Object& object) {
  const char* mangled = typeid(object).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  // Template arguments may hold "::" too; cut only at the last "::" before any "<".
  size_t end = name.find('<');
  size_t cut = name.rfind("::", end == std::string::npos ? std::string::npos : end);
  return cut == std::string::npos ? name : name.substr(cut + 2);
}

// The debugger reads from standard input; a forked child may have inherited a
// descriptor that no longer refers to the terminal, so open it anew.
void reopen_stdin() {
  int fd = ::open("/dev/stdin", O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw OSError(std::string("Cannot open /dev/stdin: ") + std::strerror(errno));
  if (fd != STDIN_FILENO) {
    int rc = ::dup2(fd, STDIN_FILENO);
    int saved = errno;
    ::close(fd);
    if (rc < 0) throw OSError(std::string("Cannot replace standard input: ") + std::strerror(saved));
  }
}

// The task log is switched to the worker's own file as the child is forked.
// When that failed (no descriptor left, a directory of that name, no room),
// the child still writes to its parent's log: try once more, and say so
// there when it still fails.
void check_own_log(const std::string& name, const std::string& device_name) {
  namespace fs = std::filesystem;
  auto tasklog = log::managed_handlers().tasklog;
  if (name.empty() || !tasklog || tasklog->file().empty()) return;
  fs::path current(tasklog->file());
  if (current.filename() == name) return;
  fs::path wanted = current.parent_path() / name;
  try {
    tasklog->changeFile(wanted.string());
  } catch (const std::exception& e) {
    logger().error("Cannot open the log file '{}' of device '{}', so its lines go to this log: {}",
                   wanted.string(), device_name, e.what());
  }
}

}  // namespace

// ---- CleanOutcome -------------------------------------------------------------

Node CleanOutcome::value() const {
  if (const Node* v = std::get_if<Node>(&result)) return *v;
  return Node();
}

std::exception_ptr CleanOutcome::error() const {
  if (const std::exception_ptr* e = std::get_if<std::exception_ptr>(&result)) return *e;
  return nullptr;
}

std::string CleanOutcome::dumps() const {
  Node wire = Node::list();
  wire.append(success);
  if (const std::exception_ptr* e = std::get_if<std::exception_ptr>(&result)) {
    wire.append(*e ? exception_to_tree(*e) : Node());
  } else {
    wire.append(std::get<Node>(result));
  }
  wire.append(device_name);
  wire.append(device_clean_metadata);
  return utils::json::dumps(wire);
}

CleanOutcome CleanOutcome::loads(const std::string& text) {
  Node wire = utils::json::loads(text);
  if (!wire.is_list() || wire.size() != 4) {
    throw ValueError("A clean outcome record must be a list of exactly four fields, got: " +
                     text.substr(0, 200));
  }
  if (!wire.list_items()[0].is_bool())
    throw ValueError("The success field of a clean outcome record must be a boolean.");
  const auto& fields = wire.list_items();
  CleanOutcome out;
  out.success = fields[0].as_bool();
  if (out.success) {
    out.result = fields[1];
  } else {
    if (!fields[1].is_map())
      throw ValueError("The result of a failed clean outcome record must be an error.");
    out.result = exception_from_tree(fields[1]);
  }
  out.device_name = fields[2];
  out.device_clean_metadata = fields[3];
  return out;
}

// ---- GlimmetWorker ---------------------------------------------------------------

GlimmetWorker::GlimmetWorker(WorkerArgs args)
    : process::Process(nullptr, args.device ? "GlimmetWorker-" + args.device->name() : "GlimmetWorker"),
      cleaner_(std::move(args.cleaner)),
      queue_(std::move(args.queue)),
      device_(std::move(args.device)),
      timeout_(std::move(args.timeout)),
      debug_(args.debug_) {
  if (!cleaner_.object) throw TypeError("GlimmetWorker() needs a cleaner object");
  if (!cleaner_.clean) throw TypeError("GlimmetWorker() needs the cleaner's clean operation");
  if (!device_) throw TypeError("GlimmetWorker() needs a device");
  if (!queue_) throw TypeError("GlimmetWorker() needs a queue");
}

GlimmetWorker::~GlimmetWorker() = default;

std::string GlimmetWorker::cleaner_class_name() const {
  if (!cleaner_.class_name.empty()) return cleaner_.class_name;
  return cxx_class_name(*cleaner_.object);
}

void GlimmetWorker::run() {
  // Terminating a worker ends it at once, whatever its plug-in is blocked
  // in; a handler inherited from the parent would wait for a safe point.
  signals::set_default(SIGTERM);
  check_own_log(log_file_, device_->name());
  const auto& log = logger();
  const std::string cleaner_name = cleaner_class_name();
  log.info("Starting to clean device '{}' using '{}'", device_->name(), cleaner_name);

  if (debug_) reopen_stdin();

  CleanOutcome record;
  try {
    // The clean data is taken before the clean and not copied, so the record
    // carries the changes the cleaner makes to it in place.
    Node clean_data;
    if (device_->has_clean()) {
      clean_data = device_->clean();
    } else {
      log.debug("Could not find device.clean for device {}. ", device_->repr());
      clean_data = Node::map();
    }
    Node returned = cleaner_.clean(device_);
    record.success = true;
    record.result = returned;
    record.device_name = device_->name();
    record.device_clean_metadata = clean_data;
  } catch (const std::exception&) {
    std::exception_ptr caught = std::current_exception();
    log.exception(fmt::format(
        "Caught error while attempting to clean device:\n  cleaner = {}\n   device = {}\n      pid = {}\n\n",
        cleaner_name, device_->repr(), ::getpid()));
    if (debug_) debugger::post_mortem(caught);
    record = CleanOutcome{};
    record.success = false;
    record.result = std::make_exception_ptr(exceptions::CleanExceptionWithTraceback(caught, device_->name()));
  }
  std::string wire;
  try {
    wire = record.dumps();
  } catch (const std::exception&) {
    if (!record.success) throw;
    // A result the record cannot carry (nested too deep, a loaded object)
    // fails this device by name with the reason, instead of leaving the
    // engine with no record and no reason.
    std::exception_ptr caught = std::current_exception();
    log.exception(fmt::format("The clean outcome of device '{}' cannot be sent:", device_->name()));
    record = CleanOutcome{};
    record.success = false;
    record.result = std::make_exception_ptr(exceptions::CleanExceptionWithTraceback(caught, device_->name()));
    wire = record.dumps();
  }
  queue_->put(wire);

  log.info("Finished cleaning device '{}' using '{}'.", device_->name(), cleaner_name);
}

}  // namespace plindo::glimmet::worker
