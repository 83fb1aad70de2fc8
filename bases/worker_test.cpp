// Construction of a bring-up worker: arguments and command line, testbed
// files, topology names, help fragments and the logical device lists.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>

#include "bases/bases.h"
#include "bases/test_support.h"
#include "host/error.h"
#include "host/process.h"
#include "options/baseopts.h"
#include "support/argparse.h"
#include "support/utils.h"

// Designated initialisers name only the arguments a test gives.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace plindo::glimmet::bases {
namespace {

using testing::BasesTest;

// Tests how VodavUvWorkerBase::create builds a bring-up worker. It covers which arguments and
// command-line options the worker stores, how the command line replaces arguments only where it
// gives a value, and how the topology name is built from the program word or a requested name, the
// task id and the run directory, plus a fixed timestamp. It also covers which failures still leave
// the worker in the global instance list. The Worker fixture pins the time zone and the process
// clock so every name carries the known kStamp, and command_line sets argv behind a fixed program
// path. Later tests cover the class-wide logical device lists read from a logical testbed file,
// help fragments collected from parsers, set_interactive, and exposing plugin methods and
// attributes; LabOrchestrator adds nothing, and AllVirtual overrides the virtual check to steer
// the device lists.
class LabOrchestrator : public VodavUvWorkerBase {};

// Says every device is virtual: the lists built from the checks follow it.
class AllVirtual : public VodavUvWorkerBase {
 public:
  // Answers true for any name, so every logical device goes into the virtual list and none into
  // the physical one.
  Node _is_virtual_device(const std::string&) override { return Node(true); }
};

// These registered names are what class_from_name resolves in the test that creates a worker by
// name.
PLINDO_REGISTER_CLASS(LabOrchestrator, VodavUvWorkerBase, "glimmet_tests.workers.LabOrchestrator");
PLINDO_REGISTER_CLASS(AllVirtual, VodavUvWorkerBase, "glimmet_tests.workers.AllVirtual");

class Worker : public BasesTest {
 protected:
  void SetUp() override {
    BasesTest::SetUp();
    // With UTC as the local zone, local-time formatting of the stamp agrees with the timegm
    // conversion below.
    setenv("TZ", "UTC", 1);
    tzset();
    // 13 December 2026, 21:18:11.123456 local time.
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 13;
    tm.tm_hour = 21;
    tm.tm_min = 18;
    tm.tm_sec = 11;
    // timegm reads tm as UTC, and the added microseconds give the fractional part of kStamp.
    auto t = std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(123456);
    // The clock returns the same instant on every call, so each worker created in a test gets the
    // same stamp.
    plindo::process::set_clock([t] { return t; });
  }

  void command_line(std::vector<std::string> args) {
    // The fixed path becomes argv[0]; its last path word, glimmet, is the default topology name
    // prefix.
    args.insert(args.begin(), "/opt/tools/glimmet");
    plindo::sys::set_argv(args);
  }

  // The fixed instant as the names show it: year, month abbreviation and day, then hour, minute
  // and second joined by underscores, then microseconds after a dot.
  static constexpr const char* kStamp = "2026Dec13_21_18_11.123456";
};

TEST_F(Worker, DefaultsWithNothingGiven) {
  command_line({});
  auto w = VodavUvWorkerBase::create<VodavUvWorkerBase>();
  EXPECT_EQ(VodavUvBase::clean_config, Node::map());
  EXPECT_EQ(VodavUvBase::vodavuv_clean_config, Node::map());
  EXPECT_EQ(w->help, Node(false));
  EXPECT_EQ(w->interactive, Node(false));
  EXPECT_EQ(w->tavrun, Node(false));
  EXPECT_EQ(w->set_proc_title, Node(false));
  EXPECT_TRUE(w->vodavuv_log_level.is_null());
  EXPECT_TRUE(w->taskid.is_null());
  EXPECT_FALSE(w->called_as_context_mgr);
  EXPECT_FALSE(w->shutting_down());
  EXPECT_EQ(VodavUvWorkerBase::static_testbed_config, Node::map());
  EXPECT_EQ(VodavUvBase::logical_devices, Node::list());
  EXPECT_EQ(VodavUvWorkerBase::logical_virtual_devices, Node::list());
  EXPECT_EQ(VodavUvWorkerBase::logical_physical_devices, Node::list());
  // With no name given, the topology name is the program word, an underscore, and the stamp.
  EXPECT_EQ(w->topology_name, Node(std::string("glimmet_") + kStamp));
  EXPECT_EQ(w->testbed_config, Node::map());
  EXPECT_EQ(w->output_clean_config, Node::map());
  EXPECT_EQ(w->cli_usage_details, Node::list());
  // The post-launch wait defaults to 45 minutes.
  EXPECT_EQ(w->_max_post_launch_wait_min, 45);
  // The ignore-key sets are the shared constants themselves, not copies of them.
  EXPECT_TRUE(w->_logical_device_keys_to_ignore.same(LOGICAL_DEVICE_KEYS_TO_IGNORE()));
  EXPECT_TRUE(w->_logical_interface_keys_to_ignore.same(LOGICAL_INTERFACE_KEYS_TO_IGNORE()));
  EXPECT_TRUE(w->event_loop_alive());
  EXPECT_EQ(w->_loop_stored_exception, nullptr);
  // create registers each worker in the global instance list.
  ASSERT_EQ(utils::vodavuv_globals().vodavuv_instances.size(), 1u);
  EXPECT_EQ(utils::vodavuv_globals().vodavuv_instances[0].get(), static_cast<utils::LiveWorker*>(w.get()));
}

TEST_F(Worker, OnlyWorkerClassesMakeWorkers) {
  command_line({});
  const ClassInfo& base = plindo::class_from_name("plindo.glimmet.bases.VodavUvWorkerBase");
  EXPECT_TRUE(base.derives_from(plindo::class_from_name("plindo.glimmet.bases.VodavUvBase")));
  // Classes that do not derive from the worker base, the plain VodavUvBase included, are refused
  // with TypeError before anything is registered, as the empty list below shows.
  EXPECT_THROW(VodavUvWorkerBase::create(plindo::class_from_name("plindo.glimmet.bases.BaseCleaner")),
               TypeError);
  EXPECT_THROW(VodavUvWorkerBase::create(plindo::class_from_name("plindo.glimmet.bases.VodavUvBase")),
               TypeError);
  EXPECT_TRUE(utils::vodavuv_globals().vodavuv_instances.empty());
  // Creating by registered name gives an object of the named subclass.
  auto w = VodavUvWorkerBase::create(plindo::class_from_name("glimmet_tests.workers.LabOrchestrator"));
  EXPECT_NE(std::dynamic_pointer_cast<LabOrchestrator>(w), nullptr);
  EXPECT_EQ(w->worker_class().short_name(), "LabOrchestrator");
}

TEST_F(Worker, CleanConfigurationsAreStoredClassWideAsGiven) {
  command_line({});
  Node clean = Node::map({{"cleaners", Node::map()}});
  Node section = Node::map({{"log_level", "error"}});
  auto w =
      VodavUvWorkerBase::create<LabOrchestrator>({.clean_config = clean, .vodavuv_clean_config = section});
  EXPECT_TRUE(VodavUvBase::clean_config.same(clean));
  EXPECT_TRUE(VodavUvBase::vodavuv_clean_config.same(section));
  EXPECT_EQ(log.level(), plindo::log::ERROR);
  // Empty ones count as not given: each worker gets new mappings.
  Node empty = Node::map();
  // An empty clean_config counts as not given: the worker gets new mappings, and the section
  // stored by the earlier worker is replaced as well.
  VodavUvWorkerBase::create<LabOrchestrator>({.clean_config = empty});
  EXPECT_FALSE(VodavUvBase::clean_config.same(empty));
  EXPECT_FALSE(VodavUvBase::vodavuv_clean_config.same(section));
}

// program is argv[0]; command_line holds the words that follow it.
struct NameCase {
  const char* what;
  WorkerArgs args;
  std::vector<std::string> command_line;
  std::string program;
  std::string name;
};

TEST_F(Worker, TopologyNames) {
  std::string stamp = kStamp;
  // The program word drops leading spaces, the directory part and anything after a space, and
  // colons become underscores: "  /x/pro:g -v" gives pro_g. Under the job runner with a run
  // directory, the name is the directory's last part plus "_" and the task id, with no stamp; a
  // trailing separator leaves that part empty, giving "_t7". A task id of zero or an empty one
  // adds nothing, and a task id without the job runner is ignored.
  const NameCase cases[] = {
      {"program word", {}, {}, "/opt/tools/glimmet", "glimmet_" + stamp},
      {"program word with arguments and colons", {}, {}, "  /x/pro:g -v", "pro_g_" + stamp},
      {"requested name", {.topology_name = "lab"}, {}, "glimmet", "lab_" + stamp},
      {"colons anywhere", {.topology_name = "a:b"}, {}, "glimmet", "a_b_" + stamp},
      {"an empty name is no name", {.topology_name = ""}, {}, "/bin/glimmet", "glimmet_" + stamp},
      {"command line replaces the argument",
       {.topology_name = "lab"},
       {"-topology_name", "cli"},
       "glimmet",
       "cli_" + stamp},
      {"task suffix under the job runner",
       {.topology_name = "lab", .tavrun = true, .taskid = "t7"},
       {},
       "glimmet",
       "lab_" + stamp + "_t7"},
      {"run directory and task",
       {.tavrun = true, .taskid = "t7", .runinfo_dir = "/runs/job42"},
       {},
       "glimmet",
       "job42_t7"},
      {"run directory alone", {.tavrun = true, .runinfo_dir = "/runs/job42"}, {}, "glimmet", "job42"},
      {"task id zero", {.tavrun = true, .taskid = 0, .runinfo_dir = "/runs/job42"}, {}, "glimmet", "job42"},
      {"empty task id", {.tavrun = true, .taskid = "", .runinfo_dir = "/runs/job42"}, {}, "glimmet", "job42"},
      {"run directory ending in a separator",
       {.tavrun = true, .taskid = "t7", .runinfo_dir = "/runs/job42/"},
       {},
       "glimmet",
       "_t7"},
      {"colons in task and directory",
       {.tavrun = true, .taskid = "a:1", .runinfo_dir = "/r/j:2"},
       {},
       "glimmet",
       "j_2_a_1"},
      {"task id without the job runner",
       {.topology_name = "lab", .taskid = "t7"},
       {},
       "glimmet",
       "lab_" + stamp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // argv is built here instead of through command_line so that each case can vary the program
    // word.
    std::vector<std::string> argv{c.program};
    argv.insert(argv.end(), c.command_line.begin(), c.command_line.end());
    plindo::sys::set_argv(argv);
    auto w = VodavUvWorkerBase::create<LabOrchestrator>(c.args);
    EXPECT_EQ(w->topology_name, Node(c.name));
  }
}

TEST_F(Worker, AJobRunnerWorkerWithoutDirectoryOrNameIsRefusedAfterRegistering) {
  command_line({});
  // The job runner without a run directory or a name is refused with TypeError, but only after the
  // worker was registered, so the list holds one entry.
  EXPECT_THROW(VodavUvWorkerBase::create<LabOrchestrator>({.tavrun = true}), TypeError);
  EXPECT_EQ(utils::vodavuv_globals().vodavuv_instances.size(), 1u);
}

TEST_F(Worker, ProcessTitleNamesThePluginClassAndTheTopology) {
  command_line({});
  auto w = VodavUvWorkerBase::create<LabOrchestrator>({.topology_name = "lab", .set_proc_title = true});
  // The title joins the class's short name and the topology name.
  EXPECT_EQ(plindo::process::get_proctitle(), std::string("LabOrchestrator_lab_") + kStamp);
  // Without the flag the title stays as it was.
  VodavUvWorkerBase::create<LabOrchestrator>({.topology_name = "other"});
  EXPECT_EQ(plindo::process::get_proctitle(), std::string("LabOrchestrator_lab_") + kStamp);
}

struct LevelTextCase {
  // Optional, so an absent argument is told apart from one given as null.
  std::optional<Node> argument;
  std::vector<std::string> command_line;
  Node stored;
};

TEST_F(Worker, LevelNamesFromArgumentsAndCommandLine) {
  // "None" and an empty string store null, and a number is stored as text. A command-line value
  // replaces the argument and is stored in lower case, in both the spaced and the "=" form.
  const LevelTextCase cases[] = {
      {std::nullopt, {}, Node()},
      {Node("None"), {}, Node()},
      {Node(""), {}, Node()},
      {Node("DEBUG"), {}, Node("DEBUG")},
      {Node(40), {}, Node("40")},
      {Node("DEBUG"), {"-vodavuv_log_level", "WARNING"}, Node("warning")},
      {std::nullopt, {"-vodavuv_log_level=Error"}, Node("error")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.argument ? c.argument->repr() : "absent") + " " +
                 ::testing::PrintToString(c.command_line));
    command_line(c.command_line);
    auto w = VodavUvWorkerBase::create<LabOrchestrator>({.vodavuv_log_level = c.argument});
    EXPECT_EQ(w->vodavuv_log_level, c.stored);
  }
}

TEST_F(Worker, CommandLineValuesReplaceArgumentsOnlyWhenGiven) {
  std::string tb = write_file("tb.yaml", "testbed:\n  name: static\ndevices:\n  R1:\n    type: router\n");
  // "-interactive False" parses to false and overrides the true argument; "-h" turns help on.
  command_line({"-interactive", "False", "-testbed_file", tb, "-tb_yaml_output_file_name", "out.yaml", "-h"});
  auto w = VodavUvWorkerBase::create<LabOrchestrator>(
      {.interactive = true, .testbed_file = "/nonexistent.yaml", .tb_yaml_output_file_name = "arg.yaml"});
  EXPECT_EQ(w->interactive, Node(false));
  EXPECT_EQ(w->testbed_file, Node(tb));
  EXPECT_EQ(w->tb_yaml_output_file_name, Node("out.yaml"));
  EXPECT_EQ(w->help, Node(true));
  // The static testbed is read from the command-line file, so the argument's path is never opened.
  EXPECT_EQ(VodavUvWorkerBase::static_testbed_config.at("testbed").at("name"), Node("static"));

  command_line({"-clean_file", "c.yaml", "-orchestrator", "a.b.C"});  // the manager's options pass over
  auto kept = VodavUvWorkerBase::create<LabOrchestrator>({.interactive = true, .taskid = "t1"});
  // Arguments the command line does not give keep their values.
  EXPECT_EQ(kept->interactive, Node(true));
  EXPECT_EQ(kept->help, Node(false));
  EXPECT_EQ(kept->taskid, Node("t1"));
}

TEST_F(Worker, UnknownNamedArgumentsAreIgnored) {
  command_line({});
  // from_kwargs moves unknown names into extra, so the near-miss taskidd is not taken for taskid.
  WorkerArgs args = WorkerArgs::from_kwargs(Node::map({{"taskidd", "t7"}, {"interactive", true}}));
  EXPECT_EQ(args.extra, Node::map({{"taskidd", "t7"}}));
  auto w = VodavUvWorkerBase::create<LabOrchestrator>(args);
  EXPECT_TRUE(w->taskid.is_null());
  EXPECT_EQ(w->interactive, Node(true));
}

TEST_F(Worker, ABadCommandLinePrintsTheUsageOnceAndStaysRegistered) {
  // "chatty" is not a level the parser accepts.
  command_line({"-vodavuv_log_level", "chatty"});
  Node clean = Node::map({{"cleaners", Node::map()}});
  ::testing::internal::CaptureStdout();
  std::exception_ptr raised;
  try {
    VodavUvWorkerBase::create<LabOrchestrator>({.clean_config = clean});
  } catch (...) {
    raised = std::current_exception();
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(raised, nullptr);
  EXPECT_EQ(plindo::exception_type_name(raised), "ArgsParseError");
  EXPECT_NE(plindo::exception_message(raised).find("chatty"), std::string::npos);
  // The usage text appears exactly once in the captured output.
  size_t first = out.find("usage:");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("usage:", first + 1), std::string::npos) << out;
  // The failed construction records one shutdown event in the fixture.
  EXPECT_EQ(events, std::vector<std::string>{"shutdown"});
  EXPECT_EQ(utils::vodavuv_globals().vodavuv_instances.size(), 1u);
  // The clean config was stored before the parse failed and is still in place.
  EXPECT_TRUE(VodavUvBase::clean_config.same(clean));
}

TEST_F(Worker, AnUnreadableTestbedFileFailsTheConstruction) {
  std::string tb = write_file("tb.yaml", "devices:\n  R1: {type: router}\n");
  std::string broken = write_file("broken.yaml", "devices: [unclosed\n");
  command_line({});
  // The logical testbed file holds YAML that does not parse.
  EXPECT_ANY_THROW(
      VodavUvWorkerBase::create<LabOrchestrator>({.testbed_file = tb, .logical_testbed_file = broken}));
  // The static content was loaded before the logical file failed.
  EXPECT_TRUE(VodavUvWorkerBase::static_testbed_config.contains("devices"));
  // After the failure the YAML loader's logger is left at WARNING.
  EXPECT_EQ(plindo::log::getLogger("plindo.utils.yaml.loader").level(), plindo::log::WARNING);
  EXPECT_EQ(utils::vodavuv_globals().vodavuv_instances.size(), 1u);
}

TEST_F(Worker, ConstructionLogsAtDebugOnly) {
  command_line({});
  VodavUvWorkerBase::create<LabOrchestrator>();
  // Without a level, construction logs nothing.
  EXPECT_TRUE(messages().empty());

  records->clear();
  VodavUvWorkerBase::create<LabOrchestrator>({.interactive = true, .vodavuv_log_level = "debug"});
  auto debug = messages(plindo::log::DEBUG);
  ASSERT_GE(debug.size(), 3u);
  // First comes the level-set message, then the instantiation notice, then a dump of the
  // arguments, one name=value per line in a fixed order starting with interactive.
  EXPECT_EQ(debug[0], "Set log level : 10");
  EXPECT_NE(debug[1].find("VodavUvWorkerBase instantiated."), std::string::npos);
  EXPECT_EQ(
      debug[2].rfind("interactive=True\ntavrun=False\ntaskid=None\nruninfo_dir=None\nset_proc_title=False\n"
                     "testbed_file=None\nlogical_testbed_file=None\nclean_config={}\n",
                     0),
      0u)
      << debug[2];
  // The level given as vodavuv_log_level appears in the dump as bringup_log_level.
  EXPECT_NE(debug[2].find("bringup_log_level=debug\ntb_yaml_output_file_name=None"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Logical device lists

const char* kLogicalTestbed = R"(testbed:
  name: logical
devices:
  R2: {logical: true, type: orvv}
  R10: {logical: True, type: ORVV}
  R1: {logical: yes}
  X1: {logical: false, type: orvv}
  X2: {logical: null, type: orvv}
  X3: {type: orvv}
  T1: {logical: "a text", type: orvv_trafsim}
  N1:
)";

// A logical flag of true, True, yes or a text string counts as logical, while false, null or an
// absent flag does not. The lists come out sorted as text, so R10 comes before R2. Types orvv and
// orvv_trafsim are virtual; R10's upper-case ORVV and R1 with no type land in the physical list.
TEST_F(Worker, LogicalDeviceLists) {
  command_line({"-logical_testbed_file", write_file("logical.yaml", kLogicalTestbed)});
  log.set_level(plindo::log::DEBUG);
  auto w = VodavUvWorkerBase::create<LabOrchestrator>({.vodavuv_log_level = "debug"});
  EXPECT_EQ(VodavUvBase::logical_devices, Node::list({"R1", "R10", "R2", "T1"}));
  EXPECT_EQ(VodavUvWorkerBase::logical_virtual_devices, Node::list({"R2", "T1"}));
  EXPECT_EQ(VodavUvWorkerBase::logical_physical_devices, Node::list({"R1", "R10"}));

  // The null entry is warned about once by each list.
  auto warnings = messages(plindo::log::WARNING);
  // N1 has a null entry and is warned about three times, once each for the logical, virtual and
  // physical lists.
  EXPECT_EQ(warnings, std::vector<std::string>(3, "Did not find device N1 in the testbed configuration."));
  // R1 has no type: the virtual check says so for each list that asks.
  auto debug = messages(plindo::log::DEBUG);
  // R1 has no type key, which is logged once by the virtual check and once by the physical one.
  EXPECT_EQ(std::count(debug.begin(), debug.end(),
                       "Did not find a devices or device type key in the testbed configuration."),
            2);

  // The check returns the stored flag value itself: the text as given, null for an explicit null,
  // and false when the key is absent.
  EXPECT_EQ(w->_is_logical_device("T1"), Node("a text"));
  EXPECT_EQ(w->_is_logical_device("X2"), Node());
  EXPECT_EQ(w->_is_logical_device("X3"), Node(false));
  records->clear();
  // For an unknown device the logical and virtual checks give false and the physical check gives
  // true; the three messages below come from those three checks in order.
  EXPECT_EQ(w->_is_logical_device("absent"), Node(false));
  EXPECT_EQ(w->_is_virtual_device("absent"), Node(false));
  EXPECT_EQ(w->_is_physical_device("absent"), Node(true));
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "Did not find device absent in the testbed configuration.",
                            "Did not find a devices or device type key in the testbed configuration.",
                            "Did not find a devices or device type key in the testbed configuration.",
                        }));
}

TEST_F(Worker, ListsFollowTheObjectsOwnChecks) {
  command_line({"-logical_testbed_file", write_file("logical.yaml", kLogicalTestbed)});
  auto w = VodavUvWorkerBase::create<AllVirtual>();
  // The lists follow the overridden check: every logical device is virtual and none is physical.
  EXPECT_EQ(VodavUvWorkerBase::logical_virtual_devices, Node::list({"R1", "R10", "R2", "T1"}));
  EXPECT_EQ(VodavUvWorkerBase::logical_physical_devices, Node::list());
}

TEST_F(Worker, NoDevicesGiveEmptyListsQuietly) {
  // A testbed section alone, or an empty mapping, gives empty lists and no per-device warnings.
  for (const char* text : {"testbed:\n  name: x\n", "{}\n"}) {
    SCOPED_TRACE(text);
    command_line({"-logical_testbed_file", write_file("logical.yaml", text)});
    records->clear();
    VodavUvWorkerBase::create<LabOrchestrator>({.vodavuv_log_level = "debug"});
    EXPECT_EQ(VodavUvBase::logical_devices, Node::list());
    EXPECT_EQ(VodavUvWorkerBase::logical_virtual_devices, Node::list());
    for (const auto& m : messages()) EXPECT_EQ(m.find("Did not find device"), std::string::npos) << m;
  }
}

TEST_F(Worker, DevicesWithNothingUnderThemFailTheConstruction) {
  // "devices:" with nothing under it is a null devices section; construction fails with TypeError
  // after registering.
  command_line({"-logical_testbed_file", write_file("logical.yaml", "devices:\n")});
  EXPECT_THROW(VodavUvWorkerBase::create<LabOrchestrator>(), TypeError);
  EXPECT_EQ(utils::vodavuv_globals().vodavuv_instances.size(), 1u);
}

TEST_F(Worker, ALaterWorkerUsesTheLogicalTestbedAnEarlierOneLoaded) {
  command_line({"-logical_testbed_file", write_file("logical.yaml", kLogicalTestbed)});
  auto first = VodavUvWorkerBase::create<LabOrchestrator>();
  command_line({});
  Node clean = Node::map({{"devices", Node::map()}});
  // The second worker gets no logical file on its command line yet still sees the lists the first
  // worker built. Because clean_config is class-wide, reading the attribute through the first
  // worker returns the second worker's mapping.
  auto second = VodavUvWorkerBase::create<LabOrchestrator>({.clean_config = clean});
  EXPECT_EQ(VodavUvBase::logical_devices, Node::list({"R1", "R10", "R2", "T1"}));
  EXPECT_TRUE(first->attribute("clean_config").same(clean));
  EXPECT_EQ(utils::vodavuv_globals().vodavuv_instances.size(), 2u);
}

// ---------------------------------------------------------------------------
// Help fragments and the interactive switch

std::shared_ptr<utils::ArgvQuotingParser> parser_named(const std::string& prog) {
  utils::ArgvQuotingParser::Settings settings;
  settings.prog = prog;
  // No automatic -h option, so usage and help hold only the options a test adds.
  settings.add_help = false;
  return std::make_shared<utils::ArgvQuotingParser>(settings);
}

TEST_F(Worker, HelpFragmentsAreCutAtTheFirstBracket) {
  command_line({});
  auto w = VodavUvWorkerBase::create<LabOrchestrator>();
  auto parser = parser_named("prog");
  utils::Argument a;
  a.help = "the a option";
  parser->add_argument("-a", a);
  parser->add_argument("-b");
  // The prefix "usage: prog " is 12 characters long, which is where the indent of 12 spaces in the
  // usage fragment comes from.
  ASSERT_EQ(parser->format_usage(), "usage: prog [-a A] [-b B]\n");
  // A parser built the same way with its usage suppressed gives the help text that _update_help is
  // expected to store.
  std::string help_before = [&] {
    auto twin = parser_named("prog");
    twin->add_argument("-a", a);
    twin->add_argument("-b");
    twin->usage = utils::SUPPRESS;
    return twin->format_help();
  }();

  w->_update_help(*parser);
  // The usage fragment is a newline, an indent as wide as the text before the first bracket, and
  // the bracketed part.
  EXPECT_EQ(w->cli_usage_details, Node::list({"\n", std::string(12, ' '), "[-a A] [-b B]"}));
  EXPECT_EQ(w->cli_help_details, Node::list({help_before}));
  // Afterwards the parser's usage is suppressed, so it prints nothing.
  EXPECT_EQ(parser->format_usage(), "");

  // The same parser again: its usage is gone, its help is added once more.
  w->_update_help(*parser);
  EXPECT_EQ(w->cli_usage_details.size(), 3u);
  EXPECT_EQ(w->cli_help_details, Node::list({help_before, help_before}));
}

TEST_F(Worker, ParsersWithoutVisibleOptionsOrHelpAddNothing) {
  command_line({});
  auto w = VodavUvWorkerBase::create<LabOrchestrator>();
  auto empty = parser_named("prog");
  // A parser with no options adds no usage and no help.
  w->_update_help(*empty);
  EXPECT_EQ(w->cli_usage_details, Node::list());
  EXPECT_EQ(w->cli_help_details, Node::list());

  auto hidden = parser_named("prog");
  utils::Argument h;
  h.help = utils::SUPPRESS;
  hidden->add_argument("-secret", h);
  // An option whose help is suppressed makes no usage fragment.
  w->_update_help(*hidden);
  EXPECT_EQ(w->cli_usage_details, Node::list());
}

TEST_F(Worker, UpdateHelpUsesTheWorkersOwnParser) {
  // Under another program name than glimmet's, every visible option is shown.
  plindo::sys::set_argv(std::vector<std::string>{"/usr/bin/lab_tool"});
  auto w = VodavUvWorkerBase::create<LabOrchestrator>();
  auto twin = parser_named("lab_tool");
  // Built like the worker's own base parser, so its usage gives the position of the first bracket.
  baseopts::populate_base_vodavuv_parser(*twin);
  std::string usage = twin->format_usage();
  size_t bracket = usage.find('[');
  ASSERT_NE(bracket, std::string::npos);

  // Called twice: the usage fragment is added only once (three entries), while the help is added
  // each time (two entries).
  w->update_help();
  w->update_help();
  ASSERT_EQ(w->cli_usage_details.size(), 3u);
  EXPECT_EQ(w->cli_usage_details[size_t{1}], Node(std::string(bracket, ' ')));
  EXPECT_EQ(w->cli_usage_details[size_t{2}].as_str().rfind("[-vodavuv_log_level", 0), 0u);
  ASSERT_EQ(w->cli_help_details.size(), 2u);
  EXPECT_NE(w->cli_help_details[size_t{0}].as_str().find("Vodavuv plindo Integration options"),
            std::string::npos);

  // Without a base parser, update_help adds nothing.
  w->base_cli_parser = nullptr;
  w->update_help();
  EXPECT_EQ(w->cli_help_details.size(), 2u);
}

TEST_F(Worker, SetInteractiveStoresAnyValue) {
  command_line({});
  auto w = VodavUvWorkerBase::create<LabOrchestrator>({.interactive = true, .vodavuv_log_level = "debug"});
  records->clear();
  // Each change is logged, and the value is stored as given even when it is not a boolean.
  w->set_interactive(false);
  EXPECT_EQ(w->interactive, Node(false));
  EXPECT_EQ(messages(), std::vector<std::string>{"Setting interactive to False."});
  w->set_interactive(Node::list({1}));
  EXPECT_EQ(w->interactive, Node::list({1}));
  EXPECT_EQ(w->attribute("interactive"), Node::list({1}));
  // Names starting with an underscore are not readable as attributes.
  EXPECT_THROW(w->attribute("_loop_stored_exception"), AttributeError);
}

}  // namespace
}  // namespace plindo::glimmet::bases

namespace plindo::glimmet::bases {
namespace {

TEST_F(Worker, APluginExposesItsOwnMethodsAndAttributes) {
  auto w = VodavUvWorkerBase::create<LabOrchestrator>();
  Node lab = "lab-7";
  // A method gets its parameters as a list of Node values.
  w->expose("greet", [](const std::vector<Node>& params) { return Node("hello " + params.at(0).str()); });
  w->expose_attribute("lab_name", lab);
  int reads = 0;
  w->expose_attribute("reads", [&reads] { return Node(++reads); });

  ASSERT_NE(w->exposed_method("greet"), nullptr);
  EXPECT_EQ((*w->exposed_method("greet"))({Node("R1")}), Node("hello R1"));
  EXPECT_EQ(w->exposed_method("lab_name"), nullptr);  // an attribute, not a method
  // An exposed member is read at each request.
  lab = "lab-8";
  EXPECT_EQ(w->attribute("lab_name"), Node("lab-8"));
  // A callable attribute runs on each read, so the counter rises from 1 to 2.
  EXPECT_EQ(w->attribute("reads"), Node(1));
  EXPECT_EQ(w->attribute("reads"), Node(2));
  // A method name cannot be read as an attribute, and an unknown name raises AttributeError.
  EXPECT_THROW(w->attribute("greet"), AttributeError);
  EXPECT_THROW(w->attribute("missing"), AttributeError);
  // Registering again replaces, also across kinds.
  w->expose_attribute("greet", [] { return Node("now an attribute"); });
  EXPECT_EQ(w->exposed_method("greet"), nullptr);
  EXPECT_EQ(w->attribute("greet"), Node("now an attribute"));
}

TEST_F(Worker, NamesTheServerNeverOffersCannotBeExposed) {
  auto w = VodavUvWorkerBase::create<LabOrchestrator>();
  auto method = [](const std::vector<Node>&) { return Node(); };
  // Each name is paired with the text that the ValueError message must contain.
  const std::pair<const char*, const char*> cases[] = {
      {"", "starts with '_'"},
      {"_private", "starts with '_'"},
      {"lab.name", "holds a dot"},
      {"testbed_config", "answers that name itself"},
      {"launch_topology", "answers that name itself"},
      {"test_connection", "answers that name itself"},
  };
  for (const auto& [name, why] : cases) {
    SCOPED_TRACE(name);
    // Both kinds, method and attribute, are tried for each name.
    for (int kind = 0; kind < 2; ++kind) {
      try {
        if (kind == 0) {
          w->expose(name, method);
        } else {
          w->expose_attribute(name, [] { return Node(1); });
        }
        ADD_FAILURE() << "accepted";
      } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
      }
    }
    // A refused name leaves nothing registered.
    EXPECT_EQ(w->exposed_method(name), nullptr);
  }
  // The worker's own attribute stays what it was.
  EXPECT_EQ(w->attribute("testbed_config"), w->testbed_config);
  // A null method is refused as well.
  EXPECT_THROW(w->expose("empty", nullptr), ValueError);
}

}  // namespace
}  // namespace plindo::glimmet::bases
