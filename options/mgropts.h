// The bring-up manager's option set.
#pragma once

#include "support/argparse.h"

namespace plindo::glimmet::mgropts {

// The package-wide marker that this module belongs to the package.
inline constexpr bool glimmet_infra = true;

// Adds the manager's options, all hidden: "Clean" (-clean_file),
// -vodavuv_log_level on the parser itself, and "Vodavuv Orchestrator
// selection" (-orchestrator). Errors of the parser reach the caller.
void populate_upstager_parser(utils::ArgvQuotingParser& parser);

}  // namespace plindo::glimmet::mgropts
