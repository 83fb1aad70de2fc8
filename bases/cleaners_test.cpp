// The cleaner factory and the cleaner base, with cleaner classes registered
// in this binary the way plug-in modules register theirs.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bases/bases.h"
#include "host/error.h"
#include "host/log.h"

namespace plindo::glimmet::bases {
namespace {

// LabCleaner and FastLabCleaner form a chain under BaseCleaner, while NotACleaner derives from
// Object and lies outside it.
class LabCleaner : public BaseCleaner {};
class FastLabCleaner : public LabCleaner {};
class NotACleaner : public Object {};

// A plug-in with a constructor of its own: it sees the settings, never
// `class`, and keeps only what it wants.
class PickyCleaner : public BaseCleaner {
 public:
  // Records every setting it receives, then hands only `keep` to the base; without `keep` the base
  // init is skipped, so no settings are stored and positional arguments go unchecked.
  void init(const std::vector<Node>& args, const Node& settings) override {
    seen = settings;
    if (settings.contains("keep")) BaseCleaner::init(args, Node::map({{"keep", settings.at("keep")}}));
  }
  Node seen;
};

// Each registration names its parent, which builds the hierarchy that derives_from walks in the
// factory.
PLINDO_REGISTER_CLASS(LabCleaner, BaseCleaner, "glimmet_tests.cleaners.LabCleaner");
PLINDO_REGISTER_CLASS(FastLabCleaner, LabCleaner, "glimmet_tests.cleaners.FastLabCleaner");
PLINDO_REGISTER_CLASS(PickyCleaner, BaseCleaner, "glimmet_tests.cleaners.PickyCleaner");
PLINDO_REGISTER_ROOT_CLASS(NotACleaner, "glimmet_tests.other.NotACleaner");

// Resolves a dotted name to a class Node, the form a `class` entry must take.
Node cls(const char* dotted) { return import_from_name(dotted); }

const char* kBase = "plindo.glimmet.bases.BaseCleaner";
const char* kLab = "glimmet_tests.cleaners.LabCleaner";
const char* kFast = "glimmet_tests.cleaners.FastLabCleaner";
const char* kOther = "glimmet_tests.other.NotACleaner";

struct FactoryCase {
  const char* what;
  const char* called;                // the class called
  std::optional<const char*> given;  // the class under `class`, if any
  // A null made marks a case where the factory must throw TypeError instead.
  const char* made;                  // the class of the object made, or null when refused
};

// Every case calls with {"timeout": 10} plus an optional `class`; called kFast with kLab given
// fails, since LabCleaner does not derive from FastLabCleaner.
TEST(GlimmetFactory, PicksTheClassToCreateOrRefusesIt) {
  const FactoryCase cases[] = {
      {"no class: the class called", kBase, std::nullopt, kBase},
      {"derived class", kBase, kLab, kLab},
      {"the class itself", kBase, kBase, kBase},
      {"grandchild through a derived class", kLab, kFast, kFast},
      {"the base through a derived class", kLab, kBase, nullptr},
      {"a sibling's parent through a grandchild", kFast, kLab, nullptr},
      {"an unrelated class", kBase, kOther, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Node named = Node::map({{"timeout", 10}});
    if (c.given) named["class"] = cls(*c.given);
    // A deep copy made before the call lets the test prove the factory leaves the caller's mapping
    // unchanged.
    Node before = named.deep_copy();
    const ClassInfo& called = class_from_name(c.called);
    if (c.made) {
      auto cleaner = GlimmetFactory::call(called, named);
      EXPECT_EQ(cleaner->cleaner_class().name(), c.made);
      EXPECT_EQ(cleaner->setting("timeout"), Node(10));
      EXPECT_FALSE(cleaner->has_setting("class"));
    } else {
      try {
        GlimmetFactory::call(called, named);
        ADD_FAILURE() << "no error";
      } catch (const TypeError& e) {
        // The expected text is built from the reprs of the given and the called class, matching
        // the factory's subclass check.
        EXPECT_EQ(e.message(), "'<class '" + std::string(*c.given) +
                                   "'>' is not a subclass of class '<class '" + c.called + "'>'");
      }
    }
    // The caller's mapping keeps `class` and every other entry.
    EXPECT_EQ(named, before);
    // Also checks that the keys keep their order, not just that both maps hold the same entries.
    EXPECT_EQ(named.keys(), before.keys());
  }
}

TEST(GlimmetFactory, MadeObjectsAreOfTheirCppClass) {
  auto lab = BaseCleaner::call(Node::map({{"class", cls(kLab)}}));
  // The casts show that target->make built a LabCleaner and not one of its subclasses.
  EXPECT_NE(std::dynamic_pointer_cast<LabCleaner>(lab), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<FastLabCleaner>(lab), nullptr);
  auto plain = BaseCleaner::call(Node::map({{"timeout", 300}}));
  EXPECT_EQ(plain->cleaner_class().name(), kBase);
  EXPECT_EQ(plain->setting("timeout"), Node(300));
  // The base clean accepts a null device and yields a null Node.
  EXPECT_TRUE(plain->clean(nullptr).is_null());
}

TEST(GlimmetFactory, AValueUnderClassThatIsNoClassIsATypeError) {
  // A null, a string holding a class name, a mapping and an integer are all refused, and the
  // caller's `class` entry survives each failure.
  for (Node bad : {Node(), Node(kLab), Node::map({{"a", 1}}), Node(3)}) {
    SCOPED_TRACE(bad.repr());
    Node named = Node::map({{"class", bad}, {"timeout", 1}});
    EXPECT_THROW(BaseCleaner::call(named), TypeError);
    EXPECT_TRUE(named.contains("class"));
  }
}

TEST(GlimmetFactory, PositionalArgumentsAreRefusedByTheBase) {
  EXPECT_THROW(BaseCleaner::call(Node::map({{"timeout", 5}}), {Node(1)}), TypeError);
  // Picking LabCleaner still reaches the base init, so the positional argument is refused there
  // too.
  EXPECT_THROW(BaseCleaner::call(Node::map({{"class", cls(kLab)}}), {Node("x")}), TypeError);
}

TEST(GlimmetFactory, NoSettingsGiveACleanerWithoutSettings) {
  auto cleaner = BaseCleaner::call(Node::map());
  EXPECT_TRUE(cleaner->settings().empty());
  EXPECT_FALSE(cleaner->has_setting("timeout"));
  EXPECT_THROW(cleaner->setting("timeout"), AttributeError);
  // A null named argument behaves like an empty mapping.
  EXPECT_TRUE(BaseCleaner::call(Node())->settings().empty());
}

TEST(GlimmetFactory, SettingsKeepTheValuesGivenInOrder) {
  Node images = Node::list({"a.bin", "b.bin"});
  Node options = Node::map({{"reload", true}});
  Node definition =
      Node::map({{"class", cls(kLab)}, {"images", images}, {"timeout", 60}, {"options", options}});
  // The same definition used twice yields two distinct objects, each without `class` among its
  // settings.
  auto first = BaseCleaner::call(definition);
  auto second = BaseCleaner::call(definition);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->settings().keys(), (std::vector<std::string>{"images", "timeout", "options"}));
  // The very containers given, not copies: both cleaners share them with the definition.
  EXPECT_TRUE(first->setting("images").same(images));
  EXPECT_TRUE(second->setting("images").same(images));
  EXPECT_TRUE(first->setting("options").same(options));
  // Appending to the caller's list shows up in the cleaner's setting, since the container is
  // shared with it.
  images.append("c.bin");
  EXPECT_EQ(first->setting("images").size(), 3u);
}

// PickyCleaner's own init runs in place of the base's, so its stored settings hold only `keep`
// while `seen` lists both entries in their given order.
TEST(GlimmetFactory, APluginConstructorRunsInsteadOfTheBases) {
  auto cleaner = BaseCleaner::call(
      Node::map({{"class", cls("glimmet_tests.cleaners.PickyCleaner")}, {"keep", 1}, {"drop", 2}}));
  auto picky = std::dynamic_pointer_cast<PickyCleaner>(cleaner);
  ASSERT_NE(picky, nullptr);
  EXPECT_EQ(picky->seen.keys(), (std::vector<std::string>{"keep", "drop"}));
  EXPECT_EQ(picky->settings().keys(), (std::vector<std::string>{"keep"}));
}

TEST(GlimmetFactory, RefusesToMakeCleanersOfClassesThatAreNoCleaners) {
  // A class outside the BaseCleaner hierarchy is refused before any object is made.
  EXPECT_THROW(GlimmetFactory::call(class_from_name(kOther), Node::map()), TypeError);
}

TEST(BasesModule, LoadingItQuietsItsLoggerAndTheTestbedLoaders) {
  // Loading the bases module is expected to set both loggers to WARNING.
  EXPECT_EQ(plindo::log::getLogger("plindo.glimmet.bases").level(), plindo::log::WARNING);
  EXPECT_EQ(plindo::log::getLogger("plindo.topology.loader").level(), plindo::log::WARNING);
}

}  // namespace
}  // namespace plindo::glimmet::bases
