#include "host/node.h"

#include <gtest/gtest.h>

#include "host/error.h"

namespace plindo {
namespace {

TEST(Node, ContainersAreSharedUntilDeepCopied) {
  Node m = Node::map({{"a", Node::list({1, 2})}});
  Node alias = m;
  alias["b"] = "x";
  EXPECT_TRUE(m.contains("b"));
  EXPECT_TRUE(alias.same(m));

  Node copy = m.deep_copy();
  copy["a"].append(3);
  EXPECT_EQ(m["a"].size(), 2u);
  EXPECT_FALSE(copy.same(m));
  EXPECT_EQ(copy["a"][2], Node(3));
}

TEST(Node, MappingKeepsInsertionOrderAndPlaceOnReassign) {
  Node m = Node::map();
  m["z"] = 1;
  m["a"] = 2;
  m["m"] = 3;
  m["z"] = 9;
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"z", "a", "m"}));
  m.erase("a");
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"z", "m"}));
  EXPECT_EQ(m.at("m"), Node(3));
}

TEST(Node, MissingKeyIsKeyErrorWrongKindIsTypeError) {
  Node m = Node::map({{"a", 1}});
  EXPECT_THROW(m.at("b"), KeyError);
  EXPECT_THROW(Node(1).at("a"), TypeError);
  EXPECT_THROW(Node("x").as_int(), TypeError);
  EXPECT_EQ(m.get("b", "fallback"), Node("fallback"));
}

TEST(Node, TruthAndEqualityFollowPython) {
  struct Case {
    Node value;
    bool truthy;
  };
  for (const auto& c : std::vector<Case>{{Node(), false},
                                         {Node(false), false},
                                         {Node(0), false},
                                         {Node(0.0), false},
                                         {Node(""), false},
                                         {Node::list(), false},
                                         {Node::map(), false},
                                         {Node(true), true},
                                         {Node(-1), true},
                                         {Node("0"), true},
                                         {Node::list({Node()}), true}}) {
    EXPECT_EQ(c.value.truthy(), c.truthy) << c.value.repr();
  }
  EXPECT_EQ(Node(1), Node(1.0));
  EXPECT_EQ(Node(true), Node(1));
  EXPECT_NE(Node("1"), Node(1));
  EXPECT_EQ(Node::map({{"a", 1}, {"b", 2}}), Node::map({{"b", 2}, {"a", 1}}));
}

TEST(Node, TextFormsArePythonLike) {
  struct Case {
    Node value;
    const char* repr;
  };
  for (const auto& c : std::vector<Case>{
           {Node(), "None"},
           {Node(true), "True"},
           {Node(3), "3"},
           {Node(1.0), "1.0"},
           {Node(0.1), "0.1"},
           {Node(1e20), "1e+20"},
           {Node(1.5e-7), "1.5e-07"},
           {Node("it's"), "\"it's\""},
           {Node("a\nb"), "'a\\nb'"},
           {Node::list({"a", 1, Node()}), "['a', 1, None]"},
           {Node::map({{"k", Node::map({{"n", false}})}}), "{'k': {'n': False}}"},
       }) {
    EXPECT_EQ(c.value.repr(), c.repr);
  }
  EXPECT_EQ(Node("bare").str(), "bare");
  EXPECT_EQ(Node::list({"x"}).str(), "['x']");
}

}  // namespace
}  // namespace plindo
