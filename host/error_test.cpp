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
