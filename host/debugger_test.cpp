/*
 * Checks that a debugger installed with set_debugger receives every shorthand call with its
 * arguments, and that the default returns at once without a terminal, by running it in a child
 * process whose standard input is /dev/null.
 */
#include "host/debugger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "host/error.h"
#include "host/process.h"

namespace plindo::debugger {
namespace {

struct Recorder : Debugger {
  std::vector<std::string> calls;
  void post_mortem(std::exception_ptr e) override { calls.push_back("post_mortem " + exception_summary(e)); }
  void set_trace(signals::FramePtr f) override { calls.push_back(f ? "set_trace frame" : "set_trace"); }
  void interact(const std::string& banner, const Node& ns) override {
    calls.push_back("interact " + banner + " " + ns.repr());
  }
};

TEST(Debugger, AnInjectedDebuggerReceivesEveryCall) {
  auto rec = std::make_shared<Recorder>();
  set_debugger(rec);
  try {
    throw ValueError("bad");
  } catch (...) {
    post_mortem(std::current_exception());
  }
  set_trace(signals::current_frame());
  interact("hello", Node::map({{"a", 1}}));
  set_debugger(nullptr);
  // After the reset with null the slot must hold a new default, not the recorder.
  EXPECT_NE(get_debugger(), rec);
  std::vector<std::string> expected = {"post_mortem ValueError: bad", "set_trace frame",
                                       "interact hello {'a': 1}"};
  EXPECT_EQ(rec->calls, expected);
}

TEST(Debugger, WithoutATerminalTheDefaultReturnsAtOnce) {
  // A separate process confines the stdin redirection and any hang; the join bound fails the test
  // if a call blocks, and exit code 0 shows all three returned.
  process::Process child([] {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    try {
      throw ValueError("bad");
    } catch (...) {
      post_mortem(std::current_exception());
    }
    set_trace();
    interact("banner", Node::map());
  });
  child.start();
  ASSERT_TRUE(child.join(60));
  EXPECT_EQ(child.exitcode(), 0);
}

}  // namespace
}  // namespace plindo::debugger
