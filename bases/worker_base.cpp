// The bring-up worker base: construction, help fragments, log levels, the
// stored-error model, the logical device lists, and launch and tear-down.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "bases/bases.h"
#include "host/dicts.h"
#include "host/error.h"
#include "host/eventloop.h"
#include "host/files.h"
#include "host/log.h"
#include "host/process.h"
#include "host/signals.h"
#include "host/sys.h"
#include "host/topology.h"
#include "host/yaml.h"
#include "options/baseopts.h"
#include "schema/schema.h"
#include "sigwarden/sigwarden.h"
#include "support/argparse.h"
#include "support/exceptions.h"
#include "support/utils.h"

namespace plindo::glimmet::bases {

// Both in this one file, so the base is registered before the class derived from it.
static const plindo::RootClassRegistrar<VodavUvBase> vodavuv_base_registrar(
    "plindo.glimmet.bases.VodavUvBase",
    /*abstract=*/true);
PLINDO_REGISTER_CLASS(VodavUvWorkerBase, VodavUvBase, "plindo.glimmet.bases.VodavUvWorkerBase");

namespace {

// Looks the module's logger up on each call instead of holding one.
plindo::log::Logger logger() { return plindo::log::getLogger(LOGGER_NAME); }

// Tells whether an io_context still exists: asio destroys a context's
// services with it, so this one's destructor marks the flag the worker holds.
class LoopLiveness : public asio::execution_context::service {
 public:
  // The key asio uses to find or create this service on a context, at most one per context.
  static asio::execution_context::id id;
  explicit LoopLiveness(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  // The flag is shared, so the worker's copy still answers after the service and its context are
  // gone.
  ~LoopLiveness() override { *alive = false; }
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

 private:
  // Nothing to stop: the flag changes only when the service is destroyed.
  void shutdown() override {}
};
asio::execution_context::id LoopLiveness::id;

// The form an error takes when it is raised to the user or its message is logged.
std::exception_ptr user_exception(const std::exception_ptr& error) {
  return exceptions::VodavuvExceptionWithTraceback(error).get_user_exception();
}

// The signal number an error carries, 0 when none.
int signum_of(const std::exception_ptr& e) {
  if (!e) return 0;
  try {
    std::rethrow_exception(e);
  } catch (const sigwarden::SignalError& s) {
    return s.signum();
  } catch (...) {
  }
  return 0;
}

// The context a plindo::Error records; nullptr for a null pointer or any other error.
std::exception_ptr context_of(const std::exception_ptr& e) {
  if (!e) return nullptr;
  try {
    std::rethrow_exception(e);
  } catch (const plindo::Error& err) {
    return err.context();
  } catch (...) {
  }
  return nullptr;
}

// Whether `e` is `head` or one of the causes it is chained to.
bool carries(std::exception_ptr head, const std::exception_ptr& e) {
  // Each error visited is kept so that a chain looping back ends the walk instead of running
  // forever. Example: with `second` caused by `first`, carries(second, first) visits second, moves
  // to its cause and returns true; carries(first, second) stops when first has no cause.
  std::vector<std::exception_ptr> seen;
  while (head && std::find(seen.begin(), seen.end(), head) == seen.end()) {
    if (head == e) return true;
    seen.push_back(head);
    try {
      std::rethrow_exception(head);
    } catch (const plindo::Error& err) {
      head = err.cause();
    } catch (...) {
      head = nullptr;
    }
  }
  return false;
}

// Node's own text form, used for the construction dump.
std::string truth_text(const Node& n) { return n.str(); }

}  // namespace

// ---------------------------------------------------------------------------
// Class-wide state

Node VodavUvWorkerBase::static_testbed_config = Node::map();
Node VodavUvWorkerBase::logical_testbed_config = Node::map();
Node VodavUvWorkerBase::logical_virtual_devices = Node::list();
Node VodavUvWorkerBase::logical_physical_devices = Node::list();

// A null mapping yields all defaults; any other non-mapping is a TypeError. Each known name fills
// its field, and unknown names go to `extra`, so no argument is dropped.
WorkerArgs WorkerArgs::from_kwargs(const Node& kwargs) {
  WorkerArgs a;
  if (kwargs.is_null()) return a;
  if (!kwargs.is_map()) throw TypeError("named arguments must be a mapping, not " + kwargs.type_name());
  const std::pair<const char*, std::optional<Node> WorkerArgs::*> fields[] = {
      {"topology_name", &WorkerArgs::topology_name},
      {"interactive", &WorkerArgs::interactive},
      {"tavrun", &WorkerArgs::tavrun},
      {"taskid", &WorkerArgs::taskid},
      {"runinfo_dir", &WorkerArgs::runinfo_dir},
      {"set_proc_title", &WorkerArgs::set_proc_title},
      {"testbed_file", &WorkerArgs::testbed_file},
      {"logical_testbed_file", &WorkerArgs::logical_testbed_file},
      {"clean_config", &WorkerArgs::clean_config},
      {"vodavuv_clean_config", &WorkerArgs::vodavuv_clean_config},
      {"vodavuv_log_level", &WorkerArgs::vodavuv_log_level},
      {"tb_yaml_output_file_name", &WorkerArgs::tb_yaml_output_file_name},
  };
  for (const auto& [name, value] : kwargs.map_items()) {
    bool known = false;
    for (const auto& [field_name, member] : fields) {
      if (name == field_name) {
        a.*member = value;
        known = true;
        break;
      }
    }
    if (!known) a.extra[name] = value;
  }
  return a;
}

// ---------------------------------------------------------------------------
// Construction

VodavUvWorkerBase::VodavUvWorkerBase() = default;
VodavUvWorkerBase::~VodavUvWorkerBase() = default;

// Falls back to the base class's info for a worker not made through create.
const ClassInfo& VodavUvWorkerBase::worker_class() const {
  return worker_class_ ? *worker_class_ : *class_of<VodavUvWorkerBase>();
}

std::string VodavUvWorkerBase::repr() const { return "<" + worker_class().name() + " object>"; }

// Three checks come before construction: the class must derive from the base, must be instantiable
// (make gives nothing for an abstract one), and must yield a worker. The class is recorded before
// construct, so construct's uses of it, such as the process title, see the real class.
std::shared_ptr<VodavUvWorkerBase> VodavUvWorkerBase::create(const ClassInfo& cls, WorkerArgs args) {
  const ClassInfo& base = *class_of<VodavUvWorkerBase>();
  if (!cls.derives_from(base))
    throw TypeError("'" + cls.repr() + "' does not derive from '" + base.repr() + "'");
  auto object = cls.make();
  if (!object) throw TypeError("Can't instantiate abstract class " + cls.short_name());
  auto worker = std::dynamic_pointer_cast<VodavUvWorkerBase>(object);
  if (!worker) throw TypeError("'" + cls.repr() + "' does not make bring-up workers");
  worker->worker_class_ = &cls;
  worker->construct(args);
  return worker;
}

void VodavUvWorkerBase::construct(const WorkerArgs& args) {
  // 1. The base part.
  called_as_context_mgr = false;
  // Reset first, so a worker whose construction stops early still has defined values for these.
  vodavuv_log_level = Node();

  // 2. Clean configurations, class-wide: the very mappings given.
  VodavUvBase::clean_config =
      args.clean_config && args.clean_config->truthy() ? *args.clean_config : Node::map();
  VodavUvBase::vodavuv_clean_config = args.vodavuv_clean_config && args.vodavuv_clean_config->truthy()
                                          ? *args.vodavuv_clean_config
                                          : Node::map();

  // 3. Named arguments.
  interactive = args.interactive.value_or(Node(false));
  tavrun = args.tavrun.value_or(Node(false));
  taskid = args.taskid.value_or(Node());
  runinfo_dir = args.runinfo_dir.value_or(Node());
  set_proc_title = args.set_proc_title.value_or(Node(false));
  topology_name = args.topology_name.value_or(Node());
  testbed_file = args.testbed_file.value_or(Node());
  logical_testbed_file = args.logical_testbed_file.value_or(Node());
  // Kept as text, so a level given as a number is stored as its text form; a falsy one becomes
  // null.
  vodavuv_log_level = args.vodavuv_log_level && args.vodavuv_log_level->truthy()
                          ? Node(args.vodavuv_log_level->str())
                          : Node();
  tb_yaml_output_file_name = args.tb_yaml_output_file_name.value_or(Node());
  help = false;

  // 4. The module's ignore lists themselves.
  _logical_device_keys_to_ignore = LOGICAL_DEVICE_KEYS_TO_IGNORE();
  _logical_interface_keys_to_ignore = LOGICAL_INTERFACE_KEYS_TO_IGNORE();

  // 5. Registration comes before anything that can fail on user input, so the
  // signal and exit handlers see a worker whose construction failed later.
  auto self = weak_from_this().lock();
  if (!self) throw RuntimeError("a bring-up worker must be made through VodavUvWorkerBase::create");
  utils::vodavuv_globals().vodavuv_instances.push_back(self);

  // 6. Option parser.
  base_cli_parser =
      std::make_shared<utils::ArgvQuotingParser>(utils::ArgvQuotingParser::Settings{.add_help = false});
  baseopts::populate_base_vodavuv_parser(*base_cli_parser);

  // 7. Parse.
  Node cli;
  try {
    cli = utils::parse_cli_args_or_usage(*base_cli_parser);
  } catch (const std::exception&) {
    // _raise_exception normally throws; the return matters only when an override returns, and
    // construction then stops with the later state unset.
    _raise_exception(std::current_exception());
    return;
  }

  // 8. Command-line values replace the arguments.
  if (cli.is_map())
    for (const auto& [name, value] : cli.map_items()) apply_cli_value(name, value);

  // 9. The text form a null level takes on its way from the manager.
  if (vodavuv_log_level.is_str() && vodavuv_log_level.as_str() == "None") vodavuv_log_level = Node();

  // 10. Keep the YAML loader quiet.
  plindo::log::getLogger("plindo.utils.yaml.loader").set_level(level_to_set);

  // 11, 12. Testbed files.
  using plindo::topology::loader::read_testbed_file;
  using plindo::topology::loader::TestbedRole;
  // An empty or falsy path leaves the class-wide configuration from any earlier worker in place.
  if (testbed_file.truthy())
    VodavUvWorkerBase::static_testbed_config = read_testbed_file(testbed_file.as_str(), TestbedRole::kStatic);
  if (logical_testbed_file.truthy())
    VodavUvWorkerBase::logical_testbed_config =
        read_testbed_file(logical_testbed_file.as_str(), TestbedRole::kLogical);

  // 13. Log level.
  _derive_and_set_log_level();

  // 14. What the worker was made with.
  auto log = logger();
  log.debug("{}", plindo::log::utils::banner("VodavUvWorkerBase instantiated."));
  log.debug(
      "interactive={}\ntavrun={}\ntaskid={}\nruninfo_dir={}\nset_proc_title={}\ntestbed_file={}\n"
      "logical_testbed_file={}\nclean_config={}\nbringup_clean_config={}\nbringup_log_level={}\n"
      "tb_yaml_output_file_name={}",
      truth_text(interactive), truth_text(tavrun), truth_text(taskid), truth_text(runinfo_dir),
      truth_text(set_proc_title), truth_text(testbed_file), truth_text(logical_testbed_file),
      plindo::pformat(plindo::utils::dicts::mask_secrets(VodavUvBase::clean_config)),
      plindo::pformat(plindo::utils::dicts::mask_secrets(VodavUvBase::vodavuv_clean_config)),
      truth_text(vodavuv_log_level), truth_text(tb_yaml_output_file_name));

  // 15.
  testbed_config = Node::map();
  output_clean_config = Node::map();

  // 16, 17. Topology name and process title.
  build_topology_name();
  // Named after the real class, since worker_class_ was set in create.
  if (set_proc_title.truthy())
    plindo::process::set_proctitle(worker_class().short_name() + "_" + topology_name.str());

  // 18. Binding state.
  dev_name_xref = Node::map();
  dev_intf_xref = Node::map();
  enhanced_logical_testbed_config = Node::map();
  // No pending error and not yet shutting down, so a first tear-down will run.
  _loop_stored_exception = nullptr;
  shutting_down_ = false;

  // 19. Event loop.
  take_event_loop();

  // 20.
  launch_topology_task = nullptr;
  tear_down_topology_task = nullptr;
  cli_help_details = Node::list();
  cli_usage_details = Node::list();

  // 21. Device lists, class-wide, in this order.
  VodavUvWorkerBase::logical_virtual_devices = _get_logical_virtual_devices();
  VodavUvWorkerBase::logical_physical_devices = _get_logical_physical_devices();
  VodavUvBase::logical_devices = _get_logical_devices();

  // 22.
  actual_devices = Node::list();
  _max_post_launch_wait_min = DEFAULT_MAX_POST_LAUNCH_WAIT_MINUTES;
}

// Seven names are recognised; any other name from the parser is ignored, and values are taken as
// the parser gives them.
void VodavUvWorkerBase::apply_cli_value(const std::string& name, const Node& value) {
  if (name == "help")
    help = value;
  else if (name == "vodavuv_log_level")
    vodavuv_log_level = value;
  else if (name == "testbed_file")
    testbed_file = value;
  else if (name == "logical_testbed_file")
    logical_testbed_file = value;
  else if (name == "tb_yaml_output_file_name")
    tb_yaml_output_file_name = value;
  else if (name == "topology_name")
    topology_name = value;
  else if (name == "interactive")
    interactive = value;
}

// Four cases. Under the job runner: topology_name, stamp and _taskid when given, or else the run
// folder's base name plus _taskid, with a TypeError when neither exists. Otherwise: topology_name
// with the stamp, or the first word of argv[0] with the stamp. Any ':' is then replaced by '_'.
void VodavUvWorkerBase::build_topology_name() {
  std::string stamp = plindo::process::timestamp_now(TIME_FORMAT);
  std::string suffix = taskid.truthy() ? "_" + taskid.str() : "";
  std::string name;
  if (tavrun.truthy()) {
    if (topology_name.truthy()) {
      name = topology_name.str() + "_" + stamp + suffix;
    } else {
      if (runinfo_dir.is_null())
        throw TypeError(
            "a worker under the job runner needs runinfo_dir or topology_name to name its topology; "
            "runinfo_dir is None");
      name = plindo::sys::base_name(runinfo_dir.str()) + suffix;
    }
  } else if (topology_name.truthy()) {
    name = topology_name.str() + "_" + stamp;
  } else {
    // For argv[0] "  ./bases_test -x" the word is "./bases_test"; an empty argv or an all-blank
    // first entry gives an empty word.
    const auto& argv = plindo::sys::argv();
    std::string program = argv.empty() ? "" : argv.front();
    auto begin = program.find_first_not_of(" \t\n\r\f\v");
    std::string word;
    if (begin != std::string::npos) {
      auto end = program.find_first_of(" \t\n\r\f\v", begin);
      word = program.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }
    name = plindo::sys::base_name(word) + "_" + stamp;
  }
  for (auto& c : name)
    if (c == ':') c = '_';
  topology_name = name;
}

void VodavUvWorkerBase::take_event_loop() {
  asio::io_context& loop = plindo::eventloop::get_event_loop();
  event_loop = &loop;
  // use_service makes the service on first use and returns the same one afterwards, so every
  // worker on one loop holds the same flag.
  event_loop_alive_ = asio::use_service<LoopLiveness>(static_cast<asio::execution_context&>(loop)).alive;
}

// ---------------------------------------------------------------------------
// Help fragments and the interactive switch

void VodavUvWorkerBase::set_interactive(const Node& value) {
  logger().debug("Setting interactive to {}.", value.str());
  interactive = value;
}

void VodavUvWorkerBase::update_help() {
  // A no-op when construction stopped before the parser was made.
  if (base_cli_parser) _update_help(*base_cli_parser);
}

void VodavUvWorkerBase::_update_help(utils::ArgvQuotingParser& parser) {
  utils::append_help_fragments(parser, cli_usage_details, cli_help_details);
}

// ---------------------------------------------------------------------------
// Log levels

void VodavUvWorkerBase::_set_log_level(int level) {
  // The same level goes to the module logger and to the sigwarden and utils loggers.
  auto log = logger();
  log.set_level(level);
  log.debug("Set log level : {}", level);
  plindo::log::getLogger("plindo.glimmet.sigwarden").set_level(level);
  plindo::log::getLogger("plindo.glimmet.utils").set_level(level);
}

// ---------------------------------------------------------------------------
// The stored-error model

void VodavUvWorkerBase::_store_exception(std::exception_ptr exceptionToSave) {
  // The error the caller is handling, before any handler of ours changes it.
  std::exception_ptr handled = std::current_exception();
  // Rejected after the handled error is read, so a null argument never changes the pending state.
  if (!exceptionToSave) throw TypeError("_store_exception needs an error to store");

  // The object that now stands for the new error: itself, or its rebuilt form
  // when a foreign error had to be rebuilt to carry its links.
  std::exception_ptr saved = exceptionToSave;
  if (_loop_stored_exception) {
    // Only ordinary errors are chained and kept; an interrupt or exit request
    // goes straight on and leaves the pending error as it was.
    if (!plindo::holds<std::exception>(exceptionToSave)) std::rethrow_exception(exceptionToSave);
    std::exception_ptr chained = exceptionToSave;
    // An error the pending one already carries (a hook that stores an error
    // and then raises it) stays where it is: making it the cause of itself
    // would give a chain without end, which the error's tree form and the
    // user-facing exception cannot be built from.
    if (carries(_loop_stored_exception, exceptionToSave)) {
      log_stored(exceptionToSave, exceptionToSave);
      return;
    }
    try {
      std::rethrow_exception(exceptionToSave);
    } catch (plindo::Error& err) {
      err.set_cause(_loop_stored_exception);
      // Without the inequality check, an error stored from inside its own catch would become its
      // own context.
      if (handled && handled != exceptionToSave) err.set_context(handled);
    } catch (const std::exception&) {
      // A foreign error cannot carry a cause: it travels on as its tree form,
      // rebuilt as a package error of the same type name and message.
      chained = plindo::exception_from_tree(plindo::exception_to_tree(exceptionToSave));
      try {
        std::rethrow_exception(chained);
      } catch (plindo::Error& err) {
        err.set_cause(_loop_stored_exception);
        // The rebuilt error is a new object, so the handled one can never equal it.
        if (handled) err.set_context(handled);
      } catch (...) {
      }
    }
    // The chained object replaces the pending one, so the slot holds the newest error with the
    // older ones reachable as causes.
    _loop_stored_exception = chained;
    saved = chained;
  } else {
    // With nothing pending the error is kept as given, with no cause or context added.
    _loop_stored_exception = exceptionToSave;
  }
  // Logged with the error as given for its message and signal, and the stored object for its
  // context.
  log_stored(exceptionToSave, saved);
}

void VodavUvWorkerBase::log_stored(const std::exception_ptr& exceptionToSave,
                                   const std::exception_ptr& saved) {
  // The signal comes from the error itself, else from the context of the stored object. Example: a
  // TopologyTerminatedDueToSignal stored while a SIGINT SignalError is handled has no number of
  // its own, but its context gives SIGINT, so an interactive worker logs nothing.
  int signum = signum_of(exceptionToSave);
  if (!signum) signum = signum_of(context_of(saved));
  if (interactive.truthy() && signum == SIGINT) return;

  // The repr is of the pending error, which after chaining is the stored object.
  logger().error("The following exception was stored : {}\n{}", exception_repr(_loop_stored_exception),
                 plindo::exception_message(user_exception(exceptionToSave)));
}

void VodavUvWorkerBase::_raise_stored_exception_if_present(bool do_teardown) {
  if (!_loop_stored_exception) return;
  // Failure lines and the user message are logged only inside a scope or under the job runner.
  bool report = called_as_context_mgr || tavrun.truthy();
  if (do_teardown) {
    try {
      // false keeps the tear-down from raising the pending error itself, so it is raised once,
      // here, after any tear-down failure has been chained over it.
      tear_down_topology(false);
    } catch (const std::exception& e) {
      std::string text = e.what();
      if (report) {
        if (text.empty())
          logger().error("tear_down_topology failed due to an exception.");
        else
          logger().error("tear_down_topology failed due to an exception : {}", text);
      }
      // The failure becomes the pending error with the earlier one as its cause, and is what gets
      // raised.
      _store_exception(std::current_exception());
    }
  }
  std::exception_ptr error = _loop_stored_exception;
  // Cleared before the raise, so a second call does nothing and an override that returns still
  // leaves no pending error.
  _loop_stored_exception = nullptr;
  if (report) logger().error("{}", plindo::exception_message(user_exception(error)));
  _raise_exception(error);
}

void VodavUvWorkerBase::_raise_exception(std::exception_ptr exception_to_raise) {
  // The shutdown request comes first because the rethrow below never returns.
  request_vodavuv_worker_server_shutdown();
  std::rethrow_exception(user_exception(exception_to_raise));
}

// ---------------------------------------------------------------------------
// Logical device classification

Node VodavUvWorkerBase::_is_physical_device(const std::string& device_name) {
  // Any device not found virtual counts as physical, including one missing from the configuration
  // or without a type.
  return Node(!_is_virtual_device(device_name).truthy());
}

Node VodavUvWorkerBase::_is_virtual_device(const std::string& device_name) {
  const Node& config = logical_testbed_config;
  const Node* entry = nullptr;
  if (config.is_map() && config.contains("devices")) {
    const Node& devices = config.at("devices");
    if (devices.is_map() && devices.contains(device_name)) entry = &devices.at(device_name);
  }
  if (!entry || !entry->is_map() || !entry->contains("type")) {
    logger().debug("Did not find a devices or device type key in the testbed configuration.");
    return Node(false);
  }
  const Node& type = entry->at("type");
  // A non-text type, or one not in the schema's allowed list, is not virtual.
  if (!type.is_str()) return Node(false);
  for (const auto& allowed : schema::allowed_virtual_device_types)
    if (type.as_str() == allowed) return Node(true);
  return Node(false);
}

Node VodavUvWorkerBase::_is_logical_device(const std::string& device_name) {
  const Node& config = logical_testbed_config;
  const Node* entry = nullptr;
  if (config.is_map() && config.contains("devices")) {
    const Node& devices = config.at("devices");
    if (devices.is_map() && devices.contains(device_name)) entry = &devices.at(device_name);
  }
  // Text and lists can be searched, but hold no key; other kinds cannot be searched.
  if (!entry || !(entry->is_map() || entry->is_str() || entry->is_list())) {
    logger().warning("Did not find device {} in the testbed configuration.", device_name);
    return Node(false);
  }
  // The value under "logical" is returned as it is, not reduced to a boolean; callers test its
  // truth.
  if (entry->is_map() && entry->contains("logical")) return entry->at("logical");
  return Node(false);
}

namespace {
Node logical_device_list(VodavUvWorkerBase& w, const std::function<bool(const std::string&)>& also) {
  Node config = VodavUvWorkerBase::logical_testbed_config;
  std::vector<std::string> kept;
  // A falsy or non-mapping configuration, or one without devices, gives an empty list.
  if (!config.truthy() || !config.is_map() || !config.contains("devices")) return Node::list();
  const Node& devices = config.at("devices");
  std::vector<std::string> names;
  if (devices.is_map()) {
    names = devices.keys();
  } else if (devices.is_list()) {
    // For a list of devices, each item's text form is used as the name.
    for (const auto& item : devices.list_items()) names.push_back(item.str());
  } else {
    throw TypeError("'" + devices.type_name() + "' object is not iterable");
  }
  for (const auto& name : names)
    if (w._is_logical_device(name).truthy() && (!also || also(name))) kept.push_back(name);
  // Sorted, so the lists do not depend on the order of the configuration.
  std::sort(kept.begin(), kept.end());
  return Node::string_list(kept);
}
}  // namespace

Node VodavUvWorkerBase::_get_logical_virtual_devices() {
  return logical_device_list(*this, [this](const std::string& n) { return _is_virtual_device(n).truthy(); });
}

Node VodavUvWorkerBase::_get_logical_physical_devices() {
  return logical_device_list(*this, [this](const std::string& n) { return _is_physical_device(n).truthy(); });
}

Node VodavUvWorkerBase::_get_logical_devices() { return logical_device_list(*this, nullptr); }

// ---------------------------------------------------------------------------
// Launch and tear-down

asio::awaitable<void> VodavUvWorkerBase::_launch_topology() {
  // The base has no topology of its own; the co_return makes these coroutines so a plug-in's
  // override fits the same signature.
  throw NotImplementedError();
  co_return;
}

asio::awaitable<void> VodavUvWorkerBase::_tear_down_topology() {
  throw NotImplementedError();
  co_return;
}

void VodavUvWorkerBase::run_hook(asio::awaitable<void> work, std::shared_ptr<TopologyTask>& slot) {
  // The slot gets the task before anything runs, so callers see a task, finished with its error,
  // even when the checks below fail.
  auto task = std::make_shared<TopologyTask>();
  slot = task;
  try {
    // A closed loop, or one the process no longer hands out, cannot run the hook; both are refused
    // as ordinary errors.
    if (!event_loop_alive()) throw RuntimeError("Event loop is closed");
    if (&plindo::eventloop::get_event_loop() != event_loop)
      throw RuntimeError("The worker's event loop is not the process's current event loop");
    plindo::eventloop::run_until_complete(std::move(work));
    task->done = true;
  } catch (...) {
    task->done = true;
    task->error = std::current_exception();
    // Rethrown, so the caller's catches decide how the failure is stored.
    throw;
  }
}

void VodavUvWorkerBase::launch_topology() {
  if (help.truthy()) return;
  auto log = logger();
  log.info("Launching topology...");
  log.debug("Installing signal handlers...");
  // Installed before the hook runs, so the handlers are in place for the whole launch.
  sigwarden::install_signal_handlers();

  std::exception_ptr not_ordinary;
  try {
    run_hook(_launch_topology(), launch_topology_task);
    // An error the hook stored without throwing fails the launch too: the wait and the testbed
    // write are skipped.
    if (!_loop_stored_exception) {
      log.info("Topology has been launched.");
      _wait_for_devices_to_be_ready();
      _write_final_actual_tb_yaml_file();
    }
  } catch (const sigwarden::SignalError& e) {
    // Caught before std::exception so a signal is handled as such: the signal error is stored
    // first and the termination error second, which leaves the termination error pending with the
    // signal as its cause.
    if (!e.message().empty()) log.info("Received : {}", e.message());
    log.debug("{}", plindo::log::format_traceback(std::current_exception()));
    _store_exception(std::current_exception());
    _store_exception(std::make_exception_ptr(exceptions::TopologyTerminatedDueToSignal()));
  } catch (const std::exception& e) {
    if (called_as_context_mgr || tavrun.truthy()) {
      std::string text = e.what();
      if (text.empty())
        log.error("launch_topology failed due to an exception.");
      else
        log.error("launch_topology failed due to an exception : {}", text);
    }
    _store_exception(std::current_exception());
  } catch (...) {
    // Anything that is not a std::exception is held back so the tear-down below still runs before
    // it is rethrown.
    not_ordinary = std::current_exception();
  }
  // Tears down and raises when anything is pending; it then never returns, so a held-back error is
  // rethrown only when nothing was pending.
  _raise_stored_exception_if_present();
  if (not_ordinary) std::rethrow_exception(not_ordinary);
}

void VodavUvWorkerBase::tear_down_topology(bool raise_stored_exception) {
  // Help mode, no loop, or a tear-down already begun all end with only a shutdown request.
  if (help.truthy() || !event_loop || shutting_down_) {
    request_vodavuv_worker_server_shutdown();
    return;
  }
  // Asked from inside a running hook (the launch's), the tear-down would need
  // the very loop that runs the asker, and closing it would pull the loop out
  // from under the run. Refused before anything changes, so the tear-down
  // still runs once the hook has returned: the failed launch tears down.
  if (plindo::eventloop::is_running())
    throw RuntimeError(
        "Cannot tear the topology down from inside a running plug-in hook: the event loop is running");
  auto log = logger();
  log.info("Tearing down topology...");
  // Set before the hook, so a second call, even from a failure path, takes the early branch and
  // the hook runs at most once.
  shutting_down_ = true;

  std::exception_ptr not_ordinary;
  try {
    // Whoever watches this process learns that a tear-down runs, and when it
    // has ended, whichever way it ends.
    struct Running {
      // The constructor and destructor bracket the hook, so its end is reported even when it
      // throws.
      Running() { tell_worker_tear_down(true); }
      ~Running() { tell_worker_tear_down(false); }
    } running;
    run_hook(_tear_down_topology(), tear_down_topology_task);
    log.info("Topology has been torn down.");
  } catch (const std::exception& e) {
    // The hook's failures are stored, not thrown, so the loop is still closed below.
    if (called_as_context_mgr || tavrun.truthy())
      log.error("tear_down_topology failed due to exception : {}", std::string(e.what()));
    _store_exception(std::current_exception());
  } catch (...) {
    not_ordinary = std::current_exception();
  }

  // Closing the loop also drops the process's loop, so the next request for
  // the current loop builds a fresh one instead of handing out a closed one.
  if (event_loop_alive()) plindo::eventloop::close();
  // The pending error is raised before a held-back one; when it raises, the final request below is
  // skipped, but _raise_exception makes its own.
  if (raise_stored_exception) _raise_stored_exception_if_present(false);
  if (not_ordinary) std::rethrow_exception(not_ordinary);
  // Reached only when nothing was raised.
  request_vodavuv_worker_server_shutdown();
}

void VodavUvWorkerBase::_write_final_actual_tb_yaml_file() {
  // A null or empty testbed writes nothing, even with a path.
  if (testbed_config.is_null() || !testbed_config.truthy()) return;
  std::string path;
  // An explicit name wins; under the job runner the file goes in the run folder, named with the
  // task id when there is one; otherwise nothing is written. Example: runinfo_dir "/runs/r5" with
  // taskid 17 gives "/runs/r5/testbed_17.actual.yaml".
  if (tb_yaml_output_file_name.truthy()) {
    path = tb_yaml_output_file_name.str();
  } else if (tavrun.truthy()) {
    // A missing folder would otherwise make the path "None/..." or "/...".
    if (!runinfo_dir.truthy())
      throw ValueError(
          "Cannot write the actual testbed file: runinfo_dir is not set (give runinfo_dir or "
          "tb_yaml_output_file_name)");
    path = runinfo_dir.str() + (taskid.truthy() ? "/testbed_" + taskid.str() + ".actual.yaml"
                                                : std::string("/testbed.actual.yaml"));
  } else {
    return;
  }

  // A tree that cannot be written fails here, before anything touches the disk.
  std::string text = plindo::utils::yaml::dump(testbed_config);
  // The pause the file has always had before it appears. It comes before the
  // write, so an interrupted run leaves the path as it was and no temporary
  // file behind; the write itself never leaves a half-written file.
  plindo::signals::sleep(1.0);
  plindo::utils::files::write_file_atomically(path, text);
}

// ---------------------------------------------------------------------------
// Remote reads

Node VodavUvWorkerBase::attribute(const std::string& name) {
  // The worker's own names come first, so a plug-in can never shadow them; a name exposed as a
  // method has no reader and is not readable here.
  if (auto own = own_attribute(name)) return *own;
  auto found = exposed_.find(name);
  if (found != exposed_.end() && found->second.read) return found->second.read();
  throw AttributeError("'" + worker_class().short_name() + "' object has no attribute " + py_repr_str(name));
}

std::optional<Node> VodavUvWorkerBase::own_attribute(const std::string& name) {
  if (name == "clean_config") return VodavUvBase::clean_config;
  if (name == "vodavuv_clean_config") return VodavUvBase::vodavuv_clean_config;
  if (name == "autogenerated_clean_config") return VodavUvBase::autogenerated_clean_config;
  // Computed on each read rather than taken from a stored field.
  if (name == "logical_devices") return current_logical_devices();
  if (name == "static_testbed_config") return static_testbed_config;
  if (name == "logical_testbed_config") return logical_testbed_config;
  if (name == "logical_virtual_devices") return logical_virtual_devices;
  if (name == "logical_physical_devices") return logical_physical_devices;
  if (name == "called_as_context_mgr") return called_as_context_mgr;
  if (name == "vodavuv_log_level") return vodavuv_log_level;
  if (name == "interactive") return interactive;
  if (name == "tavrun") return tavrun;
  if (name == "taskid") return taskid;
  if (name == "runinfo_dir") return runinfo_dir;
  if (name == "set_proc_title") return set_proc_title;
  if (name == "topology_name") return topology_name;
  if (name == "testbed_file") return testbed_file;
  if (name == "logical_testbed_file") return logical_testbed_file;
  if (name == "tb_yaml_output_file_name") return tb_yaml_output_file_name;
  if (name == "help") return help;
  if (name == "testbed_config") return testbed_config;
  if (name == "output_clean_config") return output_clean_config;
  if (name == "dev_name_xref") return dev_name_xref;
  if (name == "dev_intf_xref") return dev_intf_xref;
  if (name == "enhanced_logical_testbed_config") return enhanced_logical_testbed_config;
  if (name == "shutting_down") return shutting_down_;
  if (name == "cli_help_details") return cli_help_details;
  if (name == "cli_usage_details") return cli_usage_details;
  if (name == "actual_devices") return actual_devices;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Members a plug-in exposes

void VodavUvWorkerBase::check_exposable(const std::string& name) {
  // Empty names, names starting with '_' and names holding a dot are refused.
  if (name.empty() || name[0] == '_' || name.find('.') != std::string::npos)
    throw ValueError("Cannot expose " + py_repr_str(name) +
                     ": the worker server never offers a name that is empty, starts with '_' or holds a dot");
  static const char* const own_methods[] = {"test_connection", "update_help", "launch_topology",
                                            "tear_down_topology", "set_interactive"};
  // The worker's own attribute names and its five own methods are refused too.
  bool own = own_attribute(name).has_value();
  for (const char* method : own_methods) own = own || name == method;
  if (own) throw ValueError("Cannot expose " + py_repr_str(name) + ": the worker answers that name itself");
}

void VodavUvWorkerBase::expose(const std::string& name, RemoteMethod method) {
  check_exposable(name);
  if (!method) throw ValueError("Cannot expose " + py_repr_str(name) + " without a method");
  // Exposing a name again replaces the earlier entry, whether method or reader.
  exposed_[name] = Exposed{std::move(method), nullptr};
}

void VodavUvWorkerBase::expose_attribute(const std::string& name, std::function<Node()> read) {
  check_exposable(name);
  if (!read) throw ValueError("Cannot expose " + py_repr_str(name) + " without a reader");
  exposed_[name] = Exposed{nullptr, std::move(read)};
}

void VodavUvWorkerBase::expose_attribute(const std::string& name, const Node& member) {
  const Node* value = &member;
  // Captures the member's address, so each read gives its current value; the member must outlive
  // its exposure.
  expose_attribute(name, [value] { return *value; });
}

const VodavUvWorkerBase::RemoteMethod* VodavUvWorkerBase::exposed_method(const std::string& name) const {
  auto found = exposed_.find(name);
  // Null for an unknown name or for one exposed only as an attribute.
  return found != exposed_.end() && found->second.method ? &found->second.method : nullptr;
}

}  // namespace plindo::glimmet::bases
