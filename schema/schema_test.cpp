// The clean file's structure, translate, regex and the module constants.
#include "schema/schema.h"

#include <gtest/gtest.h>

#include "host/error.h"
#include "host/registry.h"
#include "host/yaml.h"
#include "support/exceptions.h"

namespace schema_testing {
// Empty classes registered under dotted paths, so that translate and the schema's module keys have
// classes to load without plugin files. The two three-part paths stand for a cleaner and an
// orchestrator; schematop.TopClass gives a path with a single dot.
class TestCleaner : public plindo::Object {};
class TestOrchestrator : public plindo::Object {};
class TopClass : public plindo::Object {};
// Registration runs during static initialisation, before any test, so the registry already knows
// these names. kCleaner below must spell the first path exactly, or every valid case would fail on
// its module key.
PLINDO_REGISTER_ROOT_CLASS(TestCleaner, "glimmet_schema_testing.cleaners.TestCleaner");
PLINDO_REGISTER_ROOT_CLASS(TestOrchestrator, "glimmet_schema_testing.orchestrators.TestOrchestrator");
PLINDO_REGISTER_ROOT_CLASS(TopClass, "schematop.TopClass");
}  // namespace schema_testing

namespace plindo::glimmet::schema {
namespace {

using exceptions::YamlConfigError;
using plindo::utils::schemaengine::SchemaError;

// kCleanerRepr is the text form that a loaded class takes in the repr of a validated tree, so that
// expected results can be compared as whole strings.
const char* kCleaner = "glimmet_schema_testing.cleaners.TestCleaner";
const char* kCleanerRepr = "<class 'glimmet_schema_testing.cleaners.TestCleaner'>";

// Each call parses with a fresh loader, so the cases share no loader state.
Node yaml(const std::string& text) { return plindo::utils::yaml::Loader().loads(text); }

// The registry's message for a module that no folder of the search path holds.
std::string no_module(const std::string& module) {
  // The expected message is built from the same search path the registry reads, joined with ", ",
  // so the test holds whatever folders are configured. With folders /a and /b, for example, it
  // reads "looked for glimmet_nosuch_pkg.cleaners.so in /a, /b".
  std::string dirs;
  for (const auto& dir : plugin_search_path()) dirs += (dirs.empty() ? "" : ", ") + dir;
  return "No module named '" + module + "' (looked for " + module + ".so in " + dirs +
         "; GLIMMET_PLUGIN_PATH adds folders)";
}

// A clean file must have a cleaners key. This helper writes one minimal definition and then
// appends the case's own top-level keys after a newline.
std::string with_cleaner(const std::string& rest = "") {
  return std::string("cleaners: {C: {module: ") + kCleaner + "}}\n" + rest;
}

struct Valid {
  const char* name;
  std::string yaml;
  // The validated tree is compared by its repr. Key order, None, quotes and kinds such as int
  // against str must all match character for character.
  std::string validated;  // Python's text form: order and kinds count
};

// The cases show what normalisation does. module becomes a class and a text extends becomes a
// one-element list, while an empty extends stays None. Text images become a list. A mapping of
// image roles gains transfer_options {} ahead of file, and its file text becomes a list.
TEST(ProductionCleanSchema, AcceptsTheCleanFilesShapes) {
  const std::vector<Valid> cases = {
      {"a definition holding only module", with_cleaner(),
       std::string("{'cleaners': {'C': {'module': ") + kCleanerRepr + "}}}"},
      {"a definition with every key and keys of its own",
       std::string("cleaners:\n  C:\n    module: ") + kCleaner +
           "\n    devices: [R1]\n    groups: [G1]\n    timeout: 600\n    own: {x: [1]}\n",
       std::string("{'cleaners': {'C': {'module': ") + kCleanerRepr +
           ", 'devices': ['R1'], 'groups': ['G1'], 'timeout': 600, 'own': {'x': [1]}}}}"},
      {"extends as text", with_cleaner("extends: base.yaml"),
       std::string("{'cleaners': {'C': {'module': ") + kCleanerRepr + "}}, 'extends': ['base.yaml']}"},
      {"extends as a list", with_cleaner("extends: [a.yaml, b.yaml]"),
       std::string("{'cleaners': {'C': {'module': ") + kCleanerRepr + "}}, 'extends': ['a.yaml', 'b.yaml']}"},
      {"extends left empty", with_cleaner("extends:"),
       std::string("{'cleaners': {'C': {'module': ") + kCleanerRepr + "}}, 'extends': None}"},
      {"devices with images, timeout and keys of their own",
       with_cleaner("clean_devices: [R1, [R2, R3]]\ndevices:\n  R1:\n    images: os.bin\n    timeout: 30\n"
                    "    vendor_key: 1\n  R2: {}\n"),
       std::string("{'cleaners': {'C': {'module': ") + kCleanerRepr +
           "}}, 'clean_devices': ['R1', ['R2', 'R3']], 'devices': {'R1': {'images': ['os.bin'], 'timeout': "
           "30, "
           "'vendor_key': 1}, 'R2': {}}}"},
      {"a group with only devices, one with images",
       with_cleaner(
           "groups:\n  G1: {devices: [R1]}\n  G2: {devices: [], images: {os: {file: a}}, timeout: 5}\n"),
       std::string("{'cleaners': {'C': {'module': ") + kCleanerRepr +
           "}}, 'groups': {'G1': {'devices': ['R1']}, 'G2': {'devices': [], 'images': {'os': "
           "{'transfer_options': {}, 'file': ['a']}}, 'timeout': 5}}}"},
      {"a bring-up entry",
       with_cleaner("vodavuv:\n  orch:\n    module: glimmet_schema_testing.orchestrators.TestOrchestrator\n"
                    "    log_level: debug\n    plug_in_key: [1]\n"),
       std::string("{'cleaners': {'C': {'module': ") + kCleanerRepr +
           "}}, 'vodavuv': {'orch': {'module': <class "
           "'glimmet_schema_testing.orchestrators.TestOrchestrator'>, "
           "'log_level': 'debug', 'plug_in_key': [1]}}}"},
      {"no cleaners defined", "cleaners: {}", "{'cleaners': {}}"},
  };
  // SCOPED_TRACE tags any failure with the case name. validate returns the normalised tree rather
  // than the input.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(production_clean_schema.validate(yaml(c.yaml)).repr(), c.validated);
  }
}

struct Invalid {
  const char* name;
  std::string yaml;
  std::string message;
  // An empty cause_type stands for no cause, which exception_type_name reports as "NoneType".
  std::string cause_type;  // empty: no cause
};

// A message names its key path joined by " -> ", or "top level" for the root. A failed module load
// keeps ImportError or TypeError as its cause, and a failed image block keeps
// CleanImageValidationError.
TEST(ProductionCleanSchema, RefusesWhatDoesNotFitNamingTheKeyPath) {
  const std::vector<Invalid> cases = {
      {"no cleaners", "devices: {}", "top level: missing key 'cleaners'", ""},
      {"a seventh top-level key", with_cleaner("cleaner: {}"),
       "top level: unexpected key 'cleaner' (allowed keys: extends, clean_devices, cleaners, devices, "
       "groups, "
       "vodavuv)",
       ""},
      {"top level not a mapping", "- cleaners", "top level: expected dict, got list ['cleaners']", ""},
      {"timeout as quoted text", std::string("cleaners: {C: {module: ") + kCleaner + ", timeout: '10'}}",
       "cleaners -> C -> timeout: expected int, got str '10'", ""},
      {"timeout with a fraction", std::string("cleaners: {C: {module: ") + kCleaner + ", timeout: 1.5}}",
       "cleaners -> C -> timeout: expected int, got float 1.5", ""},
      {"device timeout as text", with_cleaner("devices: {R1: {timeout: soon}}"),
       "devices -> R1 -> timeout: expected int, got str 'soon'", ""},
      {"clean_devices not a list", with_cleaner("clean_devices: R1"),
       "clean_devices: expected list, got str 'R1'", ""},
      {"definition devices not a list", std::string("cleaners: {C: {module: ") + kCleaner + ", devices: R1}}",
       "cleaners -> C -> devices: expected list, got str 'R1'", ""},
      {"definition groups not a list", std::string("cleaners: {C: {module: ") + kCleaner + ", groups: {}}}",
       "cleaners -> C -> groups: expected list, got dict {}", ""},
      {"definition without module", "cleaners: {C: {devices: [R1]}}", "cleaners -> C: missing key 'module'",
       ""},
      {"cleaners not a mapping", "cleaners: [C]", "cleaners: expected dict, got list ['C']", ""},
      {"definition not a mapping", "cleaners: {C: x}", "cleaners -> C: expected dict, got str 'x'", ""},
      {"devices not a mapping", with_cleaner("devices: [R1]"), "devices: expected dict, got list ['R1']", ""},
      {"device entry not a mapping", with_cleaner("devices: {R1: 5}"),
       "devices -> R1: expected dict, got int 5", ""},
      {"group without devices", with_cleaner("groups: {G1: {timeout: 5}}"),
       "groups -> G1: missing key 'devices'", ""},
      {"group devices not a list", with_cleaner("groups: {G1: {devices: R1}}"),
       "groups -> G1 -> devices: expected list, got str 'R1'", ""},
      {"groups not a mapping", with_cleaner("groups: [G1]"), "groups: expected dict, got list ['G1']", ""},
      {"vodavuv not a mapping", with_cleaner("vodavuv: orch"), "vodavuv: expected dict, got str 'orch'", ""},
      {"bring-up entry without module", with_cleaner("vodavuv: {orch: {log_level: info}}"),
       "vodavuv -> orch: missing key 'module'", ""},
      {"cleaner module naming nothing", "cleaners: {C: {module: glimmet_nosuch_pkg.cleaners.C}}",
       "cleaners -> C -> module: " + no_module("glimmet_nosuch_pkg.cleaners"), "ImportError"},
      {"bring-up module naming nothing", with_cleaner("vodavuv: {orch: {module: glimmet_nosuch_pkg.O}}"),
       "vodavuv -> orch -> module: " + no_module("glimmet_nosuch_pkg"), "ImportError"},
      {"module not text", "cleaners: {C: {module: 5}}",
       "cleaners -> C -> module: expected a dotted class path as text, got int 5", "TypeError"},
      {"device images left empty", with_cleaner("devices: {R1: {images: }}"),
       "devices -> R1 -> images: Unknown image type NoneType.", "CleanImageValidationError"},
      {"group images in conflict",
       with_cleaner("groups: {G1: {devices: [], images: {os: {file: a, base_dir: b}}}}"),
       "groups -> G1 -> images: Cannot specify both file and base_dir for image role os.",
       "CleanImageValidationError"},
  };
  // Only SchemaError is caught. Any other exception escapes and fails the test, and a file that
  // validates fails with "accepted".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      production_clean_schema.validate(yaml(c.yaml));
      ADD_FAILURE() << "accepted";
    } catch (const SchemaError& e) {
      EXPECT_EQ(e.message(), c.message);
      // The comparison also proves that shape errors carry no cause, since they must report
      // "NoneType".
      EXPECT_EQ(plindo::exception_type_name(e.cause()), c.cause_type.empty() ? "NoneType" : c.cause_type);
    }
  }
}

// glimmet_testplugins.sample.Derived is not registered in this file, so translate has to load it
// from a plugin. same checks that the very object import_from_name returns comes back, not just an
// equal one.
TEST(Translate, LoadsClassesByDottedPath) {
  for (const char* name : {"glimmet_schema_testing.cleaners.TestCleaner", "schematop.TopClass",
                           "glimmet_testplugins.sample.Derived"}) {
    SCOPED_TRACE(name);
    Node c = translate(name);
    ASSERT_TRUE(c.is_object());
    EXPECT_EQ(c.as<plindo::ClassInfo>()->name(), name);
    EXPECT_TRUE(c.same(plindo::import_from_name(name)));
  }
}

// A path with one dot loads the whole part before the dot as a top-level module.
TEST(Translate, WithOneDotLoadsTheTopLevelModuleAndReturnsItsClass) {
  const std::string name = "glimmet_testplugin_top.TopLevel";
  // Precondition: the module must not be loaded yet, or the test would not show translate loading
  // it. Afterwards the registry entry is the same ClassInfo that the node holds.
  ASSERT_EQ(plindo::Registry::instance().find(name), nullptr) << "the module is loaded already";
  Node c = translate(name);
  ASSERT_TRUE(c.is_object());
  EXPECT_EQ(c.as<plindo::ClassInfo>()->name(), name);
  EXPECT_EQ(plindo::Registry::instance().find(name), c.as<plindo::ClassInfo>().get());
}

// The names cover a missing package, a missing class in an existing module, and a module path with
// no class. They also cover paths with a slash, doubled dots or a semicolon, which are refused
// before anything loads. Every one must report ImportError as its context.
TEST(Translate, RaisesYamlConfigErrorWhileHandlingTheLoadingError) {
  for (const char* name : {"glimmet_nosuch_pkg.mod.C", "glimmet_testplugins.sample.Missing",
                           "glimmet_testplugins.sample", "../x", "a/b.C", "a..b", "a.b.C;rm"}) {
    SCOPED_TRACE(name);
    try {
      translate(name);
      ADD_FAILURE() << "translated";
    } catch (const YamlConfigError& e) {
      EXPECT_EQ(e.message(), std::string("Cannot translate '") + name + "' into a callable object/class");
      EXPECT_EQ(plindo::exception_type_name(e.context()), "ImportError");
    }
  }
  // Without a dot there is no module to load: another kind of error, not converted.
  try {
    translate("TestCleaner");
    FAIL() << "translated";
  } catch (const YamlConfigError&) {
    FAIL() << "converted";
  } catch (const plindo::ValueError& e) {
    EXPECT_NE(e.message().find("'TestCleaner'"), std::string::npos) << e.message();
  }
}

// "R12-core" passes because the expression only has to match at the start. The node that comes
// back is the same object as the one passed in, and equal to it.
TEST(Regex, AcceptsValuesThatBeginWithAMatch) {
  RegexValidator match = regex("R[0-9]+");
  EXPECT_EQ(match.expression(), "R[0-9]+");
  Node value("R12-core");
  EXPECT_TRUE(match(value).same(value));
  EXPECT_EQ(match(value), value);
  try {
    // "xR1" fails because the match must begin at position 0, even though "R1" appears later in
    // the text.
    match(Node("xR1"));
    FAIL() << "matched";
  } catch (const YamlConfigError& e) {
    EXPECT_EQ(e.message(), "Value 'xR1' does not match regex 'R[0-9]+'");
  }
  // A value that is not text is a TypeError, not a mismatch.
  EXPECT_THROW(match(Node(5)), plindo::TypeError);
  // An invalid expression such as "(" is accepted by regex() and only raises ValueError once a
  // value is matched.
  EXPECT_THROW(regex("(")(Node("x")), plindo::ValueError);

  // As a Use rule of a schema, its error is the validation's cause.
  namespace se = plindo::utils::schemaengine;
  // When used as a Use rule, the engine puts the key path "name: " in front of the validator's
  // message and keeps the YamlConfigError as the cause.
  se::Schema s = se::Map({{"name", se::Use(regex("R[0-9]"))}});
  try {
    s.validate(Node::map({{"name", "X1"}}));
    FAIL() << "validated";
  } catch (const SchemaError& e) {
    EXPECT_EQ(e.message(), "name: Value 'X1' does not match regex 'R[0-9]'");
    EXPECT_EQ(plindo::exception_type_name(e.cause()), "YamlConfigError");
  }
}

// Only text is wrapped. A list, null, an int and a mapping each come back as the same object.
TEST(StrOrList, WrapsTextOnly) {
  EXPECT_EQ(str_or_list(Node("a.yaml")).repr(), "['a.yaml']");
  for (const Node& v : {Node::list({"a"}), Node(), Node(5), Node::map({{"k", 1}})}) {
    SCOPED_TRACE(v.repr());
    EXPECT_TRUE(str_or_list(v).same(v));
  }
}

// The vector comparison checks all thirteen types in their declared order, so reordering the
// constant fails here.
TEST(ModuleConstants, HoldTheirValues) {
  EXPECT_EQ(
      allowed_virtual_device_types,
      (std::vector<std::string>{"bex", "bex_trafsim", "orv_emul", "orv_emul_trafsim", "orvv", "orvv_trafsim",
                                "zelkv", "qelm", "orvkv", "vrx4400", "orvkv7z", "lumbrel", "zt5500v"}));
  EXPECT_STREQ(DEVICE_IMAGE_ROLE_CARDINALITY_ANY, "ANY");
}

}  // namespace
}  // namespace plindo::glimmet::schema
