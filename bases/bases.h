// The plug-in base classes: the cleaner factory and cleaner base, the bring-up
// base shared by the manager and the worker, and the bring-up worker base from
// which every orchestrator plug-in derives.
//
// Cleaner plug-ins derive from BaseCleaner and register with
//   PLINDO_REGISTER_CLASS(MyCleaner, plindo::glimmet::bases::BaseCleaner, "pkg.mod.MyCleaner");
// Orchestrator plug-ins derive from VodavUvWorkerBase and register with
//   PLINDO_REGISTER_CLASS(MyOrch, plindo::glimmet::bases::VodavUvWorkerBase, "pkg.mod.MyOrch");
// Their C++ constructors stay trivial: the work a Python-style constructor
// would do happens in a second phase (BaseCleaner::init,
// VodavUvWorkerBase::construct) that the factories run once the object is
// owned by a shared_ptr, so overrides take effect during construction.
#pragma once

// clang-format off
#include "host/asio_config.h"  // before any asio header
// clang-format on
#include <asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/node.h"
#include "host/registry.h"
#include "support/live_workers.h"

namespace plindo::topology {
class Device;
}
namespace plindo::glimmet::utils {
class ArgvQuotingParser;
}
namespace asio {
class io_context;
}

namespace plindo::glimmet::bases {

// ---------------------------------------------------------------------------
// Module frame

// Every module of the package carries this marker; nothing reads it.
inline constexpr bool glimmet_infra = true;

inline constexpr const char* LOGGER_NAME = "plindo.glimmet.bases";
// The logger the event-loop library logs through.
inline constexpr const char* EVENT_LOOP_LOGGER_NAME = "plindo.eventloop";

inline constexpr const char* AUTOCONFIG_FORKED_LOG_PATTERN = "{parent}_DeviceLaunch_:pid-{pid}";
// The warning level of the logging facility (Python's numbering).
inline constexpr int level_to_set = 30;
inline constexpr const char* TIME_FORMAT = "%Y%b%d_%H:%M:%S.%f";
inline constexpr int DEFAULT_MAX_POST_LAUNCH_WAIT_MINUTES = 45;
inline constexpr int SECONDS_PER_MINUTE = 60;

// The lists of keys not carried from logical to actual devices and
// interfaces. Each worker holds these very lists (shared, not copied).
const Node& LOGICAL_DEVICE_KEYS_TO_IGNORE();     // ['logical', 'type', 'alias']
const Node& LOGICAL_INTERFACE_KEYS_TO_IGNORE();  // ['type', 'alias', 'boundToInterface']

// Initialises the module once per process: the bases logger and the testbed
// loader's logger go to warning. Runs by itself when the library loads;
// calling it again does nothing.
void initialise();

// The bring-up manager's shutdown request for the worker server of this
// process. The manager's library links against this one, so it cannot be
// called directly from here: the manager installs its implementation as a hook
// when it loads. Until then (and in processes without the manager) the request
// does nothing.
void set_worker_server_shutdown_hook(std::function<void()> hook);
void request_vodavuv_worker_server_shutdown();

// Told when a worker's tear-down hook starts running (true) and when it has
// ended (false), by the same route: the manager's worker server uses it so
// that nothing that ends the process cuts a running tear-down short. Until a
// hook is installed nothing is told.
void set_worker_tear_down_hook(std::function<void(bool running)> hook);
void tell_worker_tear_down(bool running);

// TypeError for a C++ class used by type that was never registered.
[[noreturn]] void throw_unregistered();

// ---------------------------------------------------------------------------
// Cleaners

// Base of every cleaner plug-in. A cleaner keeps one setting per named
// argument it was created with, holding the very value given (containers are
// shared, not copied).
class BaseCleaner : public Object {
 public:
  BaseCleaner() = default;
  ~BaseCleaner() override = default;

  // The constructor proper, run by the factory on the new object. The base
  // refuses positional arguments (TypeError, nothing set) and stores every
  // setting in the order given. A plug-in that needs a constructor of its own
  // overrides this; it receives the settings without `class`, and the base's
  // version sets nothing unless the override calls it.
  virtual void init(const std::vector<Node>& args, const Node& settings);

  // Cleans one device in a child process of its own. The returned value is the
  // clean's result and must survive the trip to the parent (no objects). The
  // base does nothing and returns null.
  virtual Node clean(const std::shared_ptr<topology::Device>& device);

  // Settings: what Python would keep as the object's attributes.
  bool has_setting(const std::string& name) const;
  // The setting's value; AttributeError when the cleaner has none of that name.
  Node setting(const std::string& name) const;
  void set_setting(const std::string& name, Node value);
  // The ordered mapping of all settings (the cleaner's own, not a copy).
  const Node& settings() const { return settings_; }

  // The registered class of this object (BaseCleaner's for an unregistered one).
  const ClassInfo& cleaner_class() const;
  void set_cleaner_class(const ClassInfo* cls) { class_ = cls; }

  std::string repr() const override;

  // Calls BaseCleaner through the factory: GlimmetFactory::call of BaseCleaner's class.
  static std::shared_ptr<BaseCleaner> call(const Node& named_settings, const std::vector<Node>& args = {});

 private:
  Node settings_ = Node::map();
  const ClassInfo* class_ = nullptr;
};

// What calling a cleaner class does. Every class derived from BaseCleaner is
// created this way.
class GlimmetFactory {
 public:
  // Calls cleaner class `cls` with positional `args` and named arguments
  // `named` (an ordered mapping; null counts as none). When `named` holds
  // `class`, that value must be a class equal to or derived from `cls`, else
  // TypeError "'<G>' is not a subclass of class '<C>'"; the object is then of
  // that class and `class` is not among its settings. The caller's mapping is
  // never changed. The new object's init() gets `args` and the other entries.
  static std::shared_ptr<BaseCleaner> call(const ClassInfo& cls, const Node& named,
                                           const std::vector<Node>& args = {});

  template <class C>
  static std::shared_ptr<BaseCleaner> call(const Node& named, const std::vector<Node>& args = {}) {
    const ClassInfo* cls = class_of<C>();
    if (!cls) throw_unregistered();
    return call(*cls, named, args);
  }
};

// ---------------------------------------------------------------------------
// Bring-up base

// Common base of the bring-up manager and the bring-up worker: class-wide
// clean configuration, the launch and tear-down scope and the log-level rule.
class VodavUvBase : public Object {
 public:
  VodavUvBase() = default;
  ~VodavUvBase() override = default;

  // Class-wide state: one value per process for this class and every class
  // derived from it; a forked child starts with a copy of its parent's.
  static Node clean_config;                // null
  static Node vodavuv_clean_config;        // null
  static Node autogenerated_clean_config;  // null
  static Node output_clean_config;         // null (the worker holds one of its own)
  static Node logical_devices;             // empty list

  // Per-object state.
  bool called_as_context_mgr = false;
  Node vodavuv_log_level;  // level name or null

  // Abstract operations: NotImplementedError without message here.
  virtual void launch_topology();
  virtual void tear_down_topology(bool raise_stored_exception = true);
  virtual void _set_log_level(int level);

  // The logical devices as this object answers them; the class-wide list
  // unless a derived class (the manager, which asks its remote worker) knows better.
  virtual Node current_logical_devices();

  // Entering the scope: called_as_context_mgr true, "Launching dynamic
  // topology ...", launch when there are logical devices. Returns the object.
  virtual VodavUvBase& enter();
  // Leaving the scope: "Tearing down dynamic topology ...", tear-down when
  // there are logical devices. `error` is the error that ends the scope (null
  // when none); it is never suppressed: returns false.
  virtual bool exit(std::exception_ptr error = nullptr);

  // Chooses the bring-up log level from vodavuv_log_level, else the
  // orchestrator section's log_level, else info; sets the event-loop
  // library's logger and calls _set_log_level.
  void _derive_and_set_log_level();

  // The five level names mapped to the logging facility's levels (debug 10 ... critical 50).
  static Node str_to_vodavuv_log_level_map();
};

// Runs `body` inside the object's scope: enter(), body, exit(). When the body
// fails, exit() is called with that error and the error goes on (an error of
// exit() itself replaces it, as a scope's exit would).
template <class Obj, class Body>
void with_scope(Obj& obj, Body&& body) {
  obj.enter();
  try {
    body(obj);
  } catch (...) {
    obj.exit(std::current_exception());
    throw;
  }
  obj.exit(nullptr);
}

// ---------------------------------------------------------------------------
// Bring-up worker base

// The twelve named arguments of the worker's constructor. An absent field
// takes the argument's default (false for interactive, tavrun and
// set_proc_title; null for the others); a present field holds the value
// given, null included.
struct WorkerArgs {
  std::optional<Node> topology_name;
  std::optional<Node> interactive;
  std::optional<Node> tavrun;
  std::optional<Node> taskid;
  std::optional<Node> runinfo_dir;
  std::optional<Node> set_proc_title;
  std::optional<Node> testbed_file;
  std::optional<Node> logical_testbed_file;
  std::optional<Node> clean_config;
  std::optional<Node> vodavuv_clean_config;
  std::optional<Node> vodavuv_log_level;
  std::optional<Node> tb_yaml_output_file_name;
  // Further positional and named arguments. The base ignores them; a plug-in
  // with arguments of its own reads them in its construct().
  std::vector<Node> args;
  Node extra = Node::map();

  // Splits a mapping of named arguments (as the bring-up manager holds them)
  // into the twelve and the rest. Null counts as no arguments.
  static WorkerArgs from_kwargs(const Node& kwargs);
};

// What runs a plug-in hook: done once the run has finished, error when it failed.
struct TopologyTask {
  bool done = false;
  std::exception_ptr error;
};

class VodavUvWorkerBase : public VodavUvBase,
                          public utils::LiveWorker,
                          public std::enable_shared_from_this<VodavUvWorkerBase> {
 public:
  VodavUvWorkerBase();
  ~VodavUvWorkerBase() override;

  // Makes a worker of class `cls` (which must derive from VodavUvWorkerBase)
  // and runs its construct(). The object is in the live-worker registry from
  // construct()'s step 5 on, also when a later step fails.
  static std::shared_ptr<VodavUvWorkerBase> create(const ClassInfo& cls, WorkerArgs args = {});
  template <class T>
  static std::shared_ptr<T> create(WorkerArgs args = {}) {
    const ClassInfo* cls = class_of<T>();
    if (!cls) throw_unregistered();
    return std::dynamic_pointer_cast<T>(create(*cls, std::move(args)));
  }

  // The constructor proper (22 steps: arguments, registry entry, options,
  // testbed files, log level, topology name, process title, event loop,
  // device lists). A plug-in overriding it calls this first.
  virtual void construct(const WorkerArgs& args);

  // Class-wide state of the worker class.
  static Node static_testbed_config;     // empty mapping
  static Node logical_testbed_config;    // empty mapping
  static Node logical_virtual_devices;   // empty list
  static Node logical_physical_devices;  // empty list

  // Per-object state, in construction order.
  Node interactive = false;
  Node tavrun = false;
  Node taskid;
  Node runinfo_dir;
  Node set_proc_title = false;
  Node topology_name;
  Node testbed_file;
  Node logical_testbed_file;
  Node tb_yaml_output_file_name;
  Node help = false;
  Node _logical_device_keys_to_ignore;
  Node _logical_interface_keys_to_ignore;
  std::shared_ptr<utils::ArgvQuotingParser> base_cli_parser;
  Node testbed_config = Node::map();
  Node output_clean_config = Node::map();  // hides the class-wide one
  Node dev_name_xref = Node::map();
  Node dev_intf_xref = Node::map();
  Node enhanced_logical_testbed_config = Node::map();
  std::exception_ptr _loop_stored_exception;
  bool shutting_down_ = false;
  // The process's current event loop when the worker was made. The loop
  // belongs to the event-loop holder; event_loop_alive() says whether it still exists.
  asio::io_context* event_loop = nullptr;
  std::shared_ptr<TopologyTask> launch_topology_task;
  std::shared_ptr<TopologyTask> tear_down_topology_task;
  Node cli_help_details = Node::list();
  Node cli_usage_details = Node::list();
  Node actual_devices = Node::list();
  // Minutes the post-launch clean may take in all; a plug-in may set a fraction.
  double _max_post_launch_wait_min = DEFAULT_MAX_POST_LAUNCH_WAIT_MINUTES;

  // LiveWorker.
  bool shutting_down() const override { return shutting_down_; }

  // Help fragments and the interactive switch.
  void set_interactive(const Node& interactive);
  virtual void update_help();
  void _update_help(utils::ArgvQuotingParser& parser);

  // Sets the bases, sigwarden and utils loggers. Plug-ins with loggers of
  // their own override it and call this first.
  void _set_log_level(int level) override;

  // The stored-error model.
  void _store_exception(std::exception_ptr exceptionToSave);
  void _raise_stored_exception_if_present(bool do_teardown = true);
  // Requests the worker server's shutdown, then raises the user-facing form
  // of the error. Virtual so a derived class may replace it; the base never returns.
  virtual void _raise_exception(std::exception_ptr exception_to_raise);

  // Logical device classification over the class-wide logical testbed.
  virtual Node _is_physical_device(const std::string& device_name);
  virtual Node _is_virtual_device(const std::string& device_name);
  virtual Node _is_logical_device(const std::string& device_name);
  virtual Node _get_logical_virtual_devices();
  virtual Node _get_logical_physical_devices();
  virtual Node _get_logical_devices();

  // Topology lifecycle: launch and tear-down run the plug-in's hooks on the
  // worker's event loop and route failures through the stored-error model.
  void launch_topology() override;
  void tear_down_topology(bool raise_stored_exception = true) override;
  // The post-launch steps of a successful launch. The clean of the launched
  // devices (autogenerated_clean_config) runs every (definition, device) pair
  // in a forked child of one parallel call under _max_post_launch_wait_min.
  virtual void _wait_for_devices_to_be_ready();
  // Writes testbed_config to tb_yaml_output_file_name, else under the job
  // runner into runinfo_dir; through a temporary file in the same folder, so
  // a failed write leaves no empty or partial file at the path.
  virtual void _write_final_actual_tb_yaml_file();

  // Plug-in hooks; the base's coroutines fail with NotImplementedError.
  //
  // Each runs to its end on the worker's event loop. When the run is
  // interrupted (Control-C, a termination signal, SIGUSR2), the hook sees
  // std::system_error with asio::error::operation_aborted where it waits (the
  // operation it awaits, or its next co_await of a coroutine); its catch
  // blocks and destructors run, and the loop waits for it to end before the
  // launch fails and the tear-down begins. A launch hook should then record
  // what it has half-created, so that _tear_down_topology releases it, and
  // return or rethrow: it should not go on, nor start new waits (they fail at
  // once). A hook that ignores the error and keeps going is waited for until
  // a second interrupt gives up on it; it is then never resumed.
  //
  // Tasks a hook starts on the loop belong to it: spawn them on the hook's
  // executor (`co_await asio::this_coro::executor`). Those the hook waits for
  // through asio's cancellation (co_await co_spawn(ex, task, use_awaitable),
  // a parallel group) see the same error; those it does not wait for
  // (asio::detached) take no further step once the hook has ended, however it
  // ended, so no step of a launch runs once its tear-down has begun.
  //
  // Processes a plug-in starts run in the worker server's process group,
  // which outside debug mode is the server's own: they end with that group
  // when the worker server ends, whichever way. In debug mode the server
  // stays in the terminal's group (its debugger reads the terminal), and
  // what a plug-in starts lives until it ends or that group is ended.
  virtual asio::awaitable<void> _launch_topology();
  virtual asio::awaitable<void> _tear_down_topology();

  // The public attributes by name, as remote readers see them: the worker's
  // own, then those the plug-in exposed (AttributeError for a name that is
  // neither). A plug-in may also override it.
  virtual Node attribute(const std::string& name);

  // Remote reach of a plug-in's own members. The worker server answers the
  // worker's remote methods (update_help, launch_topology, tear_down_topology,
  // set_interactive, and the probe test_connection) and its public attributes
  // by name. A plug-in makes methods and attributes of its own reachable the
  // same way by registering them, typically in its construct():
  //
  //   void construct(const WorkerArgs& args) override {
  //     VodavUvWorkerBase::construct(args);
  //     expose("reboot", [this](const std::vector<Node>& params) { return reboot(params.at(0)); });
  //     expose_attribute("lab_name", lab_name);                 // a Node member, read at each request
  //     expose_attribute("uptime", [this] { return Node(uptime()); });
  //   }
  //
  // A method gets the request's parameters in their order; what it returns,
  // null included, is the reply, and an error it raises is the fault the
  // caller gets. An attribute is read at each request (its parameters are
  // ignored); a null value is answered "method ... is not supported", like
  // any name the server does not offer. Names the channel never reaches
  // (empty, starting with "_", holding a dot) and names the worker answers
  // itself are refused with ValueError; registering a name again replaces it.
  using RemoteMethod = std::function<Node(const std::vector<Node>& params)>;
  void expose(const std::string& name, RemoteMethod method);
  void expose_attribute(const std::string& name, std::function<Node()> read);
  // `member` must live as long as the worker (a member of the plug-in); a
  // temporary would not, so it does not compile.
  void expose_attribute(const std::string& name, const Node& member);
  void expose_attribute(const std::string& name, Node&& temporary) = delete;
  // The method exposed under `name`, or null.
  const RemoteMethod* exposed_method(const std::string& name) const;

  // Testbed binding
  //
  // What an orchestrator plug-in's launch hook calls once it has filled
  // testbed_config (the orchestrator's testbed) and dev_name_xref (actual to
  // logical device names): aliases bind the actual devices and interfaces to
  // the user's logical names, the user's logical content moves onto the
  // actual names and is merged in, and the user's static testbed is laid over
  // the result. The tree work itself lives in bases/binding.h.

  // Named arguments of the merge. from_items and to_items are required; the
  // parents default to null and path to "". `key` is the key by which the
  // enclosing call reached this pair: a replaced leaf is written under it in
  // to_items_parent (the path text only serves messages and the section test).
  struct MergeArgs {
    std::optional<Node> from_items_parent;
    std::optional<Node> from_items;
    std::optional<Node> to_items_parent;
    std::optional<Node> to_items;
    std::optional<std::string> path;
    std::optional<std::string> key;
  };
  // The driver's arguments by name; an absent field takes its default (true).
  struct ProcessTbConfigArgs {
    std::optional<bool> add_aliases;
    std::optional<bool> allow_log_act_content_transfer;
  };

  // The post-launch driver. A plain call: it never gives control back to the
  // event loop the hook runs on. AssertionError when dev_name_xref is null.
  virtual void _process_tb_config(bool add_aliases = true, bool allow_log_act_content_transfer = true);
  void _process_tb_config(const ProcessTbConfigArgs& args);
  // The first actual device name bound to `logical_device_name`, or null.
  virtual Node _get_actual_device_name(const std::string& logical_device_name);

  // Aliases: every actual device gets its logical name, every orchestrator
  // interface that matches a free logical interface (same type and link) gets
  // that interface's name; the logical interface is marked boundToInterface.
  virtual void _add_device_aliases();
  virtual void _add_interface_aliases();
  // Binds the first free matching logical interface of `log_dev_name` to the
  // orchestrator's interface mapping `interfaceDict` (changed in place).
  virtual bool _logical_itf_name_assign_succeeded(const std::string& log_dev_name, Node interfaceDict);

  // Rebuilds dev_intf_xref: logical device to (logical interface to actual
  // interface), paired by equal link names.
  virtual void _populate_intf_name_xref();
  virtual bool _interface_is_loopback(const std::string& interface_name, const Node& interface_dict);

  // Rebuilds enhanced_logical_testbed_config: the logical testbed re-keyed to
  // actual device and interface names. It shares its sections with the
  // logical testbed, which it therefore changes.
  virtual void _populate_enhanced_logical_testbed_config();

  // The user's testbed name becomes the testbed alias, and the name goes.
  virtual void _testbed_name_alias_processing(Node logical_testbed_config);
  // Merges from_items into to_items in place; user values win, lists are leaves.
  virtual void _merge_testbed_configs(const MergeArgs& args);

  // The class the worker was made as (VodavUvWorkerBase's when made otherwise).
  const ClassInfo& worker_class() const;
  bool event_loop_alive() const { return event_loop && event_loop_alive_ && *event_loop_alive_; }

  std::string repr() const override;

 private:
  void apply_cli_value(const std::string& name, const Node& value);
  void build_topology_name();
  // Step 2 on of storing an error: the signal test and the stored-error line.
  // `saved` is the object that now stands for the new error.
  void log_stored(const std::exception_ptr& exceptionToSave, const std::exception_ptr& saved);
  void take_event_loop();
  void run_hook(asio::awaitable<void> work, std::shared_ptr<TopologyTask>& slot);
  // The worker's own public attribute of that name, if it has one.
  std::optional<Node> own_attribute(const std::string& name);
  void check_exposable(const std::string& name);

  // What a plug-in exposed: a method, or the reader of an attribute.
  struct Exposed {
    RemoteMethod method;
    std::function<Node()> read;
  };
  std::map<std::string, Exposed> exposed_;

  const ClassInfo* worker_class_ = nullptr;
  std::shared_ptr<bool> event_loop_alive_;
};

// The debugging representation of an error: its kind and its arguments, e.g. RuntimeError('boom').
std::string exception_repr(const std::exception_ptr& e);

}  // namespace plindo::glimmet::bases
