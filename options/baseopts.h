// The bring-up worker's option set.
#pragma once

#include "support/argparse.h"

namespace plindo::glimmet::baseopts {

// The package-wide marker that this module belongs to the package.
inline constexpr bool glimmet_infra = true;

// Adds the worker's options and their groups to `parser`: -help (hidden
// flag), "Vodavuv Logging options" (-vodavuv_log_level), "Vodavuv plindo
// Integration options" (-testbed_file, -logical_testbed_file,
// -tb_yaml_output_file_name, -topology_name) and "Vodavuv plindo Unit Test
// Enablement options" (-interactive, a literal). Errors of the parser reach
// the caller; options added before them stay.
void populate_base_vodavuv_parser(utils::ArgvQuotingParser& parser);

}  // namespace plindo::glimmet::baseopts
