// Construction of the bring-up manager: which orchestrator class runs, where
// the clean configuration comes from, the log level and the command line.
#include <gtest/gtest.h>

#include "schema/schema.h"
#include "support/exceptions.h"
#include "upstager/test_support.h"

namespace plindo::glimmet::upstager {
namespace {

// Not an orchestrator at all.
class NotAWorker : public bases::BaseCleaner {};
PLINDO_REGISTER_CLASS(NotAWorker, bases::BaseCleaner, "glimmet_tests.upstager.NotAWorker");

// Builds clean configurations whose orchestrator sections the manager's constructor reads and
// edits in place.
class Construct : public testing::UpstagerTest {
 protected:
  static Node orchestrator_class() { return schema::translate(testing::kOrchestrator); }

  // First carries the class and a "warning" log level, Second only the class, so the tests can
  // tell which section construction takes and strips.
  static Node clean_config(Node cls = orchestrator_class()) {
    Node section = Node::map({{"class", cls}, {"log_level", "warning"}});
    return Node::map({{"cleaners", Node::map()},
                      {"devices", Node::map()},
                      {"vodavuv", Node::map({{"First", section}, {"Second", Node::map({{"class", cls}})}})}});
  }
};

// Construction takes the class from the first section and removes it from the caller's own node. A
// second manager built from the same configuration therefore finds no class.
TEST_F(Construct, TheSectionsClassRunsAndLeavesTheSection) {
  Node config = clean_config();
  VodavUvArgs a;
  a.clean_config = config;
  a.kwargs = Node::map({{"interactive", true}, {"testbed_file", "tb.yaml"}});
  VodavUv mgr(a);
  EXPECT_EQ(mgr.bring_up_class, orchestrator_class());
  // The caller's own first entry lost `class`; the others keep theirs.
  EXPECT_FALSE(config["vodavuv"]["First"].contains("class"));
  EXPECT_TRUE(config["vodavuv"]["Second"].contains("class"));
  // The base-class statics must be the caller's nodes themselves, so the check uses same() rather
  // than equality.
  EXPECT_TRUE(bases::VodavUvBase::vodavuv_clean_config.same(config["vodavuv"]["First"]));
  EXPECT_TRUE(bases::VodavUvBase::clean_config.same(config));
  // The section's level applies.
  EXPECT_EQ(log.level(), plindo::log::WARNING);
  EXPECT_EQ(mgr.vodavuv_kwargs, Node::map({{"interactive", true}, {"testbed_file", "tb.yaml"}}));
  EXPECT_FALSE(mgr._isserverstarted);
  EXPECT_EQ(mgr._svr_process, nullptr);
  // No server is started by construction: the flag is false, the process is null and the port is
  // 0.
  EXPECT_EQ(mgr._serverport(), 0);

  // A second manager from the same configuration finds no class any more.
  VodavUvArgs again;
  again.clean_config = config;
  auto e = raised([&] { VodavUv second(again); });
  EXPECT_EQ(plindo::exception_type_name(e), "NoOrchestratorSpecified");
}

// Command-line values replace both the arguments and the section. The level "ERROR" is stored
// lowercased, and the unknown "-other x" does not fail construction.
TEST_F(Construct, TheCommandLineWinsOverArgumentsAndSection) {
  plindo::sys::set_argv(std::vector<std::string>{"prog", "-orchestrator", testing::kOrchestrator,
                                                 "-vodavuv_log_level", "ERROR", "-other", "x"});
  Node config = clean_config();
  VodavUvArgs a;
  // The command line replaces this before any import is tried, so the bad path never fails.
  a.orchestrator = Node("no.such.Orchestrator");  // never resolved
  a.vodavuv_log_level = Node("debug");
  a.clean_config = config;
  VodavUv mgr(a);
  EXPECT_EQ(mgr.orchestrator, Node(testing::kOrchestrator));
  EXPECT_EQ(mgr.vodavuv_log_level, Node("error"));
  EXPECT_EQ(log.level(), plindo::log::ERROR);
  // The section still loses its class even though the command line named the orchestrator.
  EXPECT_FALSE(config["vodavuv"]["First"].contains("class"));
}

// The text "None" counts as no level, so the level stays at INFO. Without a configuration, the
// clean-config static stays null and the section is an empty map.
TEST_F(Construct, LevelNoneMeansNotGiven) {
  VodavUvArgs a = args();
  a.vodavuv_log_level = Node("None");
  VodavUv mgr(a);
  EXPECT_TRUE(mgr.vodavuv_log_level.is_null());
  EXPECT_EQ(log.level(), plindo::log::INFO);
  EXPECT_TRUE(bases::VodavUvBase::clean_config.is_null());
  EXPECT_EQ(bases::VodavUvBase::vodavuv_clean_config, Node::map());
}

// An empty configuration lets the file be read. Its section names the class under "module", and
// that key is removed, leaving only log_level.
TEST_F(Construct, TheCleanFileIsReadOnlyWithoutAConfiguration) {
  std::string path = write_file("clean.yaml", std::string("cleaners: {}\nvodavuv:\n  Orch:\n    module: ") +
                                                  testing::kOrchestrator + "\n    log_level: debug\n");
  VodavUvArgs a;
  a.clean_file = Node(path);
  a.clean_config = Node::map();  // empty counts as none
  VodavUv mgr(a);
  EXPECT_EQ(mgr.bring_up_class, orchestrator_class());
  EXPECT_EQ(bases::VodavUvBase::vodavuv_clean_config, Node::map({{"log_level", "debug"}}));

  VodavUvArgs given;
  // With a configuration given, the missing file is never opened, so nothing is thrown.
  given.clean_file = Node(dir + "/missing.yaml");
  given.clean_config = clean_config();
  EXPECT_NO_THROW(VodavUv{given});
}

// A null message means only the exception type is checked.
struct FailureCase {
  const char* name;
  std::function<void(VodavUvArgs&)> set;
  const char* type;
  const char* message;
};

TEST_F(Construct, Failures) {
  const FailureCase cases[] = {
      {"nothing named", [](VodavUvArgs&) {}, "NoOrchestratorSpecified", nullptr},
      {"bad path", [](VodavUvArgs& a) { a.orchestrator = Node("glimmet_tests.nowhere.Thing"); }, "Exception",
       "Could not import bringup class."},
      {"not a worker", [](VodavUvArgs& a) { a.orchestrator = Node("glimmet_tests.upstager.NotAWorker"); },
       "Exception",
       "The specified bringup class <class 'glimmet_tests.upstager.NotAWorker'> does not inherit from "
       "VodavUvWorkerBase as required."},
      {"section not a mapping", [](VodavUvArgs& a) { a.vodavuv_clean_config = Node("text"); }, "TypeError",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VodavUvArgs a;
    c.set(a);
    auto e = raised([&] { VodavUv mgr(a); });
    // Stops the remaining cases if construction did not raise.
    ASSERT_TRUE(e);
    EXPECT_EQ(plindo::exception_type_name(e), c.type);
    if (c.message) {
      EXPECT_EQ(plindo::exception_message(e), c.message);
    }
  }
}

// An invalid level makes the parser print its usage to stdout before ArgsParseError is raised.
TEST_F(Construct, ABadCommandLinePrintsTheUsage) {
  plindo::sys::set_argv(std::vector<std::string>{"prog", "-vodavuv_log_level", "loud"});
  ::testing::internal::CaptureStdout();
  auto e = raised([&] { VodavUv mgr(args()); });
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(plindo::exception_type_name(e), "ArgsParseError");
  EXPECT_NE(out.find("usage:"), std::string::npos);
}

TEST_F(Construct, HelpFragments) {
  VodavUv mgr(args());
  utils::ArgvQuotingParser::Settings s;
  s.add_help = false;
  s.prog = "prog";
  utils::ArgvQuotingParser parser(s);
  parser.add_argument("-a", {.help = "the a"});
  mgr._update_help(parser);
  // The usage fragment is a newline, a 12-space indent and the option; the help fragment leaves
  // out the parser's own usage line.
  EXPECT_EQ(mgr.manager_cli_usage_details, Node::list({"\n", std::string(12, ' '), "[-a A]"}));
  ASSERT_EQ(mgr.manager_cli_help_details.size(), 1u);
  EXPECT_EQ(mgr.manager_cli_help_details[size_t{0}].as_str().find("usage"), std::string::npos);
  // The usage stays suppressed: a second merge adds the help text only.
  mgr._update_help(parser);
  EXPECT_EQ(mgr.manager_cli_usage_details.size(), 3u);
  EXPECT_EQ(mgr.manager_cli_help_details.size(), 2u);

  // The manager's own options are all hidden: its usage has no "[".
  mgr.update_help();
  // Every manager option is hidden, so update_help adds no usage fragment.
  EXPECT_EQ(mgr.manager_cli_usage_details.size(), 3u);
}

}  // namespace
}  // namespace plindo::glimmet::upstager
