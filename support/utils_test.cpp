/*
 * Unit tests for the utilities. They run parse_cli_args against a small parser,
 * validate_clean_devices on a table of inputs and on malformed texts, and help_suppress_glimmet
 * under several program names. Alias rewriting is tested on testbeds loaded from raw maps.
 * ArgvScope replaces the process argument list for one test and restores it on destruction, so one
 * test's command line does not reach the next.
 */
#include "support/utils.h"

#include <gtest/gtest.h>

#include "host/sys.h"
#include "host/topology.h"
#include "support/exceptions.h"

namespace plindo::glimmet::utils {
namespace {

// Sets the process's argument list for one test and puts the old one back.
class ArgvScope {
 public:
  // The old list is copied before the new one is set, so the destructor can put it back.
  explicit ArgvScope(std::vector<std::string> args) : saved_(plindo::sys::argv()) {
    plindo::sys::set_argv(std::move(args));
  }
  ~ArgvScope() { plindo::sys::set_argv(saved_); }

 private:
  std::vector<std::string> saved_;
};

std::unique_ptr<ArgvQuotingParser> small_parser() {
  // add_help is off and -help is added as a store_true option, so "help" shows up as false.
  // -logdir has a default, so it shows up without being given.
  auto p = std::make_unique<ArgvQuotingParser>(ParserSettings{.prog = "prog", .add_help = false});
  p->add_argument("-help", {.action = "store_true", .help = SUPPRESS});
  p->add_argument("-name");
  p->add_argument("-logdir", {.default_ = Node("/tmp/logs")});
  p->add_argument("-words", {.nargs = "*"});
  return p;
}

TEST(ParseCliArgs, KeepsOnlyValuesThatAreNotNull) {
  // -other, x and -pdb are unknown to the parser and are dropped rather than rejected. -words is
  // absent, so its null default is left out.
  ArgvScope argv({"prog", "-name", "n1", "-other", "x", "-pdb"});
  auto p = small_parser();
  Node args = parse_cli_args(*p);
  EXPECT_EQ(args, Node::map({{"help", false}, {"name", "n1"}, {"logdir", "/tmp/logs"}}));
}

TEST(ParseCliArgs, EmptyWordListIsAValue) {
  // With nargs "*" and no words, the value is an empty list, which is kept because it is not null.
  ArgvScope argv({"prog", "-words"});
  auto p = small_parser();
  EXPECT_EQ(parse_cli_args(*p).at("words"), Node::list());
}

TEST(ParseCliArgs, BadCommandLineRaises) {
  // -name is given as the last word, with no value after it.
  ArgvScope argv({"prog", "-name"});
  auto p = small_parser();
  try {
    parse_cli_args(*p);
    FAIL() << "no error";
  } catch (const exceptions::ArgsParseError& e) {
    EXPECT_EQ(e.message(), "prog: error: argument -name: expected one argument");
  }
}

// Builds the expected form: a list of lists of strings.
Node sets(std::initializer_list<std::vector<std::string>> s) {
  Node out = Node::list();
  for (const auto& set : s) out.append(Node::string_list(set));
  return out;
}

struct DeviceSetCase {
  Node input;
  Node expected;
};

class ValidateCleanDevicesTest : public ::testing::TestWithParam<DeviceSetCase> {};

TEST_P(ValidateCleanDevicesTest, GivesListsOfSets) {
  Node got = validate_clean_devices(GetParam().input);
  EXPECT_EQ(got, GetParam().expected) << GetParam().input.repr() << " gave " << got.repr();
}

// The cases cover quoted and unquoted names, bare names inside and outside brackets, an empty set,
// blank text, lists of names and of sets, words that spell one text, and null.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ValidateCleanDevicesTest,
    ::testing::Values(
        DeviceSetCase{Node("[[dev1, dev2], dev3]"), sets({{"dev1", "dev2"}, {"dev3"}})},
        // The text form of the list a clean file gives.
        DeviceSetCase{Node("[['dev1', 'dev2'], 'dev3']"), sets({{"dev1", "dev2"}, {"dev3"}})},
        DeviceSetCase{Node("[dev1 , dev2]"), sets({{"dev1"}, {"dev2"}})},
        // Without brackets the names are one set, cleaned together.
        DeviceSetCase{Node("dev1 dev2"), sets({{"dev1", "dev2"}})},
        DeviceSetCase{Node("dev1"), sets({{"dev1"}})},
        DeviceSetCase{Node("[[a], [], b]"), sets({{"a"}, {}, {"b"}})},
        DeviceSetCase{Node("[]"), Node::list()}, DeviceSetCase{Node("  "), Node::list()},
        DeviceSetCase{Node::list(), Node::list()},
        DeviceSetCase{Node::list({Node::string_list({"a", "b"}), Node("c")}), sets({{"a", "b"}, {"c"}})},
        DeviceSetCase{Node::string_list({"a", "b"}), sets({{"a"}, {"b"}})},
        // The words typed after -clean_devices spell one text between them.
        DeviceSetCase{Node::string_list({"[[dev1,", "dev2],", "dev3]"}), sets({{"dev1", "dev2"}, {"dev3"}})},
        DeviceSetCase{Node(), Node()}));

TEST(ValidateCleanDevices, MalformedTextsNameTheText) {
  // In order: missing outer ']', nesting too deep, text after the closing ']', a stray ']', and an
  // unterminated quote. Each message must contain the repr of the text.
  for (const char* bad : {"[[a, b]", "[[a, [b]]]", "[a] b", "a ]", "['a]"}) {
    try {
      validate_clean_devices(Node(bad));
      ADD_FAILURE() << bad << " was accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(e.message().find(py_repr_str(bad)), std::string::npos) << e.message();
    }
  }
  // A number is neither text nor a list, so it raises TypeError rather than ValueError.
  EXPECT_THROW(validate_clean_devices(Node(5)), TypeError);
  EXPECT_THROW(validate_clean_devices(Node::list({Node::list({Node::list()})})), ValueError);
}

TEST(HelpSuppressGlimmet, HiddenUnderTheGlimmetCommandOnly) {
  {
    // Only the base name counts: a full path ending in glimmet suppresses the help, while glimmet2
    // does not.
    ArgvScope argv({"/usr/local/bin/glimmet", "-h"});
    EXPECT_EQ(help_suppress_glimmet("Optional topology name."), SUPPRESS);
  }
  for (const char* program : {"glimmet2", "/opt/myorchvodavuv", "tavrun"}) {
    ArgvScope argv({program});
    EXPECT_EQ(help_suppress_glimmet("Optional topology name."), "Optional topology name.");
  }
}

std::shared_ptr<plindo::topology::Testbed> launched_testbed() {
  // R1 and R2 carry the aliases rtr and sw; R3 has none.
  Node raw = Node::map({{"testbed", Node::map({{"name", "tb"}})},
                        {"devices", Node::map({{"R1", Node::map({{"type", "router"}, {"alias", "rtr"}})},
                                               {"R2", Node::map({{"type", "switch"}, {"alias", "sw"}})},
                                               {"R3", Node::map({{"type", "router"}})}})}});
  return plindo::topology::loader::load(raw);
}

TEST(UpdateCleandefs, LogicalNamesBecomeActualNamesInPlace) {
  auto testbed = launched_testbed();
  // rtr should become R1, R3 is already a device name and stays, and elsewhere matches nothing and
  // stays.
  Node first = Node::map({{"devices", Node::string_list({"rtr", "R3", "elsewhere"})}, {"timeout", 5}});
  Node second = Node::map({{"devices", Node::string_list({"sw"})}});
  Node no_devices = Node::map({{"timeout", 1}});
  Node list_before = first.at("devices");
  // The variadic overload gathers the definitions into one vector. no_devices has no devices key
  // and is passed over untouched.
  update_cleandefs_with_actual_device_names(*testbed, first, second, no_devices);
  EXPECT_EQ(first.at("devices"), Node::string_list({"R1", "R3", "elsewhere"}));
  // Checks identity, not only equality: the definition's own list was rewritten in place.
  EXPECT_TRUE(first.at("devices").same(list_before));
  EXPECT_EQ(second.at("devices"), Node::string_list({"R2"}));
  EXPECT_EQ(no_devices, Node::map({{"timeout", 1}}));
}

TEST(UpdateCleandefs, AnAliasOfSeveralDevicesIsAnError) {
  // Two devices share the alias x, so the logical name x cannot be resolved.
  Node raw = Node::map(
      {{"devices", Node::map({{"A", Node::map({{"alias", "x"}})}, {"B", Node::map({{"alias", "x"}})}})}});
  auto testbed = plindo::topology::loader::load(raw);
  Node def = Node::map({{"devices", Node::string_list({"x"})}});
  EXPECT_THROW(update_cleandefs_with_actual_device_names(*testbed, std::vector<Node>{def}), ValueError);
}

}  // namespace
}  // namespace plindo::glimmet::utils
