// Logging for the host framework and everything built on it: dotted,
// hierarchical loggers with inherited levels (log4cxx underneath), levels by
// Python's names and numbers, the two managed handlers (the console `screen`
// and the task-log file `tasklog`), section banners and the warnings facility.
//
//   auto log = plindo::log::getLogger("plindo.glimmet.engine");
//   log.info("Cleaning testbed '{}':", name);
//   plindo::log::root().add_handler(plindo::log::managed_handlers().screen);
//
// Forked children: appenders are flushed before every fork, and a child
// forked while a task-log fork name is held (next_fork_logfile) or while the
// forked-log pattern is on (enableForked) switches the task log to a file of
// its own before it runs anything else, so its records land in that file only.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/node.h"

namespace log4cxx {
class Logger;
class Appender;
}  // namespace log4cxx

namespace plindo::log {

// Python's level numbers. Any other number is a level too (between these).
enum Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// "debug", "Info", "WARNING", "warn", "error", "critical", "fatal", "notset"
// (any case) to the number. Raises plindo::ValueError "Unknown level: '<name>'".
int level_from_name(std::string_view name);
// A text is a level name (as above), an integer is taken as it is; anything
// else (null included) raises plindo::TypeError.
int level_from_node(const Node& level);
// "DEBUG" ... "CRITICAL", "NOTSET", or "Level <n>" for other numbers.
std::string level_name(int level);

// One emitted record, as test handlers see it.
struct Record {
  std::string logger;
  int level = NOTSET;
  std::string message;
};

// An output of records. Handlers are shared: the same handler may be attached
// to several loggers.
class Handler {
 public:
  virtual ~Handler();
  // Records below this level are dropped by this handler (NOTSET: none).
  void set_level(int level);
  int level() const { return level_; }
  virtual void flush();

  std::shared_ptr<log4cxx::Appender> appender() const { return appender_; }

 protected:
  Handler() = default;
  void set_appender(std::shared_ptr<log4cxx::Appender> appender);

 private:
  std::shared_ptr<log4cxx::Appender> appender_;
  int level_ = NOTSET;
};
using HandlerPtr = std::shared_ptr<Handler>;

// Writes records to standard output.
class ScreenHandler : public Handler {
 public:
  ScreenHandler();
  void flush() override;
};

// Writes records to a file that can be changed while the process runs, and
// names the files of forked children.
class TaskLogHandler : public Handler {
 public:
  TaskLogHandler();

  // Points the handler at the file of that path (appending to it when it
  // exists). Raises plindo::OSError naming the path when it cannot be opened.
  void changeFile(const std::string& path);
  // The current file's path; empty until changeFile.
  const std::string& file() const { return file_; }

  // A scope: a process forked while it is held writes its task log to the
  // file of that name instead of the parent's file. The name is a file name
  // (any '/' becomes '_'), placed in the directory of the task log's current
  // file. When the task log has no file (a console-only run), the child keeps
  // the handlers it inherits. Scopes nest; leaving one restores the name
  // held before it.
  class ForkLogfileScope {
   public:
    ForkLogfileScope(TaskLogHandler& handler, std::string name);  // enters
    ~ForkLogfileScope();                                          // leaves if still held
    ForkLogfileScope(const ForkLogfileScope&) = delete;
    ForkLogfileScope& operator=(const ForkLogfileScope&) = delete;
    // Leaves the scope early. Returns whether the given error was handled:
    // never, the error always goes on.
    bool exit(std::exception_ptr error = nullptr);

   private:
    TaskLogHandler& handler_;
    std::optional<std::string> previous_;
    bool held_ = true;
  };
  [[nodiscard]] std::unique_ptr<ForkLogfileScope> next_fork_logfile(std::string name);
  // The file a child forked under fork name `name` writes to: that name, made
  // a plain file name, beside this handler's file.
  std::string fork_log_path(const std::string& name) const;

  // The forked-log pattern mode: while it is on, every forked child (outside
  // a next_fork_logfile scope) opens a task-log file of its own whose name is
  // forked_log_pattern() with {parent} replaced by the parent's log name (its
  // file name without ".log") and {pid} by the child's process id, plus ".log".
  bool forkRegistered() const { return fork_registered_; }
  void enableForked() { fork_registered_ = true; }
  void disableForked() { fork_registered_ = false; }
  const std::string& forked_log_pattern() const { return forked_log_pattern_; }
  void set_forked_log_pattern(std::string pattern) { forked_log_pattern_ = std::move(pattern); }

  // Runs in a freshly forked child (the fork hook calls it): applies the held
  // fork name or the pattern. Never throws; a file that cannot be opened
  // leaves the child on the parent's handlers, with a note on stderr.
  void after_fork_in_child();

 private:
  std::string file_;
  std::optional<std::string> next_fork_name_;
  bool fork_registered_ = false;
  std::string forked_log_pattern_ = "{parent}:pid-{pid}";
};

// Keeps every record it receives in memory (tests attach it where they look).
class MemoryHandler : public Handler {
 public:
  MemoryHandler();
  std::vector<Record> records() const;
  // Messages only, optionally only those at `level`.
  std::vector<std::string> messages(std::optional<int> level = std::nullopt) const;
  void clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

struct ManagedHandlers {
  std::shared_ptr<ScreenHandler> screen;
  std::shared_ptr<TaskLogHandler> tasklog;
};
// The process's managed handlers; made on first use, attached to nothing.
ManagedHandlers& managed_handlers();

// A named logger (cheap to copy). Levels and handlers live in the logger
// hierarchy, so every copy of a name sees the same settings.
class Logger {
 public:
  Logger();  // the root logger
  explicit Logger(std::shared_ptr<log4cxx::Logger> impl);

  std::string name() const;  // "root" for the root logger

  // The logger's own level (NOTSET: inherit from the parent).
  void set_level(int level);
  void set_level(const Node& level);  // see level_from_node
  int level() const;
  int effective_level() const;
  bool is_enabled_for(int level) const;

  void add_handler(const HandlerPtr& handler);
  void remove_handler(const HandlerPtr& handler);
  bool has_handler(const HandlerPtr& handler) const;
  // Whether records also go to the parent's handlers (default true).
  void set_propagate(bool propagate);

  void log(int level, std::string_view message) const;

  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) const {
    if (is_enabled_for(DEBUG)) log(DEBUG, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) const {
    if (is_enabled_for(INFO)) log(INFO, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void warning(fmt::format_string<A...> f, A&&... a) const {
    if (is_enabled_for(WARNING)) log(WARNING, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) const {
    if (is_enabled_for(ERROR)) log(ERROR, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void critical(fmt::format_string<A...> f, A&&... a) const {
    if (is_enabled_for(CRITICAL)) log(CRITICAL, fmt::format(f, std::forward<A>(a)...));
  }
  // At error level: the message, then the traceback of the error being
  // handled (std::current_exception), when there is one.
  void exception(std::string_view message) const;

  std::shared_ptr<log4cxx::Logger> raw() const { return impl_; }

 private:
  std::shared_ptr<log4cxx::Logger> impl_;
};

// "" and "root" give the root logger.
Logger getLogger(std::string_view name);
Logger root();

// The traceback text of a caught error: "Traceback (most recent call last):",
// the stack where it was made, "Type: message", preceded by its cause chain.
std::string format_traceback(const std::exception_ptr& error);

// Flushes every handler (done before each fork and before a child ends).
void flush_all();

namespace utils {
// The text framed as a section header: a ruled box around each line.
std::string banner(std::string_view text);
}  // namespace utils

namespace warnings {
// Warning categories as Python names them.
inline constexpr const char* kUserWarning = "UserWarning";
inline constexpr const char* kDeprecationWarning = "DeprecationWarning";
inline constexpr const char* kRuntimeWarning = "RuntimeWarning";

struct WarningMessage {
  std::string message;
  std::string category;
  std::string module;
};

// Issues a warning. Unless routed into the log, it is printed to standard
// error as "<category>: <message>". Once routed, it is logged at warning
// level on the logger "py.warnings". A DeprecationWarning is shown only when
// `module` (the issuing module's dotted path) fully matches a pattern given to
// enable_deprecation_warnings.
void warn(std::string_view message, std::string_view category = kUserWarning, std::string_view module = "");

// Routes warnings into the log from now on.
void enable_warnings_to_log();
bool warnings_to_log();
// Shows deprecation warnings of modules whose dotted path fully matches the
// regular expression. Raises plindo::ValueError for a bad expression.
void enable_deprecation_warnings(std::string_view module);

// Records every warning issued while it lives instead of showing it (the
// filters still apply). Recorders nest; the innermost one records.
class CatchWarnings {
 public:
  CatchWarnings();
  ~CatchWarnings();
  CatchWarnings(const CatchWarnings&) = delete;
  CatchWarnings& operator=(const CatchWarnings&) = delete;
  const std::vector<WarningMessage>& records() const { return records_; }
  std::vector<std::string> messages() const;

 private:
  friend void warn(std::string_view, std::string_view, std::string_view);
  std::vector<WarningMessage> records_;
  CatchWarnings* outer_;
};
}  // namespace warnings

}  // namespace plindo::log
