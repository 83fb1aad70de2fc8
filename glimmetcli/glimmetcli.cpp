/*
 * Runs the glimmet front end. GlimmetMain's constructor parses a local and a full command line,
 * sets up logging, loads the testbed and clean file, copies both into the log directory and
 * creates a bring-up when an orchestrator or a vodavuv section asks for one. run then launches the
 * dynamic topology, swaps in the actual testbed and any just-in-time clean configuration, cleans
 * the selected devices, tears down and uploads results; each stage's failure is reported and
 * turned into exit code 1 without skipping the stages after it. In help mode, construction
 * collects the bring-up's help fragments into ExtendableFormatter's lists and ends with SystemExit
 * 0. The upload token is registered as a secret before any parse and masked in logged trees and
 * tracebacks.
 */
#include "glimmetcli/glimmetcli.h"

#include <fmt/format.h>

#include <filesystem>
#include <iostream>

#include "engine/engine.h"
#include "glimmetcli/secrets.h"
#include "host/dicts.h"
#include "host/error.h"
#include "host/files.h"
#include "host/help_formatter.h"
#include "host/log.h"
#include "host/process.h"
#include "host/sys.h"
#include "host/topology.h"
#include "host/yaml.h"
#include "support/argparse.h"
#include "support/exceptions.h"
#include "support/loader/loader.h"
#include "support/utils.h"

namespace plindo::glimmet::glimmetcli {

namespace fs = std::filesystem;
using plindo::log::utils::ExtendableFormatter;
using utils::Argument;
using utils::ArgvQuotingParser;

namespace {

const plindo::log::Logger& logger() {
  static const plindo::log::Logger l = plindo::log::getLogger("plindo.glimmet.glimmetcli");
  return l;
}

// The event-loop library's logger.
constexpr const char* kEventLoopLogger = "plindo.eventloop";
// Regular expression of module names whose deprecation warnings configure_logging turns on.
constexpr const char* kDeprecationModules = "(plindo\\..*|morvane\\..*)";

// Each match is replaced left to right, and the search resumes after the inserted text so a `to`
// containing `from` is not replaced again; e.g. "%(prog)s: %(prog)s" with "glimmet" gives
// "glimmet: glimmet".
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// Formats the error like a system error message: errno number, its text, then the quoted path.
[[noreturn]] void raise_os_error(const std::error_code& ec, const std::string& path) {
  throw plindo::OSError(fmt::format("[Errno {}] {}: {}", ec.value(), ec.message(), py_repr_str(path)));
}

// The content of `from` written to `to`. It goes through the input files'
// reader, so a path from the command line gives the bytes the run loaded (a
// pipe is not read twice); the source is read whole first, so copying a file
// onto itself cannot empty it.
void copy_content(const std::string& from, const std::string& to) {
  plindo::utils::files::write_file_atomically(to, plindo::utils::yaml::read_input_file(from));
}

// One value per option word, joined by blanks; stores the joined text.
class JoinNargsAction : public utils::Action {
 public:
  // With nargs "+" the values arrive as a list of words; e.g. ["ab", "cd"] is stored under dest as
  // the single string "ab cd". A value that is not a list is stored as its text.
  void operator()(ArgvQuotingParser&, Node& ns, const Node& values,
                  const std::optional<std::string>&) override {
    std::string joined;
    if (values.is_list()) {
      for (size_t i = 0; i < values.size(); ++i) {
        if (i) joined += " ";
        joined += values[i].str();
      }
    } else {
      joined = values.str();
    }
    ns[dest] = joined;
  }
};

// Logger::exception with the traceback masked: the error's chain may carry the
// failure being handled, and no record may show the upload token.
void log_exception(const plindo::log::Logger& to, const std::string& message) {
  // The whole text, traceback included, goes through mask_secrets; the traceback's final newline
  // is dropped so the record does not end in a blank line.
  std::string text = message + "\n" + plindo::log::format_traceback(std::current_exception());
  if (!text.empty() && text.back() == '\n') text.pop_back();
  to.error("{}", mask_secrets(text));
}

// Reports a failure; a failure of the report itself (the mail relay is down)
// is logged, so the stages after it still run.
void report_failure(std::exception_ptr error, bool send_email) {
  try {
    process_exception(error, send_email);
  } catch (...) {
    log_exception(logger(), "The failure report could not be completed.");
    // Without the screen handler on the root logger the error record may reach no terminal, so a
    // short masked summary is written to stderr as well.
    if (!plindo::log::root().has_handler(plindo::log::managed_handlers().screen))
      std::cerr << "The failure report could not be completed: "
                << mask_secrets(plindo::exception_summary(std::current_exception())) << std::endl;
  }
}

// The clean file's per-device data keyed for `testbed`: an entry named by a
// logical device that the testbed binds, through its alias, to exactly one
// actual device is applied to that device, as the cleaners' device lists are.
// An entry the user also gave under the actual name is not overridden.
Node clean_data_by_actual_name(const plindo::topology::Testbed& testbed, const Node& devices_clean) {
  // Anything that is not a mapping, such as a null when the clean file has no devices, is passed
  // back unchanged.
  if (!devices_clean.is_map()) return devices_clean;
  const auto& devices = testbed.devices();
  Node result = Node::map();
  for (const auto& [name, entry] : devices_clean.map_items()) {
    std::string target = name;
    // E.g. an entry "uut", no device named "uut", and exactly one device "node-1" carrying alias
    // "uut": the entry is stored as "node-1" unless the user also wrote a "node-1" entry; with two
    // such devices it keeps its name.
    if (!devices.contains(name)) {
      std::vector<std::string> actual = utils::devices_with_alias(testbed, name);
      if (actual.size() == 1 && !devices_clean.contains(actual[0])) target = actual[0];
    }
    result[target] = entry;
  }
  return result;
}

}  // namespace

// The constructor's order matters: secrets, then parsers, then the local options, then logging,
// then the guarded stages. An error in those stages is reported, an upload is still tried, and
// SystemExit 1 ends construction.
GlimmetMain::GlimmetMain(GlimmetMainArgs args) {
  // 1. Arguments.
  testbed_file = args.testbed_file ? Node(*args.testbed_file) : Node();
  clean_file = args.clean_file ? Node(*args.clean_file) : Node();
  clean_devices = args.clean_devices;
  // INFO as an integer by default; an option may replace it with a level name, which
  // configure_logging upper-cases.
  loglevel = args.loglevel ? *args.loglevel : Node(static_cast<int>(plindo::log::INFO));
  logdir = args.logdir ? Node(*args.logdir) : Node();
  no_logdir = args.no_logdir ? Node(*args.no_logdir) : Node();
  debug = Node(args.debug.value_or(false));
  no_mail = Node(args.no_mail.value_or(false));
  // The testbed is set once loading runs; vodavuv stays null unless a bring-up is needed, which
  // makes launch and tear-down no-ops.
  testbed = nullptr;
  orchestrator = args.orchestrator ? Node(*args.orchestrator) : Node();
  vodavuv = nullptr;
  help_requested = false;

  // The upload token is hidden from the first moment the command line is
  // known: a parse error may quote the word that carries it.
  register_command_line_secrets(plindo::sys::argv());

  // 2-4. Parsers and the local help.
  local_parser = configure_local_parser(args.commandline);
  // Must run before the local parse: it sets help_requested, and appends "-h" to an argv holding
  // only the program name, which every later help check reads.
  parser = configure_parser(args.commandline);
  // Pushes the local parser's usage and help fragments into ExtendableFormatter's static lists, so
  // the full parser's help shows these options too.
  _update_local_help();

  // 5-7. Front-end options.
  local_cliargs = utils::parse_cli_args(*local_parser);
  // The -clean_devices words are joined back into one string, e.g. ["[[R1,", "R2],", "R3]"] gives
  // "[[R1, R2], R3]", which validate_clean_devices later receives; an empty list is left as it is.
  if (local_cliargs.contains("clean_devices")) {
    Node words = local_cliargs.at("clean_devices");
    if (words.is_list() && !words.empty()) {
      std::string joined;
      for (size_t i = 0; i < words.size(); ++i) joined += (i ? " " : "") + words[i].str();
      local_cliargs["clean_devices"] = joined;
    }
  }
  merge_cliargs(local_cliargs);

  // 8. The debugger switch of the host framework's runner.
  if (!(debug.is_bool() && debug.as_bool())) {
    for (const auto& w : plindo::sys::argv())
      if (w == "-pdb") debug = Node(true);
  }

  // 9.
  configure_logging();

  // 10-17, guarded.
  try {
    // In help mode the full parser is held back: its help action would print the help before the
    // bring-up's fragments were added at instantiate_vodavuv_worker_if_required.
    if (!help_requested) {
      cliargs = utils::parse_cli_args(*parser);
      merge_cliargs(cliargs);
      logger().debug("{}", plindo::log::utils::banner("cli_options"));
      // The token's own value is replaced before the tree is shown: a short
      // token is not masked as a substring.
      Node shown_cliargs = Node::map();
      for (const auto& [key, value] : cliargs.map_items())
        shown_cliargs[key] = key == "result_postback_token" ? Node("***") : value;
      logger().debug("{}", mask_secrets(pformat(shown_cliargs)));
    } else {
      cliargs = Node::map();
    }

    // Both loads happen for help runs too, since the bring-up below needs cleaninfo and the
    // testbed file.
    testbed = plindo::topology::loader::load(testbed_file);
    cleaninfo = loader::GlimmetFileLoader(testbed).load(clean_file);

    // Help mode keeps no log directory, so there is nowhere to copy to.
    if (!help_requested && !no_logdir.truthy() && logdir.truthy()) {
      std::string dir = logdir.str();
      // Only files that were given are copied, under fixed names inside the log directory.
      if (testbed_file.truthy())
        copy_content(testbed_file.str(), (fs::path(dir) / "testbed.static.yaml").string());
      if (clean_file.truthy())
        copy_content(clean_file.str(), (fs::path(dir) / "testbed.clean.yaml").string());
    }

    // The selection prefers the constructor's or command line's clean_devices, then the clean
    // file's; a null result later makes do_clean_if_required clean the whole testbed.
    Node selection;
    if (!clean_devices.is_null())
      selection = clean_devices;
    else if (cleaninfo.is_map() && !cleaninfo.get("clean_devices").is_null())
      selection = cleaninfo.get("clean_devices");
    clean_devices = utils::validate_clean_devices(selection);

    // Must follow the clean file load, since it reads the vodavuv section of cleaninfo.
    instantiate_vodavuv_worker_if_required();

    // The full parser now runs with the bring-up's fragments in the formatter; SystemExit 0 ends
    // construction should the parse return.
    if (help_requested) {
      utils::parse_cli_args(*parser);
      throw plindo::SystemExit{0};
    }
    logger().info("{}", plindo::log::utils::banner("Clean Information"));
    logger().info("{}\n", pformat(plindo::utils::dicts::mask_secrets(cleaninfo)));
  } catch (const std::exception&) {
    // The failure is reported (mailed unless no_mail is set), and a failure of the upload attempt
    // is reported the same way, before SystemExit 1, which main returns as the exit code.
    auto error = std::current_exception();
    report_failure(error, !no_mail.truthy());
    try {
      upload_results_to_s3_if_required();
    } catch (const std::exception&) {
      report_failure(std::current_exception(), !no_mail.truthy());
    }
    throw plindo::SystemExit{1};
  }
}

GlimmetMain::~GlimmetMain() = default;

// Options without a field of their own are looked up among those merge_cliargs stored in
// extra_attrs.
Node GlimmetMain::attr(const std::string& name) const {
  if (name == "testbed_file") return testbed_file;
  if (name == "clean_file") return clean_file;
  if (name == "clean_devices") return clean_devices;
  if (name == "loglevel") return loglevel;
  if (name == "logdir") return logdir;
  if (name == "no_logdir") return no_logdir;
  if (name == "debug") return debug;
  if (name == "no_mail") return no_mail;
  if (name == "orchestrator") return orchestrator;
  return extra_attrs.get(name);
}

// Both parses feed this, the local one first; later values overwrite earlier ones except for the
// two flags below.
void GlimmetMain::merge_cliargs(const Node& args) {
  for (const auto& [key, value] : args.map_items()) {
    if (key == "testbed_file") {
      testbed_file = value;
    } else if (key == "clean_file") {
      clean_file = value;
    } else if (key == "clean_devices") {
      clean_devices = value;
    } else if (key == "loglevel") {
      loglevel = value;
    } else if (key == "logdir") {
      logdir = value;
    } else if (key == "no_logdir" || key == "no_mail") {
      // A flag's false only says the option is absent: it must not undo a
      // program's own true.
      Node& target = key == "no_logdir" ? no_logdir : no_mail;
      // E.g. a program passing no_mail true: a parsed false keeps true, a parsed true sets true;
      // with no program value, any parsed value is taken.
      if (value.truthy() || !target.truthy()) target = value;
    } else if (key == "debug") {
      debug = value;
    } else if (key == "orchestrator") {
      orchestrator = value;
    } else {
      extra_attrs[key] = value;
      // The token is registered the moment it is merged, so every record logged after this masks
      // it.
      if (key == "result_postback_token" && value.is_str()) {
        register_secret(value.as_str());
      }
    }
  }
}

// add_help is off, so "-h" does not stop this parse; the testbed, clean and logdir options exist
// only for a command-line run.
std::shared_ptr<ArgvQuotingParser> GlimmetMain::configure_local_parser(bool commandline) {
  auto p = std::make_shared<ArgvQuotingParser>(ArgvQuotingParser::Settings{.add_help = false});
  p->prog = plindo::sys::program_name();
  p->epilog = std::nullopt;

  if (commandline) {
    logger().info("Command line : {}", masked_command_line(plindo::sys::argv()));
    auto& tb = p->add_argument_group("Testbed");
    tb.add_argument("-testbed_file",
                    {.help = "Testbed YAML file.", .metavar = "FILE", .dest = "testbed_file"});
    auto& clean = p->add_argument_group("Clean");
    clean.add_argument("-clean_file", {.help = "YAML File containing clean/vodavuv\nconfiguration details.",
                                       .metavar = "FILE"});
    clean.add_argument(
        "-clean_devices",
        {.nargs = utils::Nargs("*"),
         .help = "Specify list of devices to clean, separated by spaces.  To clean groups of devices "
                 "sequentially, specify as \"[[dev1, dev2], dev3]\".",
         .metavar = "DEVICE"});
  }

  auto& logging = p->add_argument_group("Logging");
  logging.add_argument("-loglevel", {.help = "glimmet logging level. eg: -loglevel='INFO'"});
  logging.add_argument("-no_logdir", {.action = "store_true", .help = utils::SUPPRESS});
  if (commandline) {
    // The default log directory is the current directory plus a timestamp formatted with
    // DEFAULT_DIR_FORMAT, taken when the parser is built.
    std::string default_dir =
        (fs::current_path() / plindo::process::timestamp_now(DEFAULT_DIR_FORMAT)).string();
    logging.add_argument("-logdir",
                         {.default_ = Node(default_dir),
                          .help = "Directory to save glimmet logs,\ndefaults to current working directory.",
                          .metavar = "DIR"});
  }

  auto& notify = p->add_argument_group("Notification options");
  notify.add_argument("-no_mail", {.action = "store_true", .help = "Disable sending email on abort."});

  auto& orch = p->add_argument_group("Vodavuv Orchestrator selection");
  std::string path = plindo::sys::program_path();
  // The last seven characters of the program path are compared, e.g. ".../bin/vodavuv" hides the
  // -orchestrator help; a shorter path is compared whole.
  std::string tail = path.size() > 7 ? path.substr(path.size() - 7) : path;
  std::string orch_help = tail == "vodavuv"
                              ? utils::SUPPRESS
                              : "The specified orchestrator is imported and used to launch and tear "
                                "down the requested topology.";
  orch.add_argument("-orchestrator", {.help = orch_help, .metavar = "CLASS_NAME"});

  auto& dbg = p->add_argument_group("Debugging");
  // The null default means an absent -debug merges as null, which truthy() reads as false and
  // which still lets the -pdb scan run.
  dbg.add_argument("-debug", {.action = "store_true",
                              .default_ = Node(),
                              .help = "Run glimmet in debugging mode\n(synchronous clean, pdb on error)"});

  auto& s3 = p->add_argument_group("S3 Upload");
  s3.add_argument("-related_id", {.help = utils::SUPPRESS});
  s3.add_argument("-result_id", {.help = utils::SUPPRESS});
  s3.add_argument("-result_postback_url", {.help = utils::SUPPRESS});
  // JoinNargsAction turns the one or more words into a single string before merge_cliargs
  // registers it as a secret.
  s3.add_argument("-result_postback_token", {.action = utils::action_class<JoinNargsAction>(),
                                             .nargs = utils::Nargs("+"),
                                             .help = utils::SUPPRESS});
  return p;
}

std::shared_ptr<ArgvQuotingParser> GlimmetMain::configure_parser(bool commandline) {
  auto p = std::make_shared<ArgvQuotingParser>(ArgvQuotingParser::Settings{.add_help = false});
  // The extendable formatter prints the usage and help fragments gathered in its static lists.
  p->formatter_class = plindo::log::utils::formatter_class<ExtendableFormatter>();
  p->prog = plindo::sys::program_name();
  p->description = replace_all(CLI_DESCRIPTION(), "%(prog)s", p->prog);
  p->epilog = std::nullopt;
  if (commandline) {
    auto& help = p->add_argument_group("Help");
    help.add_argument("-help", {.action = "help", .help = "show this help message and exit", .dest = "help"});
    auto& argv = plindo::sys::argv();
    // argv is modified in place, so a bare run behaves as a "-h" run for every parse that follows.
    if (argv.size() == 1) argv.push_back("-h");
    // Any word beginning with "-h" sets help mode.
    for (size_t i = 1; i < argv.size(); ++i)
      if (argv[i].rfind("-h", 0) == 0) help_requested = true;
  }
  return p;
}

std::pair<Node, Node> GlimmetMain::_get_local_usage_help() {
  Node usages = Node::list();
  Node helps = Node::list();
  utils::append_help_fragments(*local_parser, usages, helps);
  return {usages, helps};
}

void GlimmetMain::_update_local_help() {
  auto [usages, helps] = _get_local_usage_help();
  for (const auto& u : usages.list_items()) ExtendableFormatter::usages.push_back(u.as_str());
  for (const auto& h : helps.list_items()) ExtendableFormatter::helps.push_back(h.as_str());
}

// Needs an entered bring-up: a non-list answer, such as the null given once the worker is gone,
// raises TypeError. The final "\n" separates these usages from those pushed later.
void GlimmetMain::update_contained_help() {
  Node usages = vodavuv->cli_usage_details();
  if (!usages.is_list()) throw plindo::TypeError("'" + usages.type_name() + "' object is not iterable");
  for (const auto& u : usages.list_items()) ExtendableFormatter::usages.push_back(u.str());
  Node helps = vodavuv->cli_help_details();
  if (!helps.is_list()) throw plindo::TypeError("'" + helps.type_name() + "' object is not iterable");
  for (const auto& h : helps.list_items()) ExtendableFormatter::helps.push_back(h.str());
  ExtendableFormatter::usages.push_back("\n");
}

// The screen handler is added only if absent. The log directory is created with its parents; an
// error, or a path that exists but is no directory, raises OSError with file_exists when no error
// code was given.
void GlimmetMain::configure_logging() {
  namespace lg = plindo::log;
  lg::warnings::enable_warnings_to_log();
  lg::warnings::enable_deprecation_warnings(kDeprecationModules);
  auto root = lg::root();
  auto& handlers = lg::managed_handlers();
  if (!root.has_handler(handlers.screen)) root.add_handler(handlers.screen);
  if (!help_requested && !no_logdir.truthy() && logdir.is_str() && !logdir.as_str().empty()) {
    std::string dir = logdir.as_str();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir))
      raise_os_error(ec ? ec : std::make_error_code(std::errc::file_exists), dir);
    // The task log handler is pointed at Glimmet.log inside the directory before being attached
    // once.
    handlers.tasklog->changeFile((fs::path(dir) / "Glimmet.log").string());
    if (!root.has_handler(handlers.tasklog)) root.add_handler(handlers.tasklog);
  }
  // E.g. "debug" becomes "DEBUG" before the name lookup; an integer level is used as given.
  if (loglevel.is_str()) {
    std::string upper = loglevel.as_str();
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    root.set_level(lg::level_from_name(upper));
  } else {
    root.set_level(loglevel);
  }
  // The event-loop logger is held at WARNING whatever the root level is.
  lg::getLogger(kEventLoopLogger).set_level(lg::WARNING);
}

void GlimmetMain::instantiate_vodavuv_worker_if_required() {
  std::string vodavuv_log_level = help_requested ? "critical" : "info";
  Node vodavuv_clean_config = Node::map();
  bool found = false;
  if (cleaninfo.is_map()) {
    Node section = cleaninfo.get("vodavuv");
    if (section.is_map() && !section.empty()) {
      // Only the first entry's value is used, e.g. vodavuv: {SampleOrchestrator: {launch_delay:
      // 1}} gives {launch_delay: 1}.
      vodavuv_clean_config = section.map_items().front().second;
      found = true;
    }
  }
  if (!found) logger().debug("No bringup clean configuration was found.");

  // A bring-up is created when the section is non-empty or an orchestrator was named; otherwise
  // vodavuv stays null and the run is clean-only.
  if (vodavuv_clean_config.truthy() || orchestrator.truthy()) {
    BringUpArgs a;
    a.interactive = true;
    a.orchestrator = orchestrator;
    a.testbed_file = testbed_file;
    a.vodavuv_log_level = vodavuv_log_level;
    a.clean_config = cleaninfo;
    a.vodavuv_clean_config = vodavuv_clean_config;
    a.debug = debug.truthy();
    vodavuv = create_bringup(a);
    // In help mode the topology is launched and torn down only to collect the worker's help
    // fragments.
    if (help_requested) {
      launch_dynamic_topology_if_required();
      update_contained_help();
      teardown_dynamic_topology_if_required();
    }
  } else {
    logger().debug("Running in clean-only mode (with bringup disabled).");
    logger().debug(
        "No bringup orchestrator has been specified either via the -orchestrator argument or via the clean "
        "file.");
  }
}

// enter starts the worker and launches; a non-empty actual testbed replaces the static one.
// Just-in-time data is merged over a fresh read of the clean file rather than over cleaninfo, and
// cleaninfo is replaced only if the merge and load both succeed.
void GlimmetMain::launch_dynamic_topology_if_required() {
  if (!vodavuv) return;
  vodavuv->enter();
  Node topology_config = vodavuv->topology_config();
  if (topology_config.truthy()) testbed = plindo::topology::loader::load(topology_config);
  Node output_clean_config = vodavuv->output_clean_config();
  if (!output_clean_config.truthy()) return;
  logger().info("Just-in-time clean configuration detected.  Merging ...");
  // A bring-up named only by -orchestrator has no clean file: the worker's
  // configuration is merged over nothing, never over a file called "None".
  Node jit_cleaninfo = clean_file.truthy()
                           ? plindo::utils::yaml::Loader().loads(
                                 plindo::utils::yaml::read_input_file(clean_file.str()), clean_file.str())
                           : Node::map();
  try {
    plindo::utils::dicts::recursive_update(jit_cleaninfo, output_clean_config);
    cleaninfo = loader::GlimmetFileLoader(testbed).load(jit_cleaninfo);
  } catch (const std::exception& e) {
    log_exception(logger(),
                  fmt::format("Just-in-time clean configuration could not be merged : {}.", e.what()));
  }
  logger().info("{}", plindo::log::utils::banner("Merged Clean Information"));
  // Clean data may carry device credentials, and the log is mailed and uploaded.
  logger().info("{}\n", pformat(plindo::utils::dicts::mask_secrets(cleaninfo)));
}

// With a failure the bring-up gets exit_after so it does not hold the topology up again; run calls
// this a second time without one, and that later exit only waits its settling time.
void GlimmetMain::teardown_dynamic_topology_if_required(std::exception_ptr failure) {
  if (!vodavuv) return;
  if (failure)
    vodavuv->exit_after(std::move(failure));
  else
    vodavuv->exit();
}

// Needs "cleaners" and "devices" in cleaninfo, as at() is used. Cleaner device lists are renamed
// to actual names and the clean data applied to the testbed before the engine is built.
void GlimmetMain::do_clean_if_required() {
  std::vector<Node> cleandefs;
  for (const auto& item : cleaninfo.at("cleaners").map_items()) cleandefs.push_back(item.second);
  utils::update_cleandefs_with_actual_device_names(*testbed, cleandefs);
  engine::GlimmetEngine::update_testbed(*testbed,
                                        clean_data_by_actual_name(*testbed, cleaninfo.at("devices")));
  auto engine = engine::GlimmetEngine::from_cleandefs(cleandefs, debug.truthy());

  logger().info("Executing glimmet on testbed: {}", testbed->name().str());
  logger().info("   clean file: {}\n", clean_file.truthy() ? clean_file.str() : "(none)");

  try {
    // Each inner list is one group, e.g. [[R1, R2], R3]; unknown names are dropped with a warning
    // and an emptied group is still passed on.
    if (clean_devices.is_null()) {
      engine.clean_testbed(*testbed);
    } else {
      std::vector<std::vector<engine::DevicePtr>> devices_list;
      const auto& devices = testbed->devices();
      for (const auto& set : clean_devices.list_items()) {
        std::vector<engine::DevicePtr> group;
        for (const auto& name : set.list_items()) {
          std::string n = name.str();
          if (auto dev = devices.find(n)) {
            group.push_back(dev);
          } else {
            // Dropped as before, but not silently: a typo would clean nothing.
            logger().warning(
                "Device '{}' is specified in clean_devices but does not exist in testbed '{}'.  "
                "Ignoring this device.",
                n, testbed->name().str());
          }
        }
        devices_list.push_back(std::move(group));
      }
      engine.clean(devices_list);
    }
  } catch (const std::exception&) {
    // The bring-up turns non-interactive before the error reaches run's tear-down.
    if (vodavuv) vodavuv->set_interactive(false);
    log_exception(plindo::log::root(),
                  "Caught error while cleaning devices. See device specific logs for details.");
    throw;
  }
}

// Launch with clean, tear-down and upload are guarded separately; exit code 1 if any failed, else
// 0.
int GlimmetMain::run(const Node&) {
  int exit_code = 0;

  try {
    launch_dynamic_topology_if_required();
    do_clean_if_required();
  } catch (...) {
    auto failure = std::current_exception();
    try {
      // One interrupt from the keyboard ends the run: the topology goes down
      // now, without waiting at the hold for another.
      teardown_dynamic_topology_if_required(failure);
    } catch (...) {
      // Logged, not raised: the report, the second tear-down and the upload still run.
      log_exception(logger(), "The tear-down after a failed launch or clean failed.");
    }
    // The report comes after the tear-down attempt, so the topology is released before any mail is
    // sent.
    report_failure(failure, !no_mail.truthy());
    exit_code = 1;
  }

  try {
    // Runs on success and after a failure alike, so a tear-down that raised gets a further exit.
    teardown_dynamic_topology_if_required();
  } catch (...) {
    report_failure(std::current_exception(), !no_mail.truthy());
    exit_code = 1;
  }

  try {
    upload_results_to_s3_if_required();
  } catch (...) {
    report_failure(std::current_exception(), !no_mail.truthy());
    exit_code = 1;
  }
  return exit_code;
}

// SystemExit from construction (0 for help, 1 after a reported failure) becomes the return code;
// other errors, such as those before the constructor's guarded stages, are reported with mail
// since no no_mail value exists yet.
int main(const Node& kwargs) {
  std::unique_ptr<GlimmetMain> obj;
  try {
    obj = std::make_unique<GlimmetMain>(GlimmetMainArgs{.commandline = true});
  } catch (const plindo::SystemExit& e) {
    return e.code;
  } catch (const std::exception&) {
    report_failure(std::current_exception(), true);
    return 1;
  }
  return obj->run(kwargs);
}

}  // namespace plindo::glimmet::glimmetcli
