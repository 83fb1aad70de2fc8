// Help and usage formatting for command-line option parsers, laid out the way
// Python's argparse lays them out (usage wrapping, sections, help column), so
// that help fragments cut from one parser's usage line line up under another's.
// The parser itself lives with its users; this part only knows what an option
// looks like in help, which keeps the host free of the system's parser.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/node.h"

namespace plindo::log::utils {

// Marker for "not shown": as an option's help it hides the option from usage
// and help; as a usage it suppresses the usage line; as a default it keeps the
// destination out of the parse result.
inline const std::string SUPPRESS = "==SUPPRESS==";

// How many values an option takes: exactly one (the default), a fixed count
// (0 for a flag), "*" (zero or more) or "+" (one or more).
class Nargs {
 public:
  enum class Kind { One, Count, ZeroOrMore, OneOrMore };

  Nargs() = default;
  Nargs(int count);                   // NOLINT: exactly `count` values
  Nargs(const char* pattern);         // NOLINT: "*" or "+"; anything else raises ValueError
  Nargs(const std::string& pattern);  // NOLINT

  Kind kind() const { return kind_; }
  int count() const { return count_; }  // for Kind::Count
  bool is_flag() const { return kind_ == Kind::Count && count_ == 0; }
  bool operator==(const Nargs& other) const = default;

 private:
  Kind kind_ = Kind::One;
  int count_ = 1;
};

// What formatting needs to know of one option.
struct ActionInfo {
  std::vector<std::string> option_strings;
  std::string dest;
  Nargs nargs;
  Node const_;
  Node default_;
  std::optional<std::vector<Node>> choices;
  bool required = false;
  std::optional<std::string> help;     // null: no help text; SUPPRESS: hidden
  std::optional<std::string> metavar;  // null: choices in braces, else dest upper-cased
};

// argparse's HelpFormatter. A parser makes one per output: it adds the usage,
// texts and sections, then takes format_help().
class HelpFormatter {
 public:
  // width null: the COLUMNS environment variable, else 80; minus 2. Not the
  // terminal's own width, so that help reads the same wherever it is made.
  explicit HelpFormatter(std::string prog, int indent_increment = 2, int max_help_position = 24,
                         std::optional<int> width = std::nullopt);
  virtual ~HelpFormatter();
  HelpFormatter(const HelpFormatter&) = delete;
  HelpFormatter& operator=(const HelpFormatter&) = delete;

  void start_section(const std::optional<std::string>& heading);
  void end_section();
  // Null and SUPPRESS add nothing.
  void add_text(const std::optional<std::string>& text);
  // usage null: built from the actions; SUPPRESS: no usage line. The actions
  // must outlive format_help().
  void add_usage(const std::optional<std::string>& usage, const std::vector<const ActionInfo*>& actions,
                 const std::optional<std::string>& prefix = std::nullopt);
  void add_argument(const ActionInfo& action);
  void add_arguments(const std::vector<const ActionInfo*>& actions);

  virtual std::string format_help();

  const std::string& prog() const { return prog_; }
  int width() const { return width_; }

 protected:
  // The overridable steps, named after argparse's.
  virtual std::string format_usage(const std::optional<std::string>& usage,
                                   const std::vector<const ActionInfo*>& actions,
                                   const std::optional<std::string>& prefix);
  virtual std::string format_actions_usage(const std::vector<const ActionInfo*>& actions);
  virtual std::string format_text(const std::string& text);
  virtual std::string format_action(const ActionInfo& action);
  virtual std::string format_action_invocation(const ActionInfo& action);
  virtual std::string format_args(const ActionInfo& action, const std::string& default_metavar);
  virtual std::string expand_help(const ActionInfo& action);
  virtual std::vector<std::string> split_lines(const std::string& text, int width);
  virtual std::string fill_text(const std::string& text, int width, const std::string& indent);
  virtual std::string metavar_for(const ActionInfo& action, const std::string& default_metavar);

  void indent();
  void dedent();
  int current_indent() const { return current_indent_; }
  // True once a section was started, i.e. when a whole help is being made
  // rather than a usage line alone.
  bool has_sections() const { return has_sections_; }

 private:
  struct Section;
  std::string prog_;
  int indent_increment_;
  int max_help_position_;
  int width_;
  int current_indent_ = 0;
  int action_max_length_ = 0;
  bool has_sections_ = false;
  std::unique_ptr<Section> root_;
  Section* current_;
};

// Makes a formatter for a program name; what a parser's formatter class is.
using FormatterClass = std::function<std::unique_ptr<HelpFormatter>(const std::string& prog)>;

template <class F>
FormatterClass formatter_class() {
  return [](const std::string& prog) -> std::unique_ptr<HelpFormatter> { return std::make_unique<F>(prog); };
}

// A formatter whose output other parsers can extend: the entries of `usages`
// follow the parser's usage line and the entries of `helps` follow its help,
// each list in order. The lists belong to the class, so every parser using it
// in the process shows the same extensions. Descriptions and epilogues keep
// their lines as written (examples, rules), as argparse's
// RawDescriptionHelpFormatter does; option help is wrapped as usual.
class ExtendableFormatter : public HelpFormatter {
 public:
  using HelpFormatter::HelpFormatter;

  static std::vector<std::string> usages;
  static std::vector<std::string> helps;

  std::string format_help() override;

 protected:
  std::string format_usage(const std::optional<std::string>& usage,
                           const std::vector<const ActionInfo*>& actions,
                           const std::optional<std::string>& prefix) override;
  std::string fill_text(const std::string& text, int width, const std::string& indent) override;
};

// Python's textwrap.wrap (hyphen-aware, long words broken): the lines of `text`
// at most `width` wide, the first prefixed by initial_indent, the rest by
// subsequent_indent.
std::vector<std::string> text_wrap(const std::string& text, int width, const std::string& initial_indent = "",
                                   const std::string& subsequent_indent = "");

}  // namespace plindo::log::utils
