// The built glimmet program fed hostile input (a cleaner's record nested past
// any sane depth, YAML alias bombs and deep nesting, special files in the log
// directory) and upload tokens of awkward shapes, run against real peers: an
// SMTP sink for the failure mail and an HTTP peer that echoes the request's
// headers in its error replies.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/peers/leftovers.h"
#include "tests/peers/peers.h"
#include "tests/peers/program.h"
#include "tests/peers/zipread.h"

namespace {

namespace fs = std::filesystem;
using glimmet_test::examples_dir;
using glimmet_test::read_text;
using glimmet_test::Result;
using glimmet_test::write_text;

std::string base64_decode(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    size_t d = chars.find(c);
    if (d == std::string::npos) break;
    val = (val << 6) + static_cast<int>(d);
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((val >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

class InputE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = glimmet_test::make_temp_dir("glimmet-input-e2e");
    testbed = examples_dir() + "/testbed.yaml";
    env = {{"USER", "tester"},
           {"GLIMMET_MAIL_DOMAIN", "example.test"},
           {"GLIMMET_SMTP_RELAY", "127.0.0.1:" + std::to_string(glimmet_test::free_port())}};
  }
  void TearDown() override { fs::remove_all(dir); }

  Result glimmet(const std::vector<std::string>& args) {
    return glimmet_test::run(glimmet_test::glimmet_binary(), args, dir, env);
  }
  std::string write(const std::string& name, const std::string& text) {
    std::string p = dir + "/" + name;
    write_text(p, text);
    return p;
  }
  // The demo clean file with a quick fake clean, or one that fails.
  std::string clean_file(bool fails = false) {
    return write("clean.yaml", std::string("cleaners:\n  SampleCleaner:\n"
                                           "    module: glimmet_examples.cleaners.SampleCleaner\n"
                                           "    devices: [R1, R2]\n    clean_duration: ") +
                                   (fails ? "slow" : "0.1") + "\n    timeout: 60\n");
  }

  // A clean-only run into the log directory `logs`; with an HTTP receiver,
  // with a token and that receiver as the results URL.
  Result run_into(const std::string& logs, glimmet_test::HttpReceiver* rx) {
    std::vector<std::string> args = {"-testbed_file", testbed,   "-clean_file", clean_file(),
                                     "-no_mail",      "-logdir", logs};
    if (rx) {
      args.insert(args.end(), {"-result_postback_token", "tok-0123456789", "-result_id", "r", "-related_id",
                               "q", "-result_postback_url", rx->url()});
    }
    return glimmet(args);
  }

  std::string dir, testbed;
  std::map<std::string, std::string> env;
};

TEST_F(InputE2E, DeepRecordFailsTheDeviceByName) {
  std::string clean = write("clean.yaml",
                            "cleaners:\n"
                            "  Deep:\n    module: glimmet_tests.hostile.DeepCleaner\n    devices: [R1]\n"
                            "    depth: 25000\n"
                            "  SampleCleaner:\n    module: glimmet_examples.cleaners.SampleCleaner\n"
                            "    devices: [R2]\n    clean_duration: 0.1\n");
  Result r = glimmet({"-testbed_file", testbed, "-clean_file", clean, "-no_mail", "-no_logdir"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("Clean of device R1 failed: ValueError: cannot serialise a tree nested more than 2000 "
                       "levels deep"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("ended without reporting"), std::string::npos) << r.out;
}

TEST_F(InputE2E, HostileYamlIsRefusedWithTheReasonAndThePlace) {
  const std::string laughs = glimmet_test::alias_bomb_yaml();
  std::string deep = "devices:\n  R1:\n    clean: " + std::string(3000, '[') + std::string(3000, ']') + "\n";
  struct Case {
    std::string name, text, expected;
  };
  const Case cases[] = {
      {"alias bomb", laughs, "would hold more than 1000000 values once its aliases are expanded"},
      {"deep nesting", deep, "nested deeper than 499 levels, the reader's limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tb = write("testbed.yaml", c.text);
    Result r = glimmet({"-testbed_file", tb, "-clean_file", clean_file(), "-no_mail", "-no_logdir"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("YamlError"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("YAML file '" + tb + "' at line "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("bad file"), std::string::npos) << r.out;
  }
}

// A testbed file, static or logical, that holds a list or a scalar, and a
// static one that holds nothing, is refused naming the file; a logical
// testbed that is empty or has no devices launches nothing and is no error.
TEST_F(InputE2E, ATestbedThatIsNotAMappingIsRefusedNamingTheFile) {
  std::string clean = write("bringup-clean.yaml",
                            "vodavuv:\n  SampleOrchestrator:\n"
                            "    module: glimmet_examples.orchestrators.SampleOrchestrator\n"
                            "    launch_delay: 0.1\ncleaners: {}\n");
  struct Case {
    std::string name, option, text;
    int status;
    std::string expected;
  };
  const Case cases[] = {
      {"logical list", "-logical_testbed_file", "- R1\n- R2\n", 1, "a testbed must be a mapping, got list"},
      {"logical scalar", "-logical_testbed_file", "R1\n", 1, "a testbed must be a mapping, got str"},
      {"logical empty", "-logical_testbed_file", "", 0, ""},
      {"logical null", "-logical_testbed_file", "~\n", 0, ""},
      {"static empty", "-testbed_file", "# nothing yet\n", 1,
       "a testbed must be a mapping, got an empty file"},
      {"logical without devices", "-logical_testbed_file", "testbed:\n  name: bare\n", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tb = write("tb.yaml", c.text);
    std::vector<std::string> args = {c.option, tb, "-clean_file", clean, "-no_mail", "-no_logdir"};
    if (c.option == "-logical_testbed_file") args.insert(args.end(), {"-interactive", "False"});
    glimmet_test::ProgramRun run(glimmet_test::glimmet_binary(), args, dir, env,
                                 glimmet_test::RunOptions{.own_group = true, .kill_group = true});
    int status = run.finish();
    std::string out = run.output();
    EXPECT_EQ(status, c.status) << out;
    EXPECT_FALSE(run.group_left_behind()) << out;
    if (!c.expected.empty()) {
      EXPECT_NE(out.find("Testbed file '" + tb + "': " + c.expected), std::string::npos) << out;
    }
    if (c.status == 0) {
      EXPECT_EQ(out.find("Launching"), std::string::npos) << out;
    }
  }
}

// A FIFO in the log directory hangs no run, with or without a token (only
// regular files are archived); a file name that is not UTF-8 travels as its
// bytes.
TEST_F(InputE2E, SpecialFilesInTheLogDirectoryAreSkipped) {
  std::string logs = dir + "/logs";
  const std::string odd_name = "notes-caf\xe9.txt";
  for (bool with_token : {false, true}) {
    SCOPED_TRACE(with_token ? "with a token" : "without a token");
    fs::remove_all(logs);
    fs::create_directories(logs);
    ASSERT_EQ(mkfifo((logs + "/pipe").c_str(), 0600), 0);
    write_text(logs + "/" + odd_name, "kept");
    std::optional<glimmet_test::HttpReceiver> rx;
    if (with_token) rx.emplace();
    Result r = run_into(logs, rx ? &*rx : nullptr);
    EXPECT_EQ(r.status, 0) << r.out;
    if (!rx) continue;
    auto reqs = rx->requests();
    ASSERT_EQ(reqs.size(), 1u);
    std::set<std::string> names;
    for (const auto& e :
         glimmet_test::read_zip(base64_decode(reqs[0]["files"][0]["data_b64"].get<std::string>())))
      names.insert(e.name);
    EXPECT_TRUE(names.count(odd_name)) << r.out;
    EXPECT_TRUE(names.count("Glimmet.log"));
    EXPECT_FALSE(names.count("pipe"));
  }
}

// The token never shows: not on the screen, in the log directory, in the
// mail, nor in what the upload carries besides its Authorization header, even
// when the peer echoes that header back in its error replies.
TEST_F(InputE2E, TheTokenIsNeverShown) {
  struct Case {
    std::string name;
    std::vector<std::string> token_args;
    std::vector<std::string> hidden;  // forms that must appear nowhere
    std::string sent;                 // the Authorization header the peer gets ("" : no upload)
  };
  const Case cases[] = {
      {"ambiguous option prefix, long token",
       {"-result_postback=LongSecretToken42"},
       {"LongSecretToken42"},
       ""},
      {"ambiguous option prefix, short token", {"-result_postback=Zq"}, {"=Zq"}, ""},
      {"short token", {"-result_postback_token", "Zq"}, {"Zq"}, "Zq"},
      {"token with CR and LF",
       {"-result_postback_token", "Tok\r\nen-0123456789"},
       {"Token-0123456789", "Tok\r\nen-0123456789", "en-0123456789"},
       "Token-0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    glimmet_test::SmtpSink sink;
    env["GLIMMET_SMTP_RELAY"] = sink.relay();
    glimmet_test::HttpReceiver rx("500,200", glimmet_test::HttpReceiver::kEchoHeaders);
    std::string logs = dir + "/logs-" + std::to_string(&c - cases);
    std::vector<std::string> args = {"-testbed_file", testbed, "-clean_file", clean_file(/*fails=*/true),
                                     "-logdir",       logs};
    args.insert(args.end(), c.token_args.begin(), c.token_args.end());
    args.insert(args.end(), {"-result_id", "r-1", "-related_id", "rel-1", "-result_postback_url", rx.url()});
    Result r = glimmet(args);
    EXPECT_EQ(r.status, 1) << r.out;

    std::vector<std::pair<std::string, std::string>> outputs = {{"screen", r.out}};
    if (fs::exists(logs))
      for (auto& e : fs::recursive_directory_iterator(logs))
        if (e.is_regular_file()) outputs.emplace_back(e.path().string(), read_text(e.path().string()));
    auto mails = sink.messages();
    ASSERT_EQ(mails.size(), 1u) << r.out;
    outputs.emplace_back("mail", mails[0]);
    auto reqs = rx.requests();
    if (c.sent.empty()) {
      EXPECT_TRUE(reqs.empty());
    } else {
      // The first reply is refused with the header echoed, which the warning shows.
      ASSERT_EQ(reqs.size(), 2u) << r.out;
      EXPECT_NE(r.out.find("S3 upload attempt 1 : non-OK response 500 : request 1 refused"),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("Authorization: ***"), std::string::npos) << r.out;
      for (const auto& q : reqs) {
        EXPECT_EQ(q["headers"]["Authorization"], c.sent);
        outputs.emplace_back("upload fields", q["fields"].dump());
        for (const auto& e :
             glimmet_test::read_zip(base64_decode(q["files"][0]["data_b64"].get<std::string>())))
          outputs.emplace_back("archive entry " + e.name, e.data);
      }
    }
    for (const auto& [where, text] : outputs)
      for (const auto& h : c.hidden) EXPECT_EQ(text.find(h), std::string::npos) << where << ":\n" << text;
    // Masking a short token leaves the report readable.
    EXPECT_NE(mails[0].find("Traceback"), std::string::npos) << mails[0];
    EXPECT_EQ(mails[0].find("***raceback"), std::string::npos);
  }
}

// The log directory is zipped whether or not a token is given, so a file in
// it that cannot be read fails the run also without a token; with one,
// nothing is sent.
TEST_F(InputE2E, AnUnreadableFileInTheLogDirectoryFailsTheRunWithOrWithoutAToken) {
  std::string logs = dir + "/logs";
  for (bool with_token : {false, true}) {
    SCOPED_TRACE(with_token ? "with a token" : "without a token");
    fs::remove_all(logs);
    fs::create_directories(logs);
    fs::create_symlink(dir + "/nowhere", logs + "/broken-link");
    std::optional<glimmet_test::HttpReceiver> rx;
    if (with_token) rx.emplace();
    Result r = run_into(logs, rx ? &*rx : nullptr);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("No such file or directory: '" + logs + "/broken-link'"), std::string::npos)
        << r.out;
    if (rx) {
      EXPECT_TRUE(rx->requests().empty());
    }
  }
}

// Input files are read up to a bound: a clean file that never ends is
// refused naming it and the bound, in bounded time; a clean file given as a
// pipe is read like a file.
TEST_F(InputE2E, InputFilesAreBoundedAndPipesAreRead) {
  const std::string clean = clean_file();
  struct Case {
    std::string name, command;
    int status;
    std::string expected;
  };
  const Case cases[] = {
      {"endless device", "exec \"$0\" -clean_file /dev/zero \"$@\"", 1,
       "File '/dev/zero' is larger than 268435456 bytes (256 MiB), the most an input file may hold"},
      {"pipe", "exec \"$0\" -clean_file <(cat '" + clean + "') \"$@\"", 0, "Cleaning testbed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    glimmet_test::ProgramRun run(
        "/bin/bash",
        {"-c", c.command, glimmet_test::glimmet_binary(), "-testbed_file", testbed, "-no_mail", "-no_logdir"},
        dir, env,
        glimmet_test::RunOptions{.own_group = true, .kill_group = true, .limit = std::chrono::seconds(60)});
    int status = run.finish();
    std::string out = run.output();
    EXPECT_EQ(status, c.status) << out;
    EXPECT_NE(out.find(c.expected), std::string::npos) << out;
  }
}

// Input files given as pipes are read once and serve every later use: the
// log directory's copies, the bring-up's reload of the clean file for the
// orchestrator's clean configuration, and the worker server's read of the
// static testbed. A second read would find the pipe drained.
TEST_F(InputE2E, PipedInputFilesServeEveryUse) {
  const std::string logs = dir + "/logs";
  const std::string clean_only = clean_file();
  std::string bringup = read_text(examples_dir() + "/bringup_clean.yaml");
  const std::string switch_on = "    micro_clean: true\n";
  ASSERT_NE(bringup.find(switch_on), std::string::npos);
  bringup.replace(bringup.find(switch_on), switch_on.size(), switch_on + "    output_clean: true\n");
  const std::string bringup_clean = write("bringup_clean.yaml", bringup);
  const std::string overlay = write("overlay.yaml", "devices:\n  node-1:\n    custom:\n      rack: A7\n");
  struct Case {
    std::string name, testbed, clean, extra;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"clean-only", testbed, clean_only, "", {"Device R1 is clean.", "Device R2 is clean."}},
      {"bring-up",
       overlay,
       bringup_clean,
       "-logical_testbed_file <(cat '" + examples_dir() + "/logical_testbed.yaml') -interactive False " +
           "-tb_yaml_output_file_name '" + logs + "/testbed.actual.yaml'",
       // The orchestrator's clean configuration was merged into the file's.
       {"Device node-1 is clean.", "Device node-2 is clean.", "image: sim-os-node-1.bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logs);
    glimmet_test::ProgramRun run(
        "/bin/bash",
        {"-c",
         "exec \"$0\" -testbed_file <(cat '" + c.testbed + "') -clean_file <(cat '" + c.clean + "') " +
             c.extra + " \"$@\"",
         glimmet_test::glimmet_binary(), "-logdir", logs, "-no_mail"},
        dir, env,
        glimmet_test::RunOptions{
            .own_session = true, .kill_group = true, .limit = std::chrono::seconds(120)});
    int status = run.finish();
    auto left = glimmet_test::left_in_session(run.pid(), std::chrono::seconds(30));
    EXPECT_TRUE(left.empty()) << "a process of the run was left behind: " << ::testing::PrintToString(left);
    for (pid_t p : left) kill(p, SIGKILL);
    std::string out = run.output();
    EXPECT_EQ(status, 0) << out;
    for (const auto& e : c.expected) EXPECT_NE(out.find(e), std::string::npos) << e << "\n" << out;
    EXPECT_EQ(out.find("could not be merged"), std::string::npos) << out;
    EXPECT_EQ(read_text(logs + "/testbed.static.yaml"), read_text(c.testbed));
    EXPECT_EQ(read_text(logs + "/testbed.clean.yaml"), read_text(c.clean));
  }
  // The worker server read the static testbed the user gave.
  EXPECT_NE(read_text(logs + "/testbed.actual.yaml").find("rack: A7"), std::string::npos)
      << read_text(logs + "/testbed.actual.yaml");
}

// However deep a cleaner's result (a million levels here), its worker frees
// it and reports: the device fails with the depth error, by name, and no
// worker dies on the way.
TEST_F(InputE2E, ARecordOfAnyDepthFailsTheDeviceAndNoWorkerCrashes) {
  std::string clean = write("clean.yaml",
                            "cleaners:\n"
                            "  DeepLists:\n    module: glimmet_tests.hostile.DeepCleaner\n    devices: [R1]\n"
                            "    depth: 1000000\n"
                            "  DeepMaps:\n    module: glimmet_tests.hostile.DeepCleaner\n    devices: [R2]\n"
                            "    depth: 1000000\n    shape: map\n"
                            "  SampleCleaner:\n    module: glimmet_examples.cleaners.SampleCleaner\n"
                            "    devices: [SW1]\n    clean_duration: 0.1\n");
  Result r = glimmet({"-testbed_file", testbed, "-clean_file", clean, "-no_mail", "-no_logdir"});
  EXPECT_EQ(r.status, 1) << r.out;
  // The run names the first failure; each worker says why it failed.
  EXPECT_NE(r.out.find(" failed: ValueError: cannot serialise a tree nested more than 2000 levels deep"),
            std::string::npos)
      << r.out;
  for (const char* device : {"R1", "R2"}) {
    EXPECT_NE(r.out.find(std::string("The clean outcome of device '") + device + "' cannot be sent:"),
              std::string::npos)
        << device << "\n"
        << r.out;
  }
  EXPECT_EQ(r.out.find("ended without reporting"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Clean of device SW1 failed"), std::string::npos) << r.out;
}

}  // namespace
