/*
 * Registers three hidden options on the caller's parser: a clean file in its own "Clean" group, a
 * log level added to the parser itself, and an orchestrator name in its own group.
 */
#include "options/mgropts.h"

#include <vector>

#include "host/strings.h"

namespace plindo::glimmet::mgropts {

using utils::ArgvQuotingParser;
using utils::SUPPRESS;

void populate_upstager_parser(ArgvQuotingParser& parser) {
  const std::vector<Node> log_levels{"debug", "info", "warning", "error", "critical"};

  auto& clean = parser.add_argument_group("Clean");
  clean.add_argument("-clean_file", {.help = SUPPRESS, .metavar = "FILE", .dest = "clean_file"});

  // force_lower_str runs on the value before it is checked against log_levels, so "DEBUG" is
  // accepted and stored as "debug".
  parser.add_argument("-vodavuv_log_level",
                      {.type = {"force_lower_str", &plindo::utils::strings::force_lower_str},
                       .choices = log_levels,
                       .help = SUPPRESS,
                       .dest = "vodavuv_log_level"});

  auto& orchestrator = parser.add_argument_group("Vodavuv Orchestrator selection");
  orchestrator.add_argument("-orchestrator", {.help = SUPPRESS, .dest = "orchestrator"});
}

}  // namespace plindo::glimmet::mgropts
