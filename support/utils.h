// The package's utilities: reading the process's command line with a parser,
// the device-set text, logical-to-actual names in clean definitions, and the
// help rule for bring-up options. The live-worker registry lives beside them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/node.h"
#include "support/argparse.h"
#include "support/live_workers.h"

namespace plindo::topology {
class Testbed;
}

namespace plindo::glimmet::utils {

// Parses the process's argument list (plindo::sys::argv() without argv[0])
// with `parser`; words the parser does not know pass through unreported.
// Returns a mapping of destination to value for every option whose value,
// given or defaulted, is not null. A bad command line raises
// exceptions::ArgsParseError; a help action raises plindo::SystemExit{0}.
Node parse_cli_args(ArgvQuotingParser& parser);
// parse_cli_args for the bring-up option sets: on a failure the parser's
// usage is printed before the error goes on, so the user sees what it takes.
Node parse_cli_args_or_usage(ArgvQuotingParser& parser);

// The device sets to clean: a list of sets, each a list of device names.
// Accepts the device-set text ("[[dev1, dev2], dev3]"; inside the outer
// brackets a bare name is a set of one; without outer brackets, "dev1 dev2",
// the names are one set, cleaned together), a list (of names, each a set of
// one, or of lists of names; a list of words that spell such a text between
// them, as typed after -clean_devices, is read as that text), or null (gives
// null). An empty text or list gives an empty list. Raises plindo::ValueError
// naming the text for a malformed one (unbalanced brackets, nesting deeper
// than sets, an empty name).
Node validate_clean_devices(const Node& value);

// The help value of a bring-up option: SUPPRESS when the running program is
// the glimmet command itself (base name of argv[0] exactly "glimmet", whose
// consolidated help gives the options the user is meant to set), else `text`.
std::string help_suppress_glimmet(const std::string& text);

// The names of the devices of `testbed` whose `alias` is `name` (a launched
// device carries its logical name as alias), in testbed order.
std::vector<std::string> devices_with_alias(const plindo::topology::Testbed& testbed,
                                            const std::string& name);

// Rewrites in place, in each clean definition's `devices` list, every name
// that is not a device of `testbed` but is the alias of exactly one of its
// devices (a launched device carries its logical name as `alias`) to that
// device's actual name. Other names stay as they are. Definitions without a
// `devices` list are passed over.
void update_cleandefs_with_actual_device_names(const plindo::topology::Testbed& testbed,
                                               const std::vector<Node>& cleandefs);

template <class... Defs>
void update_cleandefs_with_actual_device_names(const plindo::topology::Testbed& testbed, const Node& first,
                                               const Defs&... rest) {
  update_cleandefs_with_actual_device_names(testbed, std::vector<Node>{first, rest...});
}

}  // namespace plindo::glimmet::utils
