/*
 * Checks the one-dash parser against the texts and behaviour of Python's argparse: help and usage
 * layout at several widths, defaults, pass-through of unknown words, prefix matching, flag
 * bundling, error messages, action classes, converters, definition errors and the
 * ExtendableFormatter consolidation. Each test builds its own parser, mostly through
 * sample_parser. The fixture pins COLUMNS, which decides the layout width. It clears
 * ExtendableFormatter's static usages and helps afterwards, because those vectors are shared by
 * every parser that formats with that class.
 */
#include "support/argparse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "host/help_formatter.h"
#include "host/sys.h"
#include "support/exceptions.h"

namespace plindo::glimmet::utils {
namespace {

using plindo::log::utils::ExtendableFormatter;
using plindo::log::utils::formatter_class;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Lower-cases byte by byte; the unsigned char cast keeps std::tolower defined for bytes above 127.
// Used as a converter, it lets "DEBUG" pass the choices check, which runs on the converted value.
std::string lower(const std::string& s) {
  std::string out = s;
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A parser with every shape the help layout has to handle: a flag, a
// metavar, a hidden option, "*" and "+", choices, a group with nothing
// visible, a group description, a name too long for the help column and an
// option without help.
std::unique_ptr<ArgvQuotingParser> sample_parser() {
  // The description's blank line does not survive: the expected help shows both paragraphs
  // re-wrapped as one text.
  auto p = std::make_unique<ArgvQuotingParser>(
      ParserSettings{.prog = "prog",
                     .description = "A tool that does things.\n\nIt has a second paragraph that is long "
                                    "enough to be wrapped by the formatter "
                                    "at the width.",
                     .epilog = "See the manual for more.",
                     .add_help = false});
  // The help action has no namespace entry: DefaultsFillTheNamespace checks that "help" is absent.
  p->add_argument("-help", {.action = "help", .help = "show this help message and exit"});
  p->add_argument("-flag", {.action = "store_true", .help = "A flag."});
  auto& files = p->add_argument_group("Files");
  files.add_argument("-testbed_file", {.help = "Testbed YAML file.", .metavar = "FILE"});
  // A hidden option stays out of usage and help, but it still gets a default in the namespace and
  // can be parsed.
  files.add_argument("-hidden", {.help = SUPPRESS});
  // With nargs "*" the usage shows "[DEVICE ...]" and "-dev" alone stores an empty list; the
  // double space in the help text comes out as one space after wrapping.
  files.add_argument("-devices",
                     {.nargs = "*",
                      .help = "Specify list of devices to clean, separated by spaces.  To clean groups of "
                              "devices sequentially, specify as \"[[dev1, dev2], dev3]\".",
                      .metavar = "DEVICE"});
  // Without a metavar, the upper-cased dest names the values, giving "TOKENS [TOKENS ...]".
  files.add_argument("-tokens",
                     {.nargs = "+", .help = "User-specified tokens, well-formed and non-empty; re-used."});
  // The choices give the metavar "{debug,info}". In the help, %(choices)s becomes "debug, info"
  // and the null default prints as "None".
  files.add_argument("-level", {.type = {"lower", lower},
                                .choices = std::vector<Node>{"debug", "info"},
                                .help = "Level (%(choices)s), default %(default)s."});
  // A group whose only option is hidden produces no "Secret:" section.
  auto& secret = p->add_argument_group("Secret");
  secret.add_argument("-secret", {.help = SUPPRESS});
  auto& long_names = p->add_argument_group("Long names", "Options with long names.");
  // This invocation is wider than the help column, so its help starts on the next line at the
  // column's indent.
  long_names.add_argument("-a_very_long_option_name_here",
                          {.help = "Goes on the next line.", .metavar = "VALUE"});
  // An option without help is listed with its metavar and no text after it.
  long_names.add_argument("-nohelp");
  return p;
}

class ArgparseTest : public ::testing::Test {
 protected:
  // The layout depends on COLUMNS, so it is fixed at 80 here; any earlier value is kept so that
  // TearDown can put it back.
  void SetUp() override {
    const char* c = std::getenv("COLUMNS");
    if (c) saved_columns_ = c;
    setenv("COLUMNS", "80", 1);
  }
  // Besides COLUMNS, the static fragment lists are emptied; otherwise a later parser using
  // ExtendableFormatter would append stale usages and help texts.
  void TearDown() override {
    if (saved_columns_) {
      setenv("COLUMNS", saved_columns_->c_str(), 1);
    } else {
      unsetenv("COLUMNS");
    }
    ExtendableFormatter::usages.clear();
    ExtendableFormatter::helps.clear();
  }
  std::optional<std::string> saved_columns_;
};

// columns is kept as text because it goes straight to setenv; a null help means only the usage is
// compared.
struct LayoutCase {
  const char* columns;
  const char* usage;
  const char* help;
};

class ArgparseLayoutTest : public ArgparseTest, public ::testing::WithParamInterface<LayoutCase> {};

// The texts are what Python's argparse prints for the same parser.
const LayoutCase kLayoutCases[] = {
    {"60",
     "usage: prog [-help] [-flag] [-testbed_file FILE]\n"
     "            [-devices [DEVICE ...]]\n"
     "            [-tokens TOKENS [TOKENS ...]]\n"
     "            [-level {debug,info}]\n"
     "            [-a_very_long_option_name_here VALUE]\n"
     "            [-nohelp NOHELP]\n",
     "usage: prog [-help] [-flag] [-testbed_file FILE]\n"
     "            [-devices [DEVICE ...]]\n"
     "            [-tokens TOKENS [TOKENS ...]]\n"
     "            [-level {debug,info}]\n"
     "            [-a_very_long_option_name_here VALUE]\n"
     "            [-nohelp NOHELP]\n"
     "\n"
     "A tool that does things. It has a second paragraph that is\n"
     "long enough to be wrapped by the formatter at the width.\n"
     "\n"
     "options:\n"
     "  -help                 show this help message and exit\n"
     "  -flag                 A flag.\n"
     "\n"
     "Files:\n"
     "  -testbed_file FILE    Testbed YAML file.\n"
     "  -devices [DEVICE ...]\n"
     "                        Specify list of devices to clean,\n"
     "                        separated by spaces. To clean\n"
     "                        groups of devices sequentially,\n"
     "                        specify as \"[[dev1, dev2], dev3]\".\n"
     "  -tokens TOKENS [TOKENS ...]\n"
     "                        User-specified tokens, well-formed\n"
     "                        and non-empty; re-used.\n"
     "  -level {debug,info}   Level (debug, info), default None.\n"
     "\n"
     "Long names:\n"
     "  Options with long names.\n"
     "\n"
     "  -a_very_long_option_name_here VALUE\n"
     "                        Goes on the next line.\n"
     "  -nohelp NOHELP\n"
     "\n"
     "See the manual for more.\n"},
    {"35",
     "usage: prog [-help] [-flag]\n"
     "            [-testbed_file FILE]\n"
     "            [-devices [DEVICE ...]]\n"
     "            [-tokens TOKENS [TOKENS ...]]\n"
     "            [-level {debug,info}]\n"
     "            [-a_very_long_option_name_here VALUE]\n"
     "            [-nohelp NOHELP]\n",
     "usage: prog [-help] [-flag]\n"
     "            [-testbed_file FILE]\n"
     "            [-devices [DEVICE ...]]\n"
     "            [-tokens TOKENS [TOKENS ...]]\n"
     "            [-level {debug,info}]\n"
     "            [-a_very_long_option_name_here VALUE]\n"
     "            [-nohelp NOHELP]\n"
     "\n"
     "A tool that does things. It has a\n"
     "second paragraph that is long\n"
     "enough to be wrapped by the\n"
     "formatter at the width.\n"
     "\n"
     "options:\n"
     "  -help      show this help\n"
     "             message and exit\n"
     "  -flag      A flag.\n"
     "\n"
     "Files:\n"
     "  -testbed_file FILE\n"
     "             Testbed YAML file.\n"
     "  -devices [DEVICE ...]\n"
     "             Specify list of\n"
     "             devices to clean,\n"
     "             separated by spaces.\n"
     "             To clean groups of\n"
     "             devices\n"
     "             sequentially,\n"
     "             specify as \"[[dev1,\n"
     "             dev2], dev3]\".\n"
     "  -tokens TOKENS [TOKENS ...]\n"
     "             User-specified\n"
     "             tokens, well-formed\n"
     "             and non-empty; re-\n"
     "             used.\n"
     "  -level {debug,info}\n"
     "             Level (debug, info),\n"
     "             default None.\n"
     "\n"
     "Long names:\n"
     "  Options with long names.\n"
     "\n"
     "  -a_very_long_option_name_here VALUE\n"
     "             Goes on the next\n"
     "             line.\n"
     "  -nohelp NOHELP\n"
     "\n"
     "See the manual for more.\n"},
    {"200",
     "usage: prog [-help] [-flag] [-testbed_file FILE] [-devices [DEVICE ...]] [-tokens TOKENS [TOKENS ...]] "
     "[-level {debug,info}] [-a_very_long_option_name_here VALUE] [-nohelp NOHELP]\n",
     nullptr},
};

// Traced widths: at 60 the help column starts at 24 ("  -help" is 7 characters plus 17 spaces),
// and at 35 it starts at 13. Usage lines always continue under "usage: prog ", 12 characters. At
// 200 the whole usage fits on one line.
TEST_P(ArgparseLayoutTest, UsageAndHelpFollowArgparseLayout) {
  setenv("COLUMNS", GetParam().columns, 1);
  auto p = sample_parser();
  EXPECT_EQ(p->format_usage(), GetParam().usage);
  if (GetParam().help) {
    EXPECT_EQ(p->format_help(), GetParam().help);
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, ArgparseLayoutTest, ::testing::ValuesIn(kLayoutCases));

// "usage: " plus the 42-character prog is too wide to leave room at width 50, so the options go on
// the next line, indented 7, the width of "usage: ".
TEST_F(ArgparseTest, LongProgramNameGetsALineOfItsOwn) {
  setenv("COLUMNS", "50", 1);
  ArgvQuotingParser p({.prog = "a_rather_long_program_name_for_usage_lines", .add_help = false});
  p.add_argument("-alpha", {.metavar = "A"});
  p.add_argument("-beta", {.nargs = "*"});
  p.add_argument("-gamma", {.action = "store_true"});
  EXPECT_EQ(p.format_usage(),
            "usage: a_rather_long_program_name_for_usage_lines\n"
            "       [-alpha A] [-beta [BETA ...]] [-gamma]\n");
}

// With every option hidden, the usage names only the prog and the help has no sections. Once usage
// is SUPPRESS, both texts are empty.
TEST_F(ArgparseTest, OnlyHiddenOptionsGiveABareUsageAndNoSections) {
  ArgvQuotingParser p({.prog = "prog", .add_help = false});
  auto& g = p.add_argument_group("Clean");
  g.add_argument("-clean_file", {.help = SUPPRESS, .metavar = "FILE"});
  EXPECT_EQ(p.format_usage(), "usage: prog\n");
  EXPECT_EQ(p.format_help(), "usage: prog\n");
  p.usage = SUPPRESS;
  EXPECT_EQ(p.format_usage(), "");
  EXPECT_EQ(p.format_help(), "");
}

// A suppressed usage drops only the usage line. The help starts with the group. The help column is
// 22: the 18-character invocation plus its 2-space indent and a 2-space gap.
TEST_F(ArgparseTest, SuppressedUsageLeavesTheSectionsAlone) {
  ArgvQuotingParser p({.prog = "prog", .usage = SUPPRESS, .add_help = false});
  p.add_argument_group("Logging").add_argument("-loglevel",
                                               {.help = "glimmet logging level. eg: -loglevel='INFO'"});
  EXPECT_EQ(p.format_help(),
            "Logging:\n"
            "  -loglevel LOGLEVEL  glimmet logging level. eg: -loglevel='INFO'\n");
  std::ostringstream out;
  p.print_usage(out);
  EXPECT_EQ(out.str(), "");
}

// A given usage goes through %-style substitution: %(prog)s becomes the prog and %% becomes a
// single %.
TEST_F(ArgparseTest, GivenUsageReplacesProg) {
  ArgvQuotingParser p({.prog = "tool", .usage = "%(prog)s [options] 100%%", .add_help = false});
  p.add_argument("-x");
  EXPECT_EQ(p.format_usage(), "usage: tool [options] 100%\n");
  std::ostringstream out;
  p.print_usage(out);
  EXPECT_EQ(out.str(), "usage: tool [options] 100%\n");
}

// argv is restored right after construction, so the checked prog shows that it was taken from
// argv[0] when the parser was built.
TEST_F(ArgparseTest, ProgDefaultsToTheBaseNameOfArgv0) {
  auto saved = plindo::sys::argv();
  plindo::sys::set_argv({"/opt/tools/glimmet", "-x"});
  ArgvQuotingParser p({.add_help = false});
  plindo::sys::set_argv(saved);
  EXPECT_EQ(p.prog, "glimmet");
}

// Keys come in order of addition, hidden and grouped options included. store_true defaults to
// false; other options default to null.
TEST_F(ArgparseTest, DefaultsFillTheNamespace) {
  auto p = sample_parser();
  auto [ns, extras] = p->parse_known_args(std::vector<std::string>{});
  EXPECT_TRUE(extras.empty());
  EXPECT_EQ(ns.keys(),
            (std::vector<std::string>{"flag", "testbed_file", "hidden", "devices", "tokens", "level",
                                      "secret", "a_very_long_option_name_here", "nohelp"}));
  EXPECT_EQ(ns.at("flag"), Node(false));
  EXPECT_TRUE(ns.at("testbed_file").is_null());
  EXPECT_FALSE(ns.contains("help"));
}

// Only "-testbed_file tb.yaml" is claimed. An unknown option, a bare word, an "=" form and a word
// with a space are all passed on. After "--" nothing is parsed as an option, so flag stays false.
TEST_F(ArgparseTest, UnknownWordsPassThroughInOrder) {
  auto p = sample_parser();
  auto [ns, extras] = p->parse_known_args(std::vector<std::string>{
      "-pdb", "-testbed_file", "tb.yaml", "stray", "-unknown=3", "-x y", "--", "-flag"});
  EXPECT_EQ(ns.at("testbed_file"), Node("tb.yaml"));
  EXPECT_EQ(ns.at("flag"), Node(false));
  EXPECT_THAT(extras, ElementsAre("-pdb", "stray", "-unknown=3", "-x y", "--", "-flag"));
}

struct ParseCase {
  std::vector<std::string> args;
  const char* dest;
  Node expected;
};

class ArgparseParseTest : public ArgparseTest, public ::testing::WithParamInterface<ParseCase> {};

// Each case must be consumed fully (no extras) and leave the expected value at its dest.
TEST_P(ArgparseParseTest, ValuesReachTheirDestination) {
  auto p = sample_parser();
  auto [ns, extras] = p->parse_known_args(GetParam().args);
  EXPECT_TRUE(extras.empty()) << ::testing::PrintToString(extras);
  EXPECT_EQ(ns.at(GetParam().dest), GetParam().expected) << ns.at(GetParam().dest).repr();
}

// Values split at the first "=" only, so "a=b" survives and "=" alone gives an empty text. "-te"
// is unique against -tokens. "-5" is taken as a device because no option looks like a negative
// number, while "-flag" ends the list.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgparseParseTest,
    ::testing::Values(ParseCase{{"-testbed_file", "a.yaml"}, "testbed_file", Node("a.yaml")},
                      ParseCase{{"-testbed_file=a.yaml"}, "testbed_file", Node("a.yaml")},
                      ParseCase{{"-testbed_file="}, "testbed_file", Node("")},
                      ParseCase{{"-testbed_file=a=b"}, "testbed_file", Node("a=b")},
                      // Unique prefixes, also with "=".
                      ParseCase{{"-te", "x.yaml"}, "testbed_file", Node("x.yaml")},
                      ParseCase{{"-te=x.yaml"}, "testbed_file", Node("x.yaml")},
                      ParseCase{{"-fl"}, "flag", Node(true)},
                      ParseCase{{"-tok", "a", "b"}, "tokens", Node::string_list({"a", "b"})},
                      ParseCase{{"-dev"}, "devices", Node::list()},
                      ParseCase{{"-devices", "x", "-5", "-flag"}, "devices", Node::string_list({"x", "-5"})},
                      // Choices are checked after conversion; the last value wins.
                      ParseCase{{"-level", "DEBUG"}, "level", Node("debug")},
                      ParseCase{{"-level", "DEBUG", "-level=Info"}, "level", Node("info")},
                      ParseCase{{"-hidden", "h"}, "hidden", Node("h")}));

// The message of the ArgsParseError that parsing the words raises; empty when none is raised.
std::string parse_error(ArgvQuotingParser& p, const std::vector<std::string>& args) {
  // Any exception other than ArgsParseError propagates and fails the calling test instead of being
  // reported as no error.
  try {
    p.parse_known_args(args);
  } catch (const exceptions::ArgsParseError& e) {
    return e.message();
  }
  return "";
}

struct ErrorCase {
  std::vector<std::string> args;
  const char* message;
};

class ArgparseErrorTest : public ArgparseTest, public ::testing::WithParamInterface<ErrorCase> {};

// sample_parser's prog "prog" is what the message prefix names.
TEST_P(ArgparseErrorTest, BadCommandLinesRaiseArgsParseError) {
  auto p = sample_parser();
  EXPECT_EQ(parse_error(*p, GetParam().args), GetParam().message);
}

// Candidates are listed in order of addition. A known option such as -flag is never consumed as a
// value. A store_true option refuses an "=" value.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgparseErrorTest,
    ::testing::Values(
        ErrorCase{{"-t"}, "prog: error: ambiguous option: -t could match -testbed_file, -tokens"},
        ErrorCase{{"-t=x"}, "prog: error: ambiguous option: -t=x could match -testbed_file, -tokens"},
        ErrorCase{{"-level", "bogus"},
                  "prog: error: argument -level: invalid choice: 'bogus' (choose from 'debug', 'info')"},
        ErrorCase{{"-testbed_file"}, "prog: error: argument -testbed_file: expected one argument"},
        ErrorCase{{"-testbed_file", "-flag"}, "prog: error: argument -testbed_file: expected one argument"},
        ErrorCase{{"-tokens"}, "prog: error: argument -tokens: expected at least one argument"},
        ErrorCase{{"-flag=x"}, "prog: error: argument -flag: ignored explicit argument 'x'"}));

// An exact name beats a longer name it is a prefix of. "-xc" matches no option name, so the
// two-character "-x" takes "c" glued on as its value.
TEST_F(ArgparseTest, ExactNameWinsAndTwoCharacterOptionsTakeGluedValues) {
  ArgvQuotingParser p({.prog = "prog", .add_help = false});
  p.add_argument("-x");
  p.add_argument("-xa");
  p.add_argument("-xb");
  EXPECT_EQ(p.parse_known_args(std::vector<std::string>{"-x", "1"}).first.at("x"), Node("1"));
  EXPECT_EQ(p.parse_known_args(std::vector<std::string>{"-xa", "1"}).first.at("xa"), Node("1"));
  EXPECT_EQ(p.parse_known_args(std::vector<std::string>{"-xc"}).first.at("x"), Node("c"));
}

// In "-vfx", -v is a flag, so "f" is read as the next option and "x" as its glued value. In "-vz",
// "z" is no option, so it becomes -v's explicit argument, which a flag refuses.
TEST_F(ArgparseTest, OneCharacterFlagsBundle) {
  ArgvQuotingParser p({.prog = "prog", .add_help = false});
  p.add_argument("-v", {.action = "store_true"});
  p.add_argument("-q", {.action = "store_true"});
  p.add_argument("-f");
  auto ns = p.parse_known_args(std::vector<std::string>{"-vfx"}).first;
  EXPECT_EQ(ns.at("v"), Node(true));
  EXPECT_EQ(ns.at("q"), Node(false));
  EXPECT_EQ(ns.at("f"), Node("x"));
  EXPECT_EQ(p.parse_known_args(std::vector<std::string>{"-vq"}).first.at("q"), Node(true));
  EXPECT_EQ(parse_error(p, {"-vz"}), "prog: error: argument -v: ignored explicit argument 'z'");
}

// With no exact match and two options starting with "-x", the word is ambiguous rather than a
// glued value.
TEST_F(ArgparseTest, AmbiguityBetweenPrefixesNamesEveryCandidate) {
  ArgvQuotingParser p({.prog = "prog", .add_help = false});
  p.add_argument("-xa");
  p.add_argument("-xb");
  EXPECT_EQ(parse_error(p, {"-x"}), "prog: error: ambiguous option: -x could match -xa, -xb");
}

// argv is replaced before the call and restored right after, before the checks; argv[0] is
// skipped, and "extra" comes back unclaimed.
TEST_F(ArgparseTest, ParsesTheProcessArgumentsWithoutArgv0) {
  auto saved = plindo::sys::argv();
  plindo::sys::set_argv({"prog", "-flag", "-testbed_file", "t.yaml", "extra"});
  auto p = sample_parser();
  auto [ns, extras] = p->parse_known_args();
  plindo::sys::set_argv(saved);
  EXPECT_EQ(ns.at("flag"), Node(true));
  EXPECT_EQ(ns.at("testbed_file"), Node("t.yaml"));
  EXPECT_THAT(extras, ElementsAre("extra"));
}

// "-he" is the shortest unique prefix. Stdout is captured because the help action prints there
// before raising. The catch-all keeps code at -1, so any other exception fails the check instead
// of escaping.
TEST_F(ArgparseTest, HelpActionPrintsTheHelpAndRequestsExitZero) {
  auto p = sample_parser();
  // "-h" alone would be ambiguous here (-help, -hidden).
  EXPECT_THROW(p->parse_known_args(std::vector<std::string>{"-h"}), exceptions::ArgsParseError);
  ::testing::internal::CaptureStdout();
  int code = -1;
  try {
    p->parse_known_args(std::vector<std::string>{"-he"});
  } catch (const plindo::SystemExit& e) {
    code = e.code;
  } catch (...) {
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, p->format_help());
}

// Here "-h" is unambiguous because -help is the only option; hiding it with SUPPRESS does not stop
// it matching.
TEST_F(ArgparseTest, StoreTrueFlagWithHelpOff) {
  ArgvQuotingParser p({.prog = "prog", .add_help = false});
  p.add_argument("-help", {.action = "store_true", .help = SUPPRESS, .dest = "help"});
  EXPECT_EQ(p.parse_known_args(std::vector<std::string>{}).first.at("help"), Node(false));
  EXPECT_EQ(p.parse_known_args(std::vector<std::string>{"-h"}).first.at("help"), Node(true));
}

// With add_help left on, -h and --help are added, and the help column shrinks to fit "-h, --help".
TEST_F(ArgparseTest, AutomaticHelpWhenAsked) {
  ArgvQuotingParser p({.prog = "prog"});
  EXPECT_EQ(p.format_help(), "usage: prog [-h]\n\noptions:\n  -h, --help  show this help message and exit\n");
}

// Joins its words into one text, as an action class of a user would.
class JoinAction : public Action {
 public:
  // For nargs "+", values is a list of texts. option_string is the full option name even when the
  // command line used a prefix. The statics record what the parser passed in.
  void operator()(ArgvQuotingParser& parser, Node& ns, const Node& values,
                  const std::optional<std::string>& option_string) override {
    std::string joined;
    for (const auto& v : values.list_items()) joined += (joined.empty() ? "" : " ") + v.as_str();
    ns[dest] = Node(joined);
    seen_prog = parser.prog;
    seen_option = option_string.value_or("");
  }
  // Static so that the test can read them without reaching the instance the factory made.
  static inline std::string seen_prog;
  static inline std::string seen_option;
};

// Without the option the action is never called, and the dest keeps its null default.
TEST_F(ArgparseTest, ActionClassesGetParserNamespaceValuesAndOption) {
  ArgvQuotingParser p({.prog = "prog", .add_help = false});
  p.add_argument("-token", {.action = action_class<JoinAction>(), .nargs = "+", .help = SUPPRESS});
  auto [ns, extras] = p.parse_known_args(std::vector<std::string>{"-tok", "a", "b", "c"});
  EXPECT_EQ(ns.at("token"), Node("a b c"));
  EXPECT_EQ(JoinAction::seen_prog, "prog");
  EXPECT_EQ(JoinAction::seen_option, "-token");
  EXPECT_TRUE(p.parse_known_args(std::vector<std::string>{}).first.at("token").is_null());
}

// std::stoll throws invalid_argument on "twelve", which becomes "invalid int value". An
// ArgumentTypeError's own message is shown instead.
TEST_F(ArgparseTest, ConverterFailuresBecomeParseErrors) {
  ArgvQuotingParser p({.prog = "prog", .add_help = false});
  p.add_argument("-n", {.type = {"int", [](const std::string& s) { return Node(std::stoll(s)); }}});
  p.add_argument("-odd", {.type = {"odd", [](const std::string& s) -> Node {
                                     if (s.size() % 2 == 0) throw ArgumentTypeError("even length: " + s);
                                     return Node(s);
                                   }}});
  EXPECT_EQ(p.parse_known_args(std::vector<std::string>{"-n", "12"}).first.at("n"), Node(12));
  try {
    p.parse_known_args(std::vector<std::string>{"-n", "twelve"});
    FAIL();
  } catch (const exceptions::ArgsParseError& e) {
    EXPECT_EQ(e.message(), "prog: error: argument -n: invalid int value: 'twelve'");
  }
  try {
    p.parse_known_args(std::vector<std::string>{"-odd", "ab"});
    FAIL();
  } catch (const exceptions::ArgsParseError& e) {
    EXPECT_EQ(e.message(), "prog: error: argument -odd: even length: ab");
  }
}

// A text default is converted like a command-line value, so "INFO" arrives as "info".
TEST_F(ArgparseTest, TextDefaultsGoThroughTheConverter) {
  ArgvQuotingParser p({.prog = "prog", .add_help = false});
  p.add_argument("-level", {.default_ = Node("INFO"), .type = {"lower", lower}});
  EXPECT_EQ(p.parse_known_args(std::vector<std::string>{}).first.at("level"), Node("info"));
}

// A duplicate name raises ArgumentError; a name without a dash, an unknown action and nargs "?"
// raise ValueError. None of the failed definitions adds an action.
TEST_F(ArgparseTest, BadDefinitionsAreRefusedWhenAdded) {
  ArgvQuotingParser p({.prog = "prog", .add_help = false});
  p.add_argument("-x");
  EXPECT_THROW(p.add_argument("-x"), ArgumentError);
  EXPECT_THROW(p.add_argument("positional"), ValueError);
  EXPECT_THROW(p.add_argument("-y", {.action = "bogus"}), ValueError);
  EXPECT_THROW(p.add_argument("-z", {.nargs = "?"}), ValueError);
  // What was added before a failure stays.
  EXPECT_EQ(p.actions().size(), 1u);
}

// Builds by hand the fragments append_help_fragments would give for the local parser.
TEST_F(ArgparseTest, ExtendableFormatterAppendsFragmentsAndHelps) {
  // The local parser's fragments, cut the way the front end cuts them.
  ArgvQuotingParser local({.prog = "glimmet", .add_help = false});
  auto& testbed = local.add_argument_group("Testbed");
  testbed.add_argument("-testbed_file", {.help = "Testbed YAML file.", .metavar = "FILE"});
  testbed.add_argument("-clean_devices", {.nargs = "*", .help = "Devices.", .metavar = "DEVICE"});
  std::string usage = local.format_usage();
  // In "usage: glimmet [-testbed_file ...", the first "[" is at offset 15, the width of "usage:
  // glimmet ".
  size_t bracket = usage.find('[');
  ASSERT_NE(bracket, std::string::npos);
  std::string rest = usage.substr(bracket);
  // Drops the usage's trailing newline and spaces; the closing "\n" fragment takes its place.
  rest.erase(rest.find_last_not_of(" \n") + 1);
  // The appended part starts on a new line under an indent of 15 spaces, so it lines up under
  // main's own first "[".
  ExtendableFormatter::usages = {"\n", std::string(bracket, ' '), rest, "\n"};
  // With the usage line suppressed, local's help holds only its sections.
  local.usage = SUPPRESS;
  ExtendableFormatter::helps = {local.format_help()};

  // Under ExtendableFormatter the description keeps its lines and indents as written, unlike
  // sample_parser's description, which is re-wrapped.
  ArgvQuotingParser main(
      {.prog = "glimmet",
       .description = "The tool.\n\nExamples:\n      %(prog)s -testbed_file=tb.yaml\n    \n" +
                      std::string(80, '-') + "\n",
       .add_help = false});
  main.formatter_class = formatter_class<ExtendableFormatter>();
  main.add_argument_group("Help").add_argument("-help",
                                               {.action = "help", .help = "show this help message and exit"});
  // Main's own sections come first, then the appended help text ("Testbed:"), after a blank line.
  EXPECT_EQ(main.format_help(),
            "usage: glimmet [-help]\n"
            "               [-testbed_file FILE] [-clean_devices [DEVICE ...]]\n"
            "\n"
            "The tool.\n"
            "\n"
            "Examples:\n"
            "      glimmet -testbed_file=tb.yaml\n"
            "    \n" +
                std::string(80, '-') +
                "\n"
                "\n"
                "Help:\n"
                "  -help  show this help message and exit\n"
                "\n"
                "Testbed:\n"
                "  -testbed_file FILE    Testbed YAML file.\n"
                "  -clean_devices [DEVICE ...]\n"
                "                        Devices.\n");
  // A usage line alone carries the fragments but no help texts.
  EXPECT_EQ(main.format_usage(),
            "usage: glimmet [-help]\n"
            "               [-testbed_file FILE] [-clean_devices [DEVICE ...]]\n");
}

// A line may break after a hyphen: "well-formed and non-" is exactly 20 characters. Words longer
// than the width are cut into width-sized pieces. The third argument prefixes the first line. An
// empty text gives no lines.
TEST(TextWrap, BreaksAfterHyphensAndSplitsLongWords) {
  using plindo::log::utils::text_wrap;
  EXPECT_THAT(text_wrap("well-formed and non-empty; re-used.", 20),
              ElementsAre("well-formed and non-", "empty; re-used."));
  EXPECT_THAT(text_wrap("abcdefghij klm", 4), ElementsAre("abcd", "efgh", "ij", "klm"));
  EXPECT_THAT(text_wrap("a b", 10, "> ", "  "), ElementsAre("> a b"));
  EXPECT_THAT(text_wrap("", 10), ElementsAre());
}

}  // namespace
}  // namespace plindo::glimmet::utils
