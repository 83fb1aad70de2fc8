/*
 * Tests for the YAML reader and writer: scalar typing by YAML 1.1 rules, mapping structure (key
 * order, repeated keys, merges, aliases), bounds on hostile input, errors that name the file, line
 * and column, and dump output read back both by loads and by an external Python reader. The last
 * tests cover the input-size bound for files, devices and pipes, the once-per-process cache of
 * command-line paths, and the writer's depth bound. Tests that change the module-wide byte bound
 * or the process argv restore them in a destructor, so the change is undone even when an ASSERT
 * leaves the test early.
 */
#include "host/yaml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/json.h"
#include "host/sys.h"
#include "tests/peers/peers.h"
#include "tests/peers/program.h"

namespace plindo {
// Readable values in failure messages.
inline void PrintTo(const Node& n, std::ostream* os) { *os << n.repr(); }
}  // namespace plindo

namespace plindo::utils::yaml {
namespace {

using ::testing::HasSubstr;

// Falls back to the current directory when GLIMMET_TEST_DATA is unset, so tests that read
// testbed.yaml then depend on where they are run from.
std::string data_dir() {
  const char* d = std::getenv("GLIMMET_TEST_DATA");
  return std::string(d ? d : ".") + "/testdata/yaml";
}

// A private temporary folder per test, removed afterwards.
class TempDir {
 public:
  // mkdtemp replaces the XXXXXX of the writable array in place and returns that array, which is
  // copied into path_ before the array goes out of scope.
  TempDir() {
    char tmpl[] = "/tmp/yaml_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  // The path comes from the fixed template with letters and digits filled in, so it holds no quote
  // that could end the single-quoted shell word.
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  // The ofstream truncates, so writing a name twice replaces its content; later tests rely on this
  // to rewrite a file between reads.
  std::string write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Uses the default source name "<string>", so errors raised here name that source instead of a
// file.
Node loads(const std::string& text) { return Loader().loads(text); }

// ---- scalar typing -------------------------------------------------------

struct ScalarCase {
  std::string text;
  Node expected;
};

// Kind is compared on its own so that an int where a float is expected still fails, even if the
// two values would compare equal.
TEST(YamlScalars, PlainScalarsAreTypedByYaml11) {
  const double inf = std::numeric_limits<double>::infinity();
  // Worked cases: "08" is text because int_oct allows only 0-7 and int_dec refuses a leading 0;
  // "-1:30:00" is ((1*60)+30)*60+0 = 5400 with the sign applied; "0x_1f" loses its underscore and
  // 0x1f is 31; "1e5" has no dot, so float_dec refuses it and it stays text.
  const std::vector<ScalarCase> cases = {
      {"~", Node()},
      {"null", Node()},
      {"Null", Node()},
      {"NULL", Node()},
      {"nULL", Node("nULL")},
      {"yes", Node(true)},
      {"Yes", Node(true)},
      {"YES", Node(true)},
      {"y", Node("y")},
      {"Y", Node("Y")},
      {"on", Node(true)},
      {"ON", Node(true)},
      {"True", Node(true)},
      {"no", Node(false)},
      {"N", Node("N")},
      {"off", Node(false)},
      {"Off", Node(false)},
      {"FALSE", Node(false)},
      {"yEs", Node("yEs")},
      {"0", Node(0)},
      {"-17", Node(-17)},
      {"+17", Node(17)},
      {"1_000", Node(1000)},
      {"0x1F", Node(31)},
      {"0x_1f", Node(31)},
      {"0b101", Node(5)},
      {"017", Node(15)},
      {"0o17", Node(15)},
      {"08", Node("08")},
      {"1:30", Node(90)},
      {"-1:30:00", Node(-5400)},
      {"9223372036854775807", Node(int64_t{9223372036854775807})},
      {"-9223372036854775808", Node(std::numeric_limits<int64_t>::min())},
      {"1.5", Node(1.5)},
      {"1.", Node(1.0)},
      {".5", Node(0.5)},
      {"-.5", Node(-0.5)},
      {"1_000.5", Node(1000.5)},
      {"6.8523015e+5", Node(685230.15)},
      {"1.0e-3", Node(0.001)},
      {"1:30.5", Node(90.5)},
      {".inf", Node(inf)},
      {"-.Inf", Node(-inf)},
      {"+.INF", Node(inf)},
      // YAML 1.1 wants a dot and a signed exponent: these stay text.
      {"1e5", Node("1e5")},
      {".", Node(".")},
      {"1.2.3", Node("1.2.3")},
      {"2001-12-14", Node("2001-12-14")},
      {"10.1.1.1", Node("10.1.1.1")},
      {"00:1b:21:3c:4d:5e", Node("00:1b:21:3c:4d:5e")},
      {"GigabitEthernet0/0/1", Node("GigabitEthernet0/0/1")},
      {"=", Node("=")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The function under test directly, and then through loads, so the fast first-letter check and
    // the pattern path must both agree with the parser.
    Node got = resolve_plain_scalar(c.text);
    EXPECT_EQ(got.kind(), c.expected.kind()) << got.repr();
    EXPECT_EQ(got, c.expected) << got.repr();
    // The same text read from a file gives the same value.
    EXPECT_EQ(loads("v: " + c.text + "\n").at("v"), c.expected);
  }
}

// NaN never equals itself, so these are checked with isnan and not with EXPECT_EQ.
TEST(YamlScalars, NanIsAFloat) {
  for (const char* t : {".nan", ".NaN", ".NAN"}) {
    Node v = loads(std::string("v: ") + t).at("v");
    ASSERT_TRUE(v.is_float()) << t;
    EXPECT_TRUE(std::isnan(v.as_float()));
  }
}

TEST(YamlScalars, QuotedAndTaggedScalars) {
  // Tag paths: "! 12" is the non-specific tag and so stays text; "!!int '12'" reads as an int
  // although quoted; "!!float 3" fails resolve_float, then resolve_int gives 3, which becomes 3.0;
  // "!!str" with no value is a null node with the str tag, which convert turns into "".
  Node m = loads(
      "a: 'yes'\n"
      "b: \"1\"\n"
      "c: ''\n"
      "d: ! 12\n"
      "e: !!str 12\n"
      "f: !!int '12'\n"
      "g: !!float 3\n"
      "h: !!bool 'on'\n"
      "i: !!null ''\n"
      "j: !!str\n"
      "k:\n"
      "l: \"~\"\n");
  EXPECT_EQ(m.at("a"), Node("yes"));
  EXPECT_EQ(m.at("b"), Node("1"));
  EXPECT_EQ(m.at("c"), Node(""));
  EXPECT_EQ(m.at("d"), Node("12"));
  EXPECT_EQ(m.at("e"), Node("12"));
  EXPECT_EQ(m.at("f"), Node(12));
  EXPECT_TRUE(m.at("g").is_float());
  EXPECT_EQ(m.at("g"), Node(3.0));
  EXPECT_EQ(m.at("h"), Node(true));
  EXPECT_TRUE(m.at("i").is_null());
  EXPECT_EQ(m.at("j"), Node(""));
  EXPECT_TRUE(m.at("k").is_null());
  EXPECT_EQ(m.at("l"), Node("~"));
}

// Every error passes through Converter::fail, which puts the source name and the 1-based line and
// column in front of the reason.
TEST(YamlScalars, BadValuesNameTheirPlace) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a: 1\nb: 99999999999999999999\n", "line 2, column 4: integer out of range"},
      {"a: !custom x\n", "line 1, column 4: unsupported tag '!custom'"},
      {"a: !!int x\n", "'x' is not a valid value for the tag"},
      {"a: !!set {x: 1}\n", "unsupported tag"},
      {"a:\n  <<: 3\n", "merge key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      Loader().loads(c.text, "bad.yaml");
      ADD_FAILURE() << "no error";
    } catch (const YamlError& e) {
      EXPECT_THAT(e.message(), HasSubstr("'bad.yaml'"));
      EXPECT_THAT(e.message(), HasSubstr(c.message));
    }
  }
}

// ---- structure -----------------------------------------------------------

TEST(YamlLoader, ReadsAFileKeepingKeyOrder) {
  // The expected key orders are not sorted (zeta before alpha), so passing shows that the file
  // order is kept.
  Node tb = Loader().load(data_dir() + "/testbed.yaml");
  EXPECT_EQ(tb.keys(), (std::vector<std::string>{"testbed", "devices", "topology"}));
  EXPECT_EQ(tb.at("devices").keys(), (std::vector<std::string>{"zeta", "alpha", "mid"}));
  EXPECT_EQ(tb.at("devices").at("zeta").at("clean").at("timeout"), Node(600));
  EXPECT_EQ(tb.at("devices").at("alpha").at("logical"), Node(true));
  EXPECT_EQ(tb.at("topology").at("zeta").at("interfaces").at("Ethernet1/1").at("link"), Node("link-1"));
  // load_arbitrary only forwards to load, so its result must be identical.
  EXPECT_EQ(Loader().load_arbitrary(data_dir() + "/testbed.yaml"), tb);
}

TEST(YamlLoader, DuplicateKeysKeepTheFirstPlaceAndTheLastValue) {
  // "a" keeps index 0 from its first occurrence; the later "a: 3" overwrites the value in place.
  Node m = loads("a: 1\nb: 2\na: 3\n");
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.at("a"), Node(3));
}

TEST(YamlLoader, NonTextKeysBecomeTheirTextForm) {
  // Keys are converted and then take their text form through Node::str(): true gives "True", ~
  // gives "None", and the flow list gives "['x', 'z']". "y" stays "y" because single letters are
  // not booleans.
  Node m = loads("1: a\ntrue: b\n~: c\n1.5: d\n'2': e\n[x, z]: f\ny: g\n");
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"1", "True", "None", "1.5", "2", "['x', 'z']", "y"}));
  EXPECT_EQ(m.at("True"), Node("b"));
  EXPECT_EQ(m.at("y"), Node("g"));
}

TEST(YamlLoader, AliasesAndMergeKeys) {
  // For "multi", the merge sources are applied in reverse: {a:2, c:2} first, then {a:1, b:1},
  // which sets a to 1 at its first position. The result is a, c, b with a=1, followed by the own
  // key d. The quoted '<<' has the "!" tag, so is_merge_key refuses it and it becomes an ordinary
  // key.
  Node m = loads(
      "base: &base {user: admin, port: 22, opts: [a]}\n"
      "copy: *base\n"
      "dev:\n"
      "  <<: *base\n"
      "  port: 2222\n"
      "multi:\n"
      "  <<: [{a: 1, b: 1}, {a: 2, c: 2}]\n"
      "  d: 4\n"
      "quoted:\n"
      "  '<<': literal\n");
  EXPECT_EQ(m.at("copy"), m.at("base"));
  // An alias is a copy: changing one does not change the other.
  m.at("copy").at("opts").append("b");
  EXPECT_EQ(m.at("base").at("opts").size(), 1u);
  // The merged keys come first; the explicit port 2222 overwrites the merged 22 but keeps the
  // merged position.
  EXPECT_EQ(m.at("dev"), Node::map({{"user", "admin"}, {"port", 2222}, {"opts", Node::list({"a"})}}));
  EXPECT_EQ(m.at("dev").keys(), (std::vector<std::string>{"user", "port", "opts"}));
  EXPECT_EQ(m.at("multi"), Node::map({{"a", 1}, {"c", 2}, {"b", 1}, {"d", 4}}));
  EXPECT_EQ(m.at("multi").keys(), (std::vector<std::string>{"a", "c", "b", "d"}));
  EXPECT_EQ(m.at("quoted").at("<<"), Node("literal"));
}

TEST(YamlLoader, EmptyDocumentsAreNull) {
  // LoadAll gives no documents for empty or comment-only text, and loads maps that to null; "---"
  // alone is one null document.
  EXPECT_TRUE(loads("").is_null());
  EXPECT_TRUE(loads("# only a comment\n").is_null());
  EXPECT_TRUE(loads("---\n").is_null());
  EXPECT_EQ(loads("[]"), Node::list());
  EXPECT_EQ(loads("{}"), Node::map());
  EXPECT_EQ(loads("plain words"), Node("plain words"));
}

// The converter's depth check is what stops this alias refers to its own anchor, so it must throw
// YamlError.
TEST(YamlLoader, SelfReferenceIsAnErrorNotACrash) { EXPECT_THROW(loads("&a [*a]"), YamlError); }

// Hostile files meet a bound and a message that says what went wrong and where.
TEST(YamlLoader, HostileFilesAreRefusedWithTheReason) {
  // The size assertion below keeps this text under 700 bytes, so the value budget is the 1,000,000
  // minimum and not the text size.
  const std::string laughs = glimmet_test::alias_bomb_yaml();
  std::string block;
  // Each line is indented one space more than the last, so every key nests one level deeper;
  // yaml-cpp's own depth guard refuses it before conversion starts.
  for (int i = 0; i < 600; ++i) block += std::string(static_cast<size_t>(i), ' ') + "k:\n";
  std::string chain = "a0: &a0 [x]\n";
  // Each anchor is a list holding an alias of the one before, so the text stays shallow but the
  // expanded entries nest about one list per link, past kMaxDepth of 1000.
  for (int i = 1; i <= 1100; ++i)
    chain += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + "]\n";
  struct Case {
    std::string name, text, expected;
  };
  std::vector<Case> cases = {
      {"aliases of aliases", laughs, "would hold more than 1000000 values once its aliases are expanded"},
      {"block nesting", block, "line 499, column 501: nested deeper than 499 levels, the reader's limit"},
      {"flow nesting", std::string(3000, '[') + std::string(3000, ']'), "nested deeper than 499 levels"},
      {"alias chain", chain, "nested deeper than 1000 levels once aliases are expanded"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(laughs.size(), 700u);
    // The same file name is rewritten for each case; the error must name this path through
    // where().
    std::string p = dir.write("hostile.yaml", c.text);
    try {
      Loader().load(p);
      ADD_FAILURE() << "no error";
    } catch (const YamlError& e) {
      EXPECT_THAT(e.message(), HasSubstr("YAML file '" + p + "'"));
      EXPECT_THAT(e.message(), HasSubstr(c.expected));
    }
  }
  // Aliases within the bound still read as copies.
  Node m = loads("a: &a [1, 2]\nb: [*a, *a, *a]\n");
  EXPECT_EQ(m.at("b").size(), 3u);
}

TEST(YamlLoader, ParseErrorsNameFileLineAndColumn) {
  TempDir dir;
  std::string p = dir.write("broken.yaml", "devices:\n  r1: {type: [router\n  r2: 1\n");
  try {
    Loader().load(p);
    FAIL() << "no error";
  } catch (const YamlError& e) {
    EXPECT_THAT(e.message(), HasSubstr("'" + p + "'"));
    EXPECT_THAT(e.message(), ::testing::MatchesRegex(".*line [0-9]+, column [0-9]+: .+"));
    EXPECT_EQ(e.type_name(), "YamlError");
  }
  p = dir.write("two.yaml", "a: 1\n---\nb: 2\n");
  try {
    Loader().load(p);
    FAIL() << "no error";
  } catch (const YamlError& e) {
    EXPECT_THAT(e.message(), HasSubstr("line 3"));
    EXPECT_THAT(e.message(), HasSubstr("single document"));
  }
}

TEST(YamlLoader, UnreadableFilesRaiseOSErrorNamingThePath) {
  TempDir dir;
  // A directory opens read-only but is not a regular file, so the size check is skipped and read()
  // fails; both paths must give an OSError with the errno text.
  for (const std::string& p : {dir.path() + "/missing.yaml", dir.path()}) {
    SCOPED_TRACE(p);
    try {
      Loader().load(p);
      ADD_FAILURE() << "no error";
    } catch (const OSError& e) {
      EXPECT_THAT(e.message(), HasSubstr("'" + p + "'"));
      EXPECT_THAT(e.message(), HasSubstr("[Errno "));
    }
  }
}

// ---- writing -------------------------------------------------------------

TEST(YamlDump, AwkwardTextReadsBackAsTheSameText) {
  // Each text drives one writer path: quoting by reads_back_as_other (types, "<<", "=", "---",
  // "..."), escaping of every non-ASCII character for DEL and U+2028, or plain output.
  const std::vector<std::string> texts = {
      "",         " ",          "yes",         "No",
      "y",        "n",          "on",          "OFF",
      "true",     "False",      "null",        "Null",
      "~",        "1",          "-1",          "+1",
      "0x1F",     "0b11",       "017",         "0o17",
      "1_000",    "1:30",       "1:30.5",      "1.0",
      "1.",       ".5",         ".inf",        "-.inf",
      ".nan",     "1e5",        "1.0e+5",      "99999999999999999999",
      " lead",    "trail ",     "a: b",        "a:b",
      "a #b",     "#c",         "- a",         "-",
      "--",       "---",        "...",         "? q",
      "?",        "[a]",        "{a}",         "a, b",
      "*ref",     "&anc",       "!tag",        "%dir",
      "@at",      "`tick",      "'single'",    "\"double\"",
      "a\nb",     "trail\n",    "\nlead",      "tab\there",
      "\t",       "x\x01y",     "back\\slash", "<<",
      "=",        "|",          ">",           "caf\u00e9",
      "\u2603",   "a'b",        "a\"b",        "key:",
      "10.1.1.1", "2001-12-14", "Eth1/1",      "multi  space",
      "x\ry",     "\x7f",       "  ",          "a\u2028b",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(py_repr_str(t));
    // The text is used as a value, as a key and as a list item, because keys and items also go
    // through Writer::text.
    Node tree = Node::map({{"v", t}, {t, "k"}, {"l", Node::list({t})}});
    std::string text;
    ASSERT_NO_THROW(text = dump(tree));
    Node back;
    ASSERT_NO_THROW(back = loads(text)) << text;
    EXPECT_EQ(back, tree) << text;
    // Scalars at the top level too.
    EXPECT_EQ(loads(dump(Node(t))), Node(t)) << dump(Node(t));
  }
}

TEST(YamlDump, ScalarsOfEveryKindReadBack) {
  const double inf = std::numeric_limits<double>::infinity();
  // 1e20 comes out of py_repr_float as "1e+20"; float_text inserts ".0" before the exponent,
  // giving "1.0e+20", which float_dec reads as a float. INT64_MIN reads back because to_int
  // accumulates as a negative number.
  const std::vector<Node> values = {Node(),     Node(true),         Node(false),
                                    Node(0),    Node(-42),          Node(std::numeric_limits<int64_t>::min()),
                                    Node(1.0),  Node(-0.5),         Node(1e20),
                                    Node(1e-7), Node(1.0 / 3),      Node(inf),
                                    Node(-inf), Node(123456789.125)};
  for (const auto& v : values) {
    SCOPED_TRACE(v.repr());
    Node back = loads(dump(Node::map({{"v", v}}))).at("v");
    EXPECT_EQ(back.kind(), v.kind()) << dump(v);
    EXPECT_EQ(back, v) << dump(v);
  }
  // NaN is checked apart from the list, since EXPECT_EQ cannot match it.
  Node nan = loads(dump(Node(std::numeric_limits<double>::quiet_NaN())));
  ASSERT_TRUE(nan.is_float());
  EXPECT_TRUE(std::isnan(nan.as_float()));
}

TEST(YamlDump, NestedTreesKeepOrderAndShape) {
  Node tree = Loader().load(data_dir() + "/testbed.yaml");
  // The nested map has b before a, so an output sorted by key would change the order checked
  // below.
  tree["extra"] = Node::map({{"empty_map", Node::map()},
                             {"empty_list", Node::list()},
                             {"nested", Node::list({Node::list({1, 2}), Node::map({{"b", 1}, {"a", 2}})})}});
  std::string text = dump(tree);
  Node back = loads(text);
  EXPECT_EQ(back, tree) << text;
  EXPECT_EQ(back.keys(), tree.keys());
  EXPECT_EQ(back.at("extra").at("nested")[1].keys(), (std::vector<std::string>{"b", "a"}));
}

TEST(YamlDump, SharedContainersAreWrittenTwice) {
  Node shared = Node::map({{"x", 1}});
  Node tree = Node::map({{"a", shared}, {"b", shared}});
  // dump writes no anchors, so the two copies read back as separate nodes: equal, but not the
  // same().
  Node back = loads(dump(tree));
  EXPECT_EQ(back, tree);
  EXPECT_FALSE(back.at("a").same(back.at("b")));
}

// A standard YAML reader as the peer: Debian's python3-yaml reads each text
// that dump wrote (as bytes, so no newline translation hides a raw CR) and
// answers with the tree as JSON, or with its error.
std::vector<Node> read_with_python(const TempDir& dir, const std::vector<std::string>& yaml_texts) {
  // The script gets the answers path as argv[1] and the files to read as argv[2:]. Each file is
  // opened as bytes; the result is either its tree or the repr of its error. default=repr turns
  // any value that JSON cannot hold into a string, which then fails the comparison.
  std::vector<std::string> args = {"-c",
                                   "import json, sys, yaml\n"
                                   "answers = []\n"
                                   "for name in sys.argv[2:]:\n"
                                   "    try:\n"
                                   "        with open(name, 'rb') as f:\n"
                                   "            answers.append({'tree': yaml.safe_load(f)})\n"
                                   "    except Exception as e:\n"
                                   "        answers.append({'error': repr(e)})\n"
                                   "with open(sys.argv[1], 'w', encoding='utf-8') as out:\n"
                                   "    json.dump(answers, out, ensure_ascii=True, default=repr)\n",
                                   dir.path() + "/answers.json"};
  for (size_t i = 0; i < yaml_texts.size(); ++i)
    args.push_back(dir.write("written-" + std::to_string(i) + ".yaml", yaml_texts[i]));
  // A nonzero exit means the script did not finish; its output becomes the RuntimeError message.
  auto r = glimmet_test::run("/usr/bin/python3", args, dir.path(), {});
  if (r.status != 0) throw RuntimeError("python3 failed: " + r.out);
  std::vector<Node> trees;
  Node answers = json::loads(glimmet_test::read_text(dir.path() + "/answers.json"));
  // An error answer becomes a Str node with a "python3-yaml:" prefix, so the comparison fails and
  // shows the reader's reason.
  for (const auto& answer : answers.list_items())
    trees.push_back(answer.contains("tree") ? answer.at("tree")
                                            : Node("python3-yaml: " + answer.at("error").str()));
  return trees;
}

TEST(YamlDump, AStandardReaderReadsBackTheSameTree) {
  // U+FFFE and U+FFFF are left out, because dump refuses them.
  std::vector<std::string> texts = {
      // C0 controls other than tab, LF and CR; NUL too.
      std::string("nul\0x", 5), "\x01\x02\x03\x04\x05\x06\x07\x08", "vt\x0b ff\x0c", "\x0e\x1b\x1f",
      // Tab, line breaks, multi-line text.
      "tab\there", "\t", "a\nb", "trail\n", "\nlead", "cr\rlf\r\n", "line one\nline two\n  indented\n",
      // DEL, the C1 controls (NEL among them), no-break space.
      "\x7f",
      "del\x7f"
      "end",
      "\u0080\u0084\u0085\u0086\u009f", "nbsp\u00a0",
      // Byte-order mark, line and paragraph separators, the private-use
      // area, astral characters.
      "\ufeff", "bom\ufeffin", "a\u2028b\u2029c", "\u2028", "\ue000\ufffd", "smile \U0001F600", "\U0010FFFF",
      "caf\u00e9 \x7f", "\U0001F600\x7f\u2028\u00a0",
      // Quotes, backslashes, spaces at the ends.
      "'single'", "\"double\"", "a'b\"c", "back\\slash", "\\", "\\n", " lead", "trail ", "  ", "",
      // Text a reader would type as something else.
      "1", "-1", "0x1F", "017", "1_000", "1:30", "1.5", "1.", ".5", "1e5", ".inf", ".nan", "yes", "No", "on",
      "OFF", "true", "False", "null", "Null", "~", "y", "n", "<<", "=", "2001-12-14",
      "2001-12-14 21:59:43.10 -5", "2001-12-14t21:59:43.10-05:00", "---", "...", "- a", "? q", "a: b", "#c",
      "*ref", "&anc", "!tag", "%dir", "@at", "`tick", "[a]", "{a}", "|", ">", "caf\u00e9"};
  std::vector<Node> trees;
  std::vector<std::string> written;
  for (const auto& t : texts) {
    // The inner map puts the text both as key and as value inside a list, one more context where
    // the emitter places the scalar.
    trees.push_back(Node::map({{"v", t}, {t, "k"}, {"l", Node::list({t, Node::map({{t, t}})})}}));
    written.push_back(dump(trees.back()));
  }
  // All of them in one tree, with values of every other kind.
  Node all = Node::map();
  for (size_t i = 0; i < texts.size(); ++i) all["k" + std::to_string(i)] = texts[i];
  all["kinds"] = Node::list({Node(), Node(true), Node(false), Node(0), Node(-42), Node(1.5), Node(1e20),
                             Node(1e-7), Node::map(), Node::list()});
  trees.push_back(all);
  written.push_back(dump(all));

  TempDir dir;
  std::vector<Node> read = read_with_python(dir, written);
  // One answer for each text plus one for the combined tree; the order matches the argv order.
  ASSERT_EQ(read.size(), trees.size());
  for (size_t i = 0; i < trees.size(); ++i) {
    SCOPED_TRACE(i < texts.size() ? py_repr_str(texts[i]) : "all texts");
    EXPECT_EQ(read[i], trees[i]) << written[i];
    // Our own reader must agree with the standard one on the same bytes.
    EXPECT_EQ(loads(written[i]), trees[i]) << written[i];
  }
}

TEST(YamlDump, RefusesWhatCannotBeWritten) {
  struct Thing : Object {};
  EXPECT_THROW(dump(Node::map({{"obj", Node(std::make_shared<Thing>())}})), TypeError);
  Node loop = Node::map();
  // The map now holds itself; Writer's Guard finds its item list already open and throws
  // ValueError instead of recursing without end.
  loop["self"] = loop;
  EXPECT_THROW(dump(loop), ValueError);
  loop.erase("self");
  // "\xff\xfe" is not valid UTF-8, which Writer::text refuses before anything else.
  EXPECT_THROW(dump(Node(std::string("\xff\xfe"))), ValueError);
  // Non-characters YAML cannot carry, raw or escaped by this writer.
  for (const char* t : {"\uffff", "a\ufffe", "key\uffff"}) {
    // Checked both as a value and as a key, since both go through needs_escapes_of_all_non_ascii.
    EXPECT_THROW(dump(Node(std::string(t))), ValueError) << t;
    EXPECT_THROW(dump(Node::map({{t, 1}})), ValueError) << t;
  }
}

// ---- the size bound --------------------------------------------------------

// A pipe's read end as a path, fed by a child that writes `text` (`endless`:
// over and over until the reader goes) and ends.
class FedPipe {
 public:
  FedPipe(const std::string& text, bool endless) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    // The child resets SIGPIPE to the default, so once the reader closes, a write either kills the
    // child or returns an error; the n <= 0 check below ends it in the second case.
    if (pid_ == 0) {
      ::signal(SIGPIPE, SIG_DFL);
      ::close(fds[0]);
      do {
        for (size_t done = 0; done < text.size();) {
          ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
          // A zero or failed write means the reader has gone, so the child ends without writing
          // the rest.
          if (n <= 0) _exit(0);
          done += static_cast<size_t>(n);
        }
      } while (endless);
      _exit(0);
    }
    ::close(fds[1]);
    // The parent closes its write end first; otherwise the reader would never see end of file
    // after the child exits.
    read_end_ = fds[0];
  }
  // The read end must be closed before waitpid: an endless writer blocked on a full pipe only ends
  // when its writes fail.
  ~FedPipe() {
    ::close(read_end_);  // an endless writer then fails and ends
    int st;
    ::waitpid(pid_, &st, 0);
  }
  // Opening /proc/self/fd/N gives a new descriptor on the same pipe, so Loader can read it like
  // any path.
  std::string path() const { return "/proc/self/fd/" + std::to_string(read_end_); }

 private:
  pid_t pid_ = -1;
  int read_end_ = -1;
};

// Whatever a path names, reading it stops at the bound with an error naming
// the file and the bound; a pipe within the bound reads like a file.
TEST(YamlLoader, InputFilesAreReadUpToTheBound) {
  const size_t saved = MAX_INPUT_FILE_BYTES;
  // Lowered to 1 MiB so the over-bound files stay small; the Restore destructor puts back the
  // saved value even if an ASSERT returns early.
  MAX_INPUT_FILE_BYTES = size_t{1} << 20;
  struct Restore {
    size_t v;
    ~Restore() { MAX_INPUT_FILE_BYTES = v; }
  } restore{saved};
  const size_t bound = MAX_INPUT_FILE_BYTES;
  TempDir dir;
  // A valid document of exactly `size` bytes: a key and a comment filling it.
  auto document = [](size_t size) { return "a: 1\n#" + std::string(size - 6, 'x'); };
  std::string at_bound = dir.write("at-bound.yaml", document(bound));
  // A regular file one byte over the bound is refused by the fstat size check before any read.
  std::string over_bound = dir.write("over-bound.yaml", document(bound + 1));
  const Node expected = Node::map({{"a", 1}});
  EXPECT_EQ(Loader().load(at_bound), expected);
  {
    // The read loop throws only when a chunk exceeds bound minus the bytes already read, so a pipe
    // of exactly bound bytes passes.
    FedPipe pipe(document(bound), false);
    EXPECT_EQ(Loader().load(pipe.path()), expected);
  }
  // 1048576 is a multiple of 1 MiB, so too_large adds the "(1 MiB)" form after the byte count.
  const std::string why = "is larger than 1048576 bytes (1 MiB), the most an input file may hold";
  for (const std::string& what : {std::string("file"), std::string("device"), std::string("pipe")}) {
    SCOPED_TRACE(what);
    std::optional<FedPipe> pipe;
    if (what == "pipe") pipe.emplace("a: 1\n", true);
    // /dev/zero and the endless pipe are not regular files, so the size check is skipped; the read
    // loop passes the bound and fails there.
    std::string path = what == "file" ? over_bound : what == "device" ? "/dev/zero" : pipe->path();
    try {
      Loader().load(path);
      ADD_FAILURE() << "no error";
    } catch (const OSError& e) {
      EXPECT_EQ(e.message(), "File '" + path + "' " + why);
    }
  }
}

// A path on the command line is read once per process, so a pipe serves
// every later use; any other path is read anew, so a program that rewrites
// a file it names gets the new content.
TEST(YamlLoader, CommandLineInputFilesAreReadOncePerProcess) {
  // sys::set_argv changes the process-wide argv that named_on_command_line reads; the destructor
  // restores it for later tests.
  struct RestoreArgv {
    std::vector<std::string> saved = sys::argv();
    ~RestoreArgv() { sys::set_argv(saved); }
  } restore;
  TempDir dir;
  // The pipe holds "a: 1\n" only once, so a second read from the pipe itself would find it empty;
  // the same answer twice shows the cache.
  FedPipe pipe("a: 1\n", false);
  std::string testbed = dir.write("testbed.yaml", "old\n");
  std::string other = dir.write("other.yaml", "old\n");
  // The pipe path is a word of its own and the testbed path follows "=", which covers both matches
  // in named_on_command_line.
  sys::set_argv({"glimmet", "-clean_file", pipe.path(), "-testbed_file=" + testbed});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(read_input_file(pipe.path()), "a: 1\n") << "read " << i;
  EXPECT_EQ(read_input_file(testbed), "old\n");
  EXPECT_EQ(read_input_file(other), "old\n");
  dir.write("testbed.yaml", "new\n");
  dir.write("other.yaml", "new\n");
  // testbed.yaml is on the command line and so is served from the cache; other.yaml is not, so it
  // is read again and shows "new".
  EXPECT_EQ(read_input_file(testbed), "old\n");
  EXPECT_EQ(read_input_file(other), "new\n");
}

// Writing recurses once per level, so a tree a plug-in made deeper than any
// reader takes is refused with the reason before it can take the stack.
TEST(YamlDump, DepthIsBounded) {
  // One list wrapped in depth - 1 maps gives depth containers in all, the outermost at writer
  // depth 0.
  auto nested = [](int depth) {
    Node tree = Node::list();
    for (int i = 1; i < depth; ++i) tree = Node::map({{"k", tree}});
    return tree;
  };
  // Here the innermost list is at depth 999, below the emit check of depth >= 1000; at 1001 the
  // innermost is at 1000 and is refused.
  EXPECT_NO_THROW(dump(nested(1000)));
  // With a million levels, the check still fires at level 1000, so the writer's recursion never
  // goes deeper than the bound.
  for (int depth : {1001, 1000000}) {
    SCOPED_TRACE(depth);
    try {
      dump(nested(depth));
      FAIL() << "written";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), "cannot write a tree nested deeper than 1000 levels");
    }
  }
}

}  // namespace
}  // namespace plindo::utils::yaml
