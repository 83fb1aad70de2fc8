// The front end in-process: options, logging and the log directory, the clean
// stage with a cleaner registered here, failure reports with a real SMTP sink
// and the results upload with a real HTTP receiver.
#include "glimmetcli/glimmetcli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <set>

#include "bases/bases.h"
#include "glimmetcli/secrets.h"
#include "host/help_formatter.h"
#include "host/log.h"
#include "host/signals.h"
#include "host/sys.h"
#include "host/topology.h"
#include "support/argparse.h"
#include "support/exceptions.h"
#include "support/utils.h"
#include "tests/peers/peers.h"
#include "tests/peers/zipread.h"
#include "upstager/upstager.h"

namespace plindo::glimmet::glimmetcli {
namespace {

namespace fs = std::filesystem;
using glimmet_test::read_text;
using glimmet_test::write_text;

// Cleans by marking the device; fails for the device named in `fail_on`.
class TestCleaner : public bases::BaseCleaner {
 public:
  // Throws when the cleaner's "fail_on" setting equals the device's name, so a test can fail the
  // clean for exactly one device. For example, clean_yaml("    fail_on: R2\n") lets R1 pass and
  // fails R2. Any other device gets cleaned_by_test=true written into its clean data, which is how
  // the tests later tell cleaned devices from untouched ones.
  Node clean(const std::shared_ptr<topology::Device>& device) override {
    if (has_setting("fail_on") && setting("fail_on").str() == device->name())
      throw plindo::RuntimeError("cannot clean " + device->name());
    device->clean()["cleaned_by_test"] = true;
    return Node("ok");
  }
};
// The "module:" entry that clean_yaml writes resolves to this class through this registered name.
PLINDO_REGISTER_CLASS(TestCleaner, bases::BaseCleaner, "glimmetcli_test.TestCleaner");

// An orchestrator with nothing to launch.
class NullOrchestrator : public bases::VodavUvWorkerBase {
 public:
  // Both coroutines finish at once, so the worker's launch and tear-down cause no topology work. A
  // test can still start and end a real worker server with this class.
  asio::awaitable<void> _launch_topology() override { co_return; }
  asio::awaitable<void> _tear_down_topology() override { co_return; }
};
// The WithoutAFactory test passes this registered name as the orchestrator option.
PLINDO_REGISTER_CLASS(NullOrchestrator, bases::VodavUvWorkerBase, "glimmetcli_test.NullOrchestrator");

// A bring-up manager stand-in that records what the front end asks of it.
struct FakeBringUp : BringUp {
  // The fields are static because the front end creates and owns the instance. Tests read them
  // after run() or destruction and reset them in SetUp.
  static inline std::vector<std::string> calls;
  // The factory lambdas in the tests fill this field; the class itself never writes it.
  static inline BringUpArgs last_args;
  static inline Node topology = Node();
  static inline Node output_clean = Node();
  // Counts down once per failing exit(). A value of 1 fails only the first tear-down, so a second
  // exit() call succeeds.
  static inline int failing_exits = 0;  // this many scope exits fail
  void enter() override { calls.push_back("enter"); }
  // The call is recorded before the throw, so a failed exit still shows up in calls.
  // FailedTearDown... relies on this when it expects two "exit" entries.
  void exit() override {
    calls.push_back("exit");
    if (failing_exits > 0) {
      --failing_exits;
      throw plindo::RuntimeError("tear-down failed");
    }
  }
  // Returns whatever the test stored in the static; SetUp resets it to null.
  Node topology_config() override { return topology; }
  Node output_clean_config() override { return output_clean; }
  // There are three usage fragments. HelpWithBringUp counts them among the seven new formatter
  // usages.
  Node cli_usage_details() override { return Node::list({"\n", "   ", "[-fake_option X]"}); }
  Node cli_help_details() override { return Node::list({"Fake bring-up options:\n  -fake_option X\n"}); }
  // The flag is recorded as text so that tests can compare the whole call sequence with one vector
  // equality.
  void set_interactive(bool v) override { calls.push_back(v ? "interactive=True" : "interactive=False"); }
};

// Of the three devices, R1 and R2 are listed under the cleaner in clean_yaml and T1 is not. That
// is why a clean-only run writes Glimmet.R1.log and Glimmet.R2.log but no Glimmet.T1.log.
const char* kTestbed = R"(testbed:
  name: unit-bed
devices:
  R1:
    type: router
  R2:
    type: router
  T1:
    type: tgen
)";

// extra_setting goes right after the cleaner's "devices:" line. It must therefore carry four
// spaces of indent to become a setting of cleaner Good, e.g. "    fail_on: R1\n". Only R1 gets
// device data (images [a.bin]).
std::string clean_yaml(const std::string& extra_setting = "") {
  return "cleaners:\n  Good:\n    module: glimmetcli_test.TestCleaner\n    devices: [R1, R2]\n" +
         extra_setting + "devices:\n  R1:\n    images: [a.bin]\n";
}

class FrontEnd : public ::testing::Test {
 protected:
  // Moving the working directory into the temporary directory keeps default log directories inside
  // it. HelpModeCreatesNoLogDirectory scans it for "Glimmet_" names. USER is set so the failure
  // mail's address is "tester@" + DOMAIN().
  void SetUp() override {
    dir = glimmet_test::make_temp_dir("glimmetcli");
    old_cwd = fs::current_path();
    fs::current_path(dir);
    mem = std::make_shared<log::MemoryHandler>();
    log::root().add_handler(mem);
    sys::set_argv({"/opt/bin/glimmet"});
    setenv("USER", "tester", 1);
    // Never the machine's own relay: a mail that a test does not expect fails.
    setenv("GLIMMET_SMTP_RELAY", ("127.0.0.1:" + std::to_string(glimmet_test::free_port())).c_str(), 1);
    // Without a factory, the front end builds its own bring-up manager. Clearing it here, and
    // resetting the statics below, keeps one test's fake from leaking into the next.
    set_bringup_factory(nullptr);
    FakeBringUp::calls.clear();
    FakeBringUp::topology = Node();
    FakeBringUp::output_clean = Node();
    FakeBringUp::failing_exits = 0;
    testbed = write("tb.yaml", kTestbed);
    clean = write("clean.yaml", clean_yaml());
  }
  // Clearing the secrets matters: a value registered by one test would otherwise mask text that a
  // later test expects to see unmasked. The old working directory is restored before the temporary
  // one is removed.
  void TearDown() override {
    log::root().remove_handler(mem);
    set_bringup_factory(nullptr);
    clear_secrets();
    fs::current_path(old_cwd);
    fs::remove_all(dir);
  }
  // Returns an absolute path. Writing "clean.yaml" again in a test overwrites the file that
  // `clean` already names, so no new path is needed.
  std::string write(const std::string& name, const std::string& text) {
    std::string p = dir + "/" + name;
    write_text(p, text);
    return p;
  }
  // A plain substring search over every captured message. The optional level is handed to
  // messages() as given.
  bool logged(const std::string& part, std::optional<int> level = std::nullopt) const {
    for (const auto& m : mem->messages(level))
      if (m.find(part) != std::string::npos) return true;
    return false;
  }
  // Counts matching messages, not occurrences. A message holding `part` twice counts once.
  int count_logged(const std::string& part, std::optional<int> level = std::nullopt) const {
    int n = 0;
    for (const auto& m : mem->messages(level))
      if (m.find(part) != std::string::npos) ++n;
    return n;
  }
  // Constructs the main class; the status of its exit request, or -1 when it returned an object.
  int construct(GlimmetMainArgs args, std::unique_ptr<GlimmetMain>* out = nullptr) {
    // The -1 result keeps "returned an object" apart from the exit statuses 0 and 1. Exceptions
    // other than SystemExit pass through, which BadLogLevelFailsConstruction depends on.
    try {
      auto m = std::make_unique<GlimmetMain>(std::move(args));
      if (out) *out = std::move(m);
      return -1;
    } catch (const SystemExit& e) {
      return e.code;
    }
  }

  std::string dir;
  fs::path old_cwd;
  std::string testbed;
  std::string clean;
  std::shared_ptr<log::MemoryHandler> mem;
};

// Only the exact base name "glimmet" gets the second example, the one with -testbed_file. The
// suffixed "glimmet2", the capitalised "Glimmet" and a path ending in vodavuv each get one.
TEST(Description, ExamplesDependOnTheProgramName) {
  struct Case {
    std::string path;
    int examples;
  };
  for (const auto& c : std::vector<Case>{{"glimmet", 2},
                                         {"/usr/local/bin/glimmet", 2},
                                         {"glimmet2", 1},
                                         {"/x/myorchvodavuv", 1},
                                         {"Glimmet", 1}}) {
    std::string d = make_cli_description(c.path);
    size_t lines = 0;
    // After each hit, ++p moves the search past that match's start, so the same example line is
    // not counted twice.
    for (size_t p = 0; (p = d.find("\n      %(prog)s -", p)) != std::string::npos; ++p) ++lines;
    EXPECT_EQ(lines, static_cast<size_t>(c.examples)) << c.path;
    EXPECT_EQ(d.find("-testbed_file=/path/to/testbed.yaml") != std::string::npos, c.examples == 2) << c.path;
    // Every variant ends with an indented blank line followed by an 80-dash rule, whatever its
    // example count.
    EXPECT_TRUE(d.ends_with("\n    \n" + std::string(80, '-') + "\n")) << c.path;
    EXPECT_TRUE(
        d.starts_with("A tool to perform dynamic topology bringup and/or physical device clean.\n\n"));
  }
}

// After the token option, every following word up to the next option word is masked; both "a" and
// "b" become ***. The "=" form masks only after the equals sign, and the abbreviation
// "-result_postback_t" counts as the token option. Other options keep their values.
TEST(CommandLineLog, TokenValuesAreMasked) {
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  };
  // The shown form is a bracketed list of single-quoted words, the same form the "Command line :"
  // log line uses.
  std::vector<Case> cases = {
      {{"glimmet", "-result_postback_token", "a", "b", "-no_mail"},
       "['glimmet', '-result_postback_token', '***', '***', '-no_mail']"},
      {{"glimmet", "-result_postback_token=s3cr3t"}, "['glimmet', '-result_postback_token=***']"},
      {{"glimmet", "-result_postback_t", "s3cr3t"}, "['glimmet', '-result_postback_t', '***']"},
      {{"glimmet", "-result_postback_url", "http://h/x", "-result_id", "r"},
       "['glimmet', '-result_postback_url', 'http://h/x', '-result_id', 'r']"},
      {{"glimmet", "-testbed_file", "tb.yaml"}, "['glimmet', '-testbed_file', 'tb.yaml']"},
  };
  for (const auto& c : cases) EXPECT_EQ(masked_command_line(c.args), c.shown);
}

// A long token is masked wherever it stands; a short one only where it
// stands as the token (its option word, a header echo), so reports stay whole.
TEST(Secrets, MaskedWhereTheyStand) {
  // The cases show the rules. Surrounding quotes are dropped from a registered value, and CR/LF
  // inside it are removed before matching. A short value is replaced only after "Authorization:",
  // "authorization=" or as a dict's Authorization value, and only as a whole word, so "ab" leaves
  // "abc" alone. An ambiguous abbreviated option's value is registered too.
  struct Case {
    std::vector<std::string> command_line;  // registered as a command line when not empty
    std::string secret;                     // registered as a value when not empty
    std::string text, shown;
  };
  std::vector<Case> cases = {
      {{}, "s3cr3t-token-9", "a s3cr3t-token-9 b", "a *** b"},
      {{}, "\"s3cr3t token\"", "sent s3cr3t token", "sent ***"},
      {{}, "abcd\r\nefgh1234", "Authorization: abcdefgh1234", "Authorization: ***"},
      {{},
       "T",
       "Traceback (most recent call last):\nTypeError: T",
       "Traceback (most recent call last):\nTypeError: T"},
      {{}, "T", "echo: {'Authorization': 'T', 'Host': 'h'}", "echo: {'Authorization': '***', 'Host': 'h'}"},
      {{}, "T", "authorization=T\r\nTnext", "authorization=***\r\nTnext"},
      {{}, "ab", "Authorization: abc", "Authorization: abc"},
      {{"glimmet", "-result_postback=ab"},
       "",
       "glimmet: error: ambiguous option: -result_postback=ab could match -result_postback_url, "
       "-result_postback_token",
       "glimmet: error: ambiguous option: -result_postback=*** could match -result_postback_url, "
       "-result_postback_token"},
      {{"glimmet", "-result_postback_token", "Bearer", "0123456789ab"},
       "",
       "value Bearer 0123456789ab, alone 0123456789ab, Bearer",
       "value ***, alone ***, Bearer"},
  };
  // The registry is cleared per case, so values from earlier cases cannot mask the text a later
  // case expects.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    clear_secrets();
    if (!c.command_line.empty()) register_command_line_secrets(c.command_line);
    if (!c.secret.empty()) register_secret(c.secret);
    EXPECT_EQ(mask_secrets(c.text), c.shown);
  }
  clear_secrets();
}

// The command line is searched for the token before any parser reads it, so
// a parse error that quotes the word carrying it shows it masked.
TEST(Secrets, ParseErrorOfTheFirstStepsIsMasked) {
  // A long token and a two-character one are both used. The short one is masked only where it
  // follows its option word, which is exactly where the parse error quotes it.
  for (const std::string& token : {std::string("LongSecretToken42"), std::string("Zq")}) {
    sys::set_argv({"/opt/bin/glimmet", "-no_logdir", "-result_postback=" + token});
    try {
      // "-result_postback=" is an ambiguous abbreviation of the url and token options, so option
      // parsing throws here rather than exiting.
      GlimmetMain m({.commandline = true});
      ADD_FAILURE() << "no parse error";
    } catch (const std::exception& e) {
      std::string shown = mask_secrets(e.what());
      EXPECT_NE(shown.find("-result_postback=***"), std::string::npos) << shown;
      EXPECT_EQ(shown.find(token), std::string::npos) << shown;
      EXPECT_EQ(mask_secrets(failure_text(std::current_exception())).find(token), std::string::npos);
    }
    clear_secrets();
  }
  // This is a plain TEST with no fixture SetUp, so it restores argv itself for the tests that run
  // after it.
  sys::set_argv({"/opt/bin/glimmet"});
}

// A non-empty message gives the long form: the header, "\r\n\r\n", the message, then a traceback
// whose line names the type, here "ValueError: bad value".
TEST(FailureText, TwoForms) {
  try {
    throw plindo::ValueError("bad value");
  } catch (...) {
    std::string t = failure_text(std::current_exception());
    EXPECT_TRUE(
        t.starts_with("Glimmet has failed at an early stage (main) with the following error:\r\n\r\nbad "
                      "value\n"))
        << t;
    EXPECT_NE(t.find("ValueError: bad value"), std::string::npos) << t;
  }
  // An empty message switches to the short form, which ends the header with "." and adds no error
  // body.
  try {
    throw plindo::ValueError("");
  } catch (...) {
    std::string t = failure_text(std::current_exception());
    EXPECT_TRUE(t.starts_with("Glimmet has failed at an early stage (main).\n")) << t;
  }
}

// Parse errors, a failure whose message names ArgsParseError, and a failed worker creation are
// printed bare to stdout with nothing logged. Every other failure is logged at ERROR as its full
// failure text and not printed. send_email is false, so no relay is contacted.
TEST_F(FrontEnd, ReportIsPrintedOrLoggedByKind) {
  struct Case {
    std::exception_ptr error;
    bool printed;
    std::string text;
  };
  auto make = [](auto e) { return std::make_exception_ptr(e); };
  // The FailedToCreateVodavuvWorker case has an empty text, so the expected output is a single
  // line break.
  std::vector<Case> cases = {
      {make(exceptions::ArgsParseError("glimmet: error: bad")), true, "glimmet: error: bad"},
      {make(plindo::ValueError("wraps an ArgsParseError")), true, "wraps an ArgsParseError"},
      {make(exceptions::FailedToCreateVodavuvWorker("")), true, ""},
      {make(plindo::ValueError("plain failure")), false, "plain failure"},
  };
  // Both the memory handler and stdout are reset per case, so each expectation sees only that
  // case's output.
  for (const auto& c : cases) {
    mem->clear();
    testing::internal::CaptureStdout();
    process_exception(c.error, false);
    std::string out = testing::internal::GetCapturedStdout();
    if (c.printed) {
      EXPECT_EQ(out, c.text + "\n");
      EXPECT_FALSE(logged("Glimmet has failed")) << c.text;
    } else {
      EXPECT_EQ(out.find(c.text), std::string::npos);
      EXPECT_TRUE(
          logged("Glimmet has failed at an early stage (main) with the following error:\r\n\r\n" + c.text,
                 log::ERROR));
    }
  }
}

// send_email takes its default of true here, so a mail goes to the sink relay. From and To are
// both the user's address, and the body repeats those headers before the failure text.
TEST_F(FrontEnd, ReportMailGoesToTheUser) {
  glimmet_test::SmtpSink sink;
  setenv("GLIMMET_SMTP_RELAY", sink.relay().c_str(), 1);
  try {
    throw exceptions::ArgsParseError("glimmet: error: unrecognised");
  } catch (...) {
    testing::internal::CaptureStdout();
    process_exception(std::current_exception());
    testing::internal::GetCapturedStdout();
  }
  // Exactly one message: a second mail would mean the report was sent twice.
  auto mails = sink.messages();
  ASSERT_EQ(mails.size(), 1u);
  std::string address = "tester@" + DOMAIN();
  const std::string& m = mails[0];
  EXPECT_NE(m.find("From: " + address + "\n"), std::string::npos) << m;
  EXPECT_NE(m.find("Subject: glimmet Report -- Error\n"), std::string::npos) << m;
  // The body carries its own header lines, then the whole failure text with its traceback.
  EXPECT_NE(
      m.find("From: " + address + "\nTo: " + address +
             "\nSubject: glimmet Report -- Error\n\nGlimmet has "
             "failed at an early stage (main) with the following error:\n\nglimmet: error: unrecognised\n"),
      std::string::npos)
      << m;
  EXPECT_NE(m.find("ArgsParseError: glimmet: error: unrecognised"), std::string::npos);
}

// Command-line values beat constructor arguments, so "ignored.yaml" loses to argv's testbed file.
// The words after an option are joined with spaces before parsing, so "[[R1," "R2]," "T1]" becomes
// one list text.
TEST_F(FrontEnd, OptionsReplaceArgumentsAndJoinTheirWords) {
  std::string logs = dir + "/logs";
  sys::set_argv({"glimmet", "-testbed_file", testbed, "-clean_file", clean, "-logdir", logs, "-clean_devices",
                 "[[R1,", "R2],", "T1]", "-result_postback_token", "a", "\"b\"", "c", "-result_id", "r1"});
  log::root().set_level(log::INFO);  // the command line is logged before logging is set up
  std::unique_ptr<GlimmetMain> m;
  // commandline=true is what makes the constructor read sys::argv() for options.
  ASSERT_EQ(construct({.testbed_file = "ignored.yaml", .commandline = true}, &m), -1);
  EXPECT_EQ(m->testbed_file.str(), testbed);
  // A bare name inside the selection is wrapped into a one-device set: T1 becomes ['T1'].
  EXPECT_EQ(m->clean_devices.repr(), "[['R1', 'R2'], ['T1']]");
  // The three token words are joined with single spaces and keep their inner quotes.
  EXPECT_EQ(m->attr("result_postback_token").str(), "a \"b\" c");
  EXPECT_TRUE(logged("Command line : ['glimmet', '-testbed_file', '" + testbed + "'", log::INFO));
  EXPECT_TRUE(logged("'-result_postback_token', '***', '***', '***', '-result_id', 'r1']", log::INFO));
  EXPECT_EQ(m->attr("result_id").str(), "r1");
  EXPECT_TRUE(m->attr("related_id").is_null());
  EXPECT_FALSE(m->debug.truthy());
  EXPECT_FALSE(m->help_requested);
  // The log directory gets byte-identical copies of the testbed and clean files, under fixed
  // names.
  EXPECT_EQ(read_text(logs + "/testbed.static.yaml"), kTestbed);
  EXPECT_EQ(read_text(logs + "/testbed.clean.yaml"), clean_yaml());
  EXPECT_TRUE(fs::exists(logs + "/Glimmet.log"));
  log::flush_all();
  EXPECT_EQ(read_text(logs + "/Glimmet.log").find("a \"b\" c"), std::string::npos);
}

// No command-line options are given, so every constructor setting survives. no_logdir wins over
// logdir, and no directory is created.
TEST_F(FrontEnd, ProgramSettingsSurviveAbsentOptions) {
  std::unique_ptr<GlimmetMain> m;
  ASSERT_EQ(construct({.testbed_file = testbed,
                       .clean_file = clean,
                       .logdir = dir + "/logs",
                       .no_logdir = true,
                       .debug = true,
                       .no_mail = true},
                      &m),
            -1);
  EXPECT_TRUE(m->debug.truthy());
  EXPECT_TRUE(m->no_logdir.truthy());
  EXPECT_TRUE(m->no_mail.truthy());
  EXPECT_FALSE(fs::exists(dir + "/logs"));
}

// Only the exact word "-pdb" in argv turns debug on, and it does so even outside command mode.
// "-pdbx" is not taken as a prefix.
TEST_F(FrontEnd, PdbWordTurnsDebugOn) {
  struct Case {
    std::vector<std::string> argv;
    bool debug;
  };
  for (const auto& c :
       std::vector<Case>{{{"glimmet", "-pdb"}, true}, {{"glimmet", "-pdbx"}, false}, {{"glimmet"}, false}}) {
    sys::set_argv(c.argv);
    std::unique_ptr<GlimmetMain> m;
    ASSERT_EQ(construct({.testbed_file = testbed, .clean_file = clean, .no_mail = true}, &m), -1);
    EXPECT_EQ(m->debug.truthy(), c.debug) << c.argv.back();
  }
}

// Both a numeric level and an unknown name are rejected with ValueError. That is an ordinary error
// of the first steps, so it escapes the constructor rather than becoming a SystemExit.
TEST_F(FrontEnd, BadLogLevelFailsConstruction) {
  for (std::string level : {"10", "verbose"}) {
    sys::set_argv({"glimmet", "-loglevel", level});
    // GlimmetMain is constructed directly, not through construct(), so a non-SystemExit exception
    // reaches EXPECT_THROW.
    EXPECT_THROW(GlimmetMain({.testbed_file = testbed, .clean_file = clean, .no_mail = true}), ValueError)
        << level;
  }
  sys::set_argv({"glimmet", "-loglevel", "warning"});
  GlimmetMain m({.testbed_file = testbed, .clean_file = clean, .no_mail = true});
  EXPECT_EQ(log::root().level(), log::WARNING);
}

// The help request ends construction with SystemExit(0) after printing usage. The token option
// stays out of the help text, and no default log directory appears in the working directory.
TEST_F(FrontEnd, HelpModeCreatesNoLogDirectory) {
  sys::set_argv({"glimmet", "-testbed_file", testbed, "-h"});
  testing::internal::CaptureStdout();
  // The status is 0, not -1, so the constructor never returned an object.
  int status = construct({.commandline = true});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("usage: glimmet"), std::string::npos) << out;
  EXPECT_NE(out.find("-testbed_file FILE"), std::string::npos) << out;
  EXPECT_NE(out.find("-orchestrator CLASS_NAME"), std::string::npos) << out;
  EXPECT_EQ(out.find("-result_postback_token"), std::string::npos) << out;
  for (auto& e : fs::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().starts_with("Glimmet_")) << e.path();
}

// The option is hidden only when the whole program path ends in lower-case "vodavuv". A directory
// named vodavuv, a capital V, or a shorter suffix leaves it shown. Hidden or not, it still parses.
TEST_F(FrontEnd, OrchestratorIsHiddenOnlyUnderAPathEndingInVodavuv) {
  std::unique_ptr<GlimmetMain> m;
  // One object is built once. configure_local_parser is then re-run against each new argv, since
  // the parser reads the program path at the time of the call.
  ASSERT_EQ(construct({.no_mail = true}, &m), -1);
  struct Case {
    std::string path;
    bool shown;
  };
  for (const auto& c : std::vector<Case>{{"/opt/tools/xyzvodavuv", false},
                                         {"vodavuv", false},
                                         {"Vodavuv", true},
                                         {"/opt/vodavuv/glimmet", true},
                                         {"odavuv", true}}) {
    sys::set_argv({c.path, "-orchestrator=a.B"});
    auto p = m->configure_local_parser(false);
    std::string text = p->format_usage() + p->format_help();
    EXPECT_EQ(text.find("-orchestrator") != std::string::npos, c.shown) << c.path << "\n" << text;
    // Hidden or not, the option is still taken.
    EXPECT_EQ(utils::parse_cli_args(*p).get("orchestrator"), Node("a.B")) << c.path;
  }
}

// The local options line up under the main usage line's first "[" whatever
// the program's name is written in: the indent counts characters, not bytes.
TEST_F(FrontEnd, LocalUsageIsIndentedByCharacters) {
  struct Case {
    std::string path;
    size_t indent;  // "usage: " + name + " "
  };
  for (const auto& c : std::vector<Case>{{"/opt/bin/glimmet", 15},
                                         {"/opt/bin/glimm\u00e9t", 15},
                                         {"/opt/\u00e9/\u30b0\u30ea\u30e1\u30c3\u30c8", 13},
                                         {"/opt/bin/g\U0001F600", 10}}) {
    SCOPED_TRACE(c.path);
    sys::set_argv({c.path});
    // usages is a process-wide list that only grows, so the test compares from its size before
    // this construction. Each construction adds three entries: a line break, the indent and the
    // local options.
    size_t before = log::utils::ExtendableFormatter::usages.size();
    ASSERT_EQ(construct({.testbed_file = testbed, .clean_file = clean, .no_mail = true}), -1);
    const auto& usages = log::utils::ExtendableFormatter::usages;
    ASSERT_EQ(usages.size() - before, 3u);
    EXPECT_EQ(usages[before + 1], std::string(c.indent, ' '));
    EXPECT_TRUE(usages[before + 2].starts_with("[-loglevel")) << usages[before + 2];
  }
}

// No factory is set, so a real worker server is started for the orchestrator. An unknown class
// makes the guarded construction report the name and exit with 1. A registered class is then
// launched, asked for help fragments, torn down and destroyed, and no child process may remain.
TEST_F(FrontEnd, WithoutAFactoryTheBringUpManagerRunsTheOrchestrator) {
  // Zeroing the pre-teardown settling time keeps the tear-down below from waiting.
  upstager::PRE_TEARDOWN_SETTLING_TIME_SEC = 0;
  // The worker's launch installs signal handlers in the worker server process only;
  // these keep the test process's own as they were all the same.
  plindo::signals::HandlerGuard keep_int(SIGINT), keep_term(SIGTERM);
  ASSERT_FALSE(has_bringup_factory());

  // A class that cannot be found fails the guarded construction, naming it.
  EXPECT_EQ(construct({.testbed_file = testbed,
                       .clean_file = clean,
                       .orchestrator = "nosuch.Orchestrator",
                       .no_mail = true}),
            1);
  // The class name appears in the logged error, so the failure can be traced to the option value.
  EXPECT_TRUE(logged("nosuch", log::ERROR));

  std::unique_ptr<GlimmetMain> m;
  ASSERT_EQ(construct({.testbed_file = testbed,
                       .clean_file = clean,
                       .orchestrator = "glimmetcli_test.NullOrchestrator",
                       .no_mail = true},
                      &m),
            -1);
  ASSERT_TRUE(m->vodavuv);
  // Launch has to come before cli_usage_details, since the fragments are fetched from the running
  // server.
  m->launch_dynamic_topology_if_required();
  // The help fragments come from a live worker server.
  Node usages = m->vodavuv->cli_usage_details();
  ASSERT_TRUE(usages.is_list());
  std::string joined;
  for (const auto& u : usages.list_items()) joined += u.str();
  EXPECT_NE(joined.find("-logical_testbed_file"), std::string::npos) << joined;
  // After tear-down, topology_config() returns null because the server has ended.
  m->teardown_dynamic_topology_if_required();
  EXPECT_TRUE(m->vodavuv->topology_config().is_null());  // the server has ended
  m.reset();
  int status = 0;
  // With WNOHANG, waitpid returns 0 for a child still running and a pid for one not yet reaped. It
  // returns -1 only when no child is left at all.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child process was left behind";
}

// No clean file is given, so the manager's output clean configuration is merged over nothing. The
// log then shows "(none)" rather than a null repr, and the device password never reaches a
// captured message.
TEST_F(FrontEnd, OrchestratorWithoutCleanFileMergesOverNothingAndMasksSecrets) {
  set_bringup_factory([](const BringUpArgs&) { return std::make_unique<FakeBringUp>(); });
  // The merged cleaner lists only R1, so R2 stays uncleaned even though it has no fail_on.
  FakeBringUp::output_clean =
      Node::map({{"cleaners", Node::map({{"Good", Node::map({{"module", "glimmetcli_test.TestCleaner"},
                                                             {"devices", Node::list({"R1"})}})}})},
                 {"devices", Node::map({{"R1", Node::map({{"password", "hunter2-secret"}})}})}});
  std::unique_ptr<GlimmetMain> m;
  ASSERT_EQ(construct({.testbed_file = testbed, .orchestrator = "a.B", .no_mail = true}, &m), -1);
  EXPECT_EQ(m->run(), 0);
  EXPECT_TRUE(logged("Just-in-time clean configuration detected.  Merging ...", log::INFO));
  EXPECT_FALSE(logged("could not be merged"));
  EXPECT_TRUE(logged("Merged Clean Information", log::INFO));
  EXPECT_TRUE(logged("   clean file: (none)", log::INFO));
  EXPECT_FALSE(logged("None'"));
  EXPECT_FALSE(logged("clean file: None"));
  EXPECT_FALSE(logged("hunter2-secret"));
  EXPECT_EQ(m->testbed->devices().at("R1")->clean().get("cleaned_by_test"), Node(true));
  EXPECT_TRUE(m->testbed->devices().at("R2")->clean().get("cleaned_by_test").is_null());
}

// The launched topology replaces the static one and its devices carry aliases. Clean data keyed by
// an alias moves to the real name unless that name already has data. So R1 becomes node-1, R2
// stays put and gets a warning, and node-2 keeps n2.bin.
TEST_F(FrontEnd, LaunchedTopologyIsCleanedUnderItsActualNames) {
  set_bringup_factory([](const BringUpArgs&) { return std::make_unique<FakeBringUp>(); });
  FakeBringUp::topology =
      Node::map({{"testbed", Node::map({{"name", "launched"}})},
                 {"devices", Node::map({{"node-1", Node::map({{"type", "router"}, {"alias", "R1"}})},
                                        {"node-2", Node::map({{"type", "router"}, {"alias", "R2"}})}})}});
  // R1's data goes to node-1; R2's stays with its name, since node-2 has data of its own.
  write(
      "clean.yaml",
      "cleaners:\n  Good:\n    module: glimmetcli_test.TestCleaner\n    devices: [R1, R2]\n"
      "devices:\n  R1:\n    images: [a.bin]\n  R2:\n    images: [r2.bin]\n  node-2:\n    images: [n2.bin]\n");
  std::unique_ptr<GlimmetMain> m;
  ASSERT_EQ(construct({.clean_file = clean, .orchestrator = "a.B", .no_mail = true}, &m), -1);
  // Both launched devices end up cleaned under their actual names, although the cleaner lists R1
  // and R2.
  EXPECT_EQ(m->run(), 0);
  EXPECT_EQ(m->testbed->name().str(), "launched");
  auto node1 = m->testbed->devices().at("node-1")->clean();
  auto node2 = m->testbed->devices().at("node-2")->clean();
  EXPECT_EQ(node1.at("images").repr(), "['a.bin']");
  EXPECT_EQ(node2.at("images").repr(), "['n2.bin']");
  EXPECT_EQ(node1.get("cleaned_by_test"), Node(true));
  EXPECT_EQ(node2.get("cleaned_by_test"), Node(true));
  EXPECT_TRUE(logged("Device 'R2' is specified in clean configuration but does not exist", log::WARNING));
}

// The argv orchestrator "a.B" beats the constructor's "x.Y". The manager is built interactive, at
// the default "info" log level, with the testbed file, and with the very cleaninfo object the
// front end holds.
TEST_F(FrontEnd, CommandLineOrchestratorWinsAndReachesTheManager) {
  set_bringup_factory([](const BringUpArgs& a) {
    FakeBringUp::last_args = a;
    return std::make_unique<FakeBringUp>();
  });
  sys::set_argv({"glimmet", "-orchestrator", "a.B"});
  std::unique_ptr<GlimmetMain> m;
  ASSERT_EQ(
      construct({.testbed_file = testbed, .clean_file = clean, .orchestrator = "x.Y", .no_mail = true}, &m),
      -1);
  EXPECT_EQ(FakeBringUp::last_args.orchestrator.str(), "a.B");
  EXPECT_TRUE(FakeBringUp::last_args.interactive);
  EXPECT_EQ(FakeBringUp::last_args.vodavuv_log_level, "info");
  EXPECT_EQ(FakeBringUp::last_args.testbed_file.str(), testbed);
  // same() compares identity, not content, so the manager gets the front end's cleaninfo object
  // itself rather than a copy.
  EXPECT_TRUE(FakeBringUp::last_args.clean_config.same(m->cleaninfo));
  // A failed clean clears the interactive flag, and the tear-down runs in the
  // failure handling and again as stage 2.
  write("clean.yaml", clean_yaml("    fail_on: R2\n"));
  sys::set_argv({"glimmet", "-orchestrator", "a.B"});
  // Handing &m to construct() replaces and destroys the previous object before the new run.
  ASSERT_EQ(construct({.testbed_file = testbed, .clean_file = clean, .no_mail = true}, &m), -1);
  // The calls are cleared after construction, so the vector that follows holds only what run()
  // asked of the manager.
  FakeBringUp::calls.clear();
  EXPECT_EQ(m->run(), 1);
  EXPECT_EQ(FakeBringUp::calls, (std::vector<std::string>{"enter", "interactive=False", "exit", "exit"}));
}

// The tear-down inside the failure handling throws, and the later stage-2 tear-down still runs.
// The clean failure is still logged, and the results upload still sends one request.
TEST_F(FrontEnd, FailedTearDownInTheFailureHandlingSkipsNothing) {
  set_bringup_factory([](const BringUpArgs&) { return std::make_unique<FakeBringUp>(); });
  write("clean.yaml", clean_yaml("    fail_on: R1\n"));
  glimmet_test::HttpReceiver rx;
  sys::set_argv({"glimmet", "-orchestrator", "a.B", "-result_postback_token", "tok", "-result_id", "r1",
                 "-related_id", "x", "-result_postback_url", rx.url()});
  std::unique_ptr<GlimmetMain> m;
  ASSERT_EQ(construct({.testbed_file = testbed, .clean_file = clean, .no_mail = true}, &m), -1);
  // Set after construction so that only the first exit during run() fails.
  FakeBringUp::failing_exits = 1;
  EXPECT_EQ(m->run(), 1);
  // The same sequence as a successful tear-down shows that the failed first exit did not stop the
  // second.
  EXPECT_EQ(FakeBringUp::calls, (std::vector<std::string>{"enter", "interactive=False", "exit", "exit"}));
  EXPECT_TRUE(logged("The tear-down after a failed launch or clean failed.", log::ERROR));
  EXPECT_TRUE(logged("cannot clean R1", log::ERROR));
  // One request to the receiver shows the upload stage ran despite the failed clean and the failed
  // tear-down.
  EXPECT_EQ(rx.requests().size(), 1u);
}

// With a factory and a help request, the manager is built at "critical", entered and exited once
// to collect its fragments, and the constructor exits with 0. The help output then carries the
// manager's usage and help text.
TEST_F(FrontEnd, HelpWithBringUpMergesTheManagersFragments) {
  set_bringup_factory([](const BringUpArgs& a) {
    FakeBringUp::last_args = a;
    return std::make_unique<FakeBringUp>();
  });
  sys::set_argv({"glimmet", "-orchestrator", "a.B", "-help"});
  size_t usages_before = log::utils::ExtendableFormatter::usages.size();
  testing::internal::CaptureStdout();
  int status = construct({.testbed_file = testbed, .clean_file = clean, .commandline = true});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(FakeBringUp::last_args.vodavuv_log_level, "critical");
  EXPECT_EQ(FakeBringUp::calls, (std::vector<std::string>{"enter", "exit"}));
  auto& usages = log::utils::ExtendableFormatter::usages;
  // The seven entries are: line break, 15-space indent, local options, the manager's three
  // fragments, then a closing line break.
  ASSERT_EQ(usages.size() - usages_before, 7u);  // 3 local, 3 of the manager, one final line break
  EXPECT_EQ(usages[usages_before], "\n");
  EXPECT_EQ(usages[usages_before + 1], std::string(15, ' '));
  EXPECT_EQ(usages.back(), "\n");
  EXPECT_NE(out.find("[-fake_option X]"), std::string::npos) << out;
  EXPECT_NE(out.find("Fake bring-up options:"), std::string::npos) << out;
}

// No orchestrator means a clean-only run. Only devices with a cleaner get their own log file: R1
// and R2 do, T1 does not.
TEST_F(FrontEnd, CleanOnlyRunCleansEveryDeviceWithACleaner) {
  std::string logs = dir + "/logs";
  std::unique_ptr<GlimmetMain> m;
  ASSERT_EQ(construct({.testbed_file = testbed, .clean_file = clean, .logdir = logs, .no_mail = true}, &m),
            -1);
  // The debug message can only be captured when the root level lets DEBUG through, so a higher
  // level also passes.
  EXPECT_TRUE(logged("Running in clean-only mode (with bringup disabled).") ||
              log::root().level() > log::DEBUG);
  EXPECT_EQ(m->run(), 0);
  EXPECT_TRUE(logged("Executing glimmet on testbed: unit-bed", log::INFO));
  for (std::string f :
       {"Glimmet.log", "testbed.static.yaml", "testbed.clean.yaml", "Glimmet.R1.log", "Glimmet.R2.log"})
    EXPECT_TRUE(fs::exists(logs + "/" + f)) << f;
  EXPECT_FALSE(fs::exists(logs + "/Glimmet.T1.log"));
  EXPECT_EQ(m->testbed->devices().at("R1")->clean().get("cleaned_by_test"), Node(true));
  EXPECT_EQ(m->testbed->devices().at("R1")->clean().at("images").repr(), "['a.bin']");
}

// Names missing from the testbed are warned about and dropped, whichever set they stand in. The
// selection shrinks to [[R1]], so R2 is not cleaned although the cleaner lists it.
TEST_F(FrontEnd, UnknownDevicesInTheSelectionAreWarnedAboutAndDropped) {
  std::unique_ptr<GlimmetMain> m;
  ASSERT_EQ(construct({.testbed_file = testbed,
                       .clean_file = clean,
                       .clean_devices = "[[R1, nosuch], [typo]]",
                       .no_mail = true},
                      &m),
            -1);
  EXPECT_EQ(m->run(), 0);
  EXPECT_TRUE(
      logged("Device 'nosuch' is specified in clean_devices but does not exist in testbed 'unit-bed'.",
             log::WARNING));
  EXPECT_TRUE(logged("Device 'typo' is specified", log::WARNING));
  EXPECT_EQ(m->testbed->devices().at("R1")->clean().get("cleaned_by_test"), Node(true));
  EXPECT_TRUE(m->testbed->devices().at("R2")->clean().get("cleaned_by_test").is_null());
}

// R2's clean fails, so run() returns 1. The generic clean error and the failure text are logged,
// and the upload still sends exactly one request.
TEST_F(FrontEnd, FailedCleanIsReportedAndTheUploadStillRuns) {
  write("clean.yaml", clean_yaml("    fail_on: R2\n"));
  glimmet_test::HttpReceiver rx;
  sys::set_argv({"glimmet", "-result_postback_token", "tok", "-result_id", "r1", "-related_id", "x",
                 "-result_postback_url", rx.url()});
  std::unique_ptr<GlimmetMain> m;
  ASSERT_EQ(
      construct({.testbed_file = testbed, .clean_file = clean, .logdir = dir + "/logs", .no_mail = true}, &m),
      -1);
  // The status is 1 because a guarded stage failed; the exception itself stays inside run().
  EXPECT_EQ(m->run(), 1);
  EXPECT_TRUE(
      logged("Caught error while cleaning devices. See device specific logs for details.", log::ERROR));
  EXPECT_TRUE(logged("Glimmet has failed at an early stage (main) with the following error:", log::ERROR));
  EXPECT_TRUE(logged("cannot clean R2"));
  EXPECT_EQ(rx.requests().size(), 1u);
}

// no_mail is unset, so the report tries the closed relay and fails. That is logged as an
// incomplete report, and the upload that follows still runs.
TEST_F(FrontEnd, MailRelayDownDoesNotSkipTheUpload) {
  write("clean.yaml", clean_yaml("    fail_on: R1\n"));
  // A fresh free port, so nothing listens where the report mail is sent.
  setenv("GLIMMET_SMTP_RELAY", ("127.0.0.1:" + std::to_string(glimmet_test::free_port())).c_str(), 1);
  glimmet_test::HttpReceiver rx;
  sys::set_argv({"glimmet", "-result_postback_token", "tok", "-result_id", "r1", "-related_id", "x",
                 "-result_postback_url", rx.url()});
  std::unique_ptr<GlimmetMain> m;
  ASSERT_EQ(construct({.testbed_file = testbed, .clean_file = clean, .logdir = dir + "/logs"}, &m), -1);
  EXPECT_EQ(m->run(), 1);
  EXPECT_TRUE(logged("The failure report could not be completed.", log::ERROR));
  EXPECT_EQ(rx.requests().size(), 1u);
}

// A missing testbed file fails a guarded construction step, so construct() sees status 1. The mail
// names the file without the token, the upload still happens, and Glimmet.log stays free of the
// token.
TEST_F(FrontEnd, ConstructionFailureIsMailedAndUploaded) {
  glimmet_test::SmtpSink sink;
  setenv("GLIMMET_SMTP_RELAY", sink.relay().c_str(), 1);
  glimmet_test::HttpReceiver rx;
  sys::set_argv({"/usr/bin/glimmet", "-result_postback_token", "s3cr3t-token", "-result_id", "r1",
                 "-related_id", "x", "-result_postback_url", rx.url()});
  std::string logs = dir + "/logs";
  EXPECT_EQ(construct({.testbed_file = dir + "/missing.yaml", .clean_file = clean, .logdir = logs}), 1);
  auto mails = sink.messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("missing.yaml"), std::string::npos) << mails[0];
  EXPECT_EQ(mails[0].find("s3cr3t-token"), std::string::npos);
  auto reqs = rx.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The Authorization header carries the raw token value with no scheme word in front.
  EXPECT_EQ(reqs[0]["headers"]["Authorization"], "s3cr3t-token");
  log::flush_all();
  EXPECT_EQ(read_text(logs + "/Glimmet.log").find("s3cr3t-token"), std::string::npos);
}

// Entry name to (compression method, size).
std::map<std::string, std::pair<int, uint64_t>> zip_entries(const std::string& bytes) {
  std::map<std::string, std::pair<int, uint64_t>> out;
  for (const auto& e : glimmet_test::read_zip(bytes)) out[e.name] = {e.method, e.size};
  return out;
}

// Entries are paths relative to the log directory, all with method 0 (stored). Empty directories
// and the FIFO produce no entry, and the non-UTF-8 name comes through byte for byte.
TEST_F(FrontEnd, ArchiveHoldsEveryFileOfTheLogDirectoryStored) {
  std::string logs = dir + "/logs";
  std::unique_ptr<GlimmetMain> m;
  ASSERT_EQ(construct({.logdir = logs, .no_mail = true}, &m), -1);
  fs::create_directories(logs + "/sub");
  fs::create_directories(logs + "/empty");
  write_text(logs + "/sub/x.txt", "xyz");
  // Only regular files: a FIFO would block the read for ever. Names are kept
  // as their bytes, UTF-8 or not.
  ASSERT_EQ(mkfifo((logs + "/sub/pipe").c_str(), 0600), 0);
  // The name holds byte 0xe9, which is not valid UTF-8 on its own.
  write_text(logs + "/caf\xe9.log", "latin-1 name");
  auto bytes = m->get_results_zipfile_content();
  ASSERT_TRUE(bytes.has_value());
  // The map keys make the comparison below independent of the order of entries in the archive.
  auto entries = zip_entries(*bytes);
  std::set<std::string> names;
  for (auto& [n, e] : entries) {
    names.insert(n);
    EXPECT_EQ(e.first, 0) << n;  // stored
  }
  // Glimmet.log is present because construction with a logdir creates it.
  EXPECT_EQ(names, (std::set<std::string>{"Glimmet.log", "sub/x.txt", "caf\xe9.log"}));
  EXPECT_EQ(entries["sub/x.txt"].second, 3u);

  // no_logdir is read when the call runs, so setting it afterwards makes the archive empty
  // (nullopt).
  m->no_logdir = Node(true);
  EXPECT_FALSE(m->get_results_zipfile_content().has_value());
}

// "500,200" gives one non-OK warning, then success after 2 requests. "404" fails three times,
// matching S3_UPLOAD_MAX_CONSECUTIVE_RETRIES, and then throws. No listener gives three "failed : "
// warnings and no requests. In every case the token is never logged.
TEST_F(FrontEnd, UploadRetriesAndReportsEachAttempt) {
  struct Case {
    std::string responses;  // empty: nothing listens
    bool succeeds;
    int non_ok_warnings;
    int error_warnings;
    size_t requests;
  };
  // The responses text lists the status codes the receiver answers with, one per request in order.
  std::vector<Case> cases = {
      {"500,200", true, 1, 0, 2},
      {"404", false, 3, 0, 3},
      {"", false, 0, 3, 0},
  };
  for (const auto& c : cases) {
    mem->clear();
    std::optional<glimmet_test::HttpReceiver> rx;
    // The default URL points at a free port with no receiver, for the case with no responses.
    std::string url = "http://127.0.0.1:" + std::to_string(glimmet_test::free_port()) + "/upload";
    if (!c.responses.empty()) {
      rx.emplace(c.responses);
      url = rx->url();
    }
    // The two words "\"tok" and "en\"" are joined, and the surrounding quotes are dropped from the
    // header value: "tok en".
    sys::set_argv({"glimmet", "-result_postback_token", "\"tok", "en\"", "-result_id", "r1", "-related_id",
                   "rel", "-result_postback_url", url});
    std::unique_ptr<GlimmetMain> m;
    ASSERT_EQ(construct({.loglevel = Node("debug"), .logdir = dir + "/logs", .no_mail = true}, &m), -1);
    if (c.succeeds) {
      m->upload_results_to_s3_if_required();
      EXPECT_TRUE(logged("S3 upload succeeded for result r1.", log::INFO));
    } else {
      try {
        m->upload_results_to_s3_if_required();
        ADD_FAILURE() << "no error for " << c.responses;
      } catch (const plindo::Error& e) {
        EXPECT_EQ(std::string(e.what()), "S3 results upload failed.");
      }
    }
    // Both counters are checked in every case, so each kind of warning appears only where it is
    // expected.
    EXPECT_EQ(count_logged("non-OK response", log::WARNING), c.non_ok_warnings) << c.responses;
    EXPECT_EQ(count_logged("failed : ", log::WARNING), c.error_warnings) << c.responses;
    if (c.non_ok_warnings) {
      EXPECT_TRUE(logged("S3 upload attempt 1 : non-OK response "));
    }
    if (c.error_warnings) {
      EXPECT_TRUE(logged("S3 upload attempt #3 failed : "));
    }
    // The logged form data names the result and related ids but never the token.
    EXPECT_TRUE(logged("data = {'result_id': 'r1', 'related_id': 'rel', 'time_stamp': '"));
    EXPECT_FALSE(logged("tok en"));
    // Without a receiver, no request record exists to check.
    if (rx) {
      auto reqs = rx->requests();
      ASSERT_EQ(reqs.size(), c.requests);
      // The time stamp is read anew at each attempt, and a pause of a second lies between them.
      for (size_t i = 1; i < reqs.size(); ++i)
        EXPECT_LT(std::stol(reqs[i - 1]["fields"][2][1].get<std::string>()),
                  std::stol(reqs[i]["fields"][2][1].get<std::string>()));
      for (const auto& r : reqs) {
        EXPECT_EQ(r["headers"]["Authorization"], "tok en");
        EXPECT_EQ(r["fields"][0], (nlohmann::json{"result_id", "r1"}));
        EXPECT_EQ(r["fields"][1], (nlohmann::json{"related_id", "rel"}));
        EXPECT_EQ(r["fields"][2][0], "time_stamp");
        ASSERT_EQ(r["files"].size(), 1u);
        EXPECT_EQ(r["files"][0]["name"], "archive");
        EXPECT_TRUE(r["files"][0].contains("zip_entries"));
      }
    }
  }
}

TEST_F(FrontEnd, NoTokenMeansNoRequest) {
  glimmet_test::HttpReceiver rx;
  sys::set_argv({"glimmet", "-result_id", "r1", "-related_id", "x", "-result_postback_url", rx.url()});
  std::unique_ptr<GlimmetMain> m;
  ASSERT_EQ(construct({.loglevel = Node("debug"), .logdir = dir + "/logs", .no_mail = true}, &m), -1);
  // The archive is built without a token too; a FIFO in the log directory
  // cannot hold the run up, since the archive passes over it.
  ASSERT_EQ(mkfifo((dir + "/logs/pipe").c_str(), 0600), 0);
  // Without a token, the upload sends nothing and writes no "S3 upload" message. The FIFO cannot
  // stall the call because the archive skips files that are not regular.
  m->upload_results_to_s3_if_required();
  EXPECT_TRUE(rx.requests().empty());
  EXPECT_FALSE(logged("S3 upload"));
}

}  // namespace
}  // namespace plindo::glimmet::glimmetcli
