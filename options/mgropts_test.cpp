/*
 * Tests the manager's option set. The checks cover that none of its options shows in usage or
 * help, the order of its options and groups, and that a level name is lower-cased before it is
 * checked, just as the worker's base set does. They also check that one shared command line is
 * split between the manager's and the worker's parses, each taking its own options and passing
 * over the rest. Every test sets the argument list through CommandLineScope before it builds a
 * parser, because parse_known_args and parse_cli_args are called with no arguments and read that
 * list.
 */
#include "options/mgropts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/strings.h"
#include "options/baseopts.h"
#include "options/test_support.h"
#include "support/exceptions.h"
#include "support/utils.h"

namespace plindo::glimmet::mgropts {
namespace {

using plindo::glimmet::testing::CommandLineScope;
using utils::ArgvQuotingParser;

std::unique_ptr<ArgvQuotingParser> manager_parser() {
  // Help is off, so the parser holds only the three manager options that the tests below count and
  // order.
  auto p = std::make_unique<ArgvQuotingParser>(utils::ParserSettings{.add_help = false});
  populate_upstager_parser(*p);
  return p;
}

TEST(MgrOpts, EveryOptionIsHidden) {
  // The usage line shows only the last part of argv[0]: "/usr/bin/glimmet" gives "usage: glimmet".
  CommandLineScope cl({"/usr/bin/glimmet"});
  auto p = manager_parser();
  // No "[" in the usage: the manager's set adds no usage fragment and no help.
  EXPECT_EQ(p->format_usage(), "usage: glimmet\n");
  EXPECT_EQ(p->format_help(), "usage: glimmet\n");
  // With the usage suppressed as well, nothing is left for the help to print.
  p->usage = utils::SUPPRESS;
  EXPECT_EQ(p->format_help(), "");
}

TEST(MgrOpts, OptionsAndGroupsInTheirOrder) {
  CommandLineScope cl({"glimmet"});
  auto p = manager_parser();
  std::vector<std::string> options;
  for (const auto& a : p->actions()) options.push_back(a->option_strings.at(0));
  EXPECT_EQ(options, (std::vector<std::string>{"-clean_file", "-vodavuv_log_level", "-orchestrator"}));
  const auto& groups = p->action_groups();
  // Four groups: the first two belong to the parser itself, and the log level, which is added
  // straight to the parser, is found in the second of them; the two named groups follow in the
  // order they were added.
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[1]->actions().at(0)->dest, "vodavuv_log_level");
  EXPECT_EQ(groups[2]->title, "Clean");
  EXPECT_EQ(groups[2]->actions().at(0)->metavar, "FILE");
  EXPECT_EQ(groups[3]->title, "Vodavuv Orchestrator selection");
  EXPECT_EQ(groups[3]->actions().at(0)->dest, "orchestrator");
}

TEST(MgrOpts, NothingGivenYieldsNothing) {
  // "-loglevel" is not a manager option, so it is left aside. Every dest then stays null, and
  // parse_cli_args returns an empty map, so unset options do not appear in its result.
  CommandLineScope cl({"glimmet", "-loglevel", "debug"});
  auto p = manager_parser();
  auto [ns, extras] = p->parse_known_args();
  EXPECT_EQ(ns, Node::map({{"clean_file", Node()}, {"vodavuv_log_level", Node()}, {"orchestrator", Node()}}));
  EXPECT_EQ(utils::parse_cli_args(*p), Node::map());
}

TEST(MgrOpts, LevelIsLowerCasedThenChecked) {
  {
    CommandLineScope cl({"glimmet", "-vodavuv_log_level", "DEBUG"});
    auto p = manager_parser();
    EXPECT_EQ(utils::parse_cli_args(*p), Node::map({{"vodavuv_log_level", "debug"}}));
  }
  {
    CommandLineScope cl({"glimmet", "-vodavuv_log_level", "loud"});
    auto p = manager_parser();
    // "loud" is still "loud" after lower-casing, so the choices check refuses it.
    EXPECT_THROW(utils::parse_cli_args(*p), exceptions::ArgsParseError);
  }
}

// One level name as typed, and the value both option sets should store for it.
struct LevelCase {
  const char* given;
  const char* expected;  // null: both sets refuse it
};

class LevelNameTest : public ::testing::TestWithParam<LevelCase> {};

// Both sets lower-case the name first and check it afterwards.
TEST_P(LevelNameTest, BothSetsReadTheSameLevel) {
  // This argv[0] differs from the other tests, so the expected message prefix "orchvodavuv:" shows
  // that the program name in errors comes from it.
  CommandLineScope cl({"/opt/bin/orchvodavuv", "-vodavuv_log_level", GetParam().given});
  auto manager = manager_parser();
  ArgvQuotingParser worker({.add_help = false});
  baseopts::populate_base_vodavuv_parser(worker);
  for (ArgvQuotingParser* p : {manager.get(), &worker}) {
    if (GetParam().expected) {
      EXPECT_EQ(utils::parse_cli_args(*p).get("vodavuv_log_level"), Node(GetParam().expected));
    } else {
      try {
        utils::parse_cli_args(*p);
        ADD_FAILURE() << GetParam().given << " was accepted";
      } catch (const exceptions::ArgsParseError& e) {
        // The message quotes the lower-cased name, which is the value that was checked: "WARN" is
        // reported as 'warn'.
        EXPECT_EQ(e.message(), "orchvodavuv: error: argument -vodavuv_log_level: invalid choice: " +
                                   Node(plindo::utils::strings::force_lower_str(GetParam().given)).repr() +
                                   " (choose from 'debug', 'info', 'warning', 'error', 'critical')");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Names, LevelNameTest,
                         ::testing::Values(LevelCase{"DEBUG", "debug"}, LevelCase{"Info", "info"},
                                           LevelCase{"wArNiNg", "warning"}, LevelCase{"error", "error"},
                                           LevelCase{"CRITICAL", "critical"}, LevelCase{"WARN", nullptr},
                                           LevelCase{"verbose", nullptr}, LevelCase{"", nullptr}));

// One command line serves the front end, the manager and the worker: each
// parse takes its own options and passes over the others'.
TEST(OptionSets, EachParsePassesOverTheOthersOptions) {
  // The bracketed list spans three words. The worker must pass over all three as extras, unchanged
  // and in their order, along with every manager and front-end option.
  CommandLineScope cl({"/usr/bin/glimmet", "-clean_file", "clean.yaml", "-orchestrator", "mod.Orch",
                       "-logical_testbed_file", "logical.yaml", "-vodavuv_log_level", "DEBUG", "-loglevel",
                       "info", "-no_mail", "-clean_devices", "[[a,", "b],", "c]", "-pdb"});
  auto manager = manager_parser();
  EXPECT_EQ(utils::parse_cli_args(*manager), Node::map({{"clean_file", "clean.yaml"},
                                                        {"vodavuv_log_level", "debug"},
                                                        {"orchestrator", "mod.Orch"}}));
  ArgvQuotingParser worker({.add_help = false});
  baseopts::populate_base_vodavuv_parser(worker);
  // The worker's set reports its help flag even when it is not given, so "help" is false here
  // although the manager's result has no such key.
  EXPECT_EQ(
      utils::parse_cli_args(worker),
      Node::map({{"help", false}, {"vodavuv_log_level", "debug"}, {"logical_testbed_file", "logical.yaml"}}));
  auto [ns, extras] = worker.parse_known_args();
  EXPECT_THAT(extras,
              ::testing::ElementsAre("-clean_file", "clean.yaml", "-orchestrator", "mod.Orch", "-loglevel",
                                     "info", "-no_mail", "-clean_devices", "[[a,", "b],", "c]", "-pdb"));
}

TEST(OptionSets, AnAppendedHelpWordReachesTheWorker) {
  // "-h" is not a manager option, so the manager passes over it, and the worker, whose base set
  // defines help, reads it as true.
  CommandLineScope cl({"/usr/bin/glimmet", "-clean_file", "clean.yaml", "-h"});
  auto manager = manager_parser();
  EXPECT_EQ(utils::parse_cli_args(*manager), Node::map({{"clean_file", "clean.yaml"}}));
  ArgvQuotingParser worker({.add_help = false});
  baseopts::populate_base_vodavuv_parser(worker);
  EXPECT_EQ(utils::parse_cli_args(worker), Node::map({{"help", true}}));
}

}  // namespace
}  // namespace plindo::glimmet::mgropts
