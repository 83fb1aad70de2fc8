/*
 * Lays out command-line usage and help text in argparse's style. A HelpFormatter collects
 * closures, not text, into a tree of Sections as start_section, end_section and the add_* calls
 * arrive, and nothing is rendered until format_help runs the root's closures. Each section closure
 * re-applies the indentation its items had when they were added. add_argument records the widest
 * invocation seen, and format_action reads that width only at render time to place the help
 * column. Usage lines are wrapped with usage_parts, and help text is wrapped with text_wrap, a
 * port of textwrap. ExtendableFormatter appends usage and help fragments shared by the whole class
 * and keeps description lines as written.
 */
#include "host/help_formatter.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>

#include "host/error.h"

namespace plindo::log::utils {

namespace {

// Lengths count characters, not bytes, so that UTF-8 help texts line up.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Counts only bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é" (C3 A9) counts as 1.
int text_len(const std::string& s) {
  int n = 0;
  for (unsigned char c : s) n += is_continuation(c) ? 0 : 1;
  return n;
}

// Byte offset of the first `chars` characters of s.
size_t char_offset(const std::string& s, int chars) {
  // Stops on the lead byte of character chars+1, so the continuation bytes of the last counted
  // character are included. For "aé b" and chars=2 it returns 3, the index of the blank. When s is
  // shorter than chars, it returns s.size().
  size_t i = 0;
  int seen = 0;
  while (i < s.size()) {
    if (!is_continuation(static_cast<unsigned char>(s[i]))) {
      if (seen == chars) break;
      ++seen;
    }
    ++i;
  }
  return i;
}

// Clamping to zero keeps a negative width from turning into a huge size_t count.
std::string spaces(int n) { return std::string(static_cast<size_t>(std::max(n, 0)), ' '); }

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// \w of a Unicode regex: letters, digits, underscore; any non-ASCII byte is
// taken for part of a letter.
bool is_word(char c) {
  // Every byte of a multibyte character, lead and continuation alike, counts as a word byte here.
  auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || std::isalnum(u) || c == '_';
}
// Digits are excluded, but the underscore and non-ASCII bytes still count as letters.
bool is_letter(char c) { return is_word(c) && !std::isdigit(static_cast<unsigned char>(c)); }
// A dash run only splits off as an em-dash when one of these characters comes before it.
bool is_word_punct(char c) {
  return is_word(c) || c == '!' || c == '"' || c == '\'' || c == '&' || c == '.' || c == ',' || c == '?';
}

// Every run of white space becomes one blank; the ends are trimmed.
std::string collapse_whitespace(const std::string& text) {
  // pending records white space seen since the last kept character. The blank is emitted only
  // before the next kept character and only once out is non-empty, so "  a \n b  " becomes "a b".
  std::string out;
  bool pending = false;
  for (char c : text) {
    if (is_ws(c)) {
      pending = true;
      continue;
    }
    if (pending && !out.empty()) out += ' ';
    pending = false;
    out += c;
  }
  return out;
}

std::string strip_newlines(const std::string& s) {
  // Only '\n' is trimmed, and spaces are kept. Text made only of newlines gives "".
  size_t b = s.find_first_not_of('\n');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of('\n');
  return s.substr(b, e - b + 1);
}

// Python's re.sub(r'\n\n\n+', '\n\n', s).
std::string collapse_long_breaks(const std::string& s) {
  // A run of three or more newlines becomes two, and shorter runs are kept, so "a\n\n\n\nb"
  // becomes "a\n\nb".
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\n') {
      size_t j = i;
      while (j < s.size() && s[j] == '\n') ++j;
      out.append(j - i >= 3 ? 2 : j - i, '\n');
      i = j;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Python's "%(name)s" formatting with a fixed set of names; "%%" gives "%".
// What it does not know it leaves as written rather than failing on a help
// text that happens to hold a percent sign.
std::string percent_format(const std::string& text, const std::map<std::string, Node>& params) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    // A '%' that ends the text is copied as is.
    if (c != '%' || i + 1 >= text.size()) {
      out += c;
      ++i;
      continue;
    }
    if (text[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    if (text[i + 1] == '(') {
      // The name ends at the first ')'. Unless that ')' is followed by 's' or 'r' and the name is
      // a known parameter, only the '%' is copied and scanning resumes on the next byte. So
      // "%(x)d" and "100%" come out unchanged, while "%(prog)s" with prog "tool" gives "tool".
      size_t close = text.find(')', i + 2);
      if (close != std::string::npos && close + 1 < text.size() &&
          (text[close + 1] == 's' || text[close + 1] == 'r')) {
        auto it = params.find(text.substr(i + 2, close - i - 2));
        if (it != params.end()) {
          out += text[close + 1] == 's' ? it->second.str() : it->second.repr();
          i = close + 2;
          continue;
        }
      }
    }
    out += c;
    ++i;
  }
  return out;
}

// The cleanups argparse applies to a joined usage: no blank after an opening
// or before a closing bracket, no empty brackets.
std::string clean_brackets(const std::string& text) {
  // Three passes run in order. The first drops one blank after '[' or '('. The second drops a
  // blank before ']' or ')'. The third removes an opener followed only by blanks and a closer. The
  // result is then trimmed, so "[ -v ]" gives "[-v]" and "[ ]" disappears.
  auto is_open = [](char c) { return c == '[' || c == '('; };
  auto is_close = [](char c) { return c == ']' || c == ')'; };
  std::string a;
  for (size_t i = 0; i < text.size(); ++i) {
    a += text[i];
    if (is_open(text[i]) && i + 1 < text.size() && text[i + 1] == ' ') ++i;
  }
  std::string b;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == ' ' && i + 1 < a.size() && is_close(a[i + 1])) {
      b += a[i + 1];
      ++i;
    } else {
      b += a[i];
    }
  }
  std::string c;
  for (size_t i = 0; i < b.size(); ++i) {
    if (is_open(b[i])) {
      size_t j = i + 1;
      while (j < b.size() && b[j] == ' ') ++j;
      if (j < b.size() && is_close(b[j])) {
        i = j;
        continue;
      }
    }
    c += b[i];
  }
  size_t s = c.find_first_not_of(" \t\n\r\v\f");
  if (s == std::string::npos) return "";
  size_t e = c.find_last_not_of(" \t\n\r\v\f");
  return c.substr(s, e - s + 1);
}

// re.findall(r'\(.*?\)+(?=\s|$)|\[.*?\]+(?=\s|$)|\S+', text): the parts of a
// usage that wrapping keeps together.
std::vector<std::string> usage_parts(const std::string& text) {
  // A part starting with '(' or '[' runs, on the same line, to the first close character of that
  // kind whose run of closers ends at white space or the end. Because of this, "[--out FILE] pos"
  // yields "[--out FILE]" and "pos", and "[-a [B ...]]" stays whole. With no such closer the part
  // is the plain non-blank run.
  std::vector<std::string> parts;
  size_t n = text.size();
  size_t p = 0;
  while (p < n) {
    if (is_ws(text[p])) {
      ++p;
      continue;
    }
    size_t end = std::string::npos;
    if (text[p] == '(' || text[p] == '[') {
      char close = text[p] == '(' ? ')' : ']';
      for (size_t q = p + 1; q < n && text[q] != '\n'; ++q) {
        if (text[q] != close) continue;
        size_t r = q;
        while (r < n && text[r] == close) ++r;
        if (r == n || is_ws(text[r])) {
          end = r;
          break;
        }
      }
    }
    if (end == std::string::npos) {
      end = p;
      while (end < n && !is_ws(text[end])) ++end;
    }
    parts.push_back(text.substr(p, end - p));
    p = end;
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// COLUMNS is used only when the whole string parses as an integer from 1 to 99999. Otherwise 80 is
// used, and 2 is then subtracted: unset gives 78, "120" gives 118, and "12x" gives 78.
int default_width() {
  int columns = 0;
  if (const char* env = std::getenv("COLUMNS")) {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && v > 0 && v < 100000) columns = static_cast<int>(v);
  }
  if (columns <= 0) columns = 80;
  return columns - 2;
}

// textwrap's chunks: runs of blanks, and words split after hyphens that join
// letters and before em-dashes.
std::vector<std::string> split_chunks(const std::string& text) {
  // Produces three kinds of chunk: runs of white space; runs of two or more dashes that follow a
  // word or punctuation character and precede a word character; and words. A word ends at white
  // space, just after a hyphen with two letters on each side, or just before a dash run. So
  // "well-known fact" gives "well-", "known", " ", "fact", "a--b" gives "a", "--", "b", and
  // "x-ray" stays one chunk.
  std::vector<std::string> chunks;
  size_t n = text.size();
  auto at = [&](size_t k) -> char { return k < n ? text[k] : '\0'; };
  size_t i = 0;
  while (i < n) {
    if (is_ws(text[i])) {
      size_t j = i;
      while (j < n && is_ws(text[j])) ++j;
      chunks.push_back(text.substr(i, j - i));
      i = j;
      continue;
    }
    if (text[i] == '-' && i > 0 && is_word_punct(text[i - 1])) {
      size_t j = i;
      while (j < n && text[j] == '-') ++j;
      if (j - i >= 2 && j < n && is_word(text[j])) {
        chunks.push_back(text.substr(i, j - i));
        i = j;
        continue;
      }
    }
    size_t k = i + 1;
    size_t end = n;
    for (;; ++k) {
      if (k >= n || is_ws(text[k])) {
        end = k;
        break;
      }
      if (text[k] == '-') {
        bool behind = (k >= 2 && is_letter(text[k - 2]) && is_letter(text[k - 1])) ||
                      (k >= 3 && is_letter(text[k - 3]) && text[k - 2] == '-' && is_letter(text[k - 1]));
        bool ahead =
            is_letter(at(k + 1)) && (is_letter(at(k + 2)) || (at(k + 2) == '-' && is_letter(at(k + 3))));
        if (behind && ahead) {
          end = k + 1;
          break;
        }
        // Reading k-1 is in range because k starts at i+1.
        if (is_word_punct(text[k - 1]) && at(k + 1) == '-') {
          size_t j = k;
          while (j < n && text[j] == '-') ++j;
          if (j < n && is_word(text[j])) {
            end = k;
            break;
          }
        }
      }
    }
    chunks.push_back(text.substr(i, end - i));
    i = end;
  }
  return chunks;
}

// The empty string also counts as blank.
bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return is_ws(c); });
}

}  // namespace

// ---------------------------------------------------------------- Nargs

Nargs::Nargs(int count) : kind_(Kind::Count), count_(count) {
  // A count of 0 makes the option a flag, and a negative count is rejected.
  if (count < 0) throw ValueError("invalid nargs value: " + std::to_string(count));
}

Nargs::Nargs(const char* pattern) : Nargs(std::string(pattern)) {}

// Only "*" and "+" are accepted here, and any other string, such as "?", throws ValueError.
Nargs::Nargs(const std::string& pattern) {
  if (pattern == "*") {
    kind_ = Kind::ZeroOrMore;
  } else if (pattern == "+") {
    kind_ = Kind::OneOrMore;
  } else {
    throw ValueError("invalid nargs value: " + py_repr_str(pattern));
  }
}

// ---------------------------------------------------------------- text_wrap

std::vector<std::string> text_wrap(const std::string& text, int width, const std::string& initial_indent,
                                   const std::string& subsequent_indent) {
  // Each tab pads to the next multiple of 8, counted in characters since the last line break, so
  // "ab\tc" becomes "ab" plus six blanks plus "c". A '\n' or '\r' becomes one blank and resets the
  // column, and '\v' or '\f' becomes a blank.
  if (width <= 0) throw ValueError("invalid width " + std::to_string(width) + " (must be > 0)");
  // Tabs expand to the next multiple of 8, then every white space is a blank.
  std::string munged;
  int col = 0;
  for (char c : text) {
    if (c == '\t') {
      int pad = 8 - col % 8;
      munged.append(static_cast<size_t>(pad), ' ');
      col += pad;
    } else if (c == '\n' || c == '\r') {
      munged += ' ';
      col = 0;
    } else {
      munged += is_ws(c) ? ' ' : c;
      if (!is_continuation(static_cast<unsigned char>(c))) ++col;
    }
  }
  std::vector<std::string> chunks = split_chunks(munged);
  // Chunks are reversed so that back() is the next chunk and taking it costs a pop_back.
  std::reverse(chunks.begin(), chunks.end());
  std::vector<std::string> lines;
  while (!chunks.empty()) {
    std::vector<std::string> cur;
    int cur_len = 0;
    const std::string& indent = lines.empty() ? initial_indent : subsequent_indent;
    int avail = width - text_len(indent);
    // A leading blank chunk is dropped on every line but the first, so the first line keeps its
    // leading white space.
    if (blank(chunks.back()) && !lines.empty()) chunks.pop_back();
    while (!chunks.empty()) {
      int l = text_len(chunks.back());
      // Chunks are filled greedily, taking each one while the running character count stays within
      // avail.
      if (cur_len + l > avail) break;
      cur.push_back(chunks.back());
      chunks.pop_back();
      cur_len += l;
    }
    // This branch is reached only when the next chunk alone is wider than the line. space_left
    // falls back to 1 when the indent leaves no room, so the loop still advances.
    if (!chunks.empty() && text_len(chunks.back()) > avail) {
      // A word longer than a line: break it, after its last hyphen when one fits.
      int space_left = avail < 1 ? 1 : avail - cur_len;
      std::string& chunk = chunks.back();
      size_t end = char_offset(chunk, space_left);
      if (text_len(chunk) > space_left) {
        // The cut moves back to just after the last hyphen that fits, provided some non-dash byte
        // comes before it. With avail 8 and chunk "x-raymachine", the line gets "x-" and
        // "raymachine" stays; on the next line it is cut to "raymachi", leaving "ne".
        size_t hyphen = chunk.rfind('-', end == 0 ? 0 : end - 1);
        if (hyphen != std::string::npos && hyphen > 0 && hyphen < end &&
            chunk.find_first_not_of('-') < hyphen) {
          end = hyphen + 1;
        }
      }
      cur.push_back(chunk.substr(0, end));
      // The rest of the chunk stays at back() and starts the next line. When cur already fills the
      // line, end is 0, so an empty piece is added and the whole word moves down.
      chunk = chunk.substr(end);
      cur_len = 0;
      for (auto& c : cur) cur_len += text_len(c);
    }
    // A trailing blank chunk is dropped so lines never end in spaces, and a line left empty is not
    // emitted.
    if (!cur.empty() && blank(cur.back())) cur.pop_back();
    if (!cur.empty()) lines.push_back(indent + join(cur, ""));
  }
  return lines;
}

// ---------------------------------------------------------------- HelpFormatter

struct HelpFormatter::Section {
  // The items are closures run at format time. children owns the subsections, while the closure a
  // section adds to its parent reaches it by raw pointer, and parent lets end_section step back
  // up.
  Section* parent = nullptr;
  std::optional<std::string> heading;
  std::vector<std::function<std::string()>> items;
  std::vector<std::unique_ptr<Section>> children;
};

HelpFormatter::HelpFormatter(std::string prog, int indent_increment, int max_help_position,
                             std::optional<int> width)
    : prog_(std::move(prog)),
      indent_increment_(indent_increment),
      width_(width ? *width : default_width()),
      root_(std::make_unique<Section>()),
      current_(root_.get()) {
  // The help column is capped at width minus 20, but never below twice the indent step. Width 78
  // gives min(24, 58) = 24, and width 30 gives min(24, max(10, 4)) = 10.
  max_help_position_ = std::min(max_help_position, std::max(width_ - 20, indent_increment * 2));
}

HelpFormatter::~HelpFormatter() = default;

void HelpFormatter::indent() { current_indent_ += indent_increment_; }

void HelpFormatter::dedent() {
  current_indent_ -= indent_increment_;
  // This throws when the indent would drop below zero, for example on an end_section without a
  // matching start_section.
  if (current_indent_ < 0) throw RuntimeError("Indent decreased below 0.");
}

void HelpFormatter::start_section(const std::optional<std::string>& heading) {
  has_sections_ = true;
  // The indent happens now so that add_argument measures this section's arguments at the section's
  // depth.
  indent();
  auto section = std::make_unique<Section>();
  section->parent = current_;
  section->heading = heading;
  Section* s = section.get();
  current_->children.push_back(std::move(section));
  current_->items.push_back([this, s] {
    std::function<std::string(Section*)> format = [this, &format](Section* sec) -> std::string {
      // At format time the indent is re-applied around the section's own items, so nested items
      // render at the depth they were added at. The heading is then written at the parent's depth.
      if (sec->parent) indent();
      std::string item_help;
      for (auto& item : sec->items) {
        std::string part = item();
        if (part != SUPPRESS) item_help += part;
      }
      if (sec->parent) dedent();
      // A section whose items all render empty produces nothing, so it leaves no heading.
      if (item_help.empty()) return "";
      std::string heading;
      if (sec->heading && *sec->heading != SUPPRESS)
        heading = spaces(current_indent_) + *sec->heading + ":\n";
      // The newlines around a section can stack into blank lines, and format_help later squeezes
      // them to one.
      return "\n" + heading + item_help + "\n";
    };
    return format(s);
  });
  // Every later add_* call goes into this section until end_section.
  current_ = s;
}

void HelpFormatter::end_section() {
  // At the root this stays at the root, but dedent still runs and throws on an unmatched call.
  current_ = current_->parent ? current_->parent : root_.get();
  dedent();
}

void HelpFormatter::add_text(const std::optional<std::string>& text) {
  if (!text || *text == SUPPRESS) return;
  std::string t = *text;
  // The text is copied now but formatted only at render time, at the indent current then.
  current_->items.push_back([this, t] { return format_text(t); });
}

void HelpFormatter::add_usage(const std::optional<std::string>& usage,
                              const std::vector<const ActionInfo*>& actions,
                              const std::optional<std::string>& prefix) {
  if (usage && *usage == SUPPRESS) return;
  // Only the pointers are copied, so the ActionInfo objects must still exist when format_help
  // runs.
  current_->items.push_back([this, usage, actions, prefix] { return format_usage(usage, actions, prefix); });
}

void HelpFormatter::add_argument(const ActionInfo& action) {
  if (action.help && *action.help == SUPPRESS) return;
  // The widest invocation plus its indent is kept; "-o FILE, --output FILE" (22 characters) at
  // indent 2 gives 24. Because format_action reads this value only when rendering, every argument
  // added before format_help counts.
  int invocation_length = text_len(format_action_invocation(action));
  action_max_length_ = std::max(action_max_length_, invocation_length + current_indent_);
  const ActionInfo* a = &action;
  current_->items.push_back([this, a] { return format_action(*a); });
}

void HelpFormatter::add_arguments(const std::vector<const ActionInfo*>& actions) {
  for (const auto* a : actions) add_argument(*a);
}

std::string HelpFormatter::format_help() {
  std::string help;
  for (auto& item : root_->items) {
    std::string part = item();
    if (part != SUPPRESS) help += part;
  }
  // Non-empty help keeps no leading or trailing newlines and no more than one blank line in a row,
  // and ends with exactly one newline.
  if (!help.empty()) help = strip_newlines(collapse_long_breaks(help)) + "\n";
  return help;
}

std::string HelpFormatter::format_usage(const std::optional<std::string>& usage_opt,
                                        const std::vector<const ActionInfo*>& actions,
                                        const std::optional<std::string>& prefix_opt) {
  std::string prefix = prefix_opt ? *prefix_opt : "usage: ";
  std::string usage;
  if (usage_opt) {
    // A usage given explicitly only has %(prog)s substituted, and it is never wrapped.
    usage = percent_format(*usage_opt, {{"prog", Node(prog_)}});
  } else if (actions.empty()) {
    usage = prog_;
  } else {
    const std::string& prog = prog_;
    std::vector<const ActionInfo*> optionals, positionals;
    // Optionals are listed before positionals whatever order the actions came in.
    for (const auto* a : actions) (a->option_strings.empty() ? positionals : optionals).push_back(a);
    std::vector<const ActionInfo*> all = optionals;
    all.insert(all.end(), positionals.begin(), positionals.end());
    std::string action_usage = format_actions_usage(all);
    usage = action_usage.empty() ? prog : prog + " " + action_usage;

    int text_width = width_ - current_indent_;
    // Wrapping happens only when prefix plus usage exceed the width left after the current indent.
    if (text_len(prefix) + text_len(usage) > text_width) {
      std::vector<std::string> opt_parts = usage_parts(format_actions_usage(optionals));
      std::vector<std::string> pos_parts = usage_parts(format_actions_usage(positionals));

      auto get_lines = [&](const std::vector<std::string>& parts, const std::string& indent,
                           const std::optional<std::string>& pfx) {
        std::vector<std::string> lines;
        std::vector<std::string> line;
        // Each part adds its length plus 1 for its separator, so the count starts one short. A
        // line breaks only when it is non-empty, so a part wider than the width gets a line to
        // itself.
        int line_len = (pfx ? text_len(*pfx) : text_len(indent)) - 1;
        for (const auto& part : parts) {
          if (line_len + 1 + text_len(part) > text_width && !line.empty()) {
            lines.push_back(indent + join(line, " "));
            line.clear();
            line_len = text_len(indent) - 1;
          }
          line.push_back(part);
          line_len += text_len(part) + 1;
        }
        if (!line.empty()) lines.push_back(indent + join(line, " "));
        // The prefix and prog are printed ahead of the first line, so its indent is removed.
        if (pfx && !lines.empty()) lines[0] = lines[0].substr(indent.size());
        return lines;
      };

      std::vector<std::string> lines;
      // When prefix and prog fit in three quarters of the width, continuation lines align after
      // prog. For width 78, "usage: " (7) plus "tool" (4) gives 11, which is at most 58.5, so the
      // indent is 12 blanks. Otherwise prog gets a line of its own.
      if (text_len(prefix) + text_len(prog) <= 0.75 * text_width) {
        std::string indent = spaces(text_len(prefix) + text_len(prog) + 1);
        if (!opt_parts.empty()) {
          std::vector<std::string> parts{prog};
          parts.insert(parts.end(), opt_parts.begin(), opt_parts.end());
          lines = get_lines(parts, indent, prefix);
          // Positionals always start on a new line below the optionals.
          auto more = get_lines(pos_parts, indent, std::nullopt);
          lines.insert(lines.end(), more.begin(), more.end());
        } else if (!pos_parts.empty()) {
          std::vector<std::string> parts{prog};
          parts.insert(parts.end(), pos_parts.begin(), pos_parts.end());
          lines = get_lines(parts, indent, prefix);
        } else {
          lines = {prog};
        }
      } else {
        std::string indent = spaces(text_len(prefix));
        std::vector<std::string> parts = opt_parts;
        parts.insert(parts.end(), pos_parts.begin(), pos_parts.end());
        lines = get_lines(parts, indent, std::nullopt);
        // When everything does not fit on one line, optionals and positionals are wrapped as
        // separate blocks.
        if (lines.size() > 1) {
          lines = get_lines(opt_parts, indent, std::nullopt);
          auto more = get_lines(pos_parts, indent, std::nullopt);
          lines.insert(lines.end(), more.begin(), more.end());
        }
        lines.insert(lines.begin(), prog);
      }
      usage = join(lines, "\n");
    }
  }
  // Every usage ends with a blank line.
  return prefix + usage + "\n\n";
}

// Hidden actions are skipped. A positional shows its args with dest as metavar; an optional shows
// only its first option string, alone if it is a flag. An optional that is not required goes in
// brackets, so "-o" with dest "out" gives "[-o OUT]".
std::string HelpFormatter::format_actions_usage(const std::vector<const ActionInfo*>& actions) {
  std::vector<std::string> parts;
  for (const auto* a : actions) {
    if (a->help && *a->help == SUPPRESS) continue;
    std::string part;
    if (a->option_strings.empty()) {
      part = format_args(*a, a->dest);
    } else {
      const std::string& option_string = a->option_strings[0];
      if (a->nargs.is_flag()) {
        part = option_string;
      } else {
        part = option_string + " " + format_args(*a, upper(a->dest));
      }
      if (!a->required) part = "[" + part + "]";
    }
    parts.push_back(part);
  }
  return clean_brackets(join(parts, " "));
}

std::string HelpFormatter::format_text(const std::string& text_in) {
  std::string text = text_in;
  // Percent formatting runs only when "%(prog)" appears, so "%%" in other texts is left alone.
  if (text.find("%(prog)") != std::string::npos) text = percent_format(text, {{"prog", Node(prog_)}});
  int text_width = std::max(width_ - current_indent_, 11);
  return fill_text(text, text_width, spaces(current_indent_)) + "\n\n";
}

std::string HelpFormatter::format_action(const ActionInfo& action) {
  // With a widest invocation of 16 and a cap of 24, help starts at column 18, and action_width at
  // indent 2 is 14. "-v, --verbose" (13) is padded to 14 plus two blanks, so the help shares its
  // line. A longer header takes its own line and the help starts below at help_position.
  int help_position = std::min(action_max_length_ + 2, max_help_position_);
  int help_width = std::max(width_ - help_position, 11);
  int action_width = help_position - current_indent_ - 2;
  std::string action_header = format_action_invocation(action);
  bool has_help = action.help && !action.help->empty();
  int indent_first = 0;

  if (!has_help) {
    action_header = spaces(current_indent_) + action_header + "\n";
  } else if (text_len(action_header) <= action_width) {
    action_header =
        spaces(current_indent_) + action_header + spaces(action_width - text_len(action_header)) + "  ";
    indent_first = 0;
  } else {
    action_header = spaces(current_indent_) + action_header + "\n";
    indent_first = help_position;
  }

  std::string out = action_header;
  // Help made only of white space adds no lines, and the header is just closed with a newline.
  if (has_help && !collapse_whitespace(*action.help).empty()) {
    std::string help_text = expand_help(action);
    if (!help_text.empty()) {
      std::vector<std::string> help_lines = split_lines(help_text, help_width);
      if (!help_lines.empty()) {
        out += spaces(indent_first) + help_lines[0] + "\n";
        for (size_t i = 1; i < help_lines.size(); ++i) out += spaces(help_position) + help_lines[i] + "\n";
      } else if (out.back() != '\n') {
        out += "\n";
      }
    }
  } else if (out.back() != '\n') {
    out += "\n";
  }
  return out;
}

std::string HelpFormatter::format_action_invocation(const ActionInfo& action) {
  // A positional shows its metavar, its choices in braces, or dest as written, which is not
  // upper-cased.
  if (action.option_strings.empty()) return metavar_for(action, action.dest);
  std::vector<std::string> parts;
  // A flag lists its option strings. Any other option repeats the args after each one, as in "-o
  // FILE, --output FILE".
  if (action.nargs.is_flag()) {
    parts = action.option_strings;
  } else {
    std::string args = format_args(action, upper(action.dest));
    for (const auto& o : action.option_strings) parts.push_back(o + " " + args);
  }
  return join(parts, ", ");
}

std::string HelpFormatter::metavar_for(const ActionInfo& action, const std::string& default_metavar) {
  // A metavar takes precedence over choices, and choices give "{a,b}".
  if (action.metavar) return *action.metavar;
  if (action.choices) {
    std::vector<std::string> strs;
    for (const auto& c : *action.choices) strs.push_back(c.str());
    return "{" + join(strs, ",") + "}";
  }
  return default_metavar;
}

std::string HelpFormatter::format_args(const ActionInfo& action, const std::string& default_metavar) {
  std::string m = metavar_for(action, default_metavar);
  switch (action.nargs.kind()) {
    case Nargs::Kind::One:
      return m;
    case Nargs::Kind::ZeroOrMore:
      return "[" + m + " ...]";
    case Nargs::Kind::OneOrMore:
      return m + " [" + m + " ...]";
    case Nargs::Kind::Count: {
      // A count repeats the metavar, so 2 with "X" gives "X X"; for zero-or-more the result is "[X
      // ...]", and for one-or-more it is "X [X ...]".
      std::vector<std::string> ms(static_cast<size_t>(action.nargs.count()), m);
      return join(ms, " ");
    }
  }
  return m;
}

std::string HelpFormatter::expand_help(const ActionInfo& action) {
  std::map<std::string, Node> params;
  params["prog"] = Node(prog_);
  params["dest"] = Node(action.dest);
  params["option_strings"] = Node::string_list(action.option_strings);
  params["required"] = Node(action.required);
  params["help"] = action.help ? Node(*action.help) : Node();
  params["metavar"] = action.metavar ? Node(*action.metavar) : Node();
  params["const"] = action.const_;
  params["default"] = action.default_;
  if (action.choices) {
    std::vector<std::string> strs;
    for (const auto& c : *action.choices) strs.push_back(c.str());
    params["choices"] = Node(join(strs, ", "));
  } else {
    params["choices"] = Node();
  }
  // Any parameter whose value is the SUPPRESS string is dropped, so a "%(default)s" that refers to
  // it stays in the help as written.
  for (auto it = params.begin(); it != params.end();) {
    if (it->second.is_str() && it->second.as_str() == SUPPRESS) {
      it = params.erase(it);
    } else {
      ++it;
    }
  }
  return percent_format(action.help ? *action.help : "", params);
}

std::vector<std::string> HelpFormatter::split_lines(const std::string& text, int width) {
  // White space is collapsed first, so line breaks written in option help are not kept.
  return text_wrap(collapse_whitespace(text), width);
}

std::string HelpFormatter::fill_text(const std::string& text, int width, const std::string& indent) {
  // The whole text becomes one paragraph, and each wrapped line gets the indent.
  return join(text_wrap(collapse_whitespace(text), width, indent, indent), "\n");
}

// ---------------------------------------------------------------- ExtendableFormatter

std::vector<std::string> ExtendableFormatter::usages;
// Both lists are static, so they are shared by every ExtendableFormatter in the process.
std::vector<std::string> ExtendableFormatter::helps;

std::string ExtendableFormatter::format_usage(const std::optional<std::string>& usage,
                                              const std::vector<const ActionInfo*>& actions,
                                              const std::optional<std::string>& prefix) {
  std::string text = HelpFormatter::format_usage(usage, actions, prefix);
  // The fragments are appended with no separator between them, so each must bring its own line
  // breaks.
  if (usages.empty()) return text;
  // The base ends the usage with a blank line; the fragments go before it.
  while (!text.empty() && text.back() == '\n') text.pop_back();
  for (const auto& u : usages) text += u;
  return text + "\n\n";
}

// The width is ignored here. Each line keeps its own ending ("\r\n" as a pair, or a lone '\r' or
// '\n') and gets the indent in front, so "a\nb" with indent "  " gives "  a\n  b".
std::string ExtendableFormatter::fill_text(const std::string& text, int, const std::string& indent) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find_first_of("\r\n", i);
    if (end == std::string::npos) {
      out += indent + text.substr(i);
      break;
    }
    size_t next = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    out += indent + text.substr(i, next - i);
    i = next;
  }
  return out;
}

// Each non-empty entry of helps follows a newline, which makes a blank line because the base help
// ends with '\n'. An entry without a trailing newline gets one.
std::string ExtendableFormatter::format_help() {
  std::string help = HelpFormatter::format_help();
  // A usage line alone (format_usage, print_usage) gets no help texts.
  if (!has_sections()) return help;
  for (const auto& h : helps) {
    if (h.empty()) continue;
    help += "\n" + h;
    if (help.back() != '\n') help += "\n";
  }
  return help;
}

}  // namespace plindo::log::utils
