/*
 * Parses command-line words into a Node map for options only. add_action checks the option
 * strings, derives dest, builds a store, store_true, help or factory-made Action, and indexes it
 * under each option string. parse_known_args fills defaults and classifies each word with
 * parse_optional. It then walks the words, with consume_optional sizing each option's values
 * through match_argument and converting them through get_values. Words that no action claims come
 * back as extras. Per-option failures travel as OptionError and leave through error() as
 * ArgsParseError, and help and usage text are built by a HelpFormatter from the groups' actions.
 */
#include "support/argparse.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>
#include <tuple>

#include "host/strings.h"
#include "host/sys.h"
#include "support/exceptions.h"

namespace plindo::glimmet::utils {

namespace {

using plindo::log::utils::ActionInfo;
using plindo::log::utils::HelpFormatter;

// Stores the converted values under dest, replacing any earlier value, so a repeated option keeps
// its last occurrence.
class StoreAction : public Action {
 public:
  void operator()(ArgvQuotingParser&, Node& ns, const Node& values,
                  const std::optional<std::string>&) override {
    ns[dest] = values;
  }
};

// Takes no words (nargs 0), defaults to false and sets true; add_action may still override
// default_ afterwards.
class StoreTrueAction : public Action {
 public:
  StoreTrueAction() {
    nargs = Nargs(0);
    const_ = Node(true);
    default_ = Node(false);
  }
  void operator()(ArgvQuotingParser&, Node& ns, const Node&, const std::optional<std::string>&) override {
    ns[dest] = const_;
  }
};

// Its SUPPRESS default keeps dest out of the namespace, because parse_known_args skips suppressed
// defaults. Running it prints help and then throws SystemExit through parser.exit.
class HelpAction : public Action {
 public:
  HelpAction() {
    nargs = Nargs(0);
    default_ = Node(SUPPRESS);
  }
  void operator()(ArgvQuotingParser& parser, Node&, const Node&, const std::optional<std::string>&) override {
    parser.print_help();
    parser.exit();
  }
};

// A failure tied to one option; the parse turns it into the parser's error.
struct OptionError {
  std::string message;
};

// Joins all option strings with "/", e.g. {"-v", "--verbose"} gives "-v/--verbose"; with none, it
// uses the metavar unless it is SUPPRESS, else dest.
std::string action_name(const Action& action) {
  if (!action.option_strings.empty()) {
    std::string out;
    for (size_t i = 0; i < action.option_strings.size(); ++i) {
      if (i) out += "/";
      out += action.option_strings[i];
    }
    return out;
  }
  if (action.metavar && *action.metavar != SUPPRESS) return *action.metavar;
  return action.dest;
}

// Every per-option message is prefixed "argument NAME: " here; parse_known_args adds the program
// prefix later.
[[noreturn]] void option_error(const Action& action, const std::string& message) {
  throw OptionError{"argument " + action_name(action) + ": " + message};
}

// ^-\d+$|^-\d*\.\d+$
bool looks_like_negative_number(const std::string& s) {
  // Examples: "-5", "-.5" and "-1.25" match; "-", "-x" and "-1." do not ("-1." reaches the dot,
  // then finds no fraction digits).
  if (s.size() < 2 || s[0] != '-') return false;
  size_t i = 1;
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i == s.size()) return digits > 0;
  if (s[i] != '.') return false;
  ++i;
  size_t frac = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac;
  return i == s.size() && frac > 0;
}

bool is_suppress(const Node& n) { return n.is_str() && n.as_str() == SUPPRESS; }

}  // namespace

// One candidate reading of a word as an option, with the value text glued to it, if any, in
// explicit_arg.
struct ArgvQuotingParser::OptionTuple {
  Action* action = nullptr;  // null: looks like an option, but none of ours
  std::string option_string;
  bool sep = false;  // the explicit value came after "="
  std::optional<std::string> explicit_arg;
};

// ---------------------------------------------------------------- groups

Action& ArgumentGroup::add_argument(std::vector<std::string> option_strings, Argument settings) {
  // Goes through the parser so the conflict check and the option index are shared by all groups.
  return parser_->add_action(*this, std::move(option_strings), std::move(settings));
}

// ---------------------------------------------------------------- parser

ArgvQuotingParser::ArgvQuotingParser(Settings settings)
    : usage(std::move(settings.usage)),
      description(std::move(settings.description)),
      epilog(std::move(settings.epilog)),
      formatter_class(std::move(settings.formatter_class)),
      allow_abbrev(settings.allow_abbrev) {
  // Without an explicit prog, the base name of argv[0] is used, or an empty name when argv is
  // empty.
  if (settings.prog) {
    prog = *settings.prog;
  } else {
    const auto& args = plindo::sys::argv();
    prog = args.empty() ? "" : plindo::sys::base_name(args[0]);
  }
  // The two default groups come first, so they lead the help sections; only the options group ever
  // receives actions from add_argument.
  positionals_ = &add_argument_group("positional arguments");
  optionals_ = &add_argument_group("options");
  if (settings.add_help) {
    add_argument({"-h", "--help"}, {.action = "help", .help = "show this help message and exit"});
  }
}

ArgumentGroup& ArgvQuotingParser::add_argument_group(std::optional<std::string> title,
                                                     std::optional<std::string> description) {
  groups_.push_back(std::make_unique<ArgumentGroup>(this, std::move(title), std::move(description)));
  return *groups_.back();
}

Action& ArgvQuotingParser::add_argument(std::vector<std::string> option_strings, Argument settings) {
  return add_action(*optionals_, std::move(option_strings), std::move(settings));
}

Action& ArgvQuotingParser::add_action(ArgumentGroup& group, std::vector<std::string> option_strings,
                                      Argument settings) {
  // Every option string must be non-empty and start with '-'; those whose second character is '-'
  // count as long options.
  if (option_strings.empty()) throw ValueError("an option needs at least one option string");
  std::vector<std::string> long_options;
  for (const auto& o : option_strings) {
    if (o.empty() || o[0] != '-') {
      throw ValueError("invalid option string " + py_repr_str(o) +
                       ": must start with a character '-' (positional arguments are not supported)");
    }
    if (o.size() > 1 && o[1] == '-') long_options.push_back(o);
  }

  std::string dest;
  if (settings.dest) {
    dest = *settings.dest;
  } else {
    // dest comes from the first long option, else the first string, with leading dashes stripped
    // and '-' turned into '_': {"-n", "--dry-run"} gives "dry_run", {"-v"} gives "v". A string of
    // dashes only cannot give a dest.
    std::string from = long_options.empty() ? option_strings[0] : long_options[0];
    size_t start = from.find_first_not_of('-');
    if (start == std::string::npos) {
      throw ValueError("dest= is required for options like " + py_repr_str(option_strings[0]));
    }
    dest = from.substr(start);
    std::replace(dest.begin(), dest.end(), '-', '_');
  }

  std::shared_ptr<Action> action;
  const ActionKind& kind = settings.action;
  // A factory takes precedence over the action name.
  if (kind.factory()) {
    action = kind.factory()();
    if (!action) throw ValueError("the action class made no action");
  } else if (kind.name() == "store") {
    action = std::make_shared<StoreAction>();
  } else if (kind.name() == "store_true" || kind.name() == "help") {
    // These settings are rejected before the action is built, so store_true keeps nargs 0 and
    // const true.
    if (settings.nargs || settings.const_ || settings.type || settings.choices || settings.metavar) {
      throw TypeError("the " + kind.name() + " action takes none of nargs, const, type, choices, metavar");
    }
    if (kind.name() == "store_true") {
      action = std::make_shared<StoreTrueAction>();
    } else {
      action = std::make_shared<HelpAction>();
    }
  } else {
    throw ValueError("unknown action \"" + kind.name() + "\"");
  }

  // Settings are copied over the constructor's values, so an explicit default replaces, for
  // example, StoreTrueAction's false.
  action->option_strings = option_strings;
  action->dest = dest;
  if (settings.nargs) action->nargs = *settings.nargs;
  if (settings.const_) action->const_ = *settings.const_;
  if (settings.default_) action->default_ = *settings.default_;
  if (settings.type) action->type = settings.type;
  if (settings.choices) action->choices = settings.choices;
  if (settings.required) action->required = true;
  if (settings.help) action->help = settings.help;
  if (settings.metavar) action->metavar = settings.metavar;
  // Checked after nargs is applied, so a store action given nargs 0 is refused.
  if (!kind.factory() && kind.name() == "store" && action->nargs.is_flag()) {
    throw ValueError(
        "nargs for store actions must be != 0; if you have nothing to store, actions such as store true or "
        "store "
        "const may be more appropriate");
  }

  // All conflicts are checked before anything is registered, so a failing call leaves the parser
  // unchanged.
  for (const auto& o : option_strings) {
    for (const auto& [existing, _] : option_string_actions_) {
      if (existing == o)
        throw ArgumentError("argument " + action_name(*action) + ": conflicting option string: " + o);
    }
  }
  actions_.push_back(action);
  for (const auto& o : option_strings) {
    option_string_actions_.emplace_back(o, action.get());
    // Once any option looks like a negative number, parse_optional stops treating words such as
    // "-1" as plain values.
    if (looks_like_negative_number(o)) has_negative_number_optionals_ = true;
  }
  // actions_ owns the action; the group keeps only a raw pointer for help output.
  group.actions_.push_back(action.get());
  return *action;
}

std::unique_ptr<HelpFormatter> ArgvQuotingParser::make_formatter() const {
  if (formatter_class) return formatter_class(prog);
  return std::make_unique<HelpFormatter>(prog);
}

std::vector<const ActionInfo*> ArgvQuotingParser::action_infos() const {
  std::vector<const ActionInfo*> out;
  for (const auto& a : actions_) out.push_back(a.get());
  return out;
}

std::string ArgvQuotingParser::format_usage() const {
  auto formatter = make_formatter();
  formatter->add_usage(usage, action_infos());
  return formatter->format_help();
}

// Usage, description, then one section per group in creation order, then the epilog.
std::string ArgvQuotingParser::format_help() const {
  auto formatter = make_formatter();
  formatter->add_usage(usage, action_infos());
  formatter->add_text(description);
  for (const auto& group : groups_) {
    formatter->start_section(group->title);
    formatter->add_text(group->description);
    std::vector<const ActionInfo*> infos(group->actions().begin(), group->actions().end());
    formatter->add_arguments(infos);
    formatter->end_section();
  }
  formatter->add_text(epilog);
  return formatter->format_help();
}

void ArgvQuotingParser::print_usage(std::ostream& out) const {
  std::string text = format_usage();
  // Empty text is not written, but the stream is flushed either way.
  if (!text.empty()) out << text;
  out.flush();
}

void ArgvQuotingParser::print_help(std::ostream& out) const {
  std::string text = format_help();
  if (!text.empty()) out << text;
  out.flush();
}

// Throws instead of exiting, so callers see ArgsParseError with the text "PROG: error: MESSAGE".
void ArgvQuotingParser::error(const std::string& message) const {
  throw exceptions::ArgsParseError(prog + ": error: " + message);
}

// Writes a non-empty message to stderr, then always throws SystemExit carrying status; it never
// returns.
void ArgvQuotingParser::exit(int status, const std::optional<std::string>& message) const {
  if (message && !message->empty()) {
    std::cerr << *message;
    std::cerr.flush();
  }
  throw plindo::SystemExit{status};
}

// Collects every option that could be meant by arg. "--ver=2" is split at the '=' into prefix
// "--ver" and value "2", and matches every option starting with "--ver". A single-dash word also
// matches the two-character option formed by its first two characters, with the rest as its glued
// value: "-n5" gives "-n" with "5". Without allow_abbrev, double-dash words match nothing here.
std::vector<ArgvQuotingParser::OptionTuple> ArgvQuotingParser::get_option_tuples(
    const std::string& arg) const {
  std::vector<OptionTuple> result;
  size_t eq = arg.find('=');
  std::string option_prefix = arg.substr(0, eq);
  bool sep = eq != std::string::npos;
  std::optional<std::string> explicit_arg;
  if (sep) explicit_arg = arg.substr(eq + 1);
  if (arg.size() > 1 && arg[1] == '-') {
    // Options of two dashes are only split at the "=".
    if (!allow_abbrev) return result;
    for (const auto& [option_string, action] : option_string_actions_) {
      if (option_string.compare(0, option_prefix.size(), option_prefix) == 0) {
        result.push_back({action, option_string, sep, explicit_arg});
      }
    }
  } else {
    // A two-character option may carry its value glued on ("-xVALUE");
    // longer ones match by unique prefix.
    std::string short_prefix = arg.substr(0, 2);
    // min keeps substr in range for words shorter than two characters.
    std::string short_explicit = arg.substr(std::min<size_t>(2, arg.size()));
    for (const auto& [option_string, action] : option_string_actions_) {
      if (option_string == short_prefix) {
        result.push_back({action, option_string, false, short_explicit});
      } else if (allow_abbrev && option_string.compare(0, option_prefix.size(), option_prefix) == 0) {
        result.push_back({action, option_string, sep, explicit_arg});
      }
    }
  }
  return result;
}

// Returns nothing when the word is a value. The checks run in order: no leading '-'; an exact
// option; a lone "-"; an exact option before "="; prefix matches, where more than one is an
// immediate error; a negative number when no option looks like one; a word containing a space.
// Anything else is an option with a null action, which the parse passes to extras.
std::optional<ArgvQuotingParser::OptionTuple> ArgvQuotingParser::parse_optional(
    const std::string& arg) const {
  if (arg.empty() || arg[0] != '-') return std::nullopt;
  for (const auto& [option_string, action] : option_string_actions_) {
    if (option_string == arg) return OptionTuple{action, arg, false, std::nullopt};
  }
  if (arg.size() == 1) return std::nullopt;
  size_t eq = arg.find('=');
  if (eq != std::string::npos) {
    std::string option_string = arg.substr(0, eq);
    for (const auto& [o, action] : option_string_actions_) {
      if (o == option_string) return OptionTuple{action, option_string, true, arg.substr(eq + 1)};
    }
  }
  std::vector<OptionTuple> tuples = get_option_tuples(arg);
  if (tuples.size() > 1) {
    std::string matches;
    for (size_t i = 0; i < tuples.size(); ++i) {
      if (i) matches += ", ";
      matches += tuples[i].option_string;
    }
    // Thrown directly as ArgsParseError, not as an OptionError.
    error("ambiguous option: " + arg + " could match " + matches);
  }
  if (tuples.size() == 1) return tuples[0];
  if (looks_like_negative_number(arg) && !has_negative_number_optionals_) return std::nullopt;
  if (arg.find(' ') != std::string::npos) return std::nullopt;
  return OptionTuple{nullptr, arg, false, std::nullopt};
}

namespace {

// How many of the words described by `pattern` ('A' a value, 'O' an option,
// '-' the "--" marker) the action takes; an OptionError when they do not fit.
int match_argument(const Action& action, const std::string& pattern) {
  // Only the leading 'A's count, so an option's values end at the next option word or at "--". For
  // example, an action wanting 2 values gets 2 from "AAO" but fails on "AO" with "expected 2
  // arguments".
  size_t values = 0;
  while (values < pattern.size() && pattern[values] == 'A') ++values;
  const Nargs& n = action.nargs;
  switch (n.kind()) {
    case Nargs::Kind::One:
      if (values < 1) option_error(action, "expected one argument");
      return 1;
    case Nargs::Kind::ZeroOrMore:
      return static_cast<int>(values);
    case Nargs::Kind::OneOrMore:
      if (values < 1) option_error(action, "expected at least one argument");
      return static_cast<int>(values);
    case Nargs::Kind::Count:
      if (values < static_cast<size_t>(n.count())) {
        option_error(action,
                     "expected " + std::to_string(n.count()) + (n.count() == 1 ? " argument" : " arguments"));
      }
      return n.count();
  }
  // Kinds outside the switch take no words.
  return 0;
}

}  // namespace

// With no type the word stays a string. An ArgumentTypeError keeps its own message; the other
// listed exceptions become "invalid TYPENAME value: " followed by the word's repr.
Node ArgvQuotingParser::get_value(const Action& action, const std::string& arg) const {
  if (!action.type) return Node(arg);
  try {
    return action.type.convert(arg);
  } catch (const ArgumentTypeError& e) {
    option_error(action, e.message());
  } catch (const ValueError&) {
  } catch (const TypeError&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  option_error(action, "invalid " + action.type.name + " value: " + py_repr_str(arg));
}

// With no choices, any value passes; otherwise the value must equal one of them under Node ==, and
// the error lists every choice's repr.
void ArgvQuotingParser::check_value(const Action& action, const Node& value) const {
  if (!action.choices) return;
  for (const auto& c : *action.choices) {
    if (c == value) return;
  }
  std::string choices;
  for (size_t i = 0; i < action.choices->size(); ++i) {
    if (i) choices += ", ";
    choices += (*action.choices)[i].repr();
  }
  option_error(action, "invalid choice: " + value.repr() + " (choose from " + choices + ")");
}

// Drops the first "--" if present. A single word for an action of nargs One gives a scalar; any
// other case gives a list whose items are all converted before any is checked against choices.
Node ArgvQuotingParser::get_values(const Action& action, std::vector<std::string> arg_strings) const {
  auto dd = std::find(arg_strings.begin(), arg_strings.end(), "--");
  if (dd != arg_strings.end()) arg_strings.erase(dd);
  if (arg_strings.size() == 1 && action.nargs.kind() == Nargs::Kind::One) {
    Node value = get_value(action, arg_strings[0]);
    check_value(action, value);
    return value;
  }
  Node values = Node::list();
  for (const auto& s : arg_strings) values.append(get_value(action, s));
  for (const auto& v : values.list_items()) check_value(action, v);
  return values;
}

std::pair<Node, std::vector<std::string>> ArgvQuotingParser::parse_known_args(
    const std::optional<std::vector<std::string>>& args_opt, Node ns) {
  std::vector<std::string> args;
  // Without explicit args, the process argv is used minus the program name.
  if (args_opt) {
    args = *args_opt;
  } else {
    const auto& all = plindo::sys::argv();
    if (all.size() > 1) args.assign(all.begin() + 1, all.end());
  }
  if (ns.is_null()) ns = Node::map();

  for (const auto& action : actions_) {
    // Defaults are skipped for a SUPPRESS dest, for a dest the caller's ns already holds, and for
    // a SUPPRESS default.
    if (action->dest == SUPPRESS || ns.contains(action->dest) || is_suppress(action->default_)) continue;
    ns[action->dest] = action->default_;
  }

  std::vector<std::string> extras;
  try {
    // Classify every word: an option of ours or not ('O'), a value ('A'), or
    // the "--" after which everything is a value.
    std::vector<std::optional<OptionTuple>> option_at(args.size());
    std::string pattern;
    // After "--" every word is a value, even one starting with '-'. For example, with -v known,
    // ["-v", "x", "--", "-w"] gives "OA-A".
    bool after_marker = false;
    for (size_t i = 0; i < args.size(); ++i) {
      if (after_marker) {
        pattern += 'A';
      } else if (args[i] == "--") {
        pattern += '-';
        after_marker = true;
      } else {
        option_at[i] = parse_optional(args[i]);
        pattern += option_at[i] ? 'O' : 'A';
      }
    }

    // Actions that ran at least once; the required check and the default conversion after the walk
    // skip them.
    std::set<const Action*> seen;
    auto take_action = [&](Action& action, const std::vector<std::string>& strings,
                           const std::string& option_string) {
      seen.insert(&action);
      Node values = get_values(action, strings);
      // A SUPPRESS result skips the action call, but the action still counts as seen.
      if (!is_suppress(values)) action(*this, ns, values, option_string);
    };

    // Decodes the option word at start plus the values it takes, runs the resulting actions and
    // returns the index of the first unused word.
    auto consume_optional = [&](size_t start) -> size_t {
      OptionTuple t = *option_at[start];
      Action* action = t.action;
      std::string option_string = t.option_string;
      std::optional<std::string> explicit_arg = t.explicit_arg;
      bool sep = t.sep;
      std::vector<std::tuple<Action*, std::vector<std::string>, std::string>> tuples;
      size_t stop = start + 1;
      while (true) {
        // An unknown option goes to extras alone; the words after it are left for the outer loop,
        // which also sends them to extras.
        if (!action) {
          extras.push_back(args[start]);
          return start + 1;
        }
        if (explicit_arg) {
          // Probing with one value: a flag gives 0, and a one-value action gives 1.
          int count = match_argument(*action, "A");
          // Example: with flags -v and -q, "-vq" queues -v and then reads -q, now with no glued
          // text, through the branch below. With -q taking one value, "-vq5" queues -v and then -q
          // with ["5"].
          if (count == 0 && option_string.size() > 1 && option_string[1] != '-' && !explicit_arg->empty()) {
            // Flags of one character may be bundled: -xy is -x -y.
            if (sep || (*explicit_arg)[0] == '-') {
              option_error(*action, "ignored explicit argument " + py_repr_str(*explicit_arg));
            }
            tuples.emplace_back(action, std::vector<std::string>{}, option_string);
            // The next option keeps the first character of the previous option string, normally
            // '-', plus the next bundled character.
            option_string = std::string(1, option_string[0]) + (*explicit_arg)[0];
            std::optional<std::string> rest;
            if (explicit_arg->size() > 1) rest = explicit_arg->substr(1);
            Action* next = nullptr;
            for (const auto& [o, a] : option_string_actions_) {
              if (o == option_string) next = a;
            }
            if (!next) option_error(*action, "ignored explicit argument " + py_repr_str(*explicit_arg));
            action = next;
            explicit_arg = rest;
            sep = false;
          } else if (count == 1) {
            stop = start + 1;
            tuples.emplace_back(action, std::vector<std::string>{*explicit_arg}, option_string);
            break;
          } else {
            option_error(*action, "ignored explicit argument " + py_repr_str(*explicit_arg));
          }
        } else {
          // With no glued value, the action takes as many of the following 'A' words as
          // match_argument allows; a flag takes none.
          size_t first = start + 1;
          int count = match_argument(*action, pattern.substr(first));
          stop = first + static_cast<size_t>(count);
          tuples.emplace_back(action, std::vector<std::string>(args.begin() + first, args.begin() + stop),
                              option_string);
          break;
        }
      }
      // Actions run only after the whole word is decoded, so an error midway through a bundle runs
      // none of its actions.
      for (auto& [a, strings, o] : tuples) take_action(*a, strings, o);
      return stop;
    };

    size_t start = 0;
    // Non-option words between options become extras; the loop ends when no option word is left.
    while (true) {
      size_t next = start;
      while (next < args.size() && !option_at[next]) ++next;
      if (next >= args.size()) break;
      for (size_t i = start; i < next; ++i) extras.push_back(args[i]);
      start = consume_optional(next);
    }
    for (size_t i = start; i < args.size(); ++i) extras.push_back(args[i]);

    std::vector<std::string> required;
    // Unseen required actions are collected for one combined error; unseen actions whose text
    // default is still in place get it converted, e.g. a type int with default "3" ends up as 3.
    for (const auto& action : actions_) {
      if (seen.count(action.get())) continue;
      if (action->required) {
        required.push_back(action_name(*action));
      } else if (action->default_.is_str() && !is_suppress(action->default_) && ns.contains(action->dest) &&
                 ns.at(action->dest) == action->default_) {
        // A text default goes through the converter, as a given value would.
        ns[action->dest] = get_value(*action, action->default_.as_str());
      }
    }
    if (!required.empty()) {
      std::string names;
      for (size_t i = 0; i < required.size(); ++i) names += (i ? ", " : "") + required[i];
      error("the following arguments are required: " + names);
    }
  } catch (const OptionError& e) {
    error(e.message);
  }
  // The namespace plus unclaimed words, in their original order.
  return {ns, extras};
}

// Adds the options part of this parser's usage to usages and its full help to helps. The part
// starts at the first '[', trimmed at the end, on a new line padded by as many spaces as there are
// characters before the '['. For example, "usage: prog [-h]" gives 12 spaces followed by "[-h]".
// The usage is set to SUPPRESS before the help is formatted, and it stays SUPPRESS for any later
// use of the parser.
void append_help_fragments(ArgvQuotingParser& parser, Node& usages, Node& helps) {
  std::string usage = parser.format_usage();
  auto bracket = usage.find('[');
  if (bracket != std::string::npos) {
    std::string options = usage.substr(bracket);
    while (!options.empty() && std::isspace(static_cast<unsigned char>(options.back()))) options.pop_back();
    usages.append("\n");
    usages.append(std::string(plindo::utils::strings::char_count(usage.substr(0, bracket)), ' '));
    usages.append(options);
  }
  parser.usage = SUPPRESS;
  std::string text = parser.format_help();
  // Empty help text is not appended.
  if (!text.empty()) helps.append(text);
}

}  // namespace plindo::glimmet::utils
