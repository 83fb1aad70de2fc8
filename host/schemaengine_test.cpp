/*
 * Exercises validate with a sample schema that mixes named, optional and Any keys, kind checks,
 * two Use converters and a list of alternatives. The cases compare exact error messages, including
 * their key paths. They also check that a converter's error is kept as the cause, and that output
 * keeps the data's key order and adds no defaults while Any values stay the data's own nodes. A
 * last check confirms that an interrupt is not wrapped in SchemaError.
 */
#include "host/schemaengine.h"

#include <gtest/gtest.h>

namespace plindo::utils::schemaengine {
namespace {

// An error type of the test's own, so the cause's type name can be checked.
PLINDO_ERROR(BadImage, Error);

// On a string, as_int fails, and the "twice" case below relies on that to get a SchemaError.
Node doubled(const Node& v) { return Node(v.as_int() * 2); }
Node refuse_bad(const Node& v) {
  // Only the string "bad" is refused. Every other value comes back unchanged.
  if (v.is_str() && v.as_str() == "bad") throw BadImage("image 'bad' is not allowed");
  return v;
}

// A clean-file-like schema: required and optional keys, Any keys beside
// named ones, kinds, conversions and a list of alternatives.
Schema sample() {
  return Map({
      {"cleaners", Map({{Any(), Map({{"module", Str()},
                                     {Optional("timeout"), Int()},
                                     {Optional("twice"), Use(doubled)},
                                     {Any(), Any()}})}})},
      {Optional("images"), Use(refuse_bad)},
      {Optional("devices"), ListOf({Str(), Map({{"name", Str()}})})},
  });
}

struct Invalid {
  const char* name;
  const char* yaml_like;  // what the data says, for the trace
  Node data;
  std::string message;
};

TEST(SchemaEngine, RefusesBadDataNamingTheKeyPath) {
  // In the "unexpected key" message, the allowed keys follow schema order and include the optional
  // ones. For a list element that matches no alternative, the message comes from the first
  // alternative (Str). In the long case, the 102-character repr is cut to its first 60 characters
  // plus "...".
  const std::vector<Invalid> cases = {
      {"top level not a mapping", "[1]", Node::list({1}), "top level: expected dict, got list [1]"},
      {"missing required key", "{}", Node::map(), "top level: missing key 'cleaners'"},
      {"unexpected top-level key", "{cleaners: {}, extra: 1}",
       Node::map({{"cleaners", Node::map()}, {"extra", 1}}),
       "top level: unexpected key 'extra' (allowed keys: cleaners, images, devices)"},
      {"wrong kind deep down", "cleaners: {C1: {module: m, timeout: 'x'}}",
       Node::map({{"cleaners", Node::map({{"C1", Node::map({{"module", "m"}, {"timeout", "x"}})}})}}),
       "cleaners -> C1 -> timeout: expected int, got str 'x'"},
      {"bool is not an int", "cleaners: {C1: {module: m, timeout: true}}",
       Node::map({{"cleaners", Node::map({{"C1", Node::map({{"module", "m"}, {"timeout", true}})}})}}),
       "cleaners -> C1 -> timeout: expected int, got bool True"},
      {"float is not an int", "cleaners: {C1: {module: m, timeout: 1.5}}",
       Node::map({{"cleaners", Node::map({{"C1", Node::map({{"module", "m"}, {"timeout", 1.5}})}})}}),
       "cleaners -> C1 -> timeout: expected int, got float 1.5"},
      {"required key of an Any entry", "cleaners: {C1: {timeout: 1}}",
       Node::map({{"cleaners", Node::map({{"C1", Node::map({{"timeout", 1}})}})}}),
       "cleaners -> C1: missing key 'module'"},
      {"list element", "cleaners: {}, devices: [a, 3]",
       Node::map({{"cleaners", Node::map()}, {"devices", Node::list({"a", 3})}}),
       "devices -> 1: expected str, got int 3"},
      {"list element of the second alternative", "cleaners: {}, devices: [{name: 1}]",
       Node::map({{"cleaners", Node::map()}, {"devices", Node::list({Node::map({{"name", 1}})})}}),
       "devices -> 0: expected str, got dict {'name': 1}"},
      {"long values are cut", "cleaners: <long text>", Node::map({{"cleaners", std::string(100, 'x')}}),
       "cleaners: expected dict, got str '" + std::string(59, 'x') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.yaml_like);
    try {
      validate(sample(), c.data);
      ADD_FAILURE() << "validated";
    } catch (const SchemaError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(SchemaEngine, KeepsTheErrorOfAUseFunctionAsCause) {
  Node data = Node::map({{"cleaners", Node::map()}, {"images", "bad"}});
  try {
    validate(sample(), data);
    FAIL() << "validated";
  } catch (const SchemaError& e) {
    EXPECT_EQ(e.message(), "images: image 'bad' is not allowed");
    EXPECT_EQ(e.path(), std::vector<std::string>{"images"});
    EXPECT_EQ(e.reason(), "image 'bad' is not allowed");
    EXPECT_EQ(exception_type_name(e.cause()), "BadImage");
    EXPECT_EQ(exception_message(e.cause()), "image 'bad' is not allowed");
  }
  // A Use function that fails on the wrong kind fails the validation too.
  Node twice = Node::map({{"cleaners", Node::map({{"C", Node::map({{"module", "m"}, {"twice", "x"}})}})}});
  // "x" is not an int, so doubled fails, and that failure becomes a SchemaError.
  EXPECT_THROW(validate(sample(), twice), SchemaError);
}

TEST(SchemaEngine, ConvertsNamedKeysAndLeavesAnyValuesAsTheyAre) {
  Node own = Node::map({{"deep", Node::list({1})}});
  Node data = Node::map({
      {"devices", Node::list({"R1", Node::map({{"name", "R2"}})})},
      {"cleaners", Node::map({{"C", Node::map({{"own", own}, {"module", "m"}, {"twice", 21}})}})},
  });
  // A deep copy, so the last check can show that validation left the input unchanged.
  Node before = data.deep_copy();
  Node out = validate(sample(), data);

  // Keys keep the data's order; absent optional keys stay absent (no defaults).
  EXPECT_EQ(out.keys(), (std::vector<std::string>{"devices", "cleaners"}));
  EXPECT_EQ(out.at("cleaners").at("C").keys(), (std::vector<std::string>{"own", "module", "twice"}));
  EXPECT_FALSE(out.at("cleaners").at("C").contains("timeout"));
  // twice went through Use(doubled): 21 * 2 = 42.
  EXPECT_EQ(out.at("cleaners").at("C").at("twice"), Node(42));
  // Mappings and lists the schema describes are new; Any values are the data's own.
  EXPECT_FALSE(out.same(data));
  EXPECT_FALSE(out.at("devices").same(data.at("devices")));
  // own sits under an Any key, so the output holds the very same node rather than a copy.
  EXPECT_TRUE(out.at("cleaners").at("C").at("own").same(own));
  EXPECT_EQ(data, before);
}

TEST(SchemaEngine, NamedKeysWinOverAnyAndAnyAdmitsEveryOtherKey) {
  Schema s = Map({{"timeout", Int()}, {Any(), Str()}});
  EXPECT_EQ(validate(s, Node::map({{"timeout", 3}, {"x", "y"}})), Node::map({{"timeout", 3}, {"x", "y"}}));
  // timeout matches its named Int entry, so "3" fails even though the Any entry would accept a
  // str.
  EXPECT_THROW(validate(s, Node::map({{"timeout", "3"}})), SchemaError);
  EXPECT_THROW(validate(s, Node::map({{"timeout", 3}, {"x", 1}})), SchemaError);
  // Schema(Any) accepts a null node as well.
  EXPECT_EQ(validate(Schema(Any()), Node()), Node());
}

TEST(SchemaEngine, InterruptsPassThrough) {
  // The test expects the interrupt to leave validate as itself rather than as a SchemaError.
  Schema s = Use([](const Node&) -> Node { throw KeyboardInterrupt(); });
  EXPECT_THROW(validate(s, Node(1)), KeyboardInterrupt);
}

}  // namespace
}  // namespace plindo::utils::schemaengine
