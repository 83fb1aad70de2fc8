/*
 * Tests the testbed loader and its types against a data file, in-memory mappings and YAML written
 * to temporary files. The data file is found under GLIMMET_TEST_DATA, or else the working
 * directory. The tests check that devices keep file order and that clean data is shared in place
 * with the loaded tree. They also cover empty inputs, the exact wording and source naming of shape
 * errors, and how the two testbed roles treat an empty file.
 */
#include "host/topology.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "host/error.h"
#include "host/objects.h"
#include "host/yaml.h"

namespace plindo {
// Lets gtest print a Node in failure messages through its repr() instead of as a byte dump.
inline void PrintTo(const Node& n, std::ostream* os) { *os << n.repr(); }
}  // namespace plindo

namespace plindo::topology {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string data_file(const std::string& name) {
  const char* d = std::getenv("GLIMMET_TEST_DATA");
  // With GLIMMET_TEST_DATA unset, the path is relative to the working directory:
  // ./testdata/yaml/<name>.
  return std::string(d ? d : ".") + "/testdata/yaml/" + name;
}

TEST(TestbedLoader, LoadsAFileInItsOrder) {
  auto tb = loader::load(data_file("testbed.yaml"));
  EXPECT_EQ(tb->name(), Node("order_bed"));
  // The expected order is not sorted, so it shows the loader keeps the file's order.
  EXPECT_EQ(tb->devices().names(), (std::vector<std::string>{"zeta", "alpha", "mid"}));

  const auto& zeta = tb->devices().at("zeta");
  EXPECT_EQ(zeta->name(), "zeta");
  EXPECT_EQ(zeta->type(), "router");
  EXPECT_TRUE(zeta->has_clean());
  EXPECT_EQ(zeta->clean().at("timeout"), Node(600));
  EXPECT_EQ(tb->devices()["mid"]->type(), "");
  // raw() also keeps keys the loader never reads, such as topology.
  EXPECT_EQ(tb->raw().at("topology").keys(), (std::vector<std::string>{"zeta"}));

  std::vector<std::string> walked;
  // Iterating the DeviceMap yields its (name, device) entries directly, in the same order.
  for (const auto& [name, dev] : tb->devices()) walked.push_back(name + "=" + dev->name());
  EXPECT_EQ(walked, (std::vector<std::string>{"zeta=zeta", "alpha=alpha", "mid=mid"}));
}

TEST(TestbedLoader, MissingDeviceIsAKeyError) {
  auto tb = loader::load(data_file("testbed.yaml"));
  try {
    tb->devices().at("nope");
    FAIL() << "no error";
  } catch (const KeyError& e) {
    EXPECT_EQ(e.message(), "'nope'");
  }
  EXPECT_EQ(tb->devices().find("nope"), nullptr);
  EXPECT_FALSE(tb->devices().contains("nope"));
}

TEST(TestbedLoader, CleanDataIsChangedInPlace) {
  Node mapping = Node::map({{"testbed", Node::map({{"name", "tb"}})},
                            {"devices", Node::map({{"r1", Node::map({{"clean", Node::map({{"a", 1}})}})},
                                                   {"r2", Node::map({{"type", "switch"}})},
                                                   {"r3", Node()}})}});
  auto tb = loader::load(mapping);
  // A mapping is used as is: the device's clean data is the caller's mapping.
  EXPECT_TRUE(tb->raw().same(mapping));
  auto r1 = tb->devices().at("r1");
  r1->clean()["b"] = 2;
  // The edit made through r1's clean() shows in the caller's mapping, since the two are one
  // mapping.
  EXPECT_EQ(mapping.at("devices").at("r1").at("clean"), Node::map({{"a", 1}, {"b", 2}}));

  // A device without clean data gets one empty mapping of its own.
  auto r2 = tb->devices().at("r2");
  EXPECT_FALSE(r2->has_clean());
  EXPECT_EQ(r2->clean(), Node::map());
  r2->clean()["timeout"] = 5;
  EXPECT_EQ(r2->clean().at("timeout"), Node(5));
  // r2's own empty mapping is not written back, so the caller's entry still has no clean key.
  EXPECT_FALSE(mapping.at("devices").at("r2").contains("clean"));

  // Replacing it makes it the device's clean data for good.
  Node fresh = Node::map({{"x", 1}});
  r2->set_clean(fresh);
  EXPECT_TRUE(r2->has_clean());
  EXPECT_TRUE(r2->clean().same(fresh));
  // set_clean writes the new mapping into the tree, so the caller's entry, raw and clean now share
  // it.
  EXPECT_TRUE(mapping.at("devices").at("r2").at("clean").same(fresh));
  EXPECT_THROW(r2->set_clean(Node::list()), TypeError);

  // A null device entry becomes an empty mapping.
  EXPECT_EQ(tb->devices().at("r3")->raw(), Node::map());
}

TEST(TestbedLoader, EmptyInputsGiveAnEmptyTestbed) {
  char tmpl[] = "/tmp/topology_test.XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "{}\n", 3), 3);
  close(fd);
  // Null, an empty mapping, a file holding {} and a null devices section must each give a nameless
  // testbed with no devices.
  for (const Node& input : {Node(), Node::map(), Node(std::string(tmpl)), Node::map({{"devices", Node()}})}) {
    SCOPED_TRACE(input.repr());
    auto tb = loader::load(input);
    EXPECT_TRUE(tb->name().is_null());
    // A null name's text form is None, as Python prints it.
    EXPECT_EQ(tb->name().str(), "None");
    EXPECT_TRUE(tb->devices().empty());
    EXPECT_TRUE(tb->raw().is_map());
  }
  unlink(tmpl);
}

TEST(TestbedLoader, BadShapesNameTheFileAndKey) {
  struct Case {
    std::string content;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"- a\n- b\n", "a testbed must be a mapping, got list"},
      {"just text\n", "a testbed must be a mapping, got str"},
      {"42\n", "a testbed must be a mapping, got int"},
      {"", "a testbed must be a mapping, got an empty file"},
      {"# nothing but a comment\n", "a testbed must be a mapping, got an empty file"},
      {"testbed: [x]\n", "'testbed'"},
      {"devices: [r1, r2]\n", "'devices'"},
      {"devices:\n  r1: [a]\n", "device 'r1'"},
      {"devices:\n  r1:\n    clean: [a]\n", "'clean'"},
      {"devices:\n  r1:\n    type: {a: 1}\n", "'type'"},
  };
  char dir_tmpl[] = "/tmp/topology_test.XXXXXX";
  std::string dir = mkdtemp(dir_tmpl);
  std::string path = dir + "/bad_testbed.yaml";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Each case overwrites the same file: the temporary ofstream truncates it, writes and closes
    // before load reads it.
    std::ofstream(path) << c.content;
    try {
      loader::load(path);
      ADD_FAILURE() << "no error";
    } catch (const TypeError& e) {
      // Every message names the file in quotes, besides the key or shape at fault.
      EXPECT_THAT(e.message(), HasSubstr("'" + path + "'"));
      EXPECT_THAT(e.message(), HasSubstr(c.key));
    }
  }
  unlink(path.c_str());
  rmdir(dir.c_str());
}

TEST(TestbedLoader, FileErrorsPassThrough) {
  // A missing file raises OSError, which load passes through unwrapped.
  EXPECT_THROW(loader::load("/nonexistent/testbed.yaml"), OSError);
  EXPECT_THROW(loader::load(Node::list({"a"})), TypeError);
  EXPECT_THROW(loader::load(Node(3)), TypeError);
}

TEST(Device, TextFormShowsNameAndTypeOnly) {
  auto tb = loader::load(data_file("testbed.yaml"));
  const auto& zeta = tb->devices().at("zeta");
  EXPECT_EQ(zeta->repr(), "Device zeta, type router");
  // The text form carries the name and type only, none of the device's other data.
  EXPECT_THAT(zeta->repr(), Not(HasSubstr("10.0.0.1")));
  EXPECT_EQ(tb->devices().at("mid")->repr(), "Device mid");
  // Wrapped in a Node, the device's str() is its repr().
  EXPECT_EQ(Node(std::static_pointer_cast<Object>(zeta)).str(), "Device zeta, type router");
}

TEST(FindByName, ReturnsEveryMatchInOrder) {
  auto tb = loader::load(data_file("testbed.yaml"));
  std::vector<std::shared_ptr<Device>> devices = tb->devices().values();
  // With a null entry and a second device named alpha added, the test expects find to skip the
  // null and return both matches in list order.
  devices.push_back(nullptr);
  devices.push_back(std::make_shared<Device>("alpha", Node::map({{"type", "second"}})));

  auto found = utils::objects::find(devices, "alpha");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]->type(), "switch");
  EXPECT_EQ(found[1]->type(), "second");
  EXPECT_TRUE(utils::objects::find(devices, std::string("none")).empty());
}

// Both roles refuse a list or a scalar; an empty or null file is an empty
// logical testbed (null: no devices) but no static testbed.
TEST(TestbedLoader, AnEmptyLogicalTestbedHasNoDevices) {
  using loader::TestbedRole;
  struct Case {
    std::string content;
    TestbedRole role;
    // When set, read_testbed_file must return exactly this value.
    std::optional<Node> content_read;  // nullopt: a TypeError holding `why`
    std::string why;
  };
  const Case cases[] = {
      {"", TestbedRole::kLogical, Node(), ""},
      {"# nothing but a comment\n", TestbedRole::kLogical, Node(), ""},
      {"~\n", TestbedRole::kLogical, Node(), ""},
      {"devices: {}\n", TestbedRole::kLogical, Node::map({{"devices", Node::map()}}), ""},
      {"- R1\n", TestbedRole::kLogical, std::nullopt, "a testbed must be a mapping, got list"},
      {"R1\n", TestbedRole::kLogical, std::nullopt, "a testbed must be a mapping, got str"},
      {"", TestbedRole::kStatic, std::nullopt, "a testbed must be a mapping, got an empty file"},
      {"~\n", TestbedRole::kStatic, std::nullopt, "a testbed must be a mapping, got an empty file"},
  };
  char dir_tmpl[] = "/tmp/topology_test.XXXXXX";
  std::string dir = mkdtemp(dir_tmpl);
  std::string path = dir + "/testbed.yaml";
  for (const auto& c : cases) {
    SCOPED_TRACE((c.role == TestbedRole::kLogical ? "logical " : "static ") + py_repr_str(c.content));
    std::ofstream(path) << c.content;
    try {
      Node got = loader::read_testbed_file(path, c.role);
      // A case that expected an error fails here if the read succeeded.
      ASSERT_TRUE(c.content_read) << got.repr();
      EXPECT_EQ(got, *c.content_read);
    } catch (const TypeError& e) {
      EXPECT_FALSE(c.content_read) << e.message();
      // The whole message is compared, so the file prefix and the wording must match exactly.
      EXPECT_EQ(e.message(), "Testbed file '" + path + "': " + c.why);
    }
  }
  unlink(path.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace plindo::topology
