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

// A plug-in may hand over a tree nested without end. Freeing, copying,
// comparing and showing one takes bounded stack, whatever its depth: each of
// them recursed once per level and took the process down.
TEST(Node, TreesOfAnyDepthAreFreedCopiedComparedAndShown) {
  constexpr int kDepth = 1000000;
  struct Case {
    const char* name;
    int depth;  // mappings take three times the memory of lists
    Node (*wrap)(Node);
    std::string open, close;
  };
  const Case cases[] = {
      {"lists", kDepth, [](Node inner) { return Node::list({std::move(inner)}); }, "[", "]"},
      {"mappings", kDepth / 4,
       [](Node inner) {
         return Node::map({{"k", std::move(inner)}});
       },
       "{'k': ", "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int depth = c.depth;
    Node tree = Node(7);
    for (int i = 0; i < depth; ++i) tree = c.wrap(std::move(tree));

    Node copy = tree.deep_copy();
    EXPECT_FALSE(copy.same(tree));
    EXPECT_TRUE(copy == tree);
    std::string expected;
    for (int i = 0; i < depth; ++i) expected += c.open;
    expected += "7";
    for (int i = 0; i < depth; ++i) expected += c.close;
    EXPECT_TRUE(tree.repr() == expected);
    EXPECT_TRUE(tree.str() == expected);

    // The innermost value differs: found at the bottom, and no sooner.
    Node n = copy;
    for (int i = 0; i < depth - 1; ++i) n = n.is_list() ? n[size_t{0}] : n.at("k");
    if (n.is_list())
      n[size_t{0}] = 8;
    else
      n["k"] = 8;
    n = Node();
    EXPECT_FALSE(copy == tree);

    // Both freed here, one while the other's walk variables are gone.
    copy = Node();
    tree = Node();
  }
  // Mappings and lists in turn, a million levels, the innermost shared: the
  // last owner frees, whichever it is.
  Node tree = Node::list();
  Node keep = tree;
  for (int i = 0; i < kDepth; ++i)
    tree = i % 2 ? Node::list({std::move(tree)}) : Node::map({{"k", std::move(tree)}});
  tree = Node();
  EXPECT_TRUE(keep.empty());
}

TEST(Node, PrettyFormIndentsTwoSpacesALevel) {
  Node tree =
      Node::map({{"a", Node::list({1, Node::map(), Node::list({"x"})})}, {"b", Node::map({{"c", Node()}})}});
  EXPECT_EQ(pformat(tree),
            "{\n"
            "  'a': [\n"
            "    1,\n"
            "    {},\n"
            "    [\n"
            "      'x'\n"
            "    ]\n"
            "  ],\n"
            "  'b': {\n"
            "    'c': None\n"
            "  }\n"
            "}");
  EXPECT_EQ(pformat(Node("x")), "'x'");
  EXPECT_EQ(pformat(Node::list()), "[]");
}

// A tree that holds itself (a plug-in can build one) ends every walk: shown
// as Python shows it, copied as a tree that holds its copy, equal to another
// of its shape.
TEST(Node, TreesThatHoldThemselvesEndEveryWalk) {
  Node list = Node::list({1});
  list.append(list);
  Node map = Node::map({{"a", 1}});
  map["self"] = map;
  map["list"] = list;
  EXPECT_EQ(list.repr(), "[1, [...]]");
  EXPECT_EQ(map.repr(), "{'a': 1, 'self': {...}, 'list': [1, [...]]}");
  EXPECT_EQ(pformat(list), "[\n  1,\n  [...]\n]");

  Node copy = map.deep_copy();
  EXPECT_FALSE(copy.same(map));
  EXPECT_TRUE(copy.at("self").same(copy));
  EXPECT_TRUE(copy.at("list")[size_t{1}].same(copy.at("list")));
  EXPECT_FALSE(copy.at("list").same(list));
  EXPECT_TRUE(copy == map);
  EXPECT_TRUE(map == map);
  copy.at("list")[size_t{0}] = 2;
  EXPECT_FALSE(copy == map);

  // Cycles are never freed by themselves; break them.
  for (Node* m : {&map, &copy}) {
    (*m)["list"].list_items().clear();
    m->erase("self");
  }
  list.list_items().clear();

  // A loop a hundred levels long, past the levels a walk looks through in turn.
  Node outer = Node::list();
  Node inner = outer;
  for (int i = 0; i < 100; ++i) {
    Node next = Node::list();
    inner.append(next);
    inner = next;
  }
  inner.append(outer);
  EXPECT_EQ(outer.repr(), std::string(101, '[') + "[...]" + std::string(101, ']'));
  Node outer_copy = outer.deep_copy();
  EXPECT_TRUE(outer_copy == outer);
  Node inner_copy = outer_copy;
  for (int i = 0; i < 100; ++i) inner_copy = inner_copy[size_t{0}];
  EXPECT_TRUE(inner_copy[size_t{0}].same(outer_copy));
  inner.list_items().clear();
  inner_copy.list_items().clear();
}

}  // namespace
}  // namespace plindo
