/*
 * Drives GlimmetEngine end to end with real forked workers and checks what comes back: clean data
 * merged into the testbed, per-device log files, exceptions and the engine logger's exact lines.
 * ScriptCleaner, registered under a dotted name, reads each device's clean data to wait for
 * another device's closing log line, leave a background process, sleep, raise, abort or exit. The
 * `after` key fixes the order in which records reach the engine, because a worker blocks until the
 * named device's log shows its closing line. Each test gets a fresh temporary directory. That
 * directory holds the run log and the per-device logs and `.left` pid files, and forked workers
 * find it through g_log_dir.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bases/bases.h"
#include "host/error.h"
#include "host/log.h"
#include "host/process.h"
#include "host/registry.h"
#include "host/topology.h"
#include "host/yaml.h"
#include "support/exceptions.h"
#include "tests/peers/waits.h"

namespace fs = std::filesystem;
using plindo::Node;
using plindo::glimmet::bases::BaseCleaner;
using plindo::glimmet::engine::CleanArgs;
using plindo::glimmet::engine::GlimmetEngine;
using plindo::glimmet::engine::Task;
using plindo::glimmet::exceptions::CleanExceptionWithTraceback;
using plindo::topology::Device;
using plindo::topology::Testbed;

namespace {

// The log directory of the running test; forked workers inherit it.
fs::path g_log_dir;

// Waits (30 s at most) until the worker of device `name` has written its
// closing line, which it does only after its record is on the queue.
void wait_until_reported(const std::string& name) {
  // Only the start of the closing line is matched, so any cleaner class counts. 3000 tries 10 ms
  // apart give the 30 s bound, after which the function returns without failing and the cleaner
  // simply goes on.
  const std::string line = "Finished cleaning device '" + name + "'";
  for (int i = 0; i < 3000; ++i) {
    // The file is reopened on every try so that text the worker appended since the last try is
    // seen. A file not yet created reads as empty, and the loop keeps waiting.
    std::ifstream in(g_log_dir / ("Glimmet." + name + ".log"));
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find(line) != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Starts `sleep 300` in the background (ignoring SIGTERM when `stubborn`)
// and notes its pid in "<device>.left" in the log directory.
void leave_a_process_behind(const std::string& device, bool stubborn) {
  // Ignored from the fork on, so no SIGTERM can come first.
  auto before = std::signal(SIGTERM, stubborn ? SIG_IGN : SIG_DFL);
  // The child inherits the disposition set just above, and an ignored signal stays ignored across
  // execl, so a stubborn sleep survives SIGTERM.
  pid_t left = fork();
  if (left == 0) {
    execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit ends this forked copy without running atexit handlers
    // or flushing stdio buffers it shares with the worker.
    _exit(127);
  }
  // Restores the worker's own disposition, so only the background sleep is left ignoring SIGTERM
  // unless the action is stubborn.
  std::signal(SIGTERM, before);
  // The sleep is a child of the worker, not of the test process, so its pid is handed over through
  // a file the test reads back.
  std::ofstream(g_log_dir / (device + ".left")) << left;
}

// A cleaner driven by its settings and, per device, by the device's clean
// data: `after` (a device of the set whose record must be sent first),
// `leave` (plain or stubborn: a process left running in the background),
// `action` (ok, raise, abort, exit3, stubborn: ignores SIGTERM) and `sleep` (seconds). A clean that
// succeeds marks the clean data in place and replaces `options` whole.
class ScriptCleaner : public BaseCleaner {
 public:
  // The steps run in a fixed order: wait for `after`, leave a process, arm stubborn, stamp
  // `started`, sleep, then fail or mark. So a failing action still waits and sleeps first, and the
  // leftover exists even when the worker then aborts.
  Node clean(const std::shared_ptr<Device>& device) override {
    Node data = device->clean();
    // Each key comes from the device's clean data first, then the cleaner's settings, then a
    // built-in default. For example, clean data {sleep: 0.3} with setting sleep: 5 sleeps 0.3 s.
    Node action = data.get("action", has_setting("action") ? setting("action") : Node("ok"));
    Node sleep = data.get("sleep", has_setting("sleep") ? setting("sleep") : Node(0));
    // `after` holds a device name of the same set, and the wait ends when that device's log shows
    // its closing line.
    if (data.contains("after")) wait_until_reported(data.at("after").str());
    if (data.contains("leave")) leave_a_process_behind(device->name(), data.at("leave") == Node("stubborn"));
    // The worker itself now ignores the SIGTERM the engine sends at a deadline, so only the kill
    // after the grace can end it.
    if (action == Node("stubborn")) std::signal(SIGTERM, SIG_IGN);
    // The `started` and `finished` stamps are what the ordering tests compare between devices.
    data["started"] = plindo::process::time_now();
    if (sleep.as_float() > 0) std::this_thread::sleep_for(std::chrono::duration<double>(sleep.as_float()));
    if (action == Node("raise")) throw plindo::RuntimeError("cannot clean " + device->name());
    // abort and _exit end the worker without a record, which the engine must turn into an error
    // naming the device.
    if (action == Node("abort")) std::abort();
    if (action == Node("exit3")) _exit(3);
    data["cleaned"] = true;
    data["image"] = "new-" + device->name();
    // Writing options whole lets the testbed test show that write-back replaces top-level entries
    // rather than merging them.
    data["options"] = Node::map({{"fresh", 1}});
    data["finished"] = plindo::process::time_now();
    return Node("done");
  }
};
// This dotted name is what cleandef's default class and import_from_name resolve to.
PLINDO_REGISTER_CLASS(ScriptCleaner, plindo::glimmet::bases::BaseCleaner,
                      "engine_test.cleaners.ScriptCleaner");

// Not a cleaner at all.
class Unrelated : public plindo::Object {};
// The name imports, but the class lies outside BaseCleaner, so from_cleandefs has to reject it
// with TypeError.
PLINDO_REGISTER_ROOT_CLASS(Unrelated, "engine_test.cleaners.Unrelated");

// Test data files are looked up under GLIMMET_TEST_DATA when it is set, otherwise relative to the
// working directory.
const std::string kData = std::getenv("GLIMMET_TEST_DATA") ? std::getenv("GLIMMET_TEST_DATA") : ".";

Node yaml(const std::string& text) { return plindo::utils::yaml::Loader().loads(text); }

std::shared_ptr<Testbed> testbed(const std::string& text) {
  return plindo::topology::loader::load(yaml(text));
}

// A clean definition as the clean-file loader gives it: its class loaded.
Node cleandef(const std::string& text) {
  Node def = yaml(text);
  // A definition without a class gets ScriptCleaner; the class name is then replaced by the loaded
  // class object.
  if (!def.contains("class")) def["class"] = "engine_test.cleaners.ScriptCleaner";
  def["class"] = plindo::import_from_name(def.at("class").as_str());
  return def;
}

// Devices are wrapped as plindo::Object nodes, the form clean(const Node&) takes for a set. Names
// are kept in the given order, duplicates included.
Node set_of(const std::shared_ptr<Testbed>& tb, std::initializer_list<const char*> names) {
  Node list = Node::list();
  for (const char* n : names)
    list.append(Node(std::static_pointer_cast<plindo::Object>(tb->devices().at(n))));
  return list;
}

// A missing or unreadable file gives empty text rather than an error, so the find checks made on
// it just fail.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces XXXXXX with a unique suffix and creates the directory, so runs never share
    // logs.
    char tmpl[] = "/tmp/glimmet-engine-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // Set before any worker forks, so every worker looks in the same directory.
    g_log_dir = dir_;
    tasklog_ = plindo::log::managed_handlers().tasklog;
    // With the task log pointed here, Glimmet.log is the run log, and the per-device logs the
    // tests read appear beside it.
    tasklog_->changeFile((dir_ / "Glimmet.log").string());
    plindo::log::root().add_handler(tasklog_);
    plindo::log::root().set_level(plindo::log::DEBUG);
    records_ = std::make_shared<plindo::log::MemoryHandler>();
    // Captures the engine logger's records in memory; messages() returns their texts at one level.
    plindo::log::getLogger("plindo.glimmet.engine").add_handler(records_);
  }
  void TearDown() override {
    // Removing the handlers makes the next test's capture start empty and keeps the run log from
    // writing into a deleted directory.
    plindo::log::getLogger("plindo.glimmet.engine").remove_handler(records_);
    plindo::log::root().remove_handler(tasklog_);
    // Also removes the per-device logs and the `.left` files.
    fs::remove_all(dir_);
  }
  std::vector<std::string> messages(int level) const { return records_->messages(level); }

  fs::path dir_;
  std::shared_ptr<plindo::log::TaskLogHandler> tasklog_;
  std::shared_ptr<plindo::log::MemoryHandler> records_;
};

// ---- construction and testbed update --------------------------------------------

TEST_F(EngineTest, TheFrontEndsRoadCleansTheTestbed) {
  auto tb = plindo::topology::loader::load(Node(kData + "/testdata/testbed.yaml"));
  Node cleaninfo = plindo::utils::yaml::Loader().load(kData + "/testdata/clean.yaml");
  // The clean file names classes as text; each is swapped for its loaded class, as cleandef does.
  for (auto& [name, def] : cleaninfo.at("cleaners").map_items())
    def["class"] = plindo::import_from_name(def.at("class").as_str());

  // Only the `devices` section is merged into the testbed; the `cleaners` section supplies the
  // definitions below.
  GlimmetEngine::update_testbed(*tb, cleaninfo.at("devices"));
  EXPECT_TRUE(contains(messages(plindo::log::WARNING),
                       "Device 'GHOST' is specified in clean configuration but does not exist in testbed "
                       "'enginelab'.  Ignoring this device."));
  EXPECT_EQ(tb->devices().at("R1")->clean(), yaml("{image: r1-v2.bin, options: {reload: true, wait: 5}}"));

  std::vector<Node> defs;
  for (const auto& [name, def] : cleaninfo.at("cleaners").map_items()) defs.push_back(def);
  // Makes one cleaner per definition; from here on the definitions have lost their devices lists.
  auto engine = GlimmetEngine::from_cleandefs(defs);
  engine.clean_testbed(*tb);

  EXPECT_TRUE(contains(messages(plindo::log::INFO), "Cleaning testbed 'enginelab':"));
  // Both labels are padded to the same width, hence the differing leading spaces.
  EXPECT_TRUE(contains(messages(plindo::log::INFO), "    devices ignored: ['PC1']"));
  EXPECT_TRUE(contains(messages(plindo::log::INFO), "   devices to clean: ['R1', 'R2', 'SW1']"));
  for (const char* name : {"R1", "R2", "SW1"}) {
    Node data = tb->devices().at(name)->clean();
    EXPECT_EQ(data.get("cleaned"), Node(true)) << name;
    EXPECT_EQ(data.get("image"), Node(std::string("new-") + name)) << name;
    // Top-level entries are replaced whole, not merged.
    EXPECT_EQ(data.get("options"), Node::map({{"fresh", 1}})) << name;
    std::string log = read_file(dir_ / (std::string("Glimmet.") + name + ".log"));
    EXPECT_NE(log.find(std::string("Starting to clean device '") + name + "' using 'ScriptCleaner'\n"),
              std::string::npos)
        << log;
  }
  // PC1 has no cleaner, so no worker was forked for it and no device log was opened.
  EXPECT_FALSE(fs::exists(dir_ / "Glimmet.PC1.log"));
  EXPECT_FALSE(tb->devices().at("PC1")->clean().contains("cleaned"));
}

TEST_F(EngineTest, FromCleandefsSharesOneCleanerPerDefinition) {
  Node a = cleandef("{devices: [R1, R2, R1], x: 1}");
  Node b = cleandef("{devices: [R2, R3], x: 1}");
  Node c = cleandef("{devices: []}");
  // Trace: a maps R1, R2, then R1 again to its cleaner; b maps R2 (which keeps place 1) and R3 to
  // its own; c maps nothing. The result is [R1:a, R2:b, R3:b].
  auto engine = GlimmetEngine::from_cleandefs({a, b, c}, /*debug_=*/true);
  EXPECT_TRUE(engine.debug());
  const auto& m = engine.mapping();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].first, "R1");
  EXPECT_EQ(m[1].first, "R2");  // keeps its first place, takes the later cleaner
  EXPECT_EQ(m[2].first, "R3");
  EXPECT_EQ(m[1].second, m[2].second);
  EXPECT_NE(m[0].second, m[1].second);  // same settings, distinct objects
  EXPECT_EQ(m[0].second->setting("x"), Node(1));
  // The cleaner's settings keep x but neither devices nor class.
  EXPECT_FALSE(m[0].second->has_setting("devices"));
  EXPECT_FALSE(m[0].second->has_setting("class"));
  for (const Node& def : {a, b, c}) {
    EXPECT_FALSE(def.contains("devices"));
    // Only devices is taken out of a definition; class stays.
    EXPECT_TRUE(def.contains("class"));
  }
  // The definitions have given up their devices.
  EXPECT_THROW(GlimmetEngine::from_cleandefs({a}), plindo::KeyError);
  EXPECT_TRUE(GlimmetEngine::from_cleandefs({}).mapping().empty());
}

TEST_F(EngineTest, FromCleandefsFailures) {
  struct Case {
    const char* def;
    const char* error_type;
  };
  // A device named debug_ is a TypeError, a definition without devices a KeyError, and a class
  // outside BaseCleaner a TypeError.
  const Case cases[] = {
      {"{devices: [debug_]}", "TypeError"},
      {"{x: 1}", "KeyError"},
      {"{class: engine_test.cleaners.Unrelated, devices: [R1]}", "TypeError"},
  };
  for (const Case& c : cases) {
    Node def = cleandef(c.def);
    try {
      GlimmetEngine::from_cleandefs({def});
      ADD_FAILURE() << c.def;
    } catch (const plindo::Error& e) {
      EXPECT_EQ(e.type_name(), c.error_type) << c.def << ": " << e.what();
    }
    // Even a rejected definition has no devices key afterwards; the {x: 1} case never had one.
    EXPECT_FALSE(def.contains("devices")) << c.def;
  }
}

TEST_F(EngineTest, UpdateTestbedMergesInOrderAndWarnsForUnknownDevices) {
  auto tb = testbed(R"(
testbed: {name: lab}
devices:
  A: {clean: {image: a1, keep: 1, deep: {x: 1, y: 2}}}
  B: {}
)");
  // NOPE sits between A and B to show that an unknown name is skipped without stopping the entries
  // after it.
  GlimmetEngine::update_testbed(*tb,
                                yaml("{A: {image: a2, deep: {y: 3}}, NOPE: {image: z}, B: {image: b2}}"));
  // Deep merge: image is replaced, keep is untouched, and deep is merged key by key (x stays 1, y
  // goes from 2 to 3).
  EXPECT_EQ(tb->devices().at("A")->clean(), yaml("{image: a2, keep: 1, deep: {x: 1, y: 3}}"));
  // A device without clean data gets the entry as its clean data.
  EXPECT_EQ(tb->devices().at("B")->clean(), yaml("{image: b2}"));
  EXPECT_TRUE(tb->devices().at("B")->has_clean());
  EXPECT_EQ(
      messages(plindo::log::WARNING),
      std::vector<std::string>{"Device 'NOPE' is specified in clean configuration but does not exist in "
                               "testbed 'lab'.  Ignoring this device."});
  // An empty mapping is accepted, while a null node is not a mapping and raises TypeError.
  GlimmetEngine::update_testbed(*tb, Node::map());
  EXPECT_THROW(GlimmetEngine::update_testbed(*tb, Node()), plindo::TypeError);
}

TEST_F(EngineTest, HasCleandefForDevicesAndNames) {
  auto tb = testbed("devices: {R1: {}, R9: {}}");
  auto engine = GlimmetEngine::from_cleandefs({cleandef("{devices: [R1]}")});
  EXPECT_TRUE(engine.has_cleandef(tb->devices().at("R1")));
  EXPECT_TRUE(engine.has_cleandef(Node("R1")));
  EXPECT_TRUE(engine.has_cleandef(set_of(tb, {"R1"}).list_items()[0]));
  EXPECT_FALSE(engine.has_cleandef(tb->devices().at("R9")));
  EXPECT_FALSE(engine.has_cleandef(std::string("R9")));
  // A number is neither a name nor a device, and it is reported as unmapped rather than raising.
  EXPECT_FALSE(engine.has_cleandef(Node(1)));
}

// ---- cleaning sets ------------------------------------------------------------------

TEST_F(EngineTest, ADeviceWithoutCleanerStopsTheSetBeforeAnythingStarts) {
  auto tb = testbed("devices: {R1: {clean: {}}, R2: {clean: {}}, PC1: {clean: {}}}");
  auto engine =
      GlimmetEngine::from_cleandefs({cleandef("{devices: [R1, R2]}"), cleandef("{devices: [SW1]}")});
  try {
    // PC1 comes last, so a check made per device would already have started R1 and R2. The absent
    // R1 log shows every device is checked before any fork.
    engine.clean(set_of(tb, {"R1", "R2", "PC1"}));
    FAIL();
  } catch (const plindo::ValueError& e) {
    // The known devices are listed in mapping order.
    EXPECT_STREQ(e.what(),
                 "No known clean configuration/class for device 'PC1'. (known devices: ['R1', 'R2', 'SW1'])");
  }
  // The set's listing is logged before the check fails.
  EXPECT_TRUE(contains(messages(plindo::log::INFO), "   devices to clean: ['R1', 'R2', 'PC1']"));
  EXPECT_FALSE(fs::exists(dir_ / "Glimmet.R1.log"));
  EXPECT_FALSE(tb->devices().at("R1")->clean().contains("cleaned"));
}

TEST_F(EngineTest, AnEmptySetStartsNothing) {
  auto engine = GlimmetEngine::from_cleandefs({cleandef("{devices: [R1]}")});
  plindo::log::Logger lcl = plindo::log::getLogger("engine_test.caller");
  auto caller = std::make_shared<plindo::log::MemoryHandler>();
  lcl.add_handler(caller);
  engine.clean(Node::list(), CleanArgs{.timeout = Node(), .task = std::nullopt, .lcl_logger = lcl});
  lcl.remove_handler(caller);
  // The per-set line went only to lcl_logger; the engine logger received no INFO record.
  EXPECT_EQ(caller->messages(plindo::log::INFO), std::vector<std::string>{"   devices to clean: []"});
  EXPECT_TRUE(messages(plindo::log::INFO).empty());
}

TEST_F(EngineTest, AFailureIsRaisedOnceEveryWorkerHasEnded) {
  // R1 fails at once while R2 sleeps 0.3 s. R2's finished line shows the error was held back until
  // R2 had ended.
  auto tb = testbed("devices: {R1: {clean: {action: raise}}, R2: {clean: {sleep: 0.3}}}");
  auto engine = GlimmetEngine::from_cleandefs({cleandef("{devices: [R1, R2]}")});
  try {
    engine.clean(set_of(tb, {"R1", "R2"}));
    FAIL();
  } catch (const CleanExceptionWithTraceback& e) {
    EXPECT_EQ(e.device_name(), "R1");
    EXPECT_EQ(plindo::exception_summary(e.exception()), "RuntimeError: cannot clean R1");
  }
  EXPECT_NE(read_file(dir_ / "Glimmet.R2.log").find("Finished cleaning device 'R2' using 'ScriptCleaner'."),
            std::string::npos);
}

TEST_F(EngineTest, TheFirstFailureReadWins) {
  // R1 waits for R2's closing line, which R2 writes only after its record is queued. So R2's
  // failure is read first although R1 comes first in the set.
  auto tb = testbed("devices: {R1: {clean: {action: raise, after: R2}}, R2: {clean: {action: raise}}}");
  auto engine = GlimmetEngine::from_cleandefs({cleandef("{devices: [R1, R2]}")});
  try {
    engine.clean(set_of(tb, {"R1", "R2"}));
    FAIL();
  } catch (const CleanExceptionWithTraceback& e) {
    EXPECT_EQ(e.device_name(), "R2");
  }
}

TEST_F(EngineTest, RecordsReadBeforeTheFailureAreMergedThoseAfterItAreNot) {
  auto tb = testbed(R"(
devices:
  R1: {clean: {}}
  R2: {clean: {action: raise, after: R1}}
  R3: {clean: {after: R2}}
)");
  // The `after` chain makes records arrive as R1, R2 (the failure), R3: one before the failure and
  // one after it.
  auto engine = GlimmetEngine::from_cleandefs({cleandef("{devices: [R1, R2, R3]}")});
  try {
    engine.clean(set_of(tb, {"R1", "R2", "R3"}));
    FAIL();
  } catch (const CleanExceptionWithTraceback& e) {
    EXPECT_EQ(e.device_name(), "R2");
  }
  EXPECT_EQ(tb->devices().at("R1")->clean().get("cleaned"), Node(true));
  EXPECT_FALSE(tb->devices().at("R3")->clean().contains("cleaned"));
  // R3 still ran to its end before the failure was raised.
  EXPECT_NE(read_file(dir_ / "Glimmet.R3.log").find("Finished cleaning device 'R3' using 'ScriptCleaner'."),
            std::string::npos);
}

TEST_F(EngineTest, CleanTestbedWithNoMappedDeviceCleansAnEmptySet) {
  auto tb = testbed("testbed: {name: lab}\ndevices: {PC1: {clean: {}}, PC2: {}}");
  auto engine = GlimmetEngine::from_cleandefs({cleandef("{devices: [R9]}")});
  engine.clean_testbed(*tb);
  EXPECT_EQ(messages(plindo::log::INFO),
            (std::vector<std::string>{"Cleaning testbed 'lab':", "    devices ignored: ['PC1', 'PC2']",
                                      "   devices to clean: []"}));
  // Only the run log exists, because no worker was forked for the empty set.
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_EQ(entry.path().filename(), "Glimmet.log") << entry.path();
}

// A device that came without clean data is cleaned like any other: the clean
// it reports is empty, so its clean data stays as it was. A time-out that is
// not a number stops the set before anything starts, unless a time-out
// argument makes the devices' own time-outs irrelevant.
TEST_F(EngineTest, DevicesWithoutCleanDataAndTimeOutsThatAreNoNumbers) {
  struct Case {
    const char* what;
    const char* device;  // the testbed entry of R1
    Node timeout_arg;
    bool type_error;
  };
  // The cases cover no clean data, a text time-out in the clean data, a text time-out argument,
  // and a valid argument that hides a text time-out.
  const Case cases[] = {
      {"no clean data, no time-out argument", "{type: router}", Node(), false},
      {"no clean data, a time-out argument", "{type: router}", Node(30), false},
      {"a time-out of text in the clean data", "{clean: {timeout: soon}}", Node(), true},
      {"a time-out argument of text", "{clean: {}}", Node("soon"), true},
      {"a time-out argument hides the clean data's", "{clean: {timeout: soon}}", Node(30), false},
  };
  for (const Case& c : cases) {
    // All cases share the test's log directory, so the previous case's R1 log is removed first.
    fs::remove(dir_ / "Glimmet.R1.log");
    auto tb = testbed(std::string("devices: {R1: ") + c.device + "}");
    auto engine = GlimmetEngine::from_cleandefs({cleandef("{devices: [R1]}")});
    // has_clean tells a device with no clean entry from one with an empty entry.
    const bool had_clean = tb->devices().at("R1")->has_clean();
    CleanArgs args{.timeout = c.timeout_arg, .task = std::nullopt, .lcl_logger = std::nullopt};
    if (c.type_error) {
      EXPECT_THROW(engine.clean(set_of(tb, {"R1"}), args), plindo::TypeError) << c.what;
      EXPECT_FALSE(fs::exists(dir_ / "Glimmet.R1.log")) << c.what;
      continue;
    }
    EXPECT_NO_THROW(engine.clean(set_of(tb, {"R1"}), args)) << c.what;
    std::string log = read_file(dir_ / "Glimmet.R1.log");
    EXPECT_NE(log.find("Finished cleaning device 'R1' using 'ScriptCleaner'."), std::string::npos) << c.what;
    // Cleaning must neither add clean data to a device that had none nor drop data that was there.
    EXPECT_EQ(tb->devices().at("R1")->has_clean(), had_clean) << c.what;
    if (!had_clean) {
      EXPECT_NE(log.find("Could not find device.clean for device "), std::string::npos) << c.what;
      EXPECT_EQ(tb->devices().at("R1")->clean(), Node::map()) << c.what;
    }
  }
}

TEST_F(EngineTest, AChildThatEndsWithoutARecordFailsTheSetByName) {
  struct Case {
    const char* action;
    const char* how;
  };
  // abort ends the worker by SIGABRT and exit3 with status 3; neither sends a record.
  const Case cases[] = {{"abort", "it was killed by signal 6 (SIGABRT)"},
                        {"exit3", "it exited with status 3"}};
  for (const Case& c : cases) {
    auto tb = testbed(std::string("devices: {R1: {clean: {}}, R2: {clean: {action: ") + c.action + "}}}");
    auto engine = GlimmetEngine::from_cleandefs({cleandef("{devices: [R1, R2]}")});
    try {
      engine.clean(set_of(tb, {"R1", "R2"}));
      ADD_FAILURE() << c.action;
    } catch (const CleanExceptionWithTraceback& e) {
      EXPECT_EQ(e.device_name(), "R2");
      std::string text = plindo::exception_message(e.exception());
      EXPECT_NE(text.find("The clean process of device 'R2' (pid "), std::string::npos) << text;
      EXPECT_NE(text.find(std::string(c.how) + "."), std::string::npos) << text;
    }
    // The device that did report has its clean data back.
    EXPECT_EQ(tb->devices().at("R1")->clean().get("cleaned"), Node(true)) << c.action;
  }
}

TEST_F(EngineTest, WhatACleanerLeavesRunningEndsBeforeTheSetEnds) {
  struct Case {
    const char* what;
    const char* data;
    bool fails;
  };
  const Case cases[] = {
      {"a successful clean", "{leave: plain}", false},
      {"a successful clean, leaving one that ignores SIGTERM", "{leave: stubborn}", false},
      {"a clean that crashes its worker", "{leave: plain, action: abort}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the previous case's `.left` file so a stale pid is never read.
    fs::remove(dir_ / "R1.left");
    auto tb = testbed(std::string("devices: {R1: {clean: ") + c.data + "}}");
    auto engine = GlimmetEngine::from_cleandefs({cleandef("{devices: [R1]}")});
    bool failed = false;
    try {
      engine.clean(set_of(tb, {"R1"}));
    } catch (const CleanExceptionWithTraceback&) {
      failed = true;
    }
    EXPECT_EQ(failed, c.fails);
    pid_t left = 0;
    std::ifstream(dir_ / "R1.left") >> left;
    ASSERT_GT(left, 0);
    EXPECT_TRUE(glimmet_test::ends_within(left)) << left << " was left running";
    // Anything still alive is killed here so no sleep 300 outlives the test.
    if (plindo::process::still_running(left)) ::kill(left, SIGKILL);
  }
}

TEST_F(EngineTest, TaskIdNamesTheLogFilesWhichStayInTheLogDirectory) {
  // One device name holds path parts, to see where its log file lands.
  auto tb = testbed(R"(devices: {R1: {clean: {}}, "../evil/x": {clean: {}}})");
  auto engine = GlimmetEngine::from_cleandefs({cleandef("{devices: [R1, ../evil/x]}")});
  engine.clean(set_of(tb, {"R1"}),
               CleanArgs{.timeout = Node(), .task = Task{Node(7)}, .lcl_logger = std::nullopt});
  // Task id 7 turns the log prefix into Glimmet_7.
  EXPECT_TRUE(fs::exists(dir_ / "Glimmet_7.R1.log"));
  engine.clean(set_of(tb, {"../evil/x"}),
               CleanArgs{.timeout = Node(), .task = Task{Node("../up")}, .lcl_logger = std::nullopt});
  // In the expected name, the '.' and '/' of the task id "../up" and of the device name
  // "../evil/x" both appear as '_', so neither can leave dir_.
  EXPECT_TRUE(fs::exists(dir_ / "Glimmet____up.___evil_x.log"));
  // Scans the parent of dir_ for any entry carrying "evil", which would mean a file was written
  // outside the log directory.
  for (const auto& entry : fs::directory_iterator(dir_.parent_path()))
    EXPECT_EQ(entry.path().filename().string().find("evil"), std::string::npos) << entry.path();
}

TEST_F(EngineTest, ADeviceNamedTwiceInASetIsCleanedOnce) {
  auto tb = testbed("devices: {R1: {clean: {}}, R2: {clean: {}}}");
  auto engine = GlimmetEngine::from_cleandefs({cleandef("{devices: [R1, R2]}")});
  // The outer list selects the list-of-sets form with a single set.
  engine.clean(Node::list({set_of(tb, {"R1", "R2", "R1"})}));
  std::string log = read_file(dir_ / "Glimmet.R1.log");
  size_t starts = 0;
  // Counts occurrences; each search restarts one character past the previous hit.
  for (size_t p = 0; (p = log.find("Starting to clean device 'R1'", p)) != std::string::npos; ++p) ++starts;
  EXPECT_EQ(starts, 1u) << log;
  EXPECT_TRUE(contains(messages(plindo::log::WARNING),
                       "Device 'R1' is named more than once in this set; it is cleaned once."));
  EXPECT_EQ(tb->devices().at("R1")->clean().get("cleaned"), Node(true));
}

TEST_F(EngineTest, AWorkerThatCannotOpenItsLogSaysSoInTheRunLog) {
  // A directory at the log file's path makes opening it as a file fail.
  fs::create_directory(dir_ / "Glimmet.R1.log");  // no file can be opened under that name
  auto tb = testbed("devices: {R1: {clean: {}}}");
  auto engine = GlimmetEngine::from_cleandefs({cleandef("{devices: [R1]}")});
  engine.clean(set_of(tb, {"R1"}));
  std::string run_log = read_file(dir_ / "Glimmet.log");
  // The worker's complaint lands in the run log under the worker logger's name.
  std::string line = "ERROR   : plindo.glimmet.worker: Cannot open the log file '" +
                     (dir_ / "Glimmet.R1.log").string() + "' of device 'R1', so its lines go to this log";
  EXPECT_NE(run_log.find(line), std::string::npos) << run_log;
  // The clean still runs to its end, with its lines in the run log.
  EXPECT_NE(run_log.find("Finished cleaning device 'R1'"), std::string::npos) << run_log;
}

// ---- time-outs --------------------------------------------------------------------

// The time-out each device gets, seen through the deadline of a set whose last
// device sleeps past it (or, where no deadline is expected, finishes after the
// other time-outs would have passed).
TEST_F(EngineTest, TimeOutSources) {
  struct Case {
    const char* what;
    const char* devices;  // testbed devices, cleaned in this order
    const char* cleaner;  // extra cleaner settings
    Node timeout_arg;
    const char* expected;  // the deadline in the error line; null: no time-out
  };
  // Traces: in "carried", R2 has no time-out and inherits R1's 0.2, which as the last device's is
  // the deadline its 30 s sleep overruns. In "a present null", R2's explicit null clears the 0.2,
  // so its 0.8 s sleep ends without error.
  const Case cases[] = {
      {"clean data before cleaner", "{R1: {clean: {timeout: 0.2, sleep: 30}}}", "timeout: 5", Node(), "0.2"},
      {"cleaner alone", "{R1: {clean: {sleep: 30}}}", "timeout: 0.3", Node(), "0.3"},
      {"carried from the device before", "{R1: {clean: {timeout: 0.2}}, R2: {clean: {sleep: 30}}}", "x: 1",
       Node(), "0.2"},
      {"argument wins", "{R1: {clean: {timeout: 5, sleep: 30}}}", "timeout: 5", Node(0.25), "0.25"},
      {"zero argument counts as none", "{R1: {clean: {timeout: 0.2, sleep: 30}}}", "x: 1", Node(0), "0.2"},
      {"a present null replaces the carried value",
       "{R1: {clean: {timeout: 0.2}}, R2: {clean: {timeout: null, sleep: 0.8}}}", "x: 1", Node(), nullptr},
      {"first device without a source", "{R1: {clean: {sleep: 0.8}}}", "x: 1", Node(), nullptr},
  };
  for (const Case& c : cases) {
    records_->clear();
    auto tb = testbed(std::string("devices: ") + c.devices);
    Node names = Node::list();
    Node devices = Node::list();
    // Devices are taken in testbed order, and their names become the definition's devices so one
    // cleaner covers them all.
    for (const auto& [name, dev] : tb->devices()) {
      names.append(name);
      devices.append(Node(std::static_pointer_cast<plindo::Object>(dev)));
    }
    Node def = cleandef(std::string("{") + c.cleaner + "}");
    def["devices"] = names;
    auto engine = GlimmetEngine::from_cleandefs({def});
    CleanArgs args{.timeout = c.timeout_arg, .task = std::nullopt, .lcl_logger = std::nullopt};
    if (!c.expected) {
      EXPECT_NO_THROW(engine.clean(devices, args)) << c.what;
      continue;
    }
    try {
      engine.clean(devices, args);
      ADD_FAILURE() << c.what;
    } catch (const plindo::TimeoutError& e) {
      EXPECT_STREQ(e.what(), "Not all clean processes finished running.") << c.what;
    }
    auto errors = messages(plindo::log::ERROR);
    ASSERT_EQ(errors.size(), 1u) << c.what;
    std::string head =
        std::string("The following cleaners are still running after ") + c.expected + " seconds:\n";
    // rfind at position 0 checks that the line starts with head.
    EXPECT_EQ(errors[0].rfind(head, 0), 0u) << c.what << ": " << errors[0];
  }
}

TEST_F(EngineTest, TheLastWorkersTimeOutIsTheSetsDeadline) {
  auto tb = testbed(R"(
devices:
  A: {type: router, clean: {timeout: 60, sleep: 120}}
  B: {clean: {timeout: 2}}
  C: {clean: {timeout: 0.3, sleep: 1.0}}
  D: {clean: {timeout: 30}}
)");
  auto engine = GlimmetEngine::from_cleandefs({cleandef("{devices: [A, B, C, D]}")});

  // A's own minute does not count: B's deadline ends the set (B itself is
  // done long before it).
  EXPECT_THROW(engine.clean(set_of(tb, {"A", "B"})), plindo::TimeoutError);
  // In set A, B, it is B's 2 s that is the deadline, not A's 60 s. A, still in its 120 s sleep, is
  // the one named.
  auto errors = messages(plindo::log::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  const auto& cleaner = engine.mapping()[0].second;
  std::string line = errors[0];
  // The pid is the run of digits after "PID-"; the rest of the line must be the cleaner's and
  // device's reprs.
  std::string head = "The following cleaners are still running after 2 seconds:\n    PID-";
  ASSERT_EQ(line.rfind(head, 0), 0u) << line;
  size_t digits = line.find_first_not_of("0123456789", head.size());
  pid_t pid = std::stoi(line.substr(head.size(), digits - head.size()));
  EXPECT_EQ(line.substr(digits),
            ": cleaner=" + cleaner->repr() + ", device=" + tb->devices().at("A")->repr() + "\n");
  // Nothing of a timed-out set is merged, not even what B reported.
  EXPECT_FALSE(tb->devices().at("B")->clean().contains("cleaned"));

  // The terminated worker is reaped by a later call, without blocking.
  bool gone = false;
  // Each empty clean call reaps ended workers without blocking. 1200 tries 50 ms apart allow a
  // minute, and the /proc entry goes only once the test process has reaped its child.
  for (int i = 0; i < 1200 && !gone; ++i) {
    engine.clean(Node::list());
    gone = !fs::exists("/proc/" + std::to_string(pid));
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "worker " << pid << " was not reaped";

  // With the long time-out last, C may run past its own 0.3 seconds.
  engine.clean(set_of(tb, {"C", "D"}));
  // C's 0.3 s did not end the set, since D's 30 s came last and was the deadline.
  EXPECT_EQ(tb->devices().at("C")->clean().get("cleaned"), Node(true));
}

TEST_F(EngineTest, AWorkerIgnoringSigtermIsKilledAtTheNextReapAfterItsGrace) {
  // The 0.3 s deadline passes during the 120 s sleep, and the worker ignores the SIGTERM that
  // follows.
  auto tb = testbed("devices: {R1: {clean: {timeout: 0.3, sleep: 120, action: stubborn}}}");
  auto engine = GlimmetEngine::from_cleandefs({cleandef("{devices: [R1]}")});
  EXPECT_THROW(engine.clean(set_of(tb, {"R1"})), plindo::TimeoutError);
  std::string line = messages(plindo::log::ERROR).at(0);
  // stoi reads the pid's digits and stops at the colon.
  pid_t pid = std::stoi(line.substr(line.find("PID-") + 4));
  bool gone = false;
  // 600 tries 50 ms apart allow 30 s, room for the 3 s grace and the kill at a later reap.
  for (int i = 0; i < 600 && !gone; ++i) {
    engine.clean(Node::list());
    gone = !fs::exists("/proc/" + std::to_string(pid));
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "worker " << pid << " survived its SIGTERM";
}

// ---- order of cleaning ----------------------------------------------------------------

TEST_F(EngineTest, SetsRunOneAfterAnother) {
  // R1 finishes only after R2 has reported: a set cleaned one device after
  // the other would hold R1 for the whole wait.
  auto tb = testbed("devices: {R1: {clean: {after: R2}}, R2: {clean: {sleep: 0.3}}, SW1: {clean: {}}}");
  auto engine = GlimmetEngine::from_cleandefs({cleandef("{devices: [R1, R2, SW1]}")});
  // The first set's R1 waits for R2, so the first set only ends once both have reported.
  Node sets = Node::list({set_of(tb, {"R1", "R2"}), set_of(tb, {"SW1"})});
  engine.clean(sets);
  auto at = [&](const char* dev, const char* key) {
    return tb->devices().at(dev)->clean().at(key).as_float();
  };
  // SW1, in the second set, starts only after both first-set devices have finished.
  EXPECT_GE(at("SW1", "started"), std::max(at("R1", "finished"), at("R2", "finished")));
  // The two devices of the first set ran at the same time.
  EXPECT_LT(at("R2", "started"), at("R1", "finished"));
}

TEST_F(EngineTest, AFailedSetStopsTheLaterSets) {
  auto tb = testbed("devices: {R1: {clean: {action: raise}}, SW1: {clean: {}}}");
  auto engine = GlimmetEngine::from_cleandefs({cleandef("{devices: [R1, SW1]}")});
  // R1 fails in the first set, so the second set is never started, leaving SW1 with no log.
  EXPECT_THROW(engine.clean(Node::list({set_of(tb, {"R1"}), set_of(tb, {"SW1"})})),
               CleanExceptionWithTraceback);
  EXPECT_FALSE(tb->devices().at("SW1")->clean().contains("cleaned"));
  EXPECT_FALSE(fs::exists(dir_ / "Glimmet.SW1.log"));
}

TEST_F(EngineTest, DebugModeCleansOneDeviceAtATime) {
  auto tb = testbed(R"(
devices:
  R1: {clean: {sleep: 0.3}}
  R2: {clean: {}}
  R3: {clean: {timeout: 0.2, after: R4}}
  R4: {clean: {timeout: 30}}
)");
  auto engine = GlimmetEngine::from_cleandefs({cleandef("{devices: [R1, R2, R3, R4]}")}, /*debug_=*/true);
  engine.clean(set_of(tb, {"R1", "R2"}));
  auto at = [&](const char* dev, const char* key) {
    return tb->devices().at(dev)->clean().at(key).as_float();
  };
  // In debug mode, R2 starts only after R1's 0.3 s sleep is over.
  EXPECT_GE(at("R2", "started"), at("R1", "finished"));
  // A wait that times out lets the next device start while the first still
  // runs: R3 finishes only after R4 has reported.
  engine.clean(set_of(tb, {"R3", "R4"}));
  // R3 waits for R4, so R4 has to start while R3 still runs. It does, once R3's 0.2 s wait ends.
  EXPECT_LT(at("R4", "started"), at("R3", "finished"));
}

// ---- starting fails ---------------------------------------------------------------------

int count_children() {
  // Counts processes whose parent is this process by reading /proc/<pid>/stat.
  int n = 0;
  std::string me = std::to_string(getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    // Entries of /proc that are not processes have no stat file and are skipped.
    if (!std::getline(in, stat)) continue;
    // The command name sits in parentheses and may itself contain spaces or ')', so parsing starts
    // after the last ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // close + 2 skips ") ", leaving the state field and then the parent pid.
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me) ++n;
  }
  return n;
}

TEST_F(EngineTest, WorkersAlreadyStartedAreStoppedWhenALaterOneCannotStart) {
  // A process limit makes the second fork fail for real. The limit does not
  // bind root, so the test runs in a child that gives up root first.
  fs::permissions(dir_, fs::perms::all);
  pid_t pid = plindo::process::fork_child();
  if (pid == 0) {
    int status = 0;
    try {
      // Failing to drop privileges ends the child with 77, which the parent turns into a skip.
      if (setgid(65534) != 0 || setuid(65534) != 0) plindo::process::end_child(77);
      // With soft limit 1 and this process already counted, any further fork must fail if the
      // limit binds.
      struct rlimit lim = {1, 2};
      if (setrlimit(RLIMIT_NPROC, &lim) != 0) plindo::process::end_child(77);
      pid_t probe = fork();
      if (probe == 0) _exit(0);
      // A probe fork that succeeded means the limit is not enforced here.
      if (probe > 0) {
        waitpid(probe, nullptr, 0);
        plindo::process::end_child(77);  // the limit does not bind here
      }
      // One more process than this one is allowed: the first worker starts, the second cannot.
      lim = {2, 2};
      // Raising the soft limit to 2 leaves room for exactly one worker.
      setrlimit(RLIMIT_NPROC, &lim);
      auto tb = testbed("devices: {R1: {clean: {sleep: 30}}, R2: {clean: {}}}");
      auto engine = GlimmetEngine::from_cleandefs({cleandef("{devices: [R1, R2]}")});
      try {
        engine.clean(set_of(tb, {"R1", "R2"}));
        // Status 2 means clean returned although the second fork should have failed.
        status = 2;
      } catch (const plindo::OSError&) {
        // After the OSError, the first worker must already be stopped and reaped: 0 when no child
        // remains, 3 otherwise.
        status = count_children() == 0 ? 0 : 3;
      }
    } catch (...) {
      // Any other exception becomes 4, so nothing thrown in the forked copy unwinds into gtest.
      status = 4;
    }
    plindo::process::end_child(status);
  }
  int status = 0;
  ASSERT_TRUE(glimmet_test::wait_child(pid, &status)) << "the cleaning process did not end";
  ASSERT_TRUE(WIFEXITED(status));
  // Status 77 means the child could not set up the limit, so the test is skipped rather than
  // failed.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot set a process limit here";
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "2: no start failure, 3: a started worker was left running, 4: other error";
}

// ---- what finished workers leave behind -------------------------------------------------

TEST_F(EngineTest, WhatAFinishedCleanerLeftCountsNeitherAgainstTheDeadlineNorAsAFailure) {
  // R1 and R2 report at once and each leave a process that ignores SIGTERM;
  // R3 runs a little longer, so the set is still polled while their
  // leftovers have their grace.
  auto tb = testbed(R"(
devices:
  R1: {clean: {timeout: 2, leave: stubborn}}
  R2: {clean: {timeout: 2, leave: stubborn}}
  R3: {clean: {timeout: 2, sleep: 0.5}}
)");
  // Every time-out is 2 s, but the leftovers ignore SIGTERM and are killed only after the 3 s
  // grace. The clean still ends without TimeoutError because R1 and R2 had already reported.
  auto engine = GlimmetEngine::from_cleandefs({cleandef("{devices: [R1, R2, R3]}")});
  EXPECT_NO_THROW(engine.clean(set_of(tb, {"R1", "R2", "R3"})));
  // The outcomes stand: the clean data came back.
  for (const char* name : {"R1", "R2", "R3"})
    EXPECT_EQ(tb->devices().at(name)->clean().get("cleaned"), Node(true)) << name;
  // A leftover yields a warning, never an error line.
  EXPECT_TRUE(messages(plindo::log::ERROR).empty()) << ::testing::PrintToString(messages(plindo::log::ERROR));

  // Each leftover was killed, and each was named.
  auto warnings = messages(plindo::log::WARNING);
  for (const char* name : {"R1", "R2"}) {
    pid_t left = 0;
    std::ifstream(dir_ / (std::string(name) + ".left")) >> left;
    ASSERT_GT(left, 0) << name;
    EXPECT_TRUE(glimmet_test::ends_within(left)) << left << " was left running";
    if (plindo::process::still_running(left)) ::kill(left, SIGKILL);
    // The warning names both the device and the leftover's pid, and it states the grace in
    // seconds.
    EXPECT_TRUE(contains(
        warnings, std::string("The clean of device '") + name + "' left process " + std::to_string(left) +
                      " running, which had not ended 3 seconds after SIGTERM; it was killed."))
        << ::testing::PrintToString(warnings);
  }
}

}  // namespace
