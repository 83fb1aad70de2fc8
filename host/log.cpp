/*
 * Builds a logging layer modelled on Python's on top of log4cxx: level numbers are scaled into
 * log4cxx levels, handlers wrap appenders (screen, task log file, memory), and Logger wraps a
 * log4cxx logger. It also formats tracebacks, draws banners and filters warnings. Setup is lazy
 * through ensure_initialised, and the root logger is set to WARNING during static initialisation.
 * A pthread_atfork hook flushes before fork and lets the task log handler move a child to its own
 * file, named by a pending ForkLogfileScope or by the fork pattern. Guarded appenders catch write
 * errors and report the first one once per activation.
 */
#include "host/log.h"

// pcre2.h needs the code unit width before it is included; 8 selects the byte-string variants of
// the functions used below.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <log4cxx/appenderskeleton.h>
#include <log4cxx/consoleappender.h>
#include <log4cxx/fileappender.h>
#include <log4cxx/helpers/loglog.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/spi/loggerrepository.h>
#include <log4cxx/spi/loggingevent.h>
#include <pcre2.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <type_traits>

#include "host/error.h"

namespace plindo::log {

namespace {

// Timestamp with milliseconds, the level name padded to 8, the logger name, then the message.
const char* const kPattern = "%d{yyyy-MM-dd HH:mm:ss,SSS}: %-8p: %c: %m%n";

// log4cxx levels are Python's numbers times a thousand, so numbers between
// the named levels keep their order.
constexpr int kScale = 1000;

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

void ensure_initialised() {
  // A function-local static runs its initialiser once, even when several threads call at the same
  // time.
  static const bool done = [] {
    // No configuration files are looked for: everything is set up in code.
    log4cxx::LogManager::getLoggerRepository()->setConfigured(true);
    log4cxx::helpers::LogLog::setQuietMode(true);
    return true;
  }();
  (void)done;
}

// Each level number gets one log4cxx Level object, made on first use and cached under the mutex,
// so repeated calls share it. The syslog value comes from the nearest named level at or below the
// number: a number between INFO and WARNING gets INFO's 6.
log4cxx::LevelPtr to_l4(int level) {
  static std::mutex mu;
  static std::map<int, log4cxx::LevelPtr> cache;
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache.find(level);
  if (it != cache.end()) return it->second;
  int syslog = level >= CRITICAL ? 2 : level >= ERROR ? 3 : level >= WARNING ? 4 : level >= INFO ? 6 : 7;
  auto l = std::make_shared<log4cxx::Level>(level * kScale, level_name(level), syslog);
  cache[level] = l;
  return l;
}

// A null level or one that is not positive, such as log4cxx's ALL used for NOTSET thresholds,
// reads as NOTSET; anything else is divided by kScale, dropping any remainder.
int from_l4(const log4cxx::LevelPtr& l) {
  if (!l) return NOTSET;
  int v = l->toInt();
  if (v <= 0) return NOTSET;
  return v / kScale;
}

log4cxx::LayoutPtr make_layout() { return std::make_shared<log4cxx::PatternLayout>(kPattern); }

// Set once the managed handlers exist, so that fork hooks never create them.
ManagedHandlers* g_managed = nullptr;

// Flushes before fork so that buffered output is not copied into the child and written twice;
// errors are swallowed because the hook has no caller that could handle them.
void prepare_fork() {
  try {
    flush_all();
  } catch (...) {
  }
  std::fflush(nullptr);
}

void child_after_fork() {
  // Does nothing until managed_handlers has created the handlers.
  if (g_managed && g_managed->tasklog) g_managed->tasklog->after_fork_in_child();
}

// Registers the fork hooks once per process, during static initialisation.
[[maybe_unused]] const int g_atfork_registered = [] {
  pthread_atfork(&prepare_fork, nullptr, &child_after_fork);
  return 0;
}();

std::string sanitise_file_name(std::string name) {
  std::replace(name.begin(), name.end(), '/', '_');
  name.erase(std::remove(name.begin(), name.end(), '\0'), name.end());
  // '/' becomes '_' and NULs are dropped, so "../x" becomes ".._x"; "", "." and ".." get a leading
  // "_", so the name stays inside the log directory.
  if (name.empty() || name == "." || name == "..") name = "_" + name;
  return name;
}

// Fills {parent} and {pid} in one pass, so a parent name that happens to hold
// "{pid}" stays as it is.
std::string fill_pattern(const std::string& pattern, const std::string& parent, const std::string& pid) {
  std::string out;
  for (size_t pos = 0; pos < pattern.size();) {
    // Example: pattern "{parent}-{pid}", parent "run{pid}" and pid 42 give "run{pid}-42", because
    // text that has been filled in is never scanned again.
    if (pattern.compare(pos, 8, "{parent}") == 0) {
      out += parent;
      pos += 8;
    } else if (pattern.compare(pos, 5, "{pid}") == 0) {
      out += pid;
      pos += 5;
    } else {
      out += pattern[pos++];
    }
  }
  return out;
}

// Why a write failed, from log4cxx's text for it ("IO Exception : status
// code = 28(No space left on device)" names the system's error number).
std::string write_error_reason(const std::exception_ptr& error) {
  std::string text = "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  const std::string key = "status code = ";
  auto at = text.find(key);
  if (at != std::string::npos) {
    // atoi reads the digits after the key, so "28(No space left on device)" gives 28, and strerror
    // turns that into the system's wording.
    int code = std::atoi(text.c_str() + at + key.size());
    // Larger numbers are the library's own codes, not the system's.
    if (code > 0 && code < 20000) return std::strerror(code);
  }
  return text;
}

// A log4cxx writer appender whose write errors never reach the code that
// logged: log4cxx throws them (a full disk, a file on /dev/full) out of the
// logging call, so a tear-down could stop at its first log line. The first
// error is reported once on standard error, naming where the records go;
// later ones are dropped silently, and the record is lost either way.
// Re-activating the appender (a new file, the task log of a forked child)
// reports again.
template <class Base>
class Guarded : public Base {
 public:
  using Base::Base;

  void activateOptions(log4cxx::helpers::Pool& pool) override {
    // Cleared before the base opens the new target, so a new file or a child's task log reports
    // its first failure once again.
    reported_ = false;
    Base::activateOptions(pool);
  }

 protected:
  void subAppend(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool& pool) override {
    try {
      Base::subAppend(event, pool);
    } catch (...) {
      // Every failure drops the record; only the first one after activation is reported.
      if (reported_) return;
      reported_ = true;
      try {
        std::string reason = write_error_reason(std::current_exception());
        std::fprintf(stderr,
                     "Cannot write to %s: %s. Log records that cannot be written there are dropped.\n",
                     where().c_str(), reason.c_str());
        std::fflush(stderr);
      } catch (...) {
      }
    }
  }

 private:
  std::string where() const {
    // Chosen at compile time, since only FileAppender has getFile.
    if constexpr (std::is_base_of_v<log4cxx::FileAppender, Base>) {
      return "the log file '" + Base::getFile() + "'";
    } else {
      return "standard output";
    }
  }

  // Only touched under the appender's own lock, which log4cxx holds while appending.
  bool reported_ = false;
};

// Hands each event to the sink as a Record, with the level converted back to a plain number; it
// uses the rendered message, so no layout is needed.
class MemoryAppender : public log4cxx::AppenderSkeleton {
 public:
  explicit MemoryAppender(std::function<void(Record)> sink) : sink_(std::move(sink)) {}
  void close() override {}
  bool requiresLayout() const override { return false; }

 protected:
  void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
    sink_(Record{event->getLoggerName(), from_l4(event->getLevel()), event->getRenderedMessage()});
  }

 private:
  std::function<void(Record)> sink_;
};

}  // namespace

// ---- levels -------------------------------------------------------------------

int level_from_name(std::string_view name) {
  // FATAL and WARN are accepted as aliases.
  static const std::map<std::string, int> names = {
      {"CRITICAL", CRITICAL}, {"FATAL", CRITICAL}, {"ERROR", ERROR}, {"WARNING", WARNING},
      {"WARN", WARNING},      {"INFO", INFO},      {"DEBUG", DEBUG}, {"NOTSET", NOTSET},
  };
  // Names are matched case-insensitively by upper-casing them first.
  auto it = names.find(upper(name));
  if (it == names.end()) throw ValueError("Unknown level: " + py_repr_str(std::string(name)));
  return it->second;
}

int level_from_node(const Node& level) {
  if (level.is_str()) return level_from_name(level.as_str());
  // Bools are refused even if is_int would accept them.
  if (level.is_int() && !level.is_bool()) return static_cast<int>(level.as_int());
  throw TypeError("Level not an integer or a valid string: " + level.repr());
}

std::string level_name(int level) {
  switch (level) {
    case CRITICAL:
      return "CRITICAL";
    case ERROR:
      return "ERROR";
    case WARNING:
      return "WARNING";
    case INFO:
      return "INFO";
    case DEBUG:
      return "DEBUG";
    case NOTSET:
      return "NOTSET";
    default:
      // A number without a name prints as "Level " followed by the number.
      return "Level " + std::to_string(level);
  }
}

// ---- handlers -----------------------------------------------------------------

Handler::~Handler() = default;

void Handler::set_appender(std::shared_ptr<log4cxx::Appender> appender) { appender_ = std::move(appender); }

void Handler::set_level(int level) {
  level_ = level;
  // Only AppenderSkeleton appenders have a threshold; NOTSET maps to ALL, which lets every record
  // through.
  if (auto sk = std::dynamic_pointer_cast<log4cxx::AppenderSkeleton>(appender_))
    sk->setThreshold(level == NOTSET ? log4cxx::Level::getAll() : to_l4(level));
}

void Handler::flush() {}

ScreenHandler::ScreenHandler() {
  ensure_initialised();
  auto a = std::make_shared<Guarded<log4cxx::ConsoleAppender>>(make_layout(),
                                                               log4cxx::ConsoleAppender::getSystemOut());
  a->setName("screen");
  set_appender(a);
}

void ScreenHandler::flush() { std::fflush(stdout); }

TaskLogHandler::TaskLogHandler() {
  ensure_initialised();
  // Has no file until changeFile names one.
  auto a = std::make_shared<Guarded<log4cxx::FileAppender>>();
  a->setName("tasklog");
  a->setLayout(make_layout());
  a->setAppend(true);
  // Each record reaches the file before the logging call returns.
  a->setImmediateFlush(true);
  set_appender(a);
}

void TaskLogHandler::changeFile(const std::string& path) {
  // log4cxx reports an unopenable file only on its internal channel; find
  // out first so the caller gets an error that names the path.
  std::FILE* probe = std::fopen(path.c_str(), "a");
  if (!probe) throw OSError("cannot open log file '" + path + "': " + std::strerror(errno));
  std::fclose(probe);
  auto a = std::dynamic_pointer_cast<log4cxx::FileAppender>(appender());
  a->setFile(path);
  a->setAppend(true);
  log4cxx::helpers::Pool pool;
  // Opens the new file; in Guarded this also resets the error report.
  a->activateOptions(pool);
  // Set only after the probe and the switch have succeeded.
  file_ = path;
}

TaskLogHandler::ForkLogfileScope::ForkLogfileScope(TaskLogHandler& handler, std::string name)
    : handler_(handler), previous_(handler.next_fork_name_) {
  handler_.next_fork_name_ = std::move(name);
}

TaskLogHandler::ForkLogfileScope::~ForkLogfileScope() { exit(); }

// held_ makes the restore happen once, even when exit is called before the destructor. Returning
// false does not swallow an exception that is passed in.
bool TaskLogHandler::ForkLogfileScope::exit(std::exception_ptr) {
  if (held_) {
    held_ = false;
    handler_.next_fork_name_ = previous_;
  }
  return false;
}

std::unique_ptr<TaskLogHandler::ForkLogfileScope> TaskLogHandler::next_fork_logfile(std::string name) {
  return std::make_unique<ForkLogfileScope>(*this, std::move(name));
}

std::string TaskLogHandler::fork_log_path(const std::string& name) const {
  // The child's log sits in the same directory as the current task log.
  return (std::filesystem::path(file_).parent_path() / sanitise_file_name(name)).string();
}

void TaskLogHandler::after_fork_in_child() {
  std::optional<std::string> name = next_fork_name_;
  // The name is taken and cleared, so at most one child uses it.
  next_fork_name_.reset();  // the scope belongs to the parent's flow
  if (file_.empty()) return;
  namespace fs = std::filesystem;
  fs::path current(file_);
  if (!name) {
    // Without a pending name and without a registered pattern, the child keeps writing to the
    // parent's file.
    if (!fork_registered_) return;
    std::string parent = current.filename().string();
    // With a pattern of "{parent}.{pid}", "task.log" and pid 1234 give "task.1234", and ".log" is
    // then added, giving "task.1234.log".
    if (parent.size() > 4 && parent.compare(parent.size() - 4, 4, ".log") == 0)
      parent.resize(parent.size() - 4);
    std::string made = fill_pattern(forked_log_pattern_, parent, std::to_string(getpid()));
    if (made.size() < 4 || made.compare(made.size() - 4, 4, ".log") != 0) made += ".log";
    name = made;
  }
  std::string path = fork_log_path(*name);
  try {
    changeFile(path);
  } catch (const std::exception& e) {
    // The failure is printed rather than thrown, because the forked child has no caller that could
    // catch it; the child keeps the old file.
    std::fprintf(stderr, "cannot switch the task log of process %d to %s: %s\n", static_cast<int>(getpid()),
                 path.c_str(), e.what());
  } catch (...) {
  }
}

struct MemoryHandler::Sink {
  mutable std::mutex mu;
  std::vector<Record> records;
};

// The sink is shared with the appender's lambda, so the appender keeps working even if a logger
// still holds it after the handler is gone.
MemoryHandler::MemoryHandler() : sink_(std::make_shared<Sink>()) {
  ensure_initialised();
  auto sink = sink_;
  set_appender(std::make_shared<MemoryAppender>([sink](Record r) {
    std::lock_guard<std::mutex> lock(sink->mu);
    sink->records.push_back(std::move(r));
  }));
}

std::vector<Record> MemoryHandler::records() const {
  std::lock_guard<std::mutex> lock(sink_->mu);
  // Returns a copy made under the lock, so callers can read it while other threads go on logging.
  return sink_->records;
}

std::vector<std::string> MemoryHandler::messages(std::optional<int> level) const {
  std::vector<std::string> out;
  for (const auto& r : records())
    if (!level || r.level == *level) out.push_back(r.message);
  return out;
}

void MemoryHandler::clear() {
  std::lock_guard<std::mutex> lock(sink_->mu);
  sink_->records.clear();
}

ManagedHandlers& managed_handlers() {
  static ManagedHandlers* handlers = [] {
    // Allocated with new and never freed, so the handlers outlive static destruction and the fork
    // hooks can still reach them.
    auto* h = new ManagedHandlers{std::make_shared<ScreenHandler>(), std::make_shared<TaskLogHandler>()};
    g_managed = h;
    return h;
  }();
  return *handlers;
}

void flush_all() {
  if (g_managed) {
    if (g_managed->screen) g_managed->screen->flush();
    if (g_managed->tasklog) g_managed->tasklog->flush();
  }
  std::fflush(stdout);
  std::fflush(stderr);
}

// ---- loggers ------------------------------------------------------------------

Logger::Logger() : Logger(nullptr) {}

Logger::Logger(std::shared_ptr<log4cxx::Logger> impl) : impl_(std::move(impl)) {
  if (!impl_) {
    ensure_initialised();
    // A Logger built without an implementation stands for the root logger.
    impl_ = log4cxx::Logger::getRootLogger();
  }
}

std::string Logger::name() const { return impl_->getName(); }

// NOTSET clears the level, so the logger inherits its effective level from its parents.
void Logger::set_level(int level) { impl_->setLevel(level == NOTSET ? nullptr : to_l4(level)); }

void Logger::set_level(const Node& level) { set_level(level_from_node(level)); }

int Logger::level() const { return from_l4(impl_->getLevel()); }

int Logger::effective_level() const { return from_l4(impl_->getEffectiveLevel()); }

bool Logger::is_enabled_for(int level) const { return impl_->isEnabledFor(to_l4(level)); }

void Logger::add_handler(const HandlerPtr& handler) {
  // Checking isAttached first keeps a handler from being attached twice, which would duplicate
  // every record.
  if (handler && !impl_->isAttached(handler->appender())) impl_->addAppender(handler->appender());
}

void Logger::remove_handler(const HandlerPtr& handler) {
  if (handler) impl_->removeAppender(handler->appender());
}

bool Logger::has_handler(const HandlerPtr& handler) const {
  return handler && impl_->isAttached(handler->appender());
}

void Logger::set_propagate(bool propagate) { impl_->setAdditivity(propagate); }

void Logger::log(int level, std::string_view message) const {
  // The level is checked here; forcedLog then writes without checking again.
  if (!is_enabled_for(level)) return;
  impl_->forcedLog(to_l4(level), std::string(message));
}

void Logger::exception(std::string_view message) const {
  std::exception_ptr e = std::current_exception();
  // With no exception being handled, only the message is logged.
  if (!e) {
    log(ERROR, message);
    return;
  }
  std::string text(message);
  text += "\n";
  text += format_traceback(e);
  // Removes the trailing newline of the traceback so the record does not end in an empty line.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  log(ERROR, text);
}

Logger getLogger(std::string_view name) {
  ensure_initialised();
  // Both "" and "root" name the root logger.
  if (name.empty() || name == "root") return Logger(log4cxx::Logger::getRootLogger());
  return Logger(log4cxx::Logger::getLogger(std::string(name)));
}

Logger root() { return getLogger(""); }

namespace {
[[maybe_unused]] const int g_root_default = [] {
  // Python's default: the root shows warnings and worse until told otherwise.
  ensure_initialised();
  log4cxx::Logger::getRootLogger()->setLevel(to_l4(WARNING));
  return 0;
}();

void append_traceback(std::string& out, const std::exception_ptr& error, int depth) {
  // Cause chains are printed outermost last, as Python does; recursion stops after 20 levels, so a
  // chain that loops cannot run forever.
  if (!error) return;
  std::exception_ptr cause;
  std::string stack;
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    cause = e.cause();
    stack = e.stack();
  } catch (...) {
  }
  // Exceptions that are not Error have no cause or stack, so only their summary is printed.
  if (cause && depth < 20) {
    append_traceback(out, cause, depth + 1);
    out += "\nThe above exception was the direct cause of the following exception:\n\n";
  }
  out += "Traceback (most recent call last):\n";
  out += stack;
  if (!stack.empty() && stack.back() != '\n') out += "\n";
  out += exception_summary(error);
  out += "\n";
}
}  // namespace

std::string format_traceback(const std::exception_ptr& error) {
  std::string out;
  append_traceback(out, error, 0);
  return out;
}

// ---- banner -------------------------------------------------------------------

namespace utils {
std::string banner(std::string_view text) {
  std::vector<std::string> lines;
  std::string s(text);
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (lines.empty()) lines.push_back("");
  size_t width = 78;
  // The width is at least 78, or the longest line plus 4. Each line is centred, and an odd
  // leftover space goes to the right: "abc" in 78 gets 37 spaces on the left and 38 on the right.
  for (const auto& l : lines) width = std::max(width, l.size() + 4);
  std::string rule = "+" + std::string(width, '-') + "+";
  std::string out = rule + "\n";
  for (const auto& l : lines) {
    size_t left = (width - l.size()) / 2;
    size_t right = width - l.size() - left;
    out += "|" + std::string(left, ' ') + l + std::string(right, ' ') + "|\n";
  }
  out += rule;
  return out;
}
}  // namespace utils

// ---- warnings -----------------------------------------------------------------

namespace warnings {
namespace {
bool g_to_log = false;
// The innermost active CatchWarnings; while one is set, warnings are recorded instead of shown.
CatchWarnings* g_recorder = nullptr;

struct Pattern {
  std::string text;
  std::shared_ptr<pcre2_code> code;
};
std::vector<Pattern>& deprecation_patterns() {
  static std::vector<Pattern> v;
  return v;
}

bool full_match(const Pattern& p, std::string_view subject) {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(p.code.get(), nullptr), &pcre2_match_data_free);
  int rc = pcre2_match(p.code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                       PCRE2_ANCHORED | PCRE2_ENDANCHORED, md.get(), nullptr);
  return rc >= 0;
}

bool shown(std::string_view category, std::string_view module) {
  // Every warning other than a deprecation is shown; a deprecation only when its module matches an
  // enabled pattern.
  if (category != kDeprecationWarning) return true;
  for (const auto& p : deprecation_patterns())
    if (full_match(p, module)) return true;
  return false;
}
}  // namespace

void warn(std::string_view message, std::string_view category, std::string_view module) {
  if (!shown(category, module)) return;
  if (g_recorder) {
    g_recorder->records_.push_back({std::string(message), std::string(category), std::string(module)});
    return;
  }
  if (g_to_log) {
    getLogger("py.warnings").warning("{}: {}", category, message);
  } else {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(category.size()), category.data(),
                 static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
  }
}

void enable_warnings_to_log() { g_to_log = true; }

bool warnings_to_log() { return g_to_log; }

void enable_deprecation_warnings(std::string_view module) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(module.data()), module.size(), 0, &err, &offset, nullptr);
  // The compile error is reported with the offset in the pattern where it occurred.
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw ValueError("bad module pattern " + py_repr_str(std::string(module)) + " at offset " +
                     std::to_string(offset) + ": " + reinterpret_cast<const char*>(buf));
  }
  deprecation_patterns().push_back(
      {std::string(module), std::shared_ptr<pcre2_code>(code, &pcre2_code_free)});
}

// Recorders form a stack: each one saves the one before and puts it back in its destructor, so
// they must end in reverse order of creation.
CatchWarnings::CatchWarnings() : outer_(g_recorder) { g_recorder = this; }

CatchWarnings::~CatchWarnings() { g_recorder = outer_; }

std::vector<std::string> CatchWarnings::messages() const {
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}
}  // namespace warnings

}  // namespace plindo::log
