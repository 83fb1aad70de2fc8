/*
 * Tests literal_eval with a table of texts and the values they must give, a list of texts that
 * must be refused, and two edge cases: float overflow and very deep nesting.
 */
#include "support/literal.h"

#include <gtest/gtest.h>

#include <cmath>

#include "host/error.h"

namespace plindo::glimmet::utils {
namespace {

// One table row: the text to read and the Node it must equal.
struct LiteralCase {
  const char* text;
  Node expected;
};

class LiteralEvalTest : public ::testing::TestWithParam<LiteralCase> {};

// On a mismatch the message shows the text and the repr of what was actually read.
TEST_P(LiteralEvalTest, ReadsTheValue) {
  Node got = literal_eval(GetParam().text);
  EXPECT_EQ(got, GetParam().expected) << GetParam().text << " gave " << got.repr();
}

// Among the rows, '00' checks that all-zero decimals pass the leading-zero rule, '(1)' that plain
// parentheses give the inner value, and {1: 'x', 1: 'y'} that the later duplicate wins under the
// key's text form '1'.
INSTANTIATE_TEST_SUITE_P(
    Literals, LiteralEvalTest,
    ::testing::Values(
        LiteralCase{"True", Node(true)}, LiteralCase{" False ", Node(false)}, LiteralCase{"None", Node()},
        LiteralCase{"True  # switched on", Node(true)}, LiteralCase{"42", Node(42)},
        LiteralCase{"-7", Node(-7)}, LiteralCase{"+ 7", Node(7)}, LiteralCase{"0x1F", Node(31)},
        LiteralCase{"-0o17", Node(-15)}, LiteralCase{"0b101", Node(5)}, LiteralCase{"1_000", Node(1000)},
        LiteralCase{"00", Node(0)},
        LiteralCase{"-9223372036854775808", Node(static_cast<long long>(INT64_MIN))},
        LiteralCase{"1.5", Node(1.5)}, LiteralCase{"-2.5e3", Node(-2500.0)}, LiteralCase{".5", Node(0.5)},
        LiteralCase{"5.", Node(5.0)}, LiteralCase{"'abc'", Node("abc")}, LiteralCase{"\"a'b\"", Node("a'b")},
        LiteralCase{"'a\\tb\\n'", Node("a\tb\n")},
        LiteralCase{"'\\x41\\u00e9\\101'", Node("A\xc3\xa9"
                                                "A")},
        LiteralCase{"r'a\\nb'", Node("a\\nb")}, LiteralCase{"u'x'", Node("x")},
        LiteralCase{"'a' \"b\"", Node("ab")}, LiteralCase{"'''two\nlines'''", Node("two\nlines")},
        LiteralCase{"'\\q'", Node("\\q")},
        LiteralCase{"[1, 'two', None, True]", Node::list({1, "two", Node(), true})},
        LiteralCase{"[1, [2, (3, 4)],]", Node::list({1, Node::list({2, Node::list({3, 4})})})},
        LiteralCase{"(1,)", Node::list({1})}, LiteralCase{"(1)", Node(1)}, LiteralCase{"()", Node::list()},
        LiteralCase{"{'a': 1, 'b': [2]}", Node::map({{"a", 1}, {"b", Node::list({2})}})},
        LiteralCase{"{1: 'x', 1: 'y'}", Node::map({{"1", "y"}})}, LiteralCase{"{}", Node::map()},
        LiteralCase{"{1, 2, 1}", Node::list({1, 2})}, LiteralCase{"set()", Node::list()}));

// Overflow in a float gives infinity, not an error.
TEST(LiteralEval, HugeExponentIsInfinity) { EXPECT_TRUE(std::isinf(literal_eval("1e400").as_float())); }

// Each text must raise ValueError; an accepted text is reported by name, and every message must
// carry the 'not a literal' prefix that fail() writes.
TEST(LiteralEval, AnythingButALiteralIsRefused) {
  for (const char* bad : {"",
                          "foo",
                          "__import__('os').system('true')",
                          "open('/etc/passwd')",
                          "1+2",
                          "1j",
                          "-True",
                          "--1",
                          "007",
                          "[1, 2",
                          "[1,,2]",
                          "[1 2]",
                          "1 2",
                          "'open",
                          "b'x'",
                          "f'{x}'",
                          "'\\N{BULLET}'",
                          "'\\x4'",
                          "{[1]: 2}",
                          "{1: 2, 3}",
                          "{1, [2]}",
                          "9223372036854775808",
                          "1__0",
                          "set(1)",
                          "lambda: 1"}) {
    try {
      literal_eval(bad);
      ADD_FAILURE() << bad << " was accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(e.message().find("not a literal"), std::string::npos) << e.message();
    }
  }
}

// Without a bound, 100000 opening brackets would recurse 100000 levels deep; instead the depth
// check stops at value(101), whose cursor sits at offset 101.
TEST(LiteralEval, DeepNestingIsRefusedNotOverflowed) {
  std::string deep(100000, '[');
  try {
    literal_eval(deep);
    FAIL() << "accepted";
  } catch (const ValueError& e) {
    EXPECT_NE(e.message().find("nested deeper than 100 levels at offset 101"), std::string::npos)
        << e.message();
    EXPECT_LT(e.message().size(), 400u);  // the text is quoted in part only
  }
}

}  // namespace
}  // namespace plindo::glimmet::utils
