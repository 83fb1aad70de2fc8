/*
 * Tests the worker by forking a real GlimmetWorker per case. The fixture points the task log at a
 * fresh temporary directory, starts each worker with its own log file name, drains the queue while
 * the child lives, then reads back that child's log. Tests decode the records with
 * CleanOutcome::loads and check the record, the log lines and the exit code. CleanOutcomeTest
 * exercises the wire form alone, without forking.
 */
#include "engine/worker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/debugger.h"
#include "host/error.h"
#include "host/log.h"
#include "host/topology.h"
#include "support/exceptions.h"

namespace fs = std::filesystem;
using plindo::Node;
using plindo::glimmet::worker::CleanerRef;
using plindo::glimmet::worker::CleanOutcome;
using plindo::glimmet::worker::GlimmetWorker;
using plindo::topology::Device;

namespace {

// A cleaner object with no shown class name, so messages fall back to its C++ class. It is also
// used as a result the record cannot carry.
class PlainCleaner : public plindo::Object {
 public:
  std::string repr() const override { return "<PlainCleaner>"; }
};

// What one worker run left behind: the records it put, its exit status and its log.
struct WorkerRun {
  std::vector<std::string> records;
  // Stays -999 when no exit code could be read; run() uses the same value with value_or.
  int exitcode = -999;
  std::string log;
  int pid = 0;
};

class WorkerTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX and creates the directory. The task log moves to main.log there,
  // so each child's own file, built from that file's parent directory, lands beside it. DEBUG
  // level lets the worker's debug line about missing clean data reach the log.
  void SetUp() override {
    char tmpl[] = "/tmp/glimmet-worker-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    tasklog_ = plindo::log::managed_handlers().tasklog;
    tasklog_->changeFile((dir_ / "main.log").string());
    plindo::log::root().add_handler(tasklog_);
    plindo::log::root().set_level(plindo::log::DEBUG);
  }
  // Resetting the debugger keeps a RecordingDebugger set by one test from reaching the next.
  void TearDown() override {
    plindo::log::root().remove_handler(tasklog_);
    plindo::debugger::set_debugger(nullptr);
    fs::remove_all(dir_);
  }

  WorkerRun run(CleanerRef cleaner, std::shared_ptr<Device> device, bool debug = false) {
    auto queue = std::make_shared<plindo::queue::SimpleQueue>();
    GlimmetWorker worker({.cleaner = std::move(cleaner),
                          .device = device,
                          .queue = queue,
                          .timeout = Node(),
                          .debug_ = debug});
    // The run counter gives each call a distinct log file, W1.log, W2.log and so on, so logs of
    // successive runs never mix.
    std::string name = "W" + std::to_string(++runs_) + ".log";
    {
      // Held only around start(), so the file name applies to this worker's fork.
      auto scope = tasklog_->next_fork_logfile(name);
      worker.start();
    }
    WorkerRun out;
    out.pid = worker.pid();
    auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // Records are drained while the child lives, each get waiting 0.05 s, with a one-minute bound
    // so a hung cleaner cannot stall the suite.
    while (worker.is_alive() && std::chrono::steady_clock::now() < limit) {
      if (auto r = queue->get(0.05)) out.records.push_back(*r);
    }
    EXPECT_FALSE(worker.is_alive()) << "the worker did not end within a minute";
    if (worker.is_alive()) worker.kill();
    while (auto r = queue->get(0.0)) out.records.push_back(*r);
    worker.join();
    out.exitcode = worker.exitcode().value_or(-999);
    // The child's own log file, which check_own_log keeps it writing to.
    std::ifstream in(dir_ / name);
    std::stringstream text;
    text << in.rdbuf();
    out.log = text.str();
    return out;
  }

  static CleanerRef cleaner(std::function<Node(const std::shared_ptr<Device>&)> clean, std::string cls = "") {
    return CleanerRef{std::make_shared<PlainCleaner>(), std::move(cls), std::move(clean)};
  }

  static std::shared_ptr<Device> device(const std::string& name, Node raw) {
    return std::make_shared<Device>(name, std::move(raw));
  }

  fs::path dir_;
  std::shared_ptr<plindo::log::TaskLogHandler> tasklog_;
  int runs_ = 0;
};

TEST_F(WorkerTest, SuccessRecordCarriesReturnValueAndInPlaceChanges) {
  // The worker reads the clean map before calling the cleaner, so the record shows the in-place
  // edits to image and nested, but not the later set_clean replacement.
  auto dev = device("R1", Node::map({{"clean", Node::map({{"image", "a.bin"}, {"keep", 1}})}}));
  WorkerRun r = run(cleaner([](const std::shared_ptr<Device>& d) {
                      d->clean()["image"] = "b.bin";
                      d->clean()["nested"] = Node::map({{"x", Node::list({1, 2.5, "t"})}});
                      // Replacing the clean data afterwards does not change what the record carries.
                      d->set_clean(Node::map({{"replaced", true}}));
                      return Node::map({{"ok", true}});
                    }),
                    dev);
  ASSERT_EQ(r.records.size(), 1u);
  CleanOutcome out = CleanOutcome::loads(r.records[0]);
  EXPECT_TRUE(out.success);
  EXPECT_EQ(out.value(), Node::map({{"ok", true}}));
  EXPECT_EQ(out.device_name, Node("R1"));
  EXPECT_EQ(
      out.device_clean_metadata,
      Node::map(
          {{"image", "b.bin"}, {"keep", 1}, {"nested", Node::map({{"x", Node::list({1, 2.5, "t"})}})}}));
  EXPECT_EQ(r.exitcode, 0);
  // Nothing the cleaner changed in the child reaches the parent's device.
  EXPECT_EQ(dev->clean().at("image"), Node("a.bin"));
}

// With no clean key the device has no clean data, so the record's metadata is an empty map and a
// debug line is logged with its trailing ". ".
TEST_F(WorkerTest, CleanerReturningNothingAndDeviceWithoutCleanData) {
  auto dev = device("R2", Node::map({{"type", "router"}}));
  WorkerRun r = run(cleaner([](const std::shared_ptr<Device>&) { return Node(); }, "NoopCleaner"), dev);
  ASSERT_EQ(r.records.size(), 1u);
  CleanOutcome out = CleanOutcome::loads(r.records[0]);
  EXPECT_TRUE(out.success);
  EXPECT_TRUE(out.value().is_null());
  EXPECT_EQ(out.device_name, Node("R2"));
  EXPECT_EQ(out.device_clean_metadata, Node::map());
  EXPECT_NE(r.log.find("Could not find device.clean for device " + dev->repr() + ". \n"), std::string::npos)
      << r.log;
  // The opening line has no final period, the closing one has.
  EXPECT_NE(r.log.find("Starting to clean device 'R2' using 'NoopCleaner'\n"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("Finished cleaning device 'R2' using 'NoopCleaner'.\n"), std::string::npos) << r.log;
}

// No class name is given, so the demangled name, read as (anonymous namespace)::PlainCleaner, is
// cut after its last "::" to give PlainCleaner.
TEST_F(WorkerTest, ClassNameDefaultsToTheCleanersCxxClass) {
  WorkerRun r = run(cleaner([](const std::shared_ptr<Device>&) { return Node(); }), device("R3", Node()));
  EXPECT_NE(r.log.find("Starting to clean device 'R3' using 'PlainCleaner'\n"), std::string::npos) << r.log;
}

// The cleaner's ValueError is caught inside run(), wrapped with the device name, and run() returns
// normally, so the child exits with 0.
TEST_F(WorkerTest, RaisingCleanerGivesOneFailureRecordAndANormalExit) {
  auto dev = device("R4", Node::map({{"clean", Node::map()}}));
  WorkerRun r = run(
      cleaner([](const std::shared_ptr<Device>&) -> Node { throw plindo::ValueError("bad image"); }, "Boom"),
      dev);
  ASSERT_EQ(r.records.size(), 1u);
  CleanOutcome out = CleanOutcome::loads(r.records[0]);
  EXPECT_FALSE(out.success);
  EXPECT_TRUE(out.device_name.is_null());
  EXPECT_TRUE(out.device_clean_metadata.is_null());
  try {
    std::rethrow_exception(out.error());
  } catch (const plindo::glimmet::exceptions::CleanExceptionWithTraceback& e) {
    EXPECT_EQ(e.device_name(), "R4");
    EXPECT_EQ(plindo::exception_summary(e.exception()), "ValueError: bad image");
  }
  EXPECT_EQ(r.exitcode, 0);
  // The pid in this line comes from getpid() in the child, which must match worker.pid() in the
  // parent.
  std::string error_line =
      "Caught error while attempting to clean device:\n  cleaner = Boom\n   device = " + dev->repr() +
      "\n      pid = " + std::to_string(r.pid) + "\n\n";
  size_t err = r.log.find(error_line);
  ASSERT_NE(err, std::string::npos) << r.log;
  EXPECT_NE(r.log.find("ValueError: bad image", err), std::string::npos)
      << "traceback follows the error line";
  EXPECT_NE(r.log.find("Finished cleaning device 'R4' using 'Boom'.", err), std::string::npos);
}

// Each case must end the child with a nonzero exit, no record, and no closing log line.
TEST_F(WorkerTest, WhatLeavesWithoutARecord) {
  struct Case {
    const char* what;
    std::function<Node(const std::shared_ptr<Device>&)> clean;
  };
  const Case cases[] = {
      {"keyboard interrupt",
       [](const std::shared_ptr<Device>&) -> Node { throw plindo::KeyboardInterrupt{}; }},
      {"request to exit", [](const std::shared_ptr<Device>&) -> Node { throw plindo::SystemExit{4}; }},
  };
  for (const Case& c : cases) {
    WorkerRun r = run(cleaner(c.clean, "C"), device("R5", Node()));
    EXPECT_TRUE(r.records.empty()) << c.what;
    EXPECT_NE(r.exitcode, 0) << c.what;
    EXPECT_EQ(r.log.find("Finished cleaning device"), std::string::npos) << c.what;
  }
}

// A result the record cannot carry (a loaded object, a list nested deeper
// than records may be) fails the device by name with the reason.
TEST_F(WorkerTest, UnsendableResultFailsTheDeviceByName) {
  // In both cases the first dumps() throws. The success record is then replaced by a failure
  // record naming the device, and the second dumps() succeeds.
  const std::pair<const char*, std::function<Node(const std::shared_ptr<Device>&)>> cases[] = {
      {"is not JSON serializable",
       [](const std::shared_ptr<Device>&) { return Node(std::make_shared<PlainCleaner>()); }},
      {"nested more than 2000 levels deep",
       [](const std::shared_ptr<Device>&) {
         Node deep = Node::list();
         // 2500 levels of nesting exceed the 2000 levels named in the expected reason.
         for (int i = 0; i < 2500; ++i) deep = Node::list({deep});
         return deep;
       }},
  };
  for (const auto& [reason, clean] : cases) {
    WorkerRun r = run(cleaner(clean, "C"), device("R6", Node()));
    ASSERT_EQ(r.records.size(), 1u) << reason;
    CleanOutcome out = CleanOutcome::loads(r.records[0]);
    EXPECT_FALSE(out.success);
    try {
      std::rethrow_exception(out.error());
    } catch (const plindo::glimmet::exceptions::CleanExceptionWithTraceback& e) {
      EXPECT_EQ(e.device_name(), "R6");
      EXPECT_NE(plindo::exception_summary(e.exception()).find(reason), std::string::npos)
          << plindo::exception_summary(e.exception());
    }
    EXPECT_EQ(r.exitcode, 0);
  }
}

// Logs post-mortem calls into the same log, so their place relative to the worker's lines can be
// checked.
class RecordingDebugger : public plindo::debugger::Debugger {
 public:
  void post_mortem(std::exception_ptr error) override {
    plindo::log::getLogger("test.debugger").info("post-mortem on {}", plindo::exception_summary(error));
  }
  void set_trace(plindo::signals::FramePtr) override {}
  void interact(const std::string&, const Node&) override {}
};

// With debug set, the worker reopens standard input and calls post_mortem after logging the error,
// before the failure record is built and put.
TEST_F(WorkerTest, DebugModeEntersTheDebuggerBeforeTheFailureRecord) {
  plindo::debugger::set_debugger(std::make_shared<RecordingDebugger>());
  WorkerRun r =
      run(cleaner([](const std::shared_ptr<Device>&) -> Node { throw plindo::RuntimeError("x"); }, "C"),
          device("R6", Node()), /*debug=*/true);
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_FALSE(CleanOutcome::loads(r.records[0]).success);
  size_t err = r.log.find("Caught error while attempting to clean device:");
  size_t dbg = r.log.find("post-mortem on RuntimeError: x");
  size_t fin = r.log.find("Finished cleaning device 'R6' using 'C'.");
  ASSERT_NE(err, std::string::npos) << r.log;
  ASSERT_NE(dbg, std::string::npos) << r.log;
  ASSERT_NE(fin, std::string::npos) << r.log;
  // The expected order is error line, then post-mortem, then the closing line.
  EXPECT_LT(err, dbg);
  EXPECT_LT(dbg, fin);
}

TEST(CleanOutcomeTest, WireFormKeepsFourFieldsOnly) {
  // Aggregate initialisation follows the field order: success, result, device_name,
  // device_clean_metadata.
  CleanOutcome ok{true, Node::list({1, "a"}), Node("R1"), Node::map({{"k", 1.0}})};
  CleanOutcome back = CleanOutcome::loads(ok.dumps());
  EXPECT_TRUE(back.success);
  EXPECT_EQ(back.value(), ok.value());
  EXPECT_EQ(back.device_name, Node("R1"));
  // 1.0 must come back as a float, not an integer, after the JSON round trip.
  EXPECT_TRUE(back.device_clean_metadata.at("k").is_float());
  EXPECT_EQ(back.error(), nullptr);

  for (const char* bad :
       {"[true, null, \"R1\"]", "[true, null, \"R1\", {}, 5]", "{}", "[1, null, null, null]"}) {
    EXPECT_THROW(CleanOutcome::loads(bad), plindo::ValueError) << bad;
  }
}

}  // namespace
