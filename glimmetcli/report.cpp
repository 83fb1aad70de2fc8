// Module-level definitions of the front end: settings, the description
// template, the failure report and its e-mail.
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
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

// A secret this long is masked wherever it appears. A shorter one is masked
// only where it stands (its option word, a header echo): masking every "T"
// would garble every report while hiding nothing worth hiding.
constexpr size_t kSubstringMin = 8;

struct SecretStore {
  std::vector<std::string> forms;  // every form of every secret, longest first
  // Option words that carry a secret, each with the form that is shown.
  std::vector<std::pair<std::string, std::string>> words;
};

SecretStore& store() {
  static SecretStore s;
  return s;
}

void add_form(SecretStore& st, std::string form) {
  if (form.empty()) return;
  for (const auto& f : st.forms)
    if (f == form) return;
  st.forms.push_back(std::move(form));
  std::stable_sort(st.forms.begin(), st.forms.end(), [](auto& a, auto& b) { return a.size() > b.size(); });
}

std::string without(const std::string& s, const char* drop) {
  std::string out;
  for (char c : s)
    if (!std::strchr(drop, c)) out += c;
  return out;
}

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Every form in which the value may be sent or shown: as given, without its
// double quotes, without CR and LF (a header cannot carry them), and with
// the blanks a peer strips from a header value.
void add_secret_forms(SecretStore& st, const std::string& value) {
  for (const std::string& v :
       {value, without(value, "\""), without(value, "\r\n"), without(value, "\"\r\n")}) {
    add_form(st, v);
    add_form(st, trimmed(v));
  }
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

// Where the token stands on a command line: the option words with their
// value attached ("-result_postback_token=X", or an abbreviation of it, even
// an ambiguous one) and the value words that follow the option.
struct TokenWords {
  std::vector<size_t> attached;     // indexes of "-opt=value" words
  std::vector<size_t> values;       // indexes of words that are values of the option
  std::vector<std::string> joined;  // each value as the option stores it
};

TokenWords find_token_words(const std::vector<std::string>& args) {
  TokenWords out;
  bool masking = false;
  bool options_end = false;
  std::string current;
  bool have_current = false;
  auto finish = [&] {
    if (have_current) out.joined.push_back(current);
    have_current = false;
    current.clear();
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (masking && !looks_like_option(w) && !options_end) {
      out.values.push_back(i);
      current += (have_current ? " " : "") + w;
      have_current = true;
      continue;
    }
    masking = false;
    finish();
    if (w == "--") options_end = true;
    auto eq = w.find('=');
    if (!options_end && selects_token_option(w.substr(0, eq))) {
      if (eq != std::string::npos) {
        out.attached.push_back(i);
        current = w.substr(eq + 1);
        have_current = true;
      }
      masking = true;
    }
  }
  finish();
  return out;
}

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A short secret right after an Authorization header name, as a peer that
// echoes the request's headers shows it ("Authorization: X",
// "'Authorization': 'X'", "authorization=X").
void mask_header_echoes(std::string& text, const std::vector<std::string>& forms) {
  static const std::string name = "authorization";
  size_t pos = 0;
  while (pos < text.size()) {
    auto it =
        std::search(text.begin() + static_cast<std::ptrdiff_t>(pos), text.end(), name.begin(), name.end(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    if (it == text.end()) return;
    size_t at = static_cast<size_t>(it - text.begin()) + name.size();
    for (int n = 0; n < 6 && at < text.size() && std::strchr("\"' \t:=", text[at]) && text[at]; ++n) ++at;
    for (const auto& f : forms) {
      if (f.size() >= kSubstringMin) continue;
      if (text.compare(at, f.size(), f) != 0) continue;
      size_t end = at + f.size();
      if (end < text.size() && is_word_char(text[end]) && is_word_char(f.back())) continue;
      text.replace(at, f.size(), "***");
      at += 3;
      break;
    }
    pos = at;
  }
}

}  // namespace

void register_secret(const std::string& value) {
  if (value.empty()) return;
  std::lock_guard<std::mutex> lock(secrets_mutex);
  add_secret_forms(store(), value);
}

void register_command_line_secrets(const std::vector<std::string>& args) {
  TokenWords tw = find_token_words(args);
  std::lock_guard<std::mutex> lock(secrets_mutex);
  SecretStore& st = store();
  for (size_t i : tw.attached) {
    const std::string& w = args[i];
    std::string shown = w.substr(0, w.find('=')) + "=***";
    bool known = false;
    for (const auto& [word, s] : st.words) known = known || word == w;
    if (!known) st.words.emplace_back(w, shown);
  }
  std::stable_sort(st.words.begin(), st.words.end(),
                   [](auto& a, auto& b) { return a.first.size() > b.first.size(); });
  for (size_t i : tw.values) add_secret_forms(st, args[i]);
  for (const auto& v : tw.joined) add_secret_forms(st, v);
}

void clear_secrets() {
  std::lock_guard<std::mutex> lock(secrets_mutex);
  store() = SecretStore{};
}

std::string mask_secrets(std::string text) {
  std::lock_guard<std::mutex> lock(secrets_mutex);
  const SecretStore& st = store();
  auto replace_all = [&](const std::string& from, const std::string& to) {
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
      text.replace(pos, from.size(), to);
      pos += to.size();
    }
  };
  for (const auto& [word, shown] : st.words) replace_all(word, shown);
  // Longest first, so a secret holding another is masked whole.
  for (const auto& f : st.forms)
    if (f.size() >= kSubstringMin) replace_all(f, "***");
  mask_header_echoes(text, st.forms);
  return text;
}

std::string masked_command_line(const std::vector<std::string>& args) {
  TokenWords tw = find_token_words(args);
  std::vector<std::string> shown = args;
  for (size_t i : tw.attached) shown[i] = shown[i].substr(0, shown[i].find('=')) + "=***";
  for (size_t i : tw.values) shown[i] = "***";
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
