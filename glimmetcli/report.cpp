// Module-level definitions of the front end: settings, the description
// template, the failure report and its e-mail.
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "glimmetcli/glimmetcli.h"
#include "glimmetcli/secrets.h"
#include "host/email.h"
#include "host/error.h"
#include "host/log.h"
#include "host/sys.h"
#include "support/exceptions.h"

namespace plindo::glimmet::glimmetcli {

const char* const DEFAULT_DIR_FORMAT = "Glimmet_%Y%b%d_%H:%M:%S.%f";

namespace {

plindo::log::Logger logger() { return plindo::log::getLogger("plindo.glimmet.glimmetcli"); }

std::mutex secrets_mutex;
std::vector<std::string>& secret_values() {
  static std::vector<std::string> v;
  return v;
}

constexpr const char* kTokenOption = "-result_postback_token";
// Every option word that may select the token option starts with this much
// ("-result_p" begins only the two postback options; the url option's words
// are no prefix of the token option's).
constexpr size_t kTokenPrefixMin = sizeof("-result_p") - 1;

bool selects_token_option(const std::string& key) {
  std::string opt = kTokenOption;
  return key.size() >= kTokenPrefixMin && key.size() <= opt.size() && opt.compare(0, key.size(), key) == 0;
}

bool looks_like_option(const std::string& word) {
  return word.size() >= 2 && word[0] == '-' &&
         (std::isalpha(static_cast<unsigned char>(word[1])) || word[1] == '-');
}

}  // namespace

void register_secret(const std::string& value) {
  if (value.empty()) return;
  std::lock_guard<std::mutex> lock(secrets_mutex);
  for (const auto& s : secret_values())
    if (s == value) return;
  secret_values().push_back(value);
}

void clear_secrets() {
  std::lock_guard<std::mutex> lock(secrets_mutex);
  secret_values().clear();
}

std::string mask_secrets(std::string text) {
  std::lock_guard<std::mutex> lock(secrets_mutex);
  // Longest first, so a secret holding another is masked whole.
  std::vector<std::string> order = secret_values();
  std::sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.size() > b.size(); });
  for (const auto& s : order) {
    size_t pos = 0;
    while ((pos = text.find(s, pos)) != std::string::npos) {
      text.replace(pos, s.size(), "***");
      pos += 3;
    }
  }
  return text;
}

std::string masked_command_line(const std::vector<std::string>& args) {
  std::vector<std::string> shown;
  bool masking = false;
  bool options_end = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (i == 0) {
      shown.push_back(w);
      continue;
    }
    if (masking && !looks_like_option(w) && !options_end) {
      shown.push_back("***");
      continue;
    }
    masking = false;
    if (w == "--") options_end = true;
    auto eq = w.find('=');
    std::string key = w.substr(0, eq);
    if (!options_end && selects_token_option(key)) {
      if (eq == std::string::npos) {
        shown.push_back(w);
        masking = true;
      } else {
        shown.push_back(key + "=***");
        masking = true;
      }
      continue;
    }
    shown.push_back(w);
  }
  return mask_secrets(Node::string_list(shown).repr());
}

const std::string& DOMAIN() {
  static const std::string domain = [] {
    const char* v = std::getenv("GLIMMET_MAIL_DOMAIN");
    return std::string(v && *v ? v : "localhost");
  }();
  return domain;
}

std::string make_cli_description(const std::string& path) {
  std::string d =
      "A tool to perform dynamic topology bringup and/or physical device clean.\n\n%(prog)s command line "
      "arguments follow.\nNon-recognized args will be ignored (passed-through)\n\nExamples:";
  if (plindo::sys::base_name(path) == "glimmet") {
    d += "\n      %(prog)s -testbed_file=/path/to/testbed.yaml -clean_file=/path/to/clean.yaml"
         "\n      %(prog)s -logical_testbed_file=/path/to/logical_testbed.yaml "
         "-clean_file=/path/to/clean.yaml "
         "-orchestrator=module.class\n    ";
  } else {
    d += "\n      %(prog)s -logical_testbed_file=/path/to/logical_testbed.yaml "
         "-clean_file=/path/to/clean.yaml\n    ";
  }
  d += "\n" + std::string(80, '-') + "\n";
  return d;
}

const std::string& CLI_DESCRIPTION() {
  static const std::string d = make_cli_description(plindo::sys::program_path());
  return d;
}

std::string failure_text(std::exception_ptr exception) {
  std::string exception_text;
  for (const auto& line : exceptions::format_exception(exception)) exception_text += line;
  std::string exception_str = plindo::exception_message(exception);
  std::string msg;
  if (!exception_str.empty())
    msg = fmt::format("Glimmet has failed at an early stage (main) with the following error:\r\n\r\n{}\n{}",
                      exception_str, exception_text);
  else
    msg = fmt::format("Glimmet has failed at an early stage (main).\n{}", exception_text);
  return mask_secrets(msg);
}

namespace {

bool shown_by_printing(const std::exception_ptr& e, const std::string& exception_str) {
  if (plindo::exception_type_name(e) == "ArgsParseError") return true;
  if (exception_str.find("ArgsParseError") != std::string::npos) return true;
  try {
    std::rethrow_exception(e);
  } catch (const exceptions::FailedToCreateVodavuvWorker&) {
    return true;
  } catch (...) {
  }
  return false;
}

std::string user_name() {
  const char* u = std::getenv("USER");
  if (u && *u) return u;
  // No USER (a service, a bare environment): the account's own name.
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_name) return pw->pw_name;
  return "glimmet";
}

}  // namespace

void process_exception(std::exception_ptr exception, bool send_email) {
  std::string msg = failure_text(exception);
  std::string exception_str = mask_secrets(plindo::exception_message(exception));
  if (shown_by_printing(exception, exception_str)) {
    std::cout << exception_str << '\n' << std::flush;
  } else {
    logger().error("{}", msg);
  }
  if (send_email) send_email_to_user(msg);
}

void send_email_to_user(const std::string& msg) {
  std::string address = user_name() + "@" + DOMAIN();
  std::string subject = fmt::format("{} Report -- Error", plindo::sys::program_name());
  std::string body =
      fmt::format("From: {}\r\nTo: {}\r\nSubject: {}\r\n\r\n{}", address, address, subject, msg);
  plindo::utils::email::EmailMsg(address, address, subject, body).send();
}

}  // namespace plindo::glimmet::glimmetcli
