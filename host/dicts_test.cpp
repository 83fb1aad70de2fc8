/*
 * Tests recursive_update, mask_secrets and force_lower_str. A case table checks merge results
 * together with key order; further tests check that the target mapping is changed in place while
 * overlay values are copied, that merging a mapping with itself or with mappings holding
 * themselves ends, and that very deep trees merge on the merge's own frame stack while masking
 * cuts them at a fixed depth.
 */
#include "host/dicts.h"

#include <gtest/gtest.h>

#include "host/error.h"
#include "host/strings.h"

namespace plindo {
// Lets gtest print Node values in failure messages through their repr.
inline void PrintTo(const Node& n, std::ostream* os) { *os << n.repr(); }
}  // namespace plindo

namespace plindo::utils::dicts {
namespace {

TEST(RecursiveUpdate, MergesLevelByLevelAndTheOverlayWins) {
  struct Case {
    const char* name;
    Node target;
    Node overlay;
    Node expected;
  };
  // Key order matters here because keys() is compared as well: in "new keys come last" the
  // overlay's c then b follow the existing a.
  const std::vector<Case> cases = {
      {"empty overlay", Node::map({{"a", 1}}), Node::map(), Node::map({{"a", 1}})},
      {"new keys come last", Node::map({{"a", 1}}), Node::map({{"c", 3}, {"b", 2}}),
       Node::map({{"a", 1}, {"c", 3}, {"b", 2}})},
      {"leaf replaced in place", Node::map({{"a", 1}, {"b", 2}}), Node::map({{"a", "x"}}),
       Node::map({{"a", "x"}, {"b", 2}})},
      {"nested merge", Node::map({{"clean", Node::map({{"timeout", 300}, {"images", Node::list({"a"})}})}}),
       Node::map({{"clean", Node::map({{"timeout", 600}, {"extra", true}})}}),
       Node::map({{"clean", Node::map({{"timeout", 600}, {"images", Node::list({"a"})}, {"extra", true}})}})},
      {"lists are replaced whole", Node::map({{"l", Node::list({1, 2})}}),
       Node::map({{"l", Node::list({3})}}), Node::map({{"l", Node::list({3})}})},
      {"mapping over leaf", Node::map({{"a", 1}}), Node::map({{"a", Node::map({{"b", 2}})}}),
       Node::map({{"a", Node::map({{"b", 2}})}})},
      {"leaf over mapping", Node::map({{"a", Node::map({{"b", 2}})}}), Node::map({{"a", Node()}}),
       Node::map({{"a", Node()}})},
      {"three levels", Node::map({{"x", Node::map({{"y", Node::map({{"z", 1}, {"keep", 1}})}})}}),
       Node::map({{"x", Node::map({{"y", Node::map({{"z", 2}})}})}}),
       Node::map({{"x", Node::map({{"y", Node::map({{"z", 2}, {"keep", 1}})}})}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node result = recursive_update(c.target, c.overlay);
    // The result must be the very target mapping, not a copy.
    EXPECT_TRUE(result.same(c.target));
    EXPECT_EQ(c.target, c.expected);
    // The key sequence is compared on its own, which pins where merged keys land.
    EXPECT_EQ(c.target.keys(), c.expected.keys());
  }
}

TEST(RecursiveUpdate, ChangesTheTargetInPlaceAndCopiesTheOverlay) {
  Node clean = Node::map({{"timeout", 300}, {"nested", Node::map({{"a", 1}})}});
  Node device = Node::map({{"clean", clean}});
  Node nested_before = clean.at("nested");
  Node overlay = Node::map({{"nested", Node::map({{"b", 2}})}, {"images", Node::list({"x"})}});

  // Merges into the nested mapping reached through device, which clean shares, so the change must
  // show through clean with its inner mapping kept.
  recursive_update(device.at("clean"), overlay);
  // The caller's own mappings were changed, not replaced.
  EXPECT_TRUE(clean.at("nested").same(nested_before));
  EXPECT_EQ(clean.at("nested"), Node::map({{"a", 1}, {"b", 2}}));
  // Later changes to the overlay do not reach the target.
  overlay.at("images").append("y");
  overlay.at("nested")["c"] = 3;
  EXPECT_EQ(clean.at("images"), Node::list({"x"}));
  EXPECT_FALSE(clean.at("nested").contains("c"));
}

TEST(RecursiveUpdate, MergingAMappingIntoItselfChangesNothing) {
  Node m = Node::map({{"a", Node::map({{"b", 1}})}, {"c", 2}});
  Node before = m.deep_copy();
  // Nested mappings are the same node on both sides and are skipped by same(); leaves are replaced
  // by equal copies, so the tree ends as it was.
  recursive_update(m, m);
  EXPECT_EQ(m, before);
}

TEST(RecursiveUpdate, NonMappingsAreTypeErrors) {
  EXPECT_THROW(recursive_update(Node(), Node::map()), TypeError);
  EXPECT_THROW(recursive_update(Node::map(), Node()), TypeError);
  EXPECT_THROW(recursive_update(Node::map(), Node::list()), TypeError);
}

TEST(ForceLowerStr, LowersAsciiLettersOnly) {
  EXPECT_EQ(strings::force_lower_str("DEBUG"), "debug");
  EXPECT_EQ(strings::force_lower_str("Info-2_X"), "info-2_x");
  EXPECT_EQ(strings::force_lower_str(""), "");
  // The last two bytes are not ASCII letters and pass through unchanged.
  EXPECT_EQ(strings::force_lower_str("CAF\xc3\x89"), "caf\xc3\x89");
}

TEST(MaskSecrets, HidesSecretValuesAtAnyDepthAndLeavesTheTreeAlone) {
  Node tree = Node::map(
      {{"devices",
        Node::map(
            {{"R1", Node::map({{"credentials", Node::map({{"default", Node::map({{"username", "admin"},
                                                                                 {"Password", "hunter2"}})},
                                                          {"ssh_key", "AAAA"},
                                                          {"enable", Node::map({{"secret", "s3"}})}})}})}})},
       {"tokens", Node::list({Node::map({{"TOKEN", "t"}, {"key", "plain"}, {"token", Node()}})})}});
  // The repr taken before masking shows that mask_secrets built a new tree and left its input
  // untouched.
  const std::string before = tree.repr();
  Node masked = mask_secrets(tree);
  EXPECT_EQ(tree.repr(), before);
  const Node creds = masked.at("devices").at("R1").at("credentials");
  EXPECT_EQ(creds.at("default").at("username").str(), "admin");
  // Secret keys match in any case (Password, TOKEN) and by the _key suffix (ssh_key), at several
  // depths and inside a list.
  for (const Node& v :
       std::vector<Node>{creds.at("default").at("Password"), creds.at("ssh_key"),
                         creds.at("enable").at("secret"), masked.at("tokens")[size_t{0}].at("TOKEN")}) {
    EXPECT_EQ(v.str(), "***");
  }
  // "key" alone is no secret, and an absent value stays absent.
  EXPECT_EQ(masked.at("tokens")[size_t{0}].at("key").str(), "plain");
  EXPECT_TRUE(masked.at("tokens")[size_t{0}].at("token").is_null());
}

// Trees a plug-in hands over may nest without end: merging them takes
// bounded stack, and masking them cuts what lies deeper than records show.
TEST(RecursiveUpdate, TreesOfAnyDepthMergeAndMask) {
  // Deep enough to require that the merge keeps its own frame vector instead of one call per
  // level.
  constexpr int kDepth = 300000;
  Node target = Node::map(), overlay = Node::map();
  Node t = target, o = overlay;
  for (int i = 0; i < kDepth; ++i) {
    t["n"] = Node::map({{"mine", i}});
    o["n"] = Node::map({{"theirs", i}});
    t = t.at("n");
    o = o.at("n");
  }
  recursive_update(target, overlay);
  t = target;
  for (int i = 0; i < kDepth; ++i) t = t.at("n");
  // At the deepest level both sides' keys meet, each with i = kDepth - 1 = 299999.
  EXPECT_EQ(t, Node::map({{"mine", kDepth - 1}, {"theirs", kDepth - 1}}));
  t = o = Node();

  Node masked = mask_secrets(overlay);
  Node m = masked;
  int levels = 0;
  while (m.is_map()) {
    m = m.at("n");
    ++levels;
  }
  EXPECT_EQ(m, Node("..."));
  // mask starts at depth 0 and returns "..." once depth exceeds 1000, so the mappings at depths 0
  // through 1000 remain and the 1001st step down reaches the cut.
  EXPECT_EQ(levels, 1001);

  // Into an empty mapping it is a deep copy of its own.
  Node copy = recursive_update(Node::map(), overlay);
  EXPECT_EQ(copy, overlay);
  EXPECT_FALSE(copy.at("n").same(overlay.at("n")));
}

// Mappings that hold themselves merge once, instead of without end.
TEST(RecursiveUpdate, MappingsThatHoldThemselvesMergeOnce) {
  Node target = Node::map({{"a", 1}}), overlay = Node::map({{"b", 2}});
  // Under "self" the merge meets the pair (target, overlay) that is still open at the top, so it
  // goes no further.
  target["self"] = target;
  overlay["self"] = overlay;
  recursive_update(target, overlay);
  EXPECT_EQ(target.at("b"), Node(2));
  EXPECT_TRUE(target.at("self").same(target));
  // Erasing the self entries breaks the cycle each mapping forms with itself.
  target.erase("self");
  overlay.erase("self");
}

}  // namespace
}  // namespace plindo::utils::dicts
