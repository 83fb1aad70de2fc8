// The glimmet command and its main class: options and consolidated help,
// logging and the log directory, loading testbed and clean file, the run's
// three guarded stages, failure report and e-mail, results archive and upload.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "glimmetcli/bringup.h"
#include "host/node.h"

namespace plindo::topology {
class Testbed;
}
namespace plindo::glimmet::utils {
class ArgvQuotingParser;
}

namespace plindo::glimmet::glimmetcli {

// "Glimmet_%Y%b%d_%H:%M:%S.%f", local time.
extern const char* const DEFAULT_DIR_FORMAT;
constexpr int S3_UPLOAD_MAX_CONSECUTIVE_RETRIES = 3;
constexpr int S3_UPLOAD_POST_FAILED_WAIT_SEC = 1;
constexpr int S3_UPLOAD_TIMEOUT_SEC = 10;

// The mail domain of the failure-mail address: the setting GLIMMET_MAIL_DOMAIN,
// read once, else "localhost".
const std::string& DOMAIN();

// The description template of the main parser, built on first use from the
// program path then in plindo::sys::argv() and fixed from then on.
const std::string& CLI_DESCRIPTION();
// The template for a given program path (what CLI_DESCRIPTION() is made of).
std::string make_cli_description(const std::string& program_path);

// The process's argument list as text for a log line, with the value of the
// upload token shown as "***".
std::string masked_command_line(const std::vector<std::string>& args);

// Shows the failure being handled (printed or logged) and, when send_email is
// true, mails the failure text to the user. `exception` is that failure.
void process_exception(std::exception_ptr exception, bool send_email = true);
// The failure text of a failure (one of the two forms).
std::string failure_text(std::exception_ptr exception);
void send_email_to_user(const std::string& msg);

// The constructor's named arguments; unset fields keep their defaults.
struct GlimmetMainArgs {
  std::optional<std::string> testbed_file{};
  std::optional<std::string> clean_file{};
  Node clean_devices{};            // device-set text or a list of sets; null: none given
  std::optional<Node> loglevel{};  // level name or number; default: info (20)
  std::optional<std::string> logdir{};
  std::optional<bool> no_logdir{};
  std::optional<std::string> orchestrator{};
  std::optional<bool> debug{};
  std::optional<bool> no_mail{};
  bool commandline = false;
};

class GlimmetMain {
 public:
  // Prepares one run. Raises plindo::SystemExit{0} after a help request and
  // plindo::SystemExit{1} after a failure of the guarded steps (reported,
  // mailed unless no_mail, results uploaded); an ordinary error of the first
  // steps (options, logging) passes to the caller.
  explicit GlimmetMain(GlimmetMainArgs args = {});
  ~GlimmetMain();
  GlimmetMain(const GlimmetMain&) = delete;
  GlimmetMain& operator=(const GlimmetMain&) = delete;

  // The three guarded stages; 0 when none failed, else 1.
  int run(const Node& kwargs = Node());

  // Stages and steps, public for programs and tests.
  std::shared_ptr<utils::ArgvQuotingParser> configure_local_parser(bool commandline);
  std::shared_ptr<utils::ArgvQuotingParser> configure_parser(bool commandline);
  void configure_logging();
  void instantiate_vodavuv_worker_if_required();
  void launch_dynamic_topology_if_required();
  // `failure`: what ended stage 1, when the tear-down is that failure's
  // handling (an interrupt then skips the interactive hold).
  void teardown_dynamic_topology_if_required(std::exception_ptr failure = nullptr);
  void do_clean_if_required();
  void update_contained_help();
  std::optional<std::string> get_results_zipfile_content();
  void upload_results_to_s3_if_required();

  // Attributes (Parts' names). Values are trees so that option values merge in.
  Node testbed_file;
  Node clean_file;
  Node clean_devices;
  Node loglevel;
  Node logdir;
  Node no_logdir;
  Node debug;
  Node no_mail;
  std::shared_ptr<topology::Testbed> testbed;
  Node orchestrator;
  std::unique_ptr<BringUp> vodavuv;
  bool help_requested = false;
  std::shared_ptr<utils::ArgvQuotingParser> local_parser;
  std::shared_ptr<utils::ArgvQuotingParser> parser;
  Node local_cliargs;
  Node cliargs;
  Node cleaninfo;
  // Every further option destination that had a value (related_id, result_id,
  // result_postback_url, result_postback_token, ...).
  Node extra_attrs = Node::map();
  // An attribute by name: a listed one or one of extra_attrs; null when unset.
  Node attr(const std::string& name) const;

 private:
  std::pair<Node, Node> _get_local_usage_help();
  void _update_local_help();
  void merge_cliargs(const Node& args);
};

// The command's entry: builds GlimmetMain in command mode and runs it.
// Returns the exit status: run's result, 1 after a failure of the first
// construction steps, or the status of the constructor's exit request (0 after
// help, 1 after a failure of its guarded steps). It never ends the process.
int main(const Node& kwargs = Node());

}  // namespace plindo::glimmet::glimmetcli
