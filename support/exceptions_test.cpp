/*
 * Tests that each package error kind keeps its type name and message and comes back as its own C++
 * kind after a simulated trip between processes. round_trip serializes an error to a tree,
 * deep-copies the tree and rebuilds the error through the registry. rethrown_as recovers a typed
 * copy of the held error and records a test failure when the kind does not match. Further tests
 * check the wrappers' fields and traceback snapshots across the trip, the user error that
 * VodavuvExceptionWithTraceback builds, and the order and separators of format_exception's text.
 */
#include "support/exceptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <system_error>

namespace plindo::glimmet::exceptions {
namespace {

// Concatenates the lines with nothing in between, which works because format_exception ends every
// line with a newline.
std::string joined(const std::vector<std::string>& lines) {
  return std::accumulate(lines.begin(), lines.end(), std::string());
}

// What an error looks like after the trip between processes: its tree is
// copied (as the wire would) and rebuilt.
std::exception_ptr round_trip(const std::exception_ptr& e) {
  // deep_copy keeps the rebuilt error from sharing nodes with the tree it was made from, as an
  // error read off a wire would not.
  return plindo::exception_from_tree(plindo::exception_to_tree(e).deep_copy());
}

// Returns the held error by value as E, slicing off any more derived part. On a mismatch it
// records a failure and then throws logic_error, so the caller never receives a value.
template <class E>
E rethrown_as(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const E& err) {
    return err;
  } catch (...) {
    ADD_FAILURE() << "expected another kind, got " << plindo::exception_summary(std::current_exception());
  }
  throw std::logic_error("unreachable");
}

// One row per kind: how to make it, how to check its C++ type, and the message expected both
// before and after the round trip.
struct KindCase {
  const char* type;
  std::function<std::exception_ptr()> make;
  std::function<bool(const std::exception_ptr&)> is_kind;
  std::string message;
};

using plindo::holds;

TEST(PackageErrorKinds, AreOrdinaryErrorsWithReadableTextsAndComeBackAsThemselves) {
  const std::vector<KindCase> cases = {
      {"TopologyTerminatedDueToSignal",
       [] { return std::make_exception_ptr(TopologyTerminatedDueToSignal()); },
       holds<TopologyTerminatedDueToSignal>,
       "The topology launch was stopped by a termination signal; the topology was torn down."},
      {"ServerNotStarted", [] { return std::make_exception_ptr(ServerNotStarted()); },
       holds<ServerNotStarted>, "The bring-up worker server did not start in time."},
      {"FailedToCreateVodavuvWorker", [] { return std::make_exception_ptr(FailedToCreateVodavuvWorker()); },
       holds<FailedToCreateVodavuvWorker>,
       "The bring-up worker could not be created; see the log of the bring-up worker server."},
      {"NoOrchestratorSpecified", [] { return std::make_exception_ptr(NoOrchestratorSpecified()); },
       holds<NoOrchestratorSpecified>,
       "No orchestrator specified: name one with -orchestrator or in the clean file's vodavuv section."},
      {"YamlConfigError", [] { return std::make_exception_ptr(YamlConfigError("bad yaml")); },
       holds<YamlConfigError>, "bad yaml"},
      {"CleanImageValidationError",
       [] { return std::make_exception_ptr(CleanImageValidationError("bad image")); },
       holds<CleanImageValidationError>, "bad image"},
      {"ArgsParseError", [] { return std::make_exception_ptr(ArgsParseError("bad args")); },
       holds<ArgsParseError>, "bad args"},
      {"NoConnectionError", [] { return std::make_exception_ptr(NoConnectionError(4242, 77)); },
       holds<NoConnectionError>,
       "Could not connect to the bring-up worker server on port 4242 (process 77)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    std::exception_ptr e = c.make();
    // Every kind must be catchable both as std::exception and as plindo::Error.
    EXPECT_TRUE(holds<std::exception>(e));
    EXPECT_TRUE(holds<plindo::Error>(e));
    EXPECT_EQ(plindo::exception_type_name(e), c.type);
    EXPECT_EQ(plindo::exception_message(e), c.message);

    std::exception_ptr back = round_trip(e);
    // The rebuilt error must be the same C++ kind, not just an error that carries the same type
    // name.
    EXPECT_TRUE(c.is_kind(back));
    EXPECT_EQ(plindo::exception_type_name(back), c.type);
    EXPECT_EQ(plindo::exception_message(back), c.message);
  }
}

TEST(NoConnectionError, KeepsPortAndPidAcrossTheTrip) {
  auto back =
      rethrown_as<NoConnectionError>(round_trip(std::make_exception_ptr(NoConnectionError(4242, 77))));
  // The rebuilt object takes its port and pid from the tree's integer fields, since the tree-form
  // constructor only stores the message.
  EXPECT_EQ(back.port(), 4242);
  EXPECT_EQ(back.pid(), 77);
}

// A cleaner failure as a clean worker sees it: an error raised while another
// was handled, then wrapped in the child.
CleanExceptionWithTraceback failed_clean() {
  // The ValueError thrown inside the handler is expected to carry the KeyError as its context; the
  // test below looks for both errors in the text.
  try {
    try {
      throw plindo::KeyError("'console'");
    } catch (...) {
      throw plindo::ValueError("device R1 did not answer");
    }
  } catch (...) {
    // The current exception here is the ValueError, so the wrapper's message quotes the
    // ValueError's summary.
    return CleanExceptionWithTraceback(std::current_exception(), "R1");
  }
}

TEST(CleanExceptionWithTraceback, KeepsDeviceAndTheCleanersErrorAcrossTheTrip) {
  CleanExceptionWithTraceback original = failed_clean();
  EXPECT_EQ(original.device_name(), "R1");
  EXPECT_EQ(original.message(), "Clean of device R1 failed: ValueError: device R1 did not answer");
  // The stack of the cleaner's own error is kept so that the rebuilt cause can be compared with
  // it.
  const std::string original_stack = rethrown_as<plindo::ValueError>(original.exception()).stack();
  EXPECT_FALSE(original_stack.empty());

  std::exception_ptr back = round_trip(std::make_exception_ptr(original));
  auto rebuilt = rethrown_as<CleanExceptionWithTraceback>(back);
  EXPECT_EQ(rebuilt.type_name(), "CleanExceptionWithTraceback");
  EXPECT_EQ(rebuilt.device_name(), "R1");
  EXPECT_EQ(rebuilt.message(), original.message());
  // The snapshot must survive field for field, because after the trip it is the only place that
  // keeps the KeyError context.
  EXPECT_EQ(rebuilt.traceback_lines(), original.traceback_lines());
  EXPECT_EQ(rebuilt.stack(), original.stack());

  // The cleaner's error is the cause, rebuilt as its own kind with its stack.
  auto cause = rethrown_as<plindo::ValueError>(rebuilt.exception());
  EXPECT_EQ(cause.message(), "device R1 did not answer");
  EXPECT_EQ(cause.stack(), original_stack);

  // The context chain of the child's error survives in the traceback text.
  const std::string text = joined(format_exception(back));
  // These searches find the text only because format_into prints the snapshot in place of the
  // rebuilt cause.
  EXPECT_NE(text.find("KeyError: 'console'\n"), std::string::npos) << text;
  EXPECT_NE(text.find("During handling of the above exception, another exception occurred:\n"),
            std::string::npos);
  EXPECT_NE(text.find("The above exception was the direct cause of the following exception:\n"),
            std::string::npos);
  // The cleaner's error must come before the wrapper's summary, so the oldest error is printed
  // first.
  EXPECT_LT(text.find("ValueError: device R1 did not answer"),
            text.find("CleanExceptionWithTraceback: Clean of"));
}

TEST(CleanExceptionWithTraceback, WrapsErrorsThatAreNotPlindoErrors) {
  // A std::out_of_range has no plindo fields; its summary uses the C++ type name, and it must
  // still come back as the cause.
  CleanExceptionWithTraceback e(std::make_exception_ptr(std::out_of_range("index 7")), "R2");
  auto rebuilt = rethrown_as<CleanExceptionWithTraceback>(round_trip(std::make_exception_ptr(e)));
  EXPECT_EQ(rebuilt.message(), "Clean of device R2 failed: std::out_of_range: index 7");
  EXPECT_EQ(plindo::exception_summary(rebuilt.exception()), "std::out_of_range: index 7");
}

// refused says whether the user error must be a ConnectionRefusedError, while type and message are
// what the user must see.
struct UserExceptionCase {
  const char* name;
  std::exception_ptr caught;
  std::string type;
  std::string message;
  bool refused;
};

TEST(VodavuvExceptionWithTraceback, GivesTheUserAnErrorOfTheCaughtKindWithTheCaughtOneAsContext) {
  // The socket row expects the system_error's what() text, because the ConnectionRefusedError
  // takes its message from the caught error.
  const std::vector<UserExceptionCase> cases = {
      {"worker error", std::make_exception_ptr(plindo::ValueError("no such device")), "ValueError",
       "no such device", false},
      {"package kind", std::make_exception_ptr(TopologyTerminatedDueToSignal()),
       "TopologyTerminatedDueToSignal", TopologyTerminatedDueToSignal().message(), false},
      {"refused connection", std::make_exception_ptr(plindo::ConnectionRefusedError("[Errno 111] refused")),
       "ConnectionRefusedError", "[Errno 111] refused", true},
      {"refused socket",
       std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::connection_refused))),
       "ConnectionRefusedError",
       std::system_error(std::make_error_code(std::errc::connection_refused)).what(), true},
      {"foreign error", std::make_exception_ptr(std::runtime_error("boom")), "std::runtime_error", "boom",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VodavuvExceptionWithTraceback wrapper(c.caught);
    // caught() must return the very pointer passed in.
    EXPECT_EQ(wrapper.caught(), c.caught);
    EXPECT_EQ(wrapper.message(), plindo::exception_summary(c.caught));
    // Each case runs on the live wrapper and on its rebuilt copy, and the copy's refusal depends
    // only on the stored flag.
    for (const auto& w : {wrapper, rethrown_as<VodavuvExceptionWithTraceback>(
                                       round_trip(std::make_exception_ptr(wrapper)))}) {
      std::exception_ptr user = w.get_user_exception();
      EXPECT_EQ(plindo::exception_type_name(user), c.type);
      EXPECT_EQ(plindo::exception_message(user), c.message);
      EXPECT_EQ(holds<plindo::ConnectionRefusedError>(user), c.refused);
      auto err = rethrown_as<plindo::Error>(user);
      // The context is compared by pointer with the wrapper's own cause, which after the trip is
      // the rebuilt cause, so the summaries are compared as well.
      EXPECT_EQ(err.context(), w.caught());
      EXPECT_EQ(plindo::exception_summary(err.context()), plindo::exception_summary(c.caught));
    }
  }
}

TEST(VodavuvExceptionWithTraceback, KeepsTheCaughtTracebackAcrossTheTrip) {
  std::exception_ptr wrapped;
  try {
    throw plindo::RuntimeError("launch failed");
  } catch (...) {
    wrapped = std::make_exception_ptr(VodavuvExceptionWithTraceback(std::current_exception()));
  }
  auto original = rethrown_as<VodavuvExceptionWithTraceback>(wrapped);
  auto back = rethrown_as<VodavuvExceptionWithTraceback>(round_trip(wrapped));
  EXPECT_EQ(back.traceback_lines(), original.traceback_lines());
  // The last snapshot line is the caught error's summary, ending in the newline that append_lines
  // adds.
  EXPECT_EQ(back.traceback_lines().back(), "RuntimeError: launch failed\n");
  EXPECT_EQ(rethrown_as<plindo::RuntimeError>(back.caught()).stack(),
            rethrown_as<plindo::RuntimeError>(original.caught()).stack());
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Counts non-overlapping matches by stepping past each match by the length of the part.
  for (size_t p = 0; (p = text.find(part, p)) != std::string::npos; p += part.size()) ++n;
  return n;
}

// The user's error is the caught one itself: its traceback shows each error
// of the chain once, cause first, and not the caught error again as its
// context. The same after the caught error has come from another process.
TEST(VodavuvExceptionWithTraceback, TheUsersErrorShowsEachErrorOfTheChainOnceCauseFirst) {
  plindo::RuntimeError release("could not release");
  // A two-link chain in which the outer RuntimeError's cause is another RuntimeError; release is
  // copied into the case below.
  release.set_cause(std::make_exception_ptr(plindo::RuntimeError("did not boot")));
  struct Case {
    const char* name;
    std::exception_ptr caught;
    std::vector<std::string> shown;  // in this order, each once
  } cases[] = {
      {"one error",
       std::make_exception_ptr(plindo::RuntimeError("could not release")),
       {"RuntimeError: could not release\n"}},
      {"a chain",
       std::make_exception_ptr(release),
       {"RuntimeError: did not boot\n",
        "The above exception was the direct cause of the following exception:",
        "RuntimeError: could not release\n"}},
  };
  for (const auto& c : cases) {
    // Each case runs with the live caught error and with a copy rebuilt from a tree.
    for (const auto& caught : {c.caught, round_trip(c.caught)}) {
      SCOPED_TRACE(c.name);
      std::exception_ptr user = VodavuvExceptionWithTraceback(caught).get_user_exception();
      // The context is the exact caught pointer, which is why suppress_context must keep
      // format_into from printing it.
      EXPECT_EQ(rethrown_as<plindo::Error>(user).context(), caught);
      const std::string text = joined(format_exception(user));
      size_t last = 0;
      for (const auto& part : c.shown) {
        EXPECT_EQ(occurrences(text, part), 1u) << part << "\n" << text;
        // Positions must not decrease, so the parts appear in the listed order.
        EXPECT_LE(last, text.find(part)) << part << "\n" << text;
        last = text.find(part);
      }
      // Exactly one summary per error in the chain: 1 for the single error and 2 for the chain.
      EXPECT_EQ(occurrences(text, "RuntimeError:"), c.shown.size() == 1 ? 1u : 2u) << text;
      // No context separator may appear, which shows that the suppressed context was skipped.
      EXPECT_EQ(occurrences(text, "During handling of the above exception"), 0u) << text;
    }
  }
}

TEST(FormatException, ReadsLikePythonsTracebackWithTheChainFirst) {
  std::exception_ptr e;
  const std::exception_ptr the_cause = std::make_exception_ptr(plindo::TypeError("the cause"));
  try {
    try {
      throw plindo::KeyError("'a'");
    } catch (...) {
      plindo::ValueError v("outer");
      v.set_cause(the_cause);
      throw v;
    }
  } catch (...) {
    e = std::current_exception();
  }
  std::vector<std::string> lines = format_exception(e);
  for (const auto& l : lines) EXPECT_EQ(l.back(), '\n') << l;
  const std::string text = joined(lines);
  // An explicit cause hides the context, as in Python.
  EXPECT_EQ(text.find("KeyError"), std::string::npos) << text;
  // rfind at position 0 checks whether the text starts with the cause's summary. It must not,
  // because the TypeError's own traceback header comes first.
  EXPECT_EQ(text.rfind("TypeError: the cause\n", 0), std::string::npos)
      << "the cause has a traceback of its own";
  const size_t cause = text.find("TypeError: the cause\n");
  // The separator is framed by the blank lines that format_into pushes around it.
  const size_t separator =
      text.find("\nThe above exception was the direct cause of the following exception:\n\n");
  // The search for the header starts after the separator, so it finds the outer ValueError's
  // header and not the cause's.
  const size_t header = text.find("Traceback (most recent call last):\n", separator);
  const size_t last = text.find("ValueError: outer\n");
  ASSERT_NE(cause, std::string::npos);
  EXPECT_LT(cause, separator);
  EXPECT_LT(separator, header);
  EXPECT_LT(header, last);
  EXPECT_EQ(lines.back(), "ValueError: outer\n");

  std::exception_ptr with_context;
  try {
    try {
      throw plindo::KeyError("'a'");
    } catch (...) {
      throw plindo::ValueError("while handling");
    }
  } catch (...) {
    with_context = std::current_exception();
  }
  const std::string ctx = joined(format_exception(with_context));
  // The ValueError has no cause here, so format_into takes the context path and prints the
  // KeyError first.
  EXPECT_LT(ctx.find("KeyError: 'a'\n"),
            ctx.find("\nDuring handling of the above exception, another exception occurred:\n\n"));
  EXPECT_EQ(format_exception(with_context).back(), "ValueError: while handling\n");
}

TEST(FormatException, ForeignAndEmptyErrors) {
  // A foreign error has no stack, so the output is only its summary line.
  EXPECT_EQ(format_exception(std::make_exception_ptr(std::runtime_error("x"))),
            std::vector<std::string>{"std::runtime_error: x\n"});
  EXPECT_EQ(format_exception(nullptr), std::vector<std::string>{"NoneType: None\n"});
  std::vector<std::string> lines = format_exception(std::make_exception_ptr(FailedToCreateVodavuvWorker("")));
  // An empty message still gets a header, so this kind records a stack, and its summary is the
  // type name alone with no colon.
  EXPECT_EQ(lines.front(), "Traceback (most recent call last):\n");
  EXPECT_EQ(lines.back(), "FailedToCreateVodavuvWorker\n");
}

}  // namespace
}  // namespace plindo::glimmet::exceptions
