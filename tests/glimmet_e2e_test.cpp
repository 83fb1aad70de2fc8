// The built glimmet program, run in a temporary directory against real peers:
// an SMTP sink that stores the failure mails and an HTTP receiver that
// records the results upload.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/peers/peers.h"
#include "tests/peers/program.h"

namespace {

namespace fs = std::filesystem;
using glimmet_test::count;
using glimmet_test::examples_dir;
using glimmet_test::glimmet_binary;
using glimmet_test::read_text;
using glimmet_test::Result;
using glimmet_test::write_text;

// Fixture for each test: a fresh temporary directory that serves as the program's working
// directory, paths to the demo testbed and clean files, and the environment passed to every run.
class GlimmetProgram : public ::testing::Test {
 protected:
  // The environment is rebuilt for each test. Tests that need a mail sink overwrite
  // GLIMMET_SMTP_RELAY before the first run, so nothing carries over between tests.
  void SetUp() override {
    dir = glimmet_test::make_temp_dir("glimmet-e2e");
    testbed = examples_dir() + "/testbed.yaml";
    clean = examples_dir() + "/clean.yaml";
    // Mail goes to a port where nothing listens unless a test starts a sink.
    env = {{"USER", "tester"},
           {"GLIMMET_MAIL_DOMAIN", "example.test"},
           {"GLIMMET_SMTP_RELAY", "127.0.0.1:" + std::to_string(glimmet_test::free_port())}};
  }
  // Removing the directory also removes any default Glimmet_ log directory and any links a test
  // created inside it.
  void TearDown() override { fs::remove_all(dir); }

  // An empty `program` runs the built binary. Any other path, such as a link under a chosen name,
  // is run in its place, always with `dir` as the working directory so that a default log
  // directory lands there.
  Result glimmet(const std::vector<std::string>& args, const std::string& program = "") {
    return glimmet_test::run(program.empty() ? glimmet_binary() : program, args, dir, env);
  }
  // The demo clean file with the fake clean made short, plus extra cleaner settings.
  std::string clean_file(const std::string& cleaner_settings = "    clean_duration: 0.2\n") {
    std::string text = read_text(clean);
    // The demo file must contain this exact line, because inserting at npos throws
    // std::out_of_range. The settings go just before it, so they join the same cleaner block at
    // the same indentation.
    auto pos = text.find("    timeout: 60\n");
    text.insert(pos, cleaner_settings);
    // Each call overwrites dir/clean.yaml, so only the most recent settings apply.
    std::string p = dir + "/clean.yaml";
    write_text(p, text);
    return p;
  }
  std::vector<std::string> upload_args(const glimmet_test::HttpReceiver& rx) {
    // The token is split over two arguments, with a quote mark at its outer ends. The upload test
    // expects the header to carry "secret token", and expect_no_token_in searches only for the
    // word "secret".
    return {"-result_postback_token", "\"secret", "token\"", "-result_id", "r-42", "-related_id", "rel-7",
            "-result_postback_url",   rx.url()};
  }
  // Every file of the log directory, relative names.
  std::set<std::string> files_of(const std::string& logdir) {
    // Paths are made relative to `logdir`, so the set compares equal to a fixed list whatever the
    // temporary directory's name. Directories and special files are left out.
    std::set<std::string> names;
    for (auto& e : fs::recursive_directory_iterator(logdir))
      if (e.is_regular_file()) names.insert(fs::relative(e.path(), logdir).string());
    return names;
  }
  void expect_no_token_in(const std::string& logdir) {
    // Every regular file at any depth is searched, including copies of the input files and each
    // device's log.
    for (auto& e : fs::recursive_directory_iterator(logdir)) {
      if (!e.is_regular_file()) continue;
      std::string text = read_text(e.path().string());
      EXPECT_EQ(text.find("secret"), std::string::npos) << e.path();
    }
  }

  std::string dir, testbed, clean;
  std::map<std::string, std::string> env;
};

// Each case is either the binary itself (empty name) or a link to it under another name. The
// number of usage examples and whether the orchestrator option is shown must follow that name,
// while the testbed option always appears and the token option never does.
TEST_F(GlimmetProgram, HelpDependsOnTheProgramName) {
  struct Case {
    std::string name;  // a link to the program by this name ("" : the program itself)
    std::vector<std::string> args;
    size_t examples;
    bool orchestrator_shown;
  };
  std::vector<Case> cases = {
      {"", {}, 2, true},
      {"", {"-help"}, 2, true},
      {"glimmet2", {"-h"}, 1, true},
      {"xyzvodavuv", {"-h"}, 1, false},
      {"Vodavuv", {"-h"}, 1, true},
  };
  for (const auto& c : cases) {
    std::string program = glimmet_binary();
    if (!c.name.empty()) {
      program = dir + "/" + c.name;
      fs::create_symlink(glimmet_binary(), program);
    }
    Result r = glimmet(c.args, program);
    EXPECT_EQ(r.status, 0) << c.name << r.out;
    EXPECT_EQ(count(r.out, "-clean_file=/path/to/clean.yaml"), c.examples) << c.name << r.out;
    EXPECT_EQ(r.out.find("-orchestrator CLASS_NAME") != std::string::npos, c.orchestrator_shown)
        << c.name << r.out;
    EXPECT_NE(r.out.find("-testbed_file FILE"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("-result_postback_token"), std::string::npos) << r.out;
    // Removing the link keeps the directory check below limited to what the program itself
    // created.
    if (!c.name.empty()) fs::remove(program);
  }
  // Asking for help must not create a default log directory.
  for (auto& e : fs::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().starts_with("Glimmet_")) << e.path();
}

TEST_F(GlimmetProgram, HelpWithFilesNamedCopiesNothing) {
  // Even with both input files named, -h must copy nothing into a log directory.
  Result r = glimmet({"-testbed_file", testbed, "-clean_file", clean, "-h"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("usage: glimmet"), std::string::npos) << r.out;
  for (auto& e : fs::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().starts_with("Glimmet_")) << e.path();
}

TEST_F(GlimmetProgram, CleanOnlyRunFillsTheLogDirectoryAndUploadsIt) {
  glimmet_test::HttpReceiver rx;
  auto args = upload_args(rx);
  args.insert(args.begin(), {"-testbed_file", testbed, "-clean_file", clean_file()});
  Result r = glimmet(args);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;

  // The default log directory: Glimmet_<local time> in the working directory.
  std::string logdir;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("Glimmet_")) logdir = e.path().string();
  ASSERT_FALSE(logdir.empty());
  // These six files must also be exactly the archive's entries, checked at the end.
  std::set<std::string> expected = {"Glimmet.log",    "testbed.static.yaml", "testbed.clean.yaml",
                                    "Glimmet.R1.log", "Glimmet.R2.log",      "Glimmet.SW1.log"};
  EXPECT_EQ(files_of(logdir), expected);
  EXPECT_EQ(read_text(logdir + "/testbed.static.yaml"), read_text(testbed));
  EXPECT_EQ(read_text(logdir + "/testbed.clean.yaml"), read_text(dir + "/clean.yaml"));
  EXPECT_NE(read_text(logdir + "/Glimmet.R1.log").find("Device R1 is clean."), std::string::npos);
  EXPECT_NE(read_text(logdir + "/Glimmet.log").find("Executing glimmet on testbed: demo-bed"),
            std::string::npos);
  expect_no_token_in(logdir);

  auto reqs = rx.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  // The two token arguments arrive joined, without their quote marks.
  EXPECT_EQ(q["headers"]["Authorization"], "secret token");
  // The fields arrive in a fixed order: result_id, related_id, then a time stamp in seconds.
  ASSERT_EQ(q["fields"].size(), 3u);
  EXPECT_EQ(q["fields"][0], (nlohmann::json{"result_id", "r-42"}));
  EXPECT_EQ(q["fields"][1], (nlohmann::json{"related_id", "rel-7"}));
  EXPECT_EQ(q["fields"][2][0], "time_stamp");
  long stamp = std::stol(q["fields"][2][1].get<std::string>());
  // The 120-second margin allows for the run's own duration and clock reading.
  EXPECT_LE(std::abs(stamp - static_cast<long>(std::time(nullptr))), 120);
  ASSERT_EQ(q["files"].size(), 1u);
  EXPECT_EQ(q["files"][0]["name"], "archive");
  std::set<std::string> entries;
  for (const auto& e : q["files"][0]["zip_entries"]) {
    entries.insert(e["name"].get<std::string>());
    EXPECT_EQ(e["compress_type"], 0) << e["name"];  // stored
  }
  EXPECT_EQ(entries, expected);
}

TEST_F(GlimmetProgram, FailedCleanIsMailedAndTheUploadIsRetried) {
  glimmet_test::SmtpSink sink;
  env["GLIMMET_SMTP_RELAY"] = sink.relay();
  // The test expects the first upload to be refused with 500 and the second to succeed, which
  // gives the two requests checked below.
  glimmet_test::HttpReceiver rx("500,200");
  auto args = upload_args(rx);
  std::vector<std::string> front = {"-testbed_file", testbed,
                                    "-clean_file",   clean_file("    clean_duration: slow\n"),
                                    "-logdir",       dir + "/logs"};
  args.insert(args.begin(), front.begin(), front.end());
  Result r = glimmet(args);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("Caught error while cleaning devices. See device specific logs for details."),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("S3 upload attempt 1 : non-OK response 500 : "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("S3 upload succeeded for result r-42."), std::string::npos) << r.out;

  auto mails = sink.messages();
  ASSERT_EQ(mails.size(), 1u);
  const std::string& m = mails[0];
  EXPECT_NE(m.find("Subject: glimmet Report -- Error"), std::string::npos) << m;
  // The mail's header block and the opening of its body must match exactly, with sender and
  // recipient built from USER and GLIMMET_MAIL_DOMAIN.
  EXPECT_NE(m.find("From: tester@example.test\nTo: tester@example.test\nSubject: glimmet Report -- Error\n\n"
                   "Glimmet has failed at an early stage (main) with the following error:"),
            std::string::npos)
      << m;
  EXPECT_NE(m.find("Traceback"), std::string::npos) << m;
  EXPECT_EQ(m.find("secret"), std::string::npos);
  EXPECT_EQ(rx.requests().size(), 2u);
  // The run's own log holds the failure text as well, with the CRLF pairs it is made of.
  std::string log_text = read_text(dir + "/logs/Glimmet.log");
  EXPECT_NE(log_text.find("Glimmet has failed at an early stage (main) with the following error:\r\n\r\n"),
            std::string::npos)
      << log_text;
  EXPECT_NE(log_text.find("Caught error while cleaning devices. See device specific logs for details."),
            std::string::npos);
  expect_no_token_in(dir + "/logs");
}

TEST_F(GlimmetProgram, UploadRefusedThreeTimesFailsTheRun) {
  glimmet_test::SmtpSink sink;
  env["GLIMMET_SMTP_RELAY"] = sink.relay();
  // Every attempt is refused, so after three attempts the run fails even though the clean itself
  // succeeded, and a single mail reports the failed upload.
  glimmet_test::HttpReceiver rx("404");
  auto args = upload_args(rx);
  std::vector<std::string> front = {"-testbed_file", testbed,   "-clean_file",
                                    clean_file(),    "-logdir", dir + "/logs"};
  args.insert(args.begin(), front.begin(), front.end());
  Result r = glimmet(args);
  EXPECT_EQ(r.status, 1) << r.out;
  for (int n = 1; n <= 3; ++n)
    EXPECT_NE(r.out.find("S3 upload attempt " + std::to_string(n) + " : non-OK response 404 : "),
              std::string::npos)
        << r.out;
  EXPECT_EQ(rx.requests().size(), 3u);
  auto mails = sink.messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("S3 results upload failed."), std::string::npos) << mails[0];
}

TEST_F(GlimmetProgram, ConstructionFailureIsReportedMailedAndUploaded) {
  glimmet_test::SmtpSink sink;
  env["GLIMMET_SMTP_RELAY"] = sink.relay();
  glimmet_test::HttpReceiver rx;
  auto args = upload_args(rx);
  // The testbed file does not exist, so the run fails before any clean. The failure must still
  // reach the log, one mail and one upload.
  std::vector<std::string> front = {
      "-testbed_file", dir + "/no-such-testbed.yaml", "-clean_file", clean, "-logdir", dir + "/logs"};
  args.insert(args.begin(), front.begin(), front.end());
  Result r = glimmet(args);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(read_text(dir + "/logs/Glimmet.log").find("no-such-testbed.yaml"), std::string::npos);
  ASSERT_EQ(sink.messages().size(), 1u);
  EXPECT_NE(sink.messages()[0].find("no-such-testbed.yaml"), std::string::npos);
  ASSERT_EQ(rx.requests().size(), 1u);
  expect_no_token_in(dir + "/logs");
}

TEST_F(GlimmetProgram, UnknownOrchestratorIsAReportedFailure) {
  // With no log directory and no mail, the failure shows only in the output, naming the module
  // that could not be found.
  Result r = glimmet({"-testbed_file", testbed, "-clean_file", clean, "-no_mail", "-no_logdir",
                      "-orchestrator", "glimmet_examples.nosuch.Orchestrator"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("glimmet_examples.nosuch"), std::string::npos) << r.out;
}

TEST_F(GlimmetProgram, MailRelayDownStillUploads) {
  glimmet_test::HttpReceiver rx;
  auto args = upload_args(rx);
  // No sink is started, so the relay from SetUp points at a port where nothing listens. The report
  // fails, yet the upload must still be sent once.
  std::vector<std::string> front = {"-testbed_file", testbed, "-clean_file",
                                    clean_file("    clean_duration: slow\n"), "-no_logdir"};
  args.insert(args.begin(), front.begin(), front.end());
  Result r = glimmet(args);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("The failure report could not be completed."), std::string::npos) << r.out;
  EXPECT_EQ(rx.requests().size(), 1u);
}

TEST_F(GlimmetProgram, BadCommandLineIsPrintedAndMailedEvenWithNoMail) {
  glimmet_test::SmtpSink sink;
  env["GLIMMET_SMTP_RELAY"] = sink.relay();
  // The token option is given no value, so the command line is refused. The mail is sent despite
  // -no_mail.
  Result r = glimmet({"-testbed_file", testbed, "-no_mail", "-result_postback_token"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("error: argument -result_postback_token"), std::string::npos) << r.out;
  EXPECT_EQ(sink.messages().size(), 1u);
}

}  // namespace
