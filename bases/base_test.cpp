// The bring-up base: the log-level rule and the launch and tear-down scope.
#include <gtest/gtest.h>

#include "bases/bases.h"
#include "bases/test_support.h"
#include "host/error.h"

namespace plindo::glimmet::bases {
namespace {

using testing::BasesTest;

// A bring-up class that records what the base asks of it.
class Probe : public VodavUvBase {
 public:
  // Records the call before failing, so a test of a failed entry still sees that launch was
  // reached.
  void launch_topology() override {
    calls.push_back("launch");
    if (fail_launch) throw RuntimeError("launch failed");
  }
  // The scope tests expect "tear_down", which shows that exit() asks for the default form that
  // raises the stored error.
  void tear_down_topology(bool raise_stored_exception) override {
    calls.push_back(raise_stored_exception ? "tear_down" : "tear_down(no raise)");
  }
  // Collects every level passed, so a test can check that exactly one level was chosen and which
  // one it was.
  void _set_log_level(int level) override { levels.push_back(level); }

  std::vector<std::string> calls;
  std::vector<int> levels;
  bool fail_launch = false;
};

// One that answers its logical devices itself, as the manager does.
class RemoteProbe : public Probe {
 public:
  // Answers a non-empty list while the class-wide logical_devices stays empty, so enter() and
  // exit() must ask the object rather than read the static list.
  Node current_logical_devices() override { return Node::list({"remote"}); }
};

// `level` is the number _set_log_level should receive; `not_found_message` says whether the debug
// line about a missing section entry is expected.
struct LevelCase {
  Node given;    // vodavuv_log_level
  Node section;  // the class-wide orchestrator section
  int level;
  bool not_found_message;
};

using LogLevel = BasesTest;

// Examples: "Warning" beats a debug section and gives 30. An unknown argument such as "verbose" or
// " debug" falls to info (20), not to the section. An empty argument counts as absent, so section
// "Debug" gives 10. A section that is not a mapping, or has no log_level key, logs the not-found
// line; a null or empty log_level does not.
TEST_F(LogLevel, TheArgumentWinsElseTheSectionElseInfo) {
  const LevelCase cases[] = {
      {"Warning", Node::map({{"log_level", "debug"}}), 30, false},
      {"verbose", Node::map({{"log_level", "debug"}}), 20, false},
      {" debug", Node::map({{"log_level", "debug"}}), 20, false},
      {"CRITICAL", Node(), 50, true},
      {"error", Node::map({{"log_level", 10}}), 40, false},
      {Node(), Node::map({{"log_level", "DEBUG"}}), 10, false},
      {"", Node::map({{"log_level", "Debug"}}), 10, false},
      {Node(), Node::map({{"log_level", "chatty"}}), 20, false},
      {Node(), Node(), 20, true},
      {Node(), Node::map(), 20, true},
      {Node(), Node::list({"log_level"}), 20, true},
      {Node(), Node::map({{"log_level", Node()}}), 20, false},
      {Node(), Node::map({{"log_level", ""}}), 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.repr() + " / " + c.section.repr());
    // The configuration is class-wide, so each case resets it. The logger goes to debug so that
    // the not-found line is recorded.
    log.set_level(plindo::log::DEBUG);
    records->clear();
    VodavUvBase::vodavuv_clean_config = c.section;
    Probe probe;
    probe.vodavuv_log_level = c.given;
    probe._derive_and_set_log_level();
    EXPECT_EQ(probe.levels, std::vector<int>{c.level});
    // The event-loop logger gets INFO only when debug was chosen, and WARNING otherwise.
    EXPECT_EQ(plindo::log::getLogger(EVENT_LOOP_LOGGER_NAME).level(),
              c.level == plindo::log::DEBUG ? plindo::log::INFO : plindo::log::WARNING);
    std::vector<std::string> expected;
    if (c.not_found_message) expected.push_back("Did not find vodavuv/log_level in clean configuration.");
    EXPECT_EQ(messages(), expected);
  }
}

// A number in the section fails only when the section is consulted; the "error" case above shows
// that a valid argument skips it.
TEST_F(LogLevel, ASectionLevelThatIsNoTextFailsWhenItIsUsed) {
  VodavUvBase::vodavuv_clean_config = Node::map({{"log_level", 10}});
  Probe probe;
  EXPECT_THROW(probe._derive_and_set_log_level(), AttributeError);
  EXPECT_TRUE(probe.levels.empty());
}

// With the bases logger at warning, the debug not-found line is dropped, but the level still falls
// to info.
TEST_F(LogLevel, TheNotFoundMessageNeedsTheLoggerAtDebug) {
  Probe probe;
  probe._derive_and_set_log_level();  // the logger is at warning, as the module leaves it
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(probe.levels, std::vector<int>{plindo::log::INFO});
}

// The event-loop logger (debug chosen, so INFO) is set before the abstract _set_log_level throws,
// so that change survives the failure.
TEST_F(LogLevel, TheBaseHasNoLoggersToSet) {
  plindo::log::getLogger(EVENT_LOOP_LOGGER_NAME).set_level(plindo::log::CRITICAL);
  VodavUvBase base;
  base.vodavuv_log_level = "debug";
  EXPECT_THROW(base._derive_and_set_log_level(), NotImplementedError);
  // It failed after the event-loop library's logger had been set.
  EXPECT_EQ(plindo::log::getLogger(EVENT_LOOP_LOGGER_NAME).level(), plindo::log::INFO);
}

// "Set log level" is logged at debug, so it appears only once the new level lets debug records
// through.
TEST_F(LogLevel, TheWorkerSetsItsLoggersAndSaysSoAtDebug) {
  auto worker = std::make_shared<VodavUvWorkerBase>();
  worker->_set_log_level(plindo::log::INFO);
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(log.level(), plindo::log::INFO);
  EXPECT_EQ(plindo::log::getLogger("plindo.glimmet.sigwarden").level(), plindo::log::INFO);
  EXPECT_EQ(plindo::log::getLogger("plindo.glimmet.utils").level(), plindo::log::INFO);

  worker->_set_log_level(plindo::log::DEBUG);
  EXPECT_EQ(messages(), std::vector<std::string>{"Set log level : 10"});
  EXPECT_EQ(plindo::log::getLogger("plindo.glimmet.sigwarden").level(), plindo::log::DEBUG);
  EXPECT_EQ(plindo::log::getLogger("plindo.glimmet.utils").level(), plindo::log::DEBUG);
}

using Scope = BasesTest;

TEST_F(Scope, WithoutLogicalDevicesItOnlyLogs) {
  log.set_level(plindo::log::INFO);
  Probe probe;
  EXPECT_EQ(&probe.enter(), &probe);
  EXPECT_TRUE(probe.called_as_context_mgr);
  EXPECT_FALSE(probe.exit());
  EXPECT_TRUE(probe.calls.empty());
  EXPECT_EQ(messages(), (std::vector<std::string>{"Launching dynamic topology ...",
                                                  "Tearing down dynamic topology ..."}));
}

// exit() has no guard against being called twice: each call tears down again.
TEST_F(Scope, WithLogicalDevicesItLaunchesAndTearsDownEachTimeItIsLeft) {
  VodavUvBase::logical_devices = Node::list({"R1"});
  Probe probe;
  probe.enter();
  EXPECT_FALSE(probe.exit());
  EXPECT_FALSE(probe.exit());
  EXPECT_EQ(probe.calls, (std::vector<std::string>{"launch", "tear_down", "tear_down"}));
  EXPECT_TRUE(probe.called_as_context_mgr);
}

TEST_F(Scope, TheObjectsOwnAnswerDecides) {
  RemoteProbe probe;
  with_scope(probe, [](RemoteProbe&) {});
  EXPECT_EQ(probe.calls, (std::vector<std::string>{"launch", "tear_down"}));
}

TEST_F(Scope, ABodyErrorLeavesTheScopeAndGoesOn) {
  VodavUvBase::logical_devices = Node::list({"R1"});
  Probe probe;
  EXPECT_THROW(with_scope(probe, [](Probe&) { throw ValueError("body"); }), ValueError);
  EXPECT_EQ(probe.calls, (std::vector<std::string>{"launch", "tear_down"}));
}

// called_as_context_mgr is set before launch runs, so it stays true when the launch throws.
TEST_F(Scope, AFailedEntryHasAlreadyMarkedTheObject) {
  VodavUvBase::logical_devices = Node::list({"R1"});
  Probe probe;
  probe.fail_launch = true;
  EXPECT_THROW(probe.enter(), RuntimeError);
  EXPECT_TRUE(probe.called_as_context_mgr);
}

TEST_F(Scope, TheBaseOperationsAreAbstract) {
  VodavUvBase base;
  // The unary + turns each captureless lambda into a function pointer, giving the initializer list
  // a single element type.
  for (auto op :
       {+[](VodavUvBase& b) { b.launch_topology(); }, +[](VodavUvBase& b) { b.tear_down_topology(); },
        +[](VodavUvBase& b) { b._set_log_level(20); }}) {
    try {
      op(base);
      ADD_FAILURE() << "no error";
    } catch (const NotImplementedError& e) {
      EXPECT_EQ(e.message(), "");
    }
  }
}

}  // namespace
}  // namespace plindo::glimmet::bases
