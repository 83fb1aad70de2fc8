/*
 * Exercises the logging facility through its public calls: level parsing, level inheritance and
 * handler dispatch (observed through an in-memory handler), traceback text, task-log files for
 * forked children, banners and warnings. The TaskLog fixture points the process-wide managed task
 * log at Parent.log in a fresh per-test directory and attaches it to the root logger, so records
 * written by forked children can be read back from files once they are joined. Managed handlers,
 * the logger hierarchy and the warning settings are shared by every test in the process, so tests
 * detach the handlers they attach and put back the fork-pattern settings they change.
 */
#include "host/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "host/error.h"
#include "host/process.h"

namespace plindo::log {
namespace {

namespace fs = std::filesystem;

// A file that does not exist reads as an empty string, so the find checks on it fail instead of
// throwing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The test name and pid keep runs and tests apart, and the old tree is removed first so leftovers
// from an earlier run cannot satisfy a check.
fs::path fresh_dir(const std::string& tag) {
  fs::path d = fs::temp_directory_path() / ("glimmet-log-" + tag + "-" + std::to_string(getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Each name, in any case, must map the same way whether it is given as plain text or as a text
// Node; a digit string is not a name, though an integer Node is taken as it is.
TEST(Levels, ByNameAndByNumber) {
  struct Case {
    const char* name;
    int level;
  } cases[] = {{"debug", DEBUG}, {"Info", INFO},         {"WARNING", WARNING}, {"warn", WARNING},
               {"error", ERROR}, {"CRITICAL", CRITICAL}, {"fatal", CRITICAL},  {"notset", NOTSET}};
  for (const auto& c : cases) {
    EXPECT_EQ(level_from_name(c.name), c.level) << c.name;
    EXPECT_EQ(level_from_node(Node(c.name)), c.level) << c.name;
  }
  EXPECT_EQ(level_from_node(Node(15)), 15);
  EXPECT_THROW(level_from_name("10"), ValueError);
  EXPECT_THROW(level_from_name("verbose"), ValueError);
  EXPECT_THROW(level_from_node(Node()), TypeError);
  EXPECT_EQ(level_name(WARNING), "WARNING");
  EXPECT_EQ(level_name(15), "Level 15");
}

// The parent is at INFO and the child at NOTSET inherits it, so the debug call at 340 is dropped
// and exactly three records arrive: "shown 2", "now shown 3" and the level-15 one.
TEST(Loggers, InheritLevelsAndReachTheParentsHandlers) {
  auto memory = std::make_shared<MemoryHandler>();
  Logger parent = getLogger("plindo.logtest");
  Logger child = getLogger("plindo.logtest.child");
  parent.add_handler(memory);
  parent.set_level(INFO);
  EXPECT_EQ(child.level(), NOTSET);
  EXPECT_EQ(child.effective_level(), INFO);
  child.debug("hidden {}", 1);
  child.info("shown {}", 2);
  child.set_level(Node("debug"));
  child.debug("now shown {}", 3);
  child.log(15, "between the levels");
  auto records = memory->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "shown 2");
  EXPECT_EQ(records[0].level, INFO);
  EXPECT_EQ(records[0].logger, "plindo.logtest.child");
  EXPECT_EQ(records[1].message, "now shown 3");
  EXPECT_EQ(records[2].level, 15);
  // The handler's own level WARNING drops an INFO record that the logger itself lets through.
  memory->set_level(WARNING);
  child.info("below the handler's level");
  EXPECT_EQ(memory->records().size(), 3u);
  parent.remove_handler(memory);
  EXPECT_FALSE(parent.has_handler(memory));
  EXPECT_EQ(getLogger("root").name(), root().name());
}

// The KeyError is set as the cause of the ValueError, so the traceback must show both errors
// joined by the direct-cause text, after the "it failed" first line.
TEST(Loggers, ExceptionAddsTheTraceback) {
  auto memory = std::make_shared<MemoryHandler>();
  Logger l = getLogger("plindo.logtest.exc");
  l.add_handler(memory);
  try {
    try {
      throw KeyError("inner");
    } catch (...) {
      ValueError outer("boom");
      outer.set_cause(std::current_exception());
      throw outer;
    }
  } catch (...) {
    l.exception("it failed");
  }
  auto msgs = memory->messages(ERROR);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].rfind("it failed\n", 0), 0u);
  EXPECT_NE(msgs[0].find("Traceback (most recent call last):"), std::string::npos);
  EXPECT_NE(msgs[0].find("KeyError: inner"), std::string::npos);
  EXPECT_NE(msgs[0].find("direct cause"), std::string::npos);
  EXPECT_NE(msgs[0].find("ValueError: boom"), std::string::npos);
  l.remove_handler(memory);
}

class TaskLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory takes its name from the running test, so each TaskLog test writes under its
    // own tree.
    dir_ = fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    tasklog_ = managed_handlers().tasklog;
    tasklog_->changeFile((dir_ / "Parent.log").string());
    root().add_handler(tasklog_);
    // INFO on this logger lets the children's info records through whatever level root has.
    logger_.set_level(INFO);
  }
  void TearDown() override {
    root().remove_handler(tasklog_);
    fs::remove_all(dir_);
  }
  // Forks a child that logs one record and ends.
  std::unique_ptr<process::Process> child_logging(const std::string& text) {
    // The child only logs; whether the record reaches Parent.log or a file of its own depends on
    // the fork name or pattern in effect when start forks.
    auto p = std::make_unique<process::Process>([this, text] { logger_.info("{}", text); });
    p->start();
    return p;
  }
  fs::path dir_;
  std::shared_ptr<TaskLogHandler> tasklog_;
  Logger logger_ = getLogger("plindo.logtest.tasklog");
};

TEST_F(TaskLog, ChildForkedInsideNextForkLogfileWritesOnlyItsOwnFile) {
  logger_.info("parent before");
  std::vector<std::unique_ptr<process::Process>> children;
  for (int i = 0; i < 3; ++i) {
    // The scope is held while start forks the child and is released at the end of the iteration,
    // so each child gets only its own name.
    auto scope = tasklog_->next_fork_logfile("Glimmet.R" + std::to_string(i) + ".log");
    children.push_back(child_logging("record of R" + std::to_string(i)));
  }
  for (auto& c : children) {
    ASSERT_TRUE(c->join(60));
    EXPECT_EQ(c->exitcode(), 0);
  }
  logger_.info("parent after");
  std::string parent = slurp(dir_ / "Parent.log");
  EXPECT_NE(parent.find("parent before"), std::string::npos);
  EXPECT_NE(parent.find("parent after"), std::string::npos);
  // The children switched files before logging, so none of their records may reach the parent's
  // file.
  EXPECT_EQ(parent.find("record of R"), std::string::npos);
  for (int i = 0; i < 3; ++i) {
    std::string own = slurp(dir_ / ("Glimmet.R" + std::to_string(i) + ".log"));
    EXPECT_NE(own.find("record of R" + std::to_string(i)), std::string::npos) << i;
    for (int j = 0; j < 3; ++j) {
      if (j != i) {
        EXPECT_EQ(own.find("record of R" + std::to_string(j)), std::string::npos) << i << j;
      }
    }
    // "parent before" was written before the forks and must not appear in any child's file.
    EXPECT_EQ(own.find("parent"), std::string::npos);
  }
  // Redirecting happens only in the children; the parent keeps its file.
  EXPECT_EQ(tasklog_->file(), (dir_ / "Parent.log").string());
}

TEST_F(TaskLog, ScopesNestAndANameStaysInTheLogDirectory) {
  {
    auto outer = tasklog_->next_fork_logfile("outer.log");
    {
      // The '/' characters become '_', so this name lands as ".._escape_inner.log" inside the log
      // directory and not in a sibling one.
      auto inner = tasklog_->next_fork_logfile("../escape/inner.log");
      child_logging("inner child")->join(60);
      // exit never reports the error as handled; leaving early restores "outer.log", which the
      // next child then uses.
      EXPECT_FALSE(inner->exit());
    }
    child_logging("outer child")->join(60);
  }
  // With no name held and the pattern off, this child stays on Parent.log.
  child_logging("plain child")->join(60);
  EXPECT_NE(slurp(dir_ / ".._escape_inner.log").find("inner child"), std::string::npos);
  EXPECT_NE(slurp(dir_ / "outer.log").find("outer child"), std::string::npos);
  EXPECT_NE(slurp(dir_ / "Parent.log").find("plain child"), std::string::npos);
}

TEST_F(TaskLog, ForkedPatternNamesEachChildsFile) {
  // Pattern mode is off unless turned on, and every test that turns it on turns it off again.
  EXPECT_FALSE(tasklog_->forkRegistered());
  std::string saved = tasklog_->forked_log_pattern();
  tasklog_->enableForked();
  // With Parent.log, {parent} is "Parent", so a child with pid 1234 writes
  // "Parent_DeviceLaunch_:pid-1234.log".
  tasklog_->set_forked_log_pattern("{parent}_DeviceLaunch_:pid-{pid}");
  auto a = child_logging("child A");
  auto b = child_logging("child B");
  a->join(60);
  b->join(60);
  // The shared handler is put back before the checks so later tests do not see this pattern.
  tasklog_->set_forked_log_pattern(saved);
  tasklog_->disableForked();
  std::string fa = slurp(dir_ / ("Parent_DeviceLaunch_:pid-" + std::to_string(a->pid()) + ".log"));
  std::string fb = slurp(dir_ / ("Parent_DeviceLaunch_:pid-" + std::to_string(b->pid()) + ".log"));
  EXPECT_NE(fa.find("child A"), std::string::npos);
  EXPECT_NE(fb.find("child B"), std::string::npos);
  EXPECT_EQ(fa.find("child B"), std::string::npos);
  EXPECT_EQ(slurp(dir_ / "Parent.log").find("child"), std::string::npos);
}

TEST_F(TaskLog, ForkedPatternFillsOnlyItsOwnPlaceholders) {
  // A parent log whose own name holds a placeholder's text keeps it.
  tasklog_->changeFile((dir_ / "Task{pid}.log").string());
  std::string saved = tasklog_->forked_log_pattern();
  tasklog_->enableForked();
  tasklog_->set_forked_log_pattern("{parent}_DeviceLaunch_:pid-{pid}");
  auto child = child_logging("pattern child");
  child->join(60);
  tasklog_->set_forked_log_pattern(saved);
  tasklog_->disableForked();
  std::string own = slurp(dir_ / ("Task{pid}_DeviceLaunch_:pid-" + std::to_string(child->pid()) + ".log"));
  EXPECT_NE(own.find("pattern child"), std::string::npos);
}

TEST_F(TaskLog, ChangeFileToAnUnopenablePathNamesIt) {
  // The parent directory "missing" does not exist, so the file cannot be opened.
  std::string bad = (dir_ / "missing" / "x.log").string();
  try {
    tasklog_->changeFile(bad);
    FAIL() << "no error";
  } catch (const OSError& e) {
    EXPECT_NE(e.message().find(bad), std::string::npos);
  }
  // A failed change keeps the previous file.
  EXPECT_EQ(tasklog_->file(), (dir_ / "Parent.log").string());
}

TEST(Banner, FramesEveryLine) {
  // Two text lines give four output lines: a rule, each line, the same rule again, all of one
  // width.
  std::string b = utils::banner("Launching topology\nsecond line");
  std::vector<std::string> lines;
  std::istringstream in(b);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], lines[3]);
  EXPECT_EQ(lines[0].front(), '+');
  EXPECT_NE(lines[1].find("Launching topology"), std::string::npos);
  EXPECT_NE(lines[2].find("second line"), std::string::npos);
  for (const auto& l : lines) EXPECT_EQ(l.size(), lines[0].size());
}

TEST(Warnings, RecordedFilteredAndRoutedIntoTheLog) {
  {
    warnings::CatchWarnings caught;
    // The innermost recorder keeps this UserWarning instead of printing it.
    warnings::warn("retrying");
    // No deprecation pattern is enabled yet, so this warning is filtered out before recording.
    warnings::warn("old api", warnings::kDeprecationWarning, "plindo.utils.old");
    EXPECT_EQ(caught.messages(), std::vector<std::string>{"retrying"});
    // Patterns must match the whole dotted path: "plindo.utils.old" matches, "other.plindo.x" does
    // not, leaving two records.
    warnings::enable_deprecation_warnings("(plindo\\..*|morvane\\..*)");
    warnings::warn("old api", warnings::kDeprecationWarning, "plindo.utils.old");
    warnings::warn("elsewhere", warnings::kDeprecationWarning, "other.plindo.x");
    ASSERT_EQ(caught.records().size(), 2u);
    EXPECT_EQ(caught.records()[1].category, "DeprecationWarning");
  }
  EXPECT_THROW(warnings::enable_deprecation_warnings("(unclosed"), ValueError);

  auto memory = std::make_shared<MemoryHandler>();
  getLogger("py.warnings").add_handler(memory);
  // Routing stays on for the rest of the process; with no recorder alive, the warning becomes one
  // WARNING record on "py.warnings".
  warnings::enable_warnings_to_log();
  warnings::warn("Ignoring received 15 signal -- shutting down already");
  auto records = memory->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, WARNING);
  EXPECT_NE(records[0].message.find("Ignoring received 15 signal -- shutting down already"),
            std::string::npos);
  getLogger("py.warnings").remove_handler(memory);
}

TEST_F(TaskLog, AFileThatTakesNoByteFailsNoLoggingCall) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  // Every write to /dev/full fails with ENOSPC, as on a full disk.
  fs::create_symlink("/dev/full", dir_ / "Full.log");
  fs::create_symlink("/dev/full", dir_ / "Other.log");
  auto memory = std::make_shared<MemoryHandler>();
  // Being attached after the failing task log, this handler still receiving all three records
  // shows that a failed write neither throws nor stops dispatch.
  root().add_handler(memory);  // after the task log: it still gets every record

  // Stderr is flushed and fd 2 redirected into a file to capture the handler's notes; after dup2
  // the FILE can be closed because fd 2 holds its own copy.
  std::fflush(stderr);
  int saved = ::dup(2);
  {
    FILE* err = std::fopen((dir_ / "stderr.txt").c_str(), "w");
    ASSERT_NE(err, nullptr);
    ::dup2(::fileno(err), 2);
    std::fclose(err);
  }
  tasklog_->changeFile((dir_ / "Full.log").string());
  EXPECT_NO_THROW(logger_.info("first"));
  EXPECT_NO_THROW(logger_.info("second"));
  // A second unwritable file gets a note of its own, even though the first file's failure was
  // already reported.
  tasklog_->changeFile((dir_ / "Other.log").string());
  EXPECT_NO_THROW(logger_.info("third"));
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  root().remove_handler(memory);

  EXPECT_EQ(memory->messages(), (std::vector<std::string>{"first", "second", "third"}));
  // Each file's first error is reported once, naming the file and the reason.
  std::string err = slurp(dir_ / "stderr.txt");
  for (const char* name : {"Full.log", "Other.log"}) {
    std::string line = "Cannot write to the log file '" + (dir_ / name).string() +
                       "': No space left on device. Log records that cannot be written there are dropped.\n";
    size_t at = err.find(line);
    EXPECT_NE(at, std::string::npos) << err;
    // Searching again from just past the first hit confirms each note appears exactly once.
    EXPECT_TRUE(at == std::string::npos || err.find(line, at + 1) == std::string::npos) << err;
  }
  // The notes name the file and the reason, never the records that were dropped.
  EXPECT_EQ(err.find("first"), std::string::npos) << err;
}

}  // namespace
}  // namespace plindo::log
