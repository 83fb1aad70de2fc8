/*
 * Tests GlimmetFileLoader::load on files written to a per-process temporary directory and on
 * mappings that are already parsed. Two test classes are registered under dotted names, so the
 * `module` entries in the clean texts can be loaded during validation. The tests check the exact
 * repr of a loaded configuration, that a given mapping is left unchanged and shares nothing with
 * the result, and that each bad file or argument raises one error whose message names the source
 * and whose cause has the expected type.
 */
#include "support/loader/loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/error.h"
#include "host/registry.h"
#include "host/schemaengine.h"
#include "host/yaml.h"
#include "support/exceptions.h"

namespace loader_testing {
class Cleaner : public plindo::Object {};
class Orchestrator : public plindo::Object {};
// The clean texts put these names under `module`, and the loaded configuration holds the
// registered classes, whose reprs are kCleanerRepr and kOrchRepr.
PLINDO_REGISTER_ROOT_CLASS(Cleaner, "glimmet_loader_testing.cleaners.Cleaner");
PLINDO_REGISTER_ROOT_CLASS(Orchestrator, "glimmet_loader_testing.orchestrators.Orchestrator");
}  // namespace loader_testing

namespace plindo::glimmet::loader {
namespace {

namespace fs = std::filesystem;
using exceptions::YamlConfigError;

// C2 names no devices, so the loader must give it an empty list; clean_devices lies outside
// cleaners and vodavuv and must pass through unchanged.
const char* kCleanFile = R"(cleaners:
  C1:
    module: glimmet_loader_testing.cleaners.Cleaner
    devices: [R1, R2]
    timeout: 60
    own_setting: {a: 1}
  C2:
    module: glimmet_loader_testing.cleaners.Cleaner
vodavuv:
  orch:
    module: glimmet_loader_testing.orchestrators.Orchestrator
    log_level: debug
  spare:
    module: glimmet_loader_testing.orchestrators.Orchestrator
clean_devices: [R1]
)";

class GlimmetFileLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test processes apart, and removing the directory first
    // clears anything left by an earlier run with the same id.
    dir_ = fs::temp_directory_path() / ("glimmet-loader-test." + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    // The temporary stream is flushed and closed at the end of this statement, before the path is
    // returned and read.
    std::ofstream(p) << text;
    return p.string();
  }

  fs::path dir_;
};

const std::string kCleanerRepr = "<class 'glimmet_loader_testing.cleaners.Cleaner'>";
const std::string kOrchRepr = "<class 'glimmet_loader_testing.orchestrators.Orchestrator'>";

// The expected repr fixes the order too: `class` stands where `module` was, `devices` is added
// last in C2, and a top-level `devices` mapping is added at the end.
TEST_F(GlimmetFileLoaderTest, LoadsAFileWithClassesInPlaceOfModules) {
  Node config = GlimmetFileLoader().load(Node(write("clean.yaml", kCleanFile)));
  EXPECT_EQ(config.repr(),
            "{'cleaners': {'C1': {'class': " + kCleanerRepr +
                ", 'devices': ['R1', 'R2'], 'timeout': 60, 'own_setting': {'a': 1}}, 'C2': {'class': " +
                kCleanerRepr + ", 'devices': []}}, 'vodavuv': {'orch': {'class': " + kOrchRepr +
                ", 'log_level': 'debug'}, 'spare': {'class': " + kOrchRepr +
                "}}, 'clean_devices': ['R1'], 'devices': {}}");
  // The class is the very object the registry gives for that name, not a copy.
  EXPECT_TRUE(config.at("cleaners")
                  .at("C1")
                  .at("class")
                  .same(plindo::import_from_name("glimmet_loader_testing.cleaners.Cleaner")));
}

TEST_F(GlimmetFileLoaderTest, NullGivesAnEmptyCleanConfiguration) {
  EXPECT_EQ(GlimmetFileLoader().load(Node()).repr(), "{'cleaners': {}, 'devices': {}}");
}

TEST_F(GlimmetFileLoaderTest, LeavesAGivenMappingAsItWasAndSharesNothingWithIt) {
  Node raw = plindo::utils::yaml::Loader().loads(
      "cleaners: {C: {class: written, module: glimmet_loader_testing.cleaners.Cleaner, own: [1]}}\n"
      "devices: {R1: {images: {role_defaults: {transfer_options: {p: 1}}, os: null}}}\n");
  const std::string before = raw.repr();
  // A testbed from an empty topology is enough, since the loader only keeps it.
  auto testbed = plindo::topology::loader::load(Node());
  GlimmetFileLoader loader(testbed);
  EXPECT_EQ(loader.testbed(), testbed);

  Node config = loader.load(raw);
  EXPECT_EQ(raw.repr(), before);
  // The validated copy has no role_defaults, and the os image, written as null, now holds
  // role_defaults' transfer_options.
  EXPECT_EQ(config.at("devices").at("R1").at("images").repr(), "{'os': {'transfer_options': {'p': 1}}}");
  // The copy is deep: nested lists in the result are distinct objects from those in the input.
  EXPECT_FALSE(config.at("cleaners").at("C").at("own").same(raw.at("cleaners").at("C").at("own")));
  // `class` is the loaded class, whatever the mapping said under that key.
  EXPECT_EQ(config.at("cleaners").at("C").repr(),
            "{'class': " + kCleanerRepr + ", 'own': [1], 'devices': []}");
  // Loading the same mapping twice gives the same result: nothing was consumed.
  EXPECT_EQ(loader.load(raw).repr(), config.repr());
}

// One bad-input case: a null file_text means no file is written, and message_after_file is the
// text that must follow the quoted path in the error.
struct BadInput {
  const char* name;
  const char* file_text;  // null: no file at all
  std::string message_after_file;
  std::string cause_type;
  bool directory = false;  // the path names a directory instead of a file
};

TEST_F(GlimmetFileLoaderTest, BadFilesGiveOneErrorNamingTheFileAndTheKeyPath) {
  const std::vector<BadInput> cases = {
      {"missing file", nullptr, " cannot be loaded: ", "OSError"},
      {"a directory", nullptr, " cannot be loaded: ", "OSError", true},
      {"not YAML", "cleaners: [unclosed\n", " cannot be loaded: ", "YamlError"},
      {"empty file", "", " is not valid: top level: expected dict, got NoneType None", "SchemaError"},
      {"no cleaners", "devices: {}\n", " is not valid: top level: missing key 'cleaners'", "SchemaError"},
      {"quoted timeout", "cleaners: {C: {module: glimmet_loader_testing.cleaners.Cleaner, timeout: '10'}}\n",
       " is not valid: cleaners -> C -> timeout: expected int, got str '10'", "SchemaError"},
      {"unknown module", "cleaners: {C: {module: glimmet_loader_nosuch.C}}\n",
       " is not valid: cleaners -> C -> module: No module named 'glimmet_loader_nosuch'", "SchemaError"},
      {"bad image block", "cleaners: {}\ndevices: {R1: {images: {os: {base_dir: /img}}}}\n",
       " is not valid: devices -> R1 -> images: Since base_dir is specified for role os, cardinality must "
       "also be "
       "specified.",
       "SchemaError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without text, the path names a file that was never created; the directory case then replaces
    // it with a directory that does exist.
    std::string path = c.file_text ? write("bad.yaml", c.file_text) : (dir_ / "absent.yaml").string();
    if (c.directory) {
      path = (dir_ / "clean.d").string();
      fs::create_directories(path);
    }
    try {
      GlimmetFileLoader().load(Node(path));
      ADD_FAILURE() << "loaded";
    } catch (const YamlConfigError& e) {
      // Only the start of the message is compared, because the reader's own text follows it.
      const std::string head = "Clean file '" + path + "'" + c.message_after_file;
      EXPECT_EQ(e.message().substr(0, head.size()), head) << e.message();
      EXPECT_EQ(plindo::exception_type_name(e.cause()), c.cause_type);
      if (c.cause_type != "SchemaError") {
        // The reader's own message names the file as well.
        EXPECT_NE(plindo::exception_message(e.cause()).find(path), std::string::npos);
      }
    }
  }
}

TEST_F(GlimmetFileLoaderTest, BadMappingsAndArguments) {
  try {
    GlimmetFileLoader().load(Node::map({{"devices", Node::map()}}));
    FAIL() << "loaded";
  } catch (const YamlConfigError& e) {
    EXPECT_EQ(e.message(), "Clean configuration is not valid: top level: missing key 'cleaners'");
    EXPECT_EQ(plindo::exception_type_name(e.cause()), "SchemaError");
  }
  // A mapping that fails part-way is left as it was: blocks validated before the failure keep role_defaults.
  Node raw = plindo::utils::yaml::Loader().loads(
      "cleaners: {}\n"
      "devices: {R1: {images: {role_defaults: {include: a}, os: {file: a1}}}, "
      "R2: {images: {role_defaults: {include: a}, os: {base_dir: /img}}}}\n");
  const std::string before = raw.repr();
  // Validation fails on R2 after R1's images were validated; the unchanged repr shows that the
  // work was done on a copy.
  EXPECT_THROW(GlimmetFileLoader().load(raw), YamlConfigError);
  EXPECT_EQ(raw.repr(), before);
  // Neither a number nor a list is a path or a mapping.
  EXPECT_THROW(GlimmetFileLoader().load(Node(5)), plindo::TypeError);
  EXPECT_THROW(GlimmetFileLoader().load(Node::list({"clean.yaml"})), plindo::TypeError);
}

}  // namespace
}  // namespace plindo::glimmet::loader
