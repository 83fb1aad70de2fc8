/*
 * Registers the bring-up worker's command-line options on a parser the caller owns, in a fixed
 * order that the tests check. A hidden -help flag goes on the parser itself, then three titled
 * groups follow. Values are checked when parsing: -vodavuv_log_level is lower-cased before it is
 * matched against its choices, and -interactive is read as a literal.
 */
#include "options/baseopts.h"

#include <vector>

#include "host/strings.h"
#include "support/literal.h"
#include "support/utils.h"

namespace plindo::glimmet::baseopts {

using utils::ArgvQuotingParser;
using utils::SUPPRESS;

void populate_base_vodavuv_parser(ArgvQuotingParser& parser) {
  // Choices are compared after the force_lower_str converter runs, so DEBUG becomes debug and
  // passes, while verbose is refused.
  const std::vector<Node> log_levels{"debug", "info", "warning", "error", "critical"};

  // Added to the parser rather than to a group, so it falls into the default options group.
  // store_true only records the flag and prints nothing, leaving the caller to act on it.
  parser.add_argument("-help", {.action = "store_true", .help = SUPPRESS, .dest = "help"});

  auto& logging = parser.add_argument_group("Vodavuv Logging options");
  logging.add_argument("-vodavuv_log_level",
                       {.type = {"force_lower_str", &plindo::utils::strings::force_lower_str},
                        .choices = log_levels,
                        .help = utils::help_suppress_glimmet("Logging level for the bringup module."),
                        .dest = "vodavuv_log_level"});

  auto& integration = parser.add_argument_group("Vodavuv plindo Integration options");
  integration.add_argument("-testbed_file", {.help = SUPPRESS, .metavar = "FILE", .dest = "testbed_file"});
  integration.add_argument(
      "-logical_testbed_file",
      {.help = "User-specified testbed configuration that may contain actual static device "
               "configuration and logical device constraints.  Logical devices are "
               "placeholders for actual devices.  ",
       .metavar = "FILE",
       .dest = "logical_testbed_file"});
  integration.add_argument(
      "-tb_yaml_output_file_name",
      {.help = "The name of the synthesized plindo testbed YAML file that is created after a "
               "topology has been launched.",
       .metavar = "FILE",
       .dest = "tb_yaml_output_file_name"});
  // help_suppress_glimmet hides this option, like the log level, from usage and help when the
  // program name is glimmet.
  integration.add_argument("-topology_name", {.help = utils::help_suppress_glimmet("Optional topology name."),
                                              .dest = "topology_name"});

  auto& unit_test = parser.add_argument_group("Vodavuv plindo Unit Test Enablement options");
  unit_test.add_argument(
      "-interactive",
      {.type = {"literal_eval", &utils::literal_eval}, .help = SUPPRESS, .dest = "interactive"});
}

}  // namespace plindo::glimmet::baseopts
