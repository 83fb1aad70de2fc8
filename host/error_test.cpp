#include "host/error.h"

#include <gtest/gtest.h>

namespace plindo {
namespace {

TEST(Error, ContextIsTheErrorBeingHandled) {
  try {
    try {
      throw KeyError("inner");
    } catch (...) {
      throw ValueError("outer");
    }
  } catch (const ValueError& e) {
    EXPECT_EQ(e.type_name(), "ValueError");
    EXPECT_EQ(exception_type_name(e.context()), "KeyError");
    EXPECT_EQ(exception_message(e.context()), "inner");
  }
}

TEST(Error, SurvivesTheTreeRoundTripWithTypeMessageCauseAndStack) {
  ValueError outer("bad value");
  outer.set_cause(std::make_exception_ptr(KeyError("missing")));
  Node tree = outer.to_tree();
  EXPECT_FALSE(tree.at("traceback").as_str().empty());

  std::exception_ptr back = exception_from_tree(tree.deep_copy());
  try {
    std::rethrow_exception(back);
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "bad value");
    EXPECT_EQ(e.stack(), tree.at("traceback").as_str());
    EXPECT_EQ(exception_summary(e.cause()), "KeyError: missing");
  }
}

TEST(Error, UnknownKindsComeBackAsPlainErrorsWithTheirName) {
  Node tree = Node::map({{"type", "SomethingElse"}, {"message", "m"}, {"traceback", ""}, {"cause", Node()}});
  try {
    std::rethrow_exception(exception_from_tree(tree));
  } catch (const Error& e) {
    EXPECT_EQ(e.type_name(), "SomethingElse");
    EXPECT_EQ(e.message(), "m");
  }
  EXPECT_EQ(exception_summary(std::make_exception_ptr(std::runtime_error("x"))), "std::runtime_error: x");
}

// A rebuilt error is a copy: where the copy was made tells nothing about the
// error, so its stack is the one its origin wrote, or none.
TEST(Error, ARebuiltErrorHasOnlyTheStackItsOriginWrote) {
  for (const char* written : {"  at where_it_was_raised (origin.cpp:7)\n", ""}) {
    SCOPED_TRACE(written);
    Node tree = Node::map({{"type", "KeyError"}, {"message", "m"}, {"traceback", written}});
    try {
      std::rethrow_exception(exception_from_tree(tree));
    } catch (const KeyError& e) {
      EXPECT_EQ(e.stack(), written);
    }
  }
}

// A tree from elsewhere may nest its causes as deep as its reader lets it;
// the rebuilt chain stops where the tree form of a chain stops.
TEST(Error, ARebuiltCauseChainIsCutAtTheBound) {
  Node tree;
  for (int i = 0; i < 500; ++i)
    tree = Node::map(
        {{"type", "ValueError"}, {"message", std::to_string(i)}, {"traceback", ""}, {"cause", tree}});
  std::exception_ptr e = exception_from_tree(tree);
  int errors = 0;
  for (; e; ++errors) {
    try {
      std::rethrow_exception(e);
    } catch (const Error& err) {
      e = err.cause();
    }
  }
  EXPECT_EQ(errors, Error::kMaxCauseDepth + 1);
}

TEST(Error, ACauseChainThatLoopsStillHasATreeForm) {
  auto a = std::make_shared<ValueError>("a");
  auto b = std::make_shared<KeyError>("b");
  a->set_cause(std::make_exception_ptr(*b));
  std::exception_ptr pa;
  try {
    a->rethrow();
  } catch (...) {
    pa = std::current_exception();
  }
  // b's cause is the very exception object that a is, inside pa.
  try {
    std::rethrow_exception(a->cause());
  } catch (Error& inner) {
    inner.set_cause(pa);
    try {
      std::rethrow_exception(pa);
    } catch (Error& outer) {
      outer.set_cause(std::current_exception());
      Node tree = outer.to_tree();
      EXPECT_EQ(tree.at("type").as_str(), "ValueError");
      // An error that is its own cause is never freed; end the loop.
      outer.set_cause(nullptr);
    }
  }
}

}  // namespace
}  // namespace plindo
