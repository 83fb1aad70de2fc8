// The package's command-line parser: argparse's model and texts with options
// of one leading dash. One process argument list serves several parsers, so
// each parse passes the words it does not know on (parse_known_args), and an
// option may be abbreviated to any unique prefix ("-h" selects -help).
//
// Typical use:
//   ArgvQuotingParser parser({.add_help = false});
//   auto& group = parser.add_argument_group("Clean");
//   group.add_argument("-clean_file", {.help = SUPPRESS, .metavar = "FILE", .dest = "clean_file"});
//   auto [ns, extras] = parser.parse_known_args();
//
// A bad command line raises exceptions::ArgsParseError with "<prog>: error: <what>";
// the help action prints the help and raises plindo::SystemExit{0}.
#pragma once

#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/error.h"
#include "host/help_formatter.h"
#include "host/node.h"

namespace plindo::glimmet::utils {

using plindo::log::utils::FormatterClass;
using plindo::log::utils::Nargs;
using plindo::log::utils::SUPPRESS;

// A converter that raises this has its message shown as the parse error; a
// converter that raises plindo::ValueError or plindo::TypeError (or the
// standard invalid_argument / out_of_range) gives "invalid <name> value: 'x'".
PLINDO_ERROR(ArgumentTypeError, Error);
// A bad option definition met while adding it ("argument -x: conflicting
// option string: -x"). Parse failures are exceptions::ArgsParseError instead.
PLINDO_ERROR(ArgumentError, Error);

// A value converter: the option's text to its value. `name` is what the
// "invalid <name> value" message calls it.
struct ValueType {
  std::string name;
  std::function<Node(const std::string&)> convert;  // empty: the text itself

  ValueType() = default;
  ValueType(std::string n, std::function<Node(const std::string&)> f)
      : name(std::move(n)), convert(std::move(f)) {}
  // A bare callable, named "value" in messages.
  template <class F, class = std::enable_if_t<std::is_invocable_v<F, const std::string&>>>
  ValueType(F f)  // NOLINT(google-explicit-constructor)
      : name("value"), convert([f = std::move(f)](const std::string& s) { return Node(f(s)); }) {}

  explicit operator bool() const { return static_cast<bool>(convert); }
};

class ArgvQuotingParser;

// One option of a parser. Derive from it for an action class; the parser
// fills the fields from add_argument's settings before the first call.
class Action : public plindo::log::utils::ActionInfo {
 public:
  virtual ~Action() = default;

  // Takes the converted values: a single value for one-value options, a list
  // for "*", "+" and counts (empty for a flag). option_string is the option
  // as the parser resolved it.
  virtual void operator()(ArgvQuotingParser& parser, Node& ns, const Node& values,
                          const std::optional<std::string>& option_string) = 0;

  ValueType type;
};

using ActionFactory = std::function<std::shared_ptr<Action>()>;

// What to do with an option: "store" (the default), "store_true", "help", or
// an action class (action_class<MyAction>()).
class ActionKind {
 public:
  ActionKind() : name_("store") {}
  ActionKind(const char* name) : name_(name) {}             // NOLINT
  ActionKind(std::string name) : name_(std::move(name)) {}  // NOLINT
  explicit ActionKind(ActionFactory factory) : factory_(std::move(factory)) {}

  const std::string& name() const { return name_; }  // empty for an action class
  const ActionFactory& factory() const { return factory_; }

 private:
  std::string name_;
  ActionFactory factory_;
};

template <class A>
ActionKind action_class() {
  return ActionKind(ActionFactory([] { return std::make_shared<A>(); }));
}

// add_argument's named settings, in argparse's keyword order (designated
// initialisers must keep this order). Unset fields take argparse's defaults:
// dest from the option name without its dashes, default null (false for
// store_true), metavar from choices or the upper-cased dest.
struct Argument {
  ActionKind action{};
  std::optional<Nargs> nargs{};
  std::optional<Node> const_{};
  std::optional<Node> default_{};
  ValueType type{};
  std::optional<std::vector<Node>> choices{};  // checked after conversion
  bool required = false;
  std::optional<std::string> help{};  // text, or SUPPRESS to hide the option
  std::optional<std::string> metavar{};
  std::optional<std::string> dest{};
};

// The parser's construction settings, in argparse's order.
struct ParserSettings {
  std::optional<std::string> prog{};   // null: base name of the process's argv[0]
  std::optional<std::string> usage{};  // null: built from the options; SUPPRESS: none
  std::optional<std::string> description{};
  std::optional<std::string> epilog{};
  FormatterClass formatter_class{};  // empty: plain HelpFormatter
  bool add_help = true;              // -h/--help; this package always passes false
  bool allow_abbrev = true;
};

// A titled section of the help; its options belong to the parser as well.
class ArgumentGroup {
 public:
  ArgumentGroup(ArgvQuotingParser* parser, std::optional<std::string> title,
                std::optional<std::string> description)
      : title(std::move(title)), description(std::move(description)), parser_(parser) {}

  Action& add_argument(std::vector<std::string> option_strings, Argument settings = {});
  Action& add_argument(const char* option_string, Argument settings = {}) {
    return add_argument(std::vector<std::string>{option_string}, std::move(settings));
  }

  const std::vector<Action*>& actions() const { return actions_; }

  std::optional<std::string> title;
  std::optional<std::string> description;

 private:
  friend class ArgvQuotingParser;
  ArgvQuotingParser* parser_;
  std::vector<Action*> actions_;
};

class ArgvQuotingParser {
 public:
  using Settings = ParserSettings;

  explicit ArgvQuotingParser(Settings settings = {});
  ArgvQuotingParser(const ArgvQuotingParser&) = delete;
  ArgvQuotingParser& operator=(const ArgvQuotingParser&) = delete;
  virtual ~ArgvQuotingParser() = default;

  // Options added here go to the default "options" section. Raises
  // plindo::ValueError for a bad option name or settings (options take one
  // leading dash or two; there are no positional arguments) and ArgumentError
  // when an option name is taken.
  Action& add_argument(std::vector<std::string> option_strings, Argument settings = {});
  Action& add_argument(const char* option_string, Argument settings = {}) {
    return add_argument(std::vector<std::string>{option_string}, std::move(settings));
  }
  // The group lives as long as the parser.
  ArgumentGroup& add_argument_group(std::optional<std::string> title = std::nullopt,
                                    std::optional<std::string> description = std::nullopt);

  // Parses args (null: the process's argument list without argv[0]) into
  // `ns` (null: a new mapping), setting every destination to its default
  // first. Returns the namespace and the words no option claimed, in order.
  std::pair<Node, std::vector<std::string>> parse_known_args(
      const std::optional<std::vector<std::string>>& args = std::nullopt, Node ns = Node());

  std::string format_usage() const;
  std::string format_help() const;
  void print_usage(std::ostream& out = std::cout) const;
  void print_help(std::ostream& out = std::cout) const;

  // Raises exceptions::ArgsParseError("<prog>: error: <message>").
  [[noreturn]] virtual void error(const std::string& message) const;
  // Writes the message (if any) to stderr and raises plindo::SystemExit{status}.
  [[noreturn]] void exit(int status = 0, const std::optional<std::string>& message = std::nullopt) const;

  const std::vector<std::shared_ptr<Action>>& actions() const { return actions_; }
  // The sections in help order: "positional arguments", "options", then the added groups.
  const std::vector<std::unique_ptr<ArgumentGroup>>& action_groups() const { return groups_; }

  // argparse's settable attributes.
  std::string prog;
  std::optional<std::string> usage;
  std::optional<std::string> description;
  std::optional<std::string> epilog;
  FormatterClass formatter_class;
  bool allow_abbrev = true;

 private:
  friend class ArgumentGroup;
  struct OptionTuple;
  Action& add_action(ArgumentGroup& group, std::vector<std::string> option_strings, Argument settings);
  std::unique_ptr<plindo::log::utils::HelpFormatter> make_formatter() const;
  std::vector<const plindo::log::utils::ActionInfo*> action_infos() const;
  std::optional<OptionTuple> parse_optional(const std::string& arg) const;
  std::vector<OptionTuple> get_option_tuples(const std::string& arg) const;
  Node get_values(const Action& action, std::vector<std::string> arg_strings) const;
  Node get_value(const Action& action, const std::string& arg) const;
  void check_value(const Action& action, const Node& value) const;

  std::vector<std::shared_ptr<Action>> actions_;
  std::vector<std::pair<std::string, Action*>> option_string_actions_;  // in order of addition
  std::vector<std::unique_ptr<ArgumentGroup>> groups_;
  ArgumentGroup* positionals_;
  ArgumentGroup* optionals_;
  bool has_negative_number_optionals_ = false;
};

// Appends the parser's share of a consolidated help: its usage from the first
// "[" on, after a line break and an indent as wide, in characters, as what
// comes before it, to `usages`; then, with the usage line suppressed, its
// help text (when there is one) to `helps`.
void append_help_fragments(ArgvQuotingParser& parser, Node& usages, Node& helps);

}  // namespace plindo::glimmet::utils
