/*
 * Tests the JSON conversion on both routes, text through dumps and loads and objects through
 * to_json and from_json. expect_identical compares kind by kind, so a round trip that changes 1.0
 * into 1 or loses NaN fails. Further tests send a record through a pipe from a forked child, check
 * what must be refused on writing and reading, and check the depth limit on both sides.
 */
#include "host/json.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "host/error.h"

namespace plindo {
// Lets gtest print a Node in a failure message through its repr.
inline void PrintTo(const Node& n, std::ostream* os) { *os << n.repr(); }
}  // namespace plindo

namespace plindo::utils::json {
namespace {

const double kInf = std::numeric_limits<double>::infinity();

// Equality that also holds kinds apart (1 vs 1.0, true vs 1) and NaN to NaN.
void expect_identical(const Node& a, const Node& b) {
  // Kinds are compared first, so a value that came back as a different kind fails here, whatever
  // Node's == makes of mixed kinds.
  ASSERT_EQ(a.kind(), b.kind()) << a.repr() << " vs " << b.repr();
  switch (a.kind()) {
    case Node::Kind::Float:
      if (std::isnan(a.as_float())) {
        EXPECT_TRUE(std::isnan(b.as_float()));
      } else {
        EXPECT_EQ(a.as_float(), b.as_float());
        // -0.0 == 0.0 is true, so only the sign bit tells them apart.
        EXPECT_EQ(std::signbit(a.as_float()), std::signbit(b.as_float()));
      }
      return;
    case Node::Kind::List:
      ASSERT_EQ(a.size(), b.size());
      for (size_t i = 0; i < a.size(); ++i) expect_identical(a[i], b[i]);
      return;
    case Node::Kind::Map:
      // Keys are compared as sequences, so a change in key order fails.
      ASSERT_EQ(a.keys(), b.keys());
      for (const auto& [k, v] : a.map_items()) expect_identical(v, b.at(k));
      return;
    default:
      EXPECT_EQ(a, b);
  }
}

TEST(Json, EveryKindSurvivesTheRoundTrip) {
  // Covers the int64 extremes, -0.0, the largest and smallest positive doubles, all three
  // non-finite values, embedded NUL and non-UTF-8 text that needs "$hex", a plain string that
  // looks like a tag, and real maps that must be wrapped in "$map".
  const std::vector<Node> values = {
      Node(),
      Node(true),
      Node(false),
      Node(0),
      Node(std::numeric_limits<int64_t>::max()),
      Node(std::numeric_limits<int64_t>::min()),
      Node(1.0),
      Node(-0.0),
      Node(0.1),
      Node(1e308),
      Node(5e-324),
      Node(kInf),
      Node(-kInf),
      Node(std::numeric_limits<double>::quiet_NaN()),
      Node(""),
      Node("text with \"quotes\", \\ and \n"),
      Node("caf\u00e9 \u2603"),
      Node(std::string("nul\0inside", 10)),
      Node(std::string("\xff\xfe not utf-8")),
      Node("$float"),
      Node::list(),
      Node::map(),
      Node::list({1, 1.0, "1", true, Node()}),
      // Real mappings that look like tags.
      Node::map({{"$float", "inf"}}),
      Node::map({{"$map", Node::map({{"$hex", "00"}})}}),
      Node::map({{"$float", "inf"}, {"other", 1}}),
      Node::map({{"z", 1}, {"a", Node::map({{"y", Node::list({kInf})}, {"b", 2.5}})}, {"m", Node()}}),
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v.repr());
    // Both routes must give the same tree back, one through text and one through JSON objects.
    Node back = loads(dumps(v));
    expect_identical(back, v);
    expect_identical(from_json(to_json(v)), v);
  }
}

TEST(Json, ARecordCrossesAForkedProcess) {
  Node record = Node::map({{"success", false},
                           {"result", Node::map({{"type", "ValueError"}, {"message", "boom"}})},
                           {"device_name", "R1"},
                           {"device_clean_metadata", Node::map({{"timeout", 600}, {"ratio", 1.0}})}});
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child serialises the record and writes it to the pipe; the parent reads until end of file
  // and decodes it.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    std::string text = dumps(record);
    ssize_t off = 0;
    while (off < static_cast<ssize_t>(text.size())) {
      ssize_t n = write(fds[1], text.data() + off, text.size() - off);
      // _exit leaves the child without running the parent's test-framework teardown or atexit
      // handlers.
      if (n <= 0) _exit(1);
      off += n;
    }
    _exit(0);
  }
  // The parent closes its write end so that read returns 0 once the child has exited.
  close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  expect_identical(loads(got), record);
}

TEST(Json, RefusesWhatHasNoJsonForm) {
  struct Thing : Object {};
  EXPECT_THROW(dumps(Node::list({Node(std::make_shared<Thing>())})), TypeError);
  Node loop = Node::list();
  loop.append(loop);
  // The list is appended to itself, and dumps must throw ValueError rather than recurse.
  EXPECT_THROW(dumps(loop), ValueError);
  loop.list_items().clear();
  // A key that is not UTF-8 cannot be tagged in place, so it is refused.
  EXPECT_THROW(dumps(Node::map({{std::string("\xff"), 1}})), ValueError);
}

TEST(Json, RejectsBadInput) {
  // Syntax errors, an empty text, an integer above INT64_MAX, an unknown "$float" word, an
  // odd-length "$hex" value and a "$map" whose value is not an object.
  for (const char* text : {"{", "[1,]", "", "18446744073709551615", R"({"$float": "big"})",
                           R"({"$hex": "abc"})", R"({"$map": 1})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(loads(text), ValueError);
  }
}

// A record nested far past the limit (a hostile or broken writer) is refused
// with a clear error instead of taking the reader's stack.
TEST(Json, NestingIsBoundedBothWays) {
  // Far past kMaxDepth; the message check shows that the depth check refused the text, not the
  // parser or a stack overflow.
  const int n = 25000;
  for (const std::string& text : {std::string(n, '[') + std::string(n, ']'), [&] {
                                    std::string s;
                                    for (int i = 0; i < n; ++i) s += R"({"k":)";
                                    return s + "1" + std::string(n, '}');
                                  }()}) {
    try {
      loads(text);
      FAIL() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("nested more than 2000 levels deep"), std::string::npos)
          << e.what();
    }
  }
  auto nested = [](int depth) {
    Node tree = Node::list();
    for (int i = 0; i < depth; ++i) tree = Node::list({tree});
    return tree;
  };
  // 2001 lists with the innermost at depth 2000, exactly the deepest tree that is allowed.
  Node at_limit = nested(kMaxDepth);
  expect_identical(loads(dumps(at_limit)), at_limit);
  EXPECT_THROW(dumps(nested(kMaxDepth + 1)), ValueError);
  // kMaxDepth + 2 brackets put the innermost array at depth 2001, one past the limit.
  EXPECT_THROW(loads(std::string(kMaxDepth + 2, '[') + std::string(kMaxDepth + 2, ']')), ValueError);
}

TEST(Json, PlainJsonReadsAsATree) {
  // "$other" is no known tag, so this one-key object reads as an ordinary map.
  Node n = loads(R"({"b": [1, 2.0, "x", null, true], "a": {"$other": 1}})");
  expect_identical(
      n, Node::map({{"b", Node::list({1, 2.0, "x", Node(), true})}, {"a", Node::map({{"$other", 1}})}}));
}

}  // namespace
}  // namespace plindo::utils::json
