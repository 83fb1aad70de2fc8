/*
 * Tests the worker's option set through a parser built the way the worker builds it. The tests
 * cover help text under two program names, the order of options and groups, defaults, how each
 * value is converted, and which inputs fail. Each test sets the command line with CommandLineScope
 * before building the parser. The parser takes its program name from the basename of argv[0] and
 * parses the arguments after it.
 */
#include "options/baseopts.h"

#include <gtest/gtest.h>

#include "options/test_support.h"
#include "support/exceptions.h"
#include "support/utils.h"

namespace plindo::glimmet::baseopts {
namespace {

using plindo::glimmet::testing::CommandLineScope;
using utils::ArgvQuotingParser;

// The worker's parser as its constructor builds it: help off, filled by the
// option set, under the program name of argv[0].
std::unique_ptr<ArgvQuotingParser> worker_parser() {
  // add_help is off, so the only help option is the suppressed -help flag from the option set.
  auto p = std::make_unique<ArgvQuotingParser>(utils::ParserSettings{.add_help = false});
  populate_base_vodavuv_parser(*p);
  return p;
}

TEST(BaseOpts, HelpOfAnOrchestratorCommandShowsItsOptions) {
  CommandLineScope cl({"/opt/bin/orchvodavuv"});
  auto p = worker_parser();
  // Under orchvodavuv, usage continuation lines align after the program name. The suppressed
  // -help, -testbed_file and -interactive appear nowhere.
  EXPECT_EQ(p->format_help(),
            "usage: orchvodavuv [-vodavuv_log_level {debug,info,warning,error,critical}]\n"
            "                   [-logical_testbed_file FILE]\n"
            "                   [-tb_yaml_output_file_name FILE]\n"
            "                   [-topology_name TOPOLOGY_NAME]\n"
            "\n"
            "Vodavuv Logging options:\n"
            "  -vodavuv_log_level {debug,info,warning,error,critical}\n"
            "                        Logging level for the bringup module.\n"
            "\n"
            "Vodavuv plindo Integration options:\n"
            "  -logical_testbed_file FILE\n"
            "                        User-specified testbed configuration that may contain\n"
            "                        actual static device configuration and logical device\n"
            "                        constraints. Logical devices are placeholders for\n"
            "                        actual devices.\n"
            "  -tb_yaml_output_file_name FILE\n"
            "                        The name of the synthesized plindo testbed YAML file\n"
            "                        that is created after a topology has been launched.\n"
            "  -topology_name TOPOLOGY_NAME\n"
            "                        Optional topology name.\n");
}

TEST(BaseOpts, UnderGlimmetOnlyTheTwoFileOptionsShow) {
  CommandLineScope cl({"/usr/bin/glimmet"});
  auto p = worker_parser();
  // Under glimmet the log level and topology name are hidden too, leaving only the two file
  // options. The usage fits on one line, and the now empty Logging group is not printed.
  EXPECT_EQ(p->format_usage(),
            "usage: glimmet [-logical_testbed_file FILE] [-tb_yaml_output_file_name FILE]\n");
  EXPECT_EQ(p->format_help(),
            "usage: glimmet [-logical_testbed_file FILE] [-tb_yaml_output_file_name FILE]\n"
            "\n"
            "Vodavuv plindo Integration options:\n"
            "  -logical_testbed_file FILE\n"
            "                        User-specified testbed configuration that may contain\n"
            "                        actual static device configuration and logical device\n"
            "                        constraints. Logical devices are placeholders for\n"
            "                        actual devices.\n"
            "  -tb_yaml_output_file_name FILE\n"
            "                        The name of the synthesized plindo testbed YAML file\n"
            "                        that is created after a topology has been launched.\n");
}

TEST(BaseOpts, OptionsAndGroupsInTheirOrder) {
  CommandLineScope cl({"orchvodavuv"});
  auto p = worker_parser();
  std::vector<std::string> options;
  for (const auto& a : p->actions()) options.push_back(a->option_strings.at(0));
  EXPECT_EQ(options,
            (std::vector<std::string>{"-help", "-vodavuv_log_level", "-testbed_file", "-logical_testbed_file",
                                      "-tb_yaml_output_file_name", "-topology_name", "-interactive"}));
  std::vector<std::string> titles;
  // The parser's default groups come first, and a group with no title reads as an empty string.
  for (const auto& g : p->action_groups()) titles.push_back(g->title.value_or(""));
  EXPECT_EQ(titles, (std::vector<std::string>{"positional arguments", "options", "Vodavuv Logging options",
                                              "Vodavuv plindo Integration options",
                                              "Vodavuv plindo Unit Test Enablement options"}));
  // -help was added to the parser directly, so it lands in the default options group at index 1.
  EXPECT_EQ(p->action_groups()[1]->actions().at(0)->dest, "help");
  for (const auto& a : p->actions()) {
    EXPECT_EQ(a->option_strings.size(), 1u);
    // Each dest is the option string minus its single leading dash, e.g. -topology_name is stored
    // under topology_name.
    EXPECT_EQ(a->dest, a->option_strings[0].substr(1));
  }
  // Index 3 is -logical_testbed_file. 176 is the length of its raw help, including the double and
  // trailing spaces that format_help collapses when it wraps.
  EXPECT_EQ(p->actions()[3]->help->size(), 176u);
}

TEST(BaseOpts, NothingGivenYieldsNullsAndHelpFalse) {
  // -loglevel is not a prefix of any option, so it and stray go to the extras instead of raising
  // an error.
  CommandLineScope cl({"orchvodavuv", "-loglevel", "info", "stray"});
  auto p = worker_parser();
  auto [ns, extras] = p->parse_known_args();
  EXPECT_EQ(ns, Node::map({{"help", false},
                           {"vodavuv_log_level", Node()},
                           {"testbed_file", Node()},
                           {"logical_testbed_file", Node()},
                           {"tb_yaml_output_file_name", Node()},
                           {"topology_name", Node()},
                           {"interactive", Node()}}));
  // parse_cli_args drops every null entry, so only help is left.
  EXPECT_EQ(utils::parse_cli_args(*p), Node::map({{"help", false}}));
}

TEST(BaseOpts, EveryOptionReachesItsDestination) {
  // -h is taken as the only option it prefixes, -help. -logical_testbed_file=l.yaml checks the
  // attached-value form.
  CommandLineScope cl({"orchvodavuv", "-h", "-vodavuv_log_level", "DEBUG", "-testbed_file", "tb.yaml",
                       "-logical_testbed_file=l.yaml", "-tb_yaml_output_file_name", "out.yaml",
                       "-topology_name", "topo", "-interactive", "False"});
  auto p = worker_parser();
  // -help only sets the flag: it prints nothing and ends nothing.
  ::testing::internal::CaptureStdout();
  Node args = utils::parse_cli_args(*p);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // DEBUG is lowered before the choices check, and the text False becomes a boolean through
  // literal_eval.
  EXPECT_EQ(args, Node::map({{"help", true},
                             {"vodavuv_log_level", "debug"},
                             {"testbed_file", "tb.yaml"},
                             {"logical_testbed_file", "l.yaml"},
                             {"tb_yaml_output_file_name", "out.yaml"},
                             {"topology_name", "topo"},
                             {"interactive", false}}));
}

// One -interactive input and the Node that literal_eval should give for it.
struct InteractiveCase {
  const char* text;
  Node expected;
};

class InteractiveTest : public ::testing::TestWithParam<InteractiveCase> {};

TEST_P(InteractiveTest, ReadsALiteral) {
  CommandLineScope cl({"orchvodavuv", "-interactive", GetParam().text});
  auto p = worker_parser();
  EXPECT_EQ(utils::parse_cli_args(*p).get("interactive"), GetParam().expected);
}

// Tuples and sets come back as lists, and the set {1, 1} collapses to a single element.
INSTANTIATE_TEST_SUITE_P(Literals, InteractiveTest,
                         ::testing::Values(InteractiveCase{"True", Node(true)},
                                           InteractiveCase{"False", Node(false)},
                                           InteractiveCase{"0", Node(0)}, InteractiveCase{"2.5", Node(2.5)},
                                           InteractiveCase{"'yes'", Node("yes")},
                                           InteractiveCase{"[1, 'a']", Node::list({1, "a"})},
                                           InteractiveCase{"(1, 2)", Node::list({1, 2})},
                                           InteractiveCase{"{'on': True}", Node::map({{"on", true}})},
                                           InteractiveCase{"{1, 1}", Node::list({1})},
                                           // None is a value too, and parse_cli_args leaves it out.
                                           InteractiveCase{"None", Node()}));

// Arguments that follow the program name, and the exact error message expected for them.
struct RefusedCase {
  std::vector<std::string> args;
  const char* message;
};

class RefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedTest, FailsTheParse) {
  std::vector<std::string> args{"orchvodavuv"};
  // Prepending the program name makes every expected message start with orchvodavuv.
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  CommandLineScope cl(args);
  auto p = worker_parser();
  try {
    utils::parse_cli_args(*p);
    // Reached only if parsing returns without throwing.
    FAIL() << "no error";
  } catch (const exceptions::ArgsParseError& e) {
    // The message carries the program name, the option and the reason, so it is compared whole.
    EXPECT_EQ(e.message(), GetParam().message);
  }
}

// A bare word is not a literal, and neither is a call expression. A value containing a single
// quote is shown in double quotes. A missing value and an unknown choice fail too.
INSTANTIATE_TEST_SUITE_P(
    BadValues, RefusedTest,
    ::testing::Values(
        RefusedCase{{"-interactive", "yes"},
                    "orchvodavuv: error: argument -interactive: invalid literal_eval value: 'yes'"},
        RefusedCase{
            {"-interactive", "__import__('os')"},
            "orchvodavuv: error: argument -interactive: invalid literal_eval value: \"__import__('os')\""},
        RefusedCase{{"-vodavuv_log_level", "verbose"},
                    "orchvodavuv: error: argument -vodavuv_log_level: invalid choice: 'verbose' (choose from "
                    "'debug', "
                    "'info', 'warning', 'error', 'critical')"},
        RefusedCase{{"-topology_name"},
                    "orchvodavuv: error: argument -topology_name: expected one argument"}));

}  // namespace
}  // namespace plindo::glimmet::baseopts
