/*
 * Checks lookup of classes and modules by dotted name: malformed names are refused before any file
 * is touched, a module on the search path is loaded and registers its classes, a second
 * registration under a name takes over lookups while the old entry stays readable, and failures
 * name what was looked for. Helpers make per-process temporary folders and set GLIMMET_PLUGIN_PATH
 * for the length of one test. Whether a module was loaded is read from the files mapped into this
 * process. GLIMMET_BUILD_DIR must point at the build tree, because the sample module and the
 * plug-in folder are found under it.
 */
#include "host/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/error.h"

namespace plindo {
namespace {

namespace fs = std::filesystem;

const char* kSampleModule = "glimmet_testplugins.sample";

fs::path sample_module_file() {
  // For example <build>/test-plugins/glimmet_testplugins.sample.so.
  return fs::path(std::getenv("GLIMMET_BUILD_DIR")) / "test-plugins" / (std::string(kSampleModule) + ".so");
}

std::string mapped_files() {
  // Every file mapped into this process is listed here by path, so a loaded shared library shows
  // up in this text.
  std::ifstream maps("/proc/self/maps");
  std::stringstream s;
  s << maps.rdbuf();
  return s.str();
}

// Puts a folder of its own first on the plug-in search path for one test (or
// makes it the whole setting).
class PluginPathScope {
 public:
  // With only false, an old setting "/x" and dir "/d", the result is "/d:/x". With only true, the
  // old value is left out of the setting but is still saved so the destructor can restore it.
  explicit PluginPathScope(const fs::path& dir, bool only = false) {
    if (const char* old = std::getenv("GLIMMET_PLUGIN_PATH")) old_ = old;
    std::string value = dir.string();
    if (!only && !old_.empty()) value += ":" + old_;
    setenv("GLIMMET_PLUGIN_PATH", value.c_str(), 1);
  }
  // An old setting that was unset, or set but empty, is restored as unset.
  ~PluginPathScope() {
    if (old_.empty())
      unsetenv("GLIMMET_PLUGIN_PATH");
    else
      setenv("GLIMMET_PLUGIN_PATH", old_.c_str(), 1);
  }

 private:
  // Empty both when the variable was unset and when it held "".
  std::string old_;
};

fs::path fresh_dir(const std::string& name) {
  // The process id in the name keeps parallel test processes apart. remove_all clears what an
  // earlier run with the same id left behind.
  fs::path dir = fs::temp_directory_path() / (name + "." + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TEST(Registry, RefusesPathsThatAreNotDottedIdentifiersBeforeLoadingAnything) {
  // Every planted file is a copy of this module, so without it the test could show nothing.
  ASSERT_TRUE(fs::exists(sample_module_file())) << sample_module_file();
  fs::path dir = fresh_dir("glimmet-registry-refusal");
  // A loadable module sits wherever a careless loader would look for each name.
  struct Case {
    std::string name;
    fs::path planted;
  };
  // Each planted file is named as if part of the bad name had been taken as a module file name,
  // for example "a/b.C" gives a/b.so and "a..b" gives a..so.
  const std::vector<Case> cases = {
      {"../x", dir / "...so"},    {"a/b.C", dir / "a" / "b.so"}, {"a..b", dir / "a..so"},
      {"/tmp.C", dir / "tmp.so"}, {"a.b-c.D", dir / "a.b-c.so"}, {"a.1b.C", dir / "a.1b.so"},
      {"", dir / ".so"},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.planted.parent_path());
    fs::copy_file(sample_module_file(), c.planted, fs::copy_options::overwrite_existing);
  }
  // The planted folder comes first on the search path, so any lookup that reached the file system
  // would find a planted copy.
  PluginPathScope scope(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(is_dotted_identifier(c.name));
    // Both entry points must refuse the name with ImportError, not only the syntax check.
    EXPECT_THROW(class_from_name(c.name), ImportError);
    EXPECT_THROW(import_from_name(c.name), ImportError);
  }
  // Loading any planted copy would map a file whose path starts with dir.
  EXPECT_EQ(mapped_files().find(dir.string()), std::string::npos) << "a planted module was loaded";
  fs::remove_all(dir);
}

TEST(Registry, LoadsAModuleByDottedNameAndAnswersDerivation) {
  // The lookup itself loads the module. The maps check below confirms that the module file was
  // mapped.
  const ClassInfo& derived = class_from_name("glimmet_testplugins.sample.Derived");
  EXPECT_NE(mapped_files().find(sample_module_file().filename().string()), std::string::npos);
  // The module registered its other classes as it loaded: no second load needed.
  const ClassInfo* base = Registry::instance().find("glimmet_testplugins.sample.Base");
  const ClassInfo* unrelated = Registry::instance().find("glimmet_testplugins.sample.Unrelated");
  ASSERT_NE(base, nullptr);
  ASSERT_NE(unrelated, nullptr);

  EXPECT_EQ(derived.name(), "glimmet_testplugins.sample.Derived");
  EXPECT_EQ(derived.short_name(), "Derived");
  // derives_from holds for a class and itself, and only runs from derived to base.
  EXPECT_TRUE(derived.derives_from(*base));
  EXPECT_TRUE(base->derives_from(*base));
  EXPECT_FALSE(base->derives_from(derived));
  EXPECT_FALSE(unrelated->derives_from(*base));
  // make() builds an instance through the registry entry.
  EXPECT_NE(derived.make(), nullptr);

  Node loaded = import_from_name("glimmet_testplugins.sample.Derived");
  ASSERT_TRUE(loaded.is_object());
  // import_from_name wraps the same ClassInfo object that class_from_name returned.
  EXPECT_EQ(loaded.as_object().get(), &derived);
  EXPECT_EQ(loaded.repr(), "<class 'glimmet_testplugins.sample.Derived'>");
}

namespace replaced {
// Local classes registered under test-only names, so no entry from a loaded module is touched.
class First : public Object {};
class Derived : public First {};
class Second : public Object {};
}  // namespace replaced

TEST(Registry, AClassRegisteredAgainReplacesTheFirstForLookupsOnly) {
  const char* name = "glimmet_registry_testing.replaced.Cls";
  RootClassRegistrar<replaced::First> first(name);
  ClassRegistrar<replaced::Derived, replaced::First> derived("glimmet_registry_testing.replaced.Derived");
  const ClassInfo* old = class_of<replaced::First>();
  // Holds a Node that refers to the first entry across the re-registration.
  Node held = import_from_name(name);

  // Registers a different class under the same name.
  RootClassRegistrar<replaced::Second> second(name);
  EXPECT_EQ(&class_from_name(name), class_of<replaced::Second>());
  EXPECT_NE(class_of<replaced::Second>(), old);
  // What pointed at the first entry still reads it: nothing was freed under it.
  EXPECT_EQ(held.as<ClassInfo>().get(), old);
  EXPECT_EQ(old->name(), name);
  // Derived was registered against First, so its ancestry still leads to the old entry and not to
  // its replacement.
  EXPECT_TRUE(class_of<replaced::Derived>()->derives_from(*old));
  EXPECT_NE(old->make(), nullptr);
}

TEST(Registry, ReportsModulesAndClassesThatCannotBeFound) {
  fs::path dir = fresh_dir("glimmet-registry-broken");
  // A file with the module's name that cannot be loaded, so the search finds it but the load
  // fails.
  std::ofstream(dir / "broken_mod.so") << "not a shared library";
  PluginPathScope scope(dir);
  struct Case {
    std::string name;
    std::string message_part;
  };
  // Each case fails at a different stage: module not on the path, module without the class, file
  // found but not loadable, and a name with no dot, which is reported as a missing module.
  const std::vector<Case> cases = {
      {"glimmet_testplugins.nosuch.X", "No module named 'glimmet_testplugins.nosuch'"},
      {"glimmet_testplugins.sample.Missing", "has no attribute 'Missing'"},
      {"broken_mod.X", "cannot load module 'broken_mod'"},
      {"NoDot", "No module named 'NoDot'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      class_from_name(c.name);
      ADD_FAILURE() << "loaded";
    } catch (const ImportError& e) {
      EXPECT_NE(e.message().find(c.message_part), std::string::npos) << e.message();
    }
  }
  fs::remove_all(dir);
}

// The setting's folders come first, in order, empty entries skipped; then the
// folder beside the library, which in the build tree is the build's
// lib/glimmet/plugins holding the example plug-ins (and no test-only module).
TEST(Registry, SearchesTheSettingThenThePluginFolderBesideTheLibrary) {
  fs::path own = fs::path(std::getenv("GLIMMET_BUILD_DIR")) / "lib" / "glimmet" / "plugins";
  // The computed folder is normalised first, so installed_plugin_dir() must hold no "." or ".."
  // parts to match.
  EXPECT_EQ(fs::path(installed_plugin_dir()), own.lexically_normal());
  EXPECT_TRUE(fs::exists(own / "glimmet_examples.cleaners.so"));
  EXPECT_FALSE(fs::exists(own / (std::string(kSampleModule) + ".so")));
  fs::path dir = fresh_dir("glimmet-registry-order");
  // The setting has empty entries between the two colons and at the end. only=true makes it the
  // whole setting. The expected list drops the empty entries but keeps /nowhere/b although it does
  // not exist.
  PluginPathScope scope(dir.string() + "::/nowhere/b:", true);
  EXPECT_EQ(plugin_search_path(), (std::vector<std::string>{dir.string(), "/nowhere/b", installed_plugin_dir()}));
  fs::remove_all(dir);
}

// A module that cannot be found names the file looked for and every folder searched.
TEST(Registry, AMissingModuleNamesTheFileAndTheFoldersSearched) {
  // Neither folder exists, yet both must appear in the message.
  PluginPathScope scope("/nowhere/a:/nowhere/b", true);
  try {
    class_from_name("mylab.nosuch.Cleaner");
    ADD_FAILURE() << "loaded";
  } catch (const ImportError& e) {
    // The file looked for is the module part plus ".so". The folders follow in search order, with
    // the installed folder last.
    EXPECT_EQ(e.message(), "No module named 'mylab.nosuch' (looked for mylab.nosuch.so in /nowhere/a, /nowhere/b, " +
                               installed_plugin_dir() + "; GLIMMET_PLUGIN_PATH adds folders)");
  }
}

}  // namespace
}  // namespace plindo
