/*
 * Defines the package's error kinds and a formatter that prints an error chain the way Python
 * prints a traceback. format_exception walks the chain through format_into, printing each older
 * link before the error it led to, and stops at pointers already visited or at kMaxChain links.
 * Both wrapper kinds take a snapshot of the caught error's formatted lines when they are built,
 * and format_into prints that snapshot in place of the live cause. ExceptionTreeAccess rebuilds
 * the wrappers and NoConnectionError from a tree's fields, and the registrations at the end tie
 * each type name to a builder during this file's static initialization.
 */
#include "support/exceptions.h"

#include <fmt/format.h>

#include <system_error>

namespace plindo::glimmet::exceptions {

// Lets the kind builders below fill the fields that only a tree carries.
struct ExceptionTreeAccess {
  // Only string items are kept, and a missing or non-list field gives an empty vector, which
  // wrapped_lines then treats as having no snapshot.
  static std::vector<std::string> lines_from(const Node& tree) {
    std::vector<std::string> out;
    Node lines = tree.get("traceback_lines");
    if (!lines.is_list()) return out;
    for (const Node& l : lines.list_items())
      if (l.is_str()) out.push_back(l.as_str());
    return out;
  }
  static std::shared_ptr<plindo::Error> vodavuv(const Node& tree) {
    auto e = std::make_shared<VodavuvExceptionWithTraceback>(tree.get("message").str());
    e->traceback_lines_ = lines_from(tree);
    // A tree without a boolean connection_refused field gives false, so get_user_exception then
    // keeps the rebuilt kind without replacing it.
    e->connection_refused_ =
        tree.get("connection_refused").is_bool() && tree.at("connection_refused").as_bool();
    return e;
  }
  static std::shared_ptr<plindo::Error> clean(const Node& tree) {
    auto e = std::make_shared<CleanExceptionWithTraceback>(tree.get("message").str());
    Node name = tree.get("device_name");
    // A null device_name field becomes an empty name rather than being passed to str().
    e->device_name_ = name.is_null() ? "" : name.str();
    e->traceback_lines_ = lines_from(tree);
    return e;
  }
  static std::shared_ptr<plindo::Error> no_connection(const Node& tree) {
    auto e = std::make_shared<NoConnectionError>(tree.get("message").str());
    Node port = tree.get("port");
    Node pid = tree.get("pid");
    // Port and pid stay at their default of 0 unless the tree holds integers; the integers are
    // narrowed to int and long.
    if (port.is_int()) e->port_ = static_cast<int>(port.as_int());
    if (pid.is_int()) e->pid_ = static_cast<long>(pid.as_int());
    return e;
  }
};

namespace {

// Splits the text after each newline and keeps the newline, then adds one to a final piece that
// lacks it; for example "a\nb" gives "a\n" and "b\n". Empty text adds nothing, and a trailing
// newline adds no empty line.
void append_lines(std::vector<std::string>& out, const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start) + "\n");
      break;
    }
    out.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
}

// The traceback lines a wrapper kind took of the error it wraps; they hold the
// wrapped error's whole chain even after a trip between processes, where only
// the cause's own stack survives.
const std::vector<std::string>* wrapped_lines(const std::exception_ptr& e) {
  // Only the two wrapper kinds carry snapshots. An empty snapshot or any other kind returns null,
  // so format_into recurses into the live cause instead.
  try {
    std::rethrow_exception(e);
  } catch (const CleanExceptionWithTraceback& w) {
    return w.traceback_lines().empty() ? nullptr : &w.traceback_lines();
  } catch (const VodavuvExceptionWithTraceback& w) {
    return w.traceback_lines().empty() ? nullptr : &w.traceback_lines();
  } catch (...) {
  }
  return nullptr;
}

// What format_into needs from one error: its explicit cause, its context unless it is suppressed,
// and its recorded stack text.
struct Links {
  std::exception_ptr cause;
  std::exception_ptr context;
  std::string stack;
};

// A std::nested_exception gives only its nested pointer, which is treated as a cause. Foreign
// errors give empty links, so they print as a summary line alone.
Links links_of(const std::exception_ptr& e) {
  Links l;
  try {
    std::rethrow_exception(e);
  } catch (const plindo::Error& err) {
    l.cause = err.cause();
    if (!err.suppress_context()) l.context = err.context();
    l.stack = err.stack();
  } catch (const std::nested_exception& n) {
    l.cause = n.nested_ptr();
  } catch (...) {
  }
  return l;
}

// Compares pointer identity, not content, so a copy of an error rebuilt from a tree does not count
// as a repeat.
bool seen_before(const std::vector<std::exception_ptr>& seen, const std::exception_ptr& e) {
  for (const auto& s : seen)
    if (s == e) return true;
  return false;
}

// Caps the depth of the recursion. A cause beyond the cap is dropped but still gets its separator,
// while a context beyond the cap is dropped together with its separator.
constexpr size_t kMaxChain = 64;

// Appends the older chain first, then this error's stack and summary, so the most recent error
// ends the output. Because seen collects every visited pointer, a link shared by two errors or a
// cycle in the chain prints once.
void format_into(std::vector<std::string>& out, const std::exception_ptr& e,
                 std::vector<std::exception_ptr>& seen) {
  seen.push_back(e);
  Links links = links_of(e);
  // As Python does: an explicit cause hides the context.
  if (links.cause && !seen_before(seen, links.cause)) {
    // The snapshot replaces the recursion because, after a round trip, the live cause may keep
    // only its own stack and not the rest of its chain.
    if (const auto* lines = wrapped_lines(e)) {
      out.insert(out.end(), lines->begin(), lines->end());
    } else if (seen.size() < kMaxChain) {
      format_into(out, links.cause, seen);
    }
    out.push_back("\n");
    out.push_back("The above exception was the direct cause of the following exception:\n");
    out.push_back("\n");
  } else if (!links.cause && links.context && !seen_before(seen, links.context) && seen.size() < kMaxChain) {
    format_into(out, links.context, seen);
    out.push_back("\n");
    out.push_back("During handling of the above exception, another exception occurred:\n");
    out.push_back("\n");
  }
  // An error without a stack gets no header, only its summary line.
  if (!links.stack.empty()) {
    out.push_back("Traceback (most recent call last):\n");
    append_lines(out, links.stack);
  }
  append_lines(out, plindo::exception_summary(e));
}

// Null and every kind other than these two give false; a system_error counts only when its code
// compares equal to errc::connection_refused.
bool is_connection_refused(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const plindo::ConnectionRefusedError&) {
    return true;
  } catch (const std::system_error& s) {
    return s.code() == std::errc::connection_refused;
  } catch (...) {
  }
  return false;
}

}  // namespace

// A null pointer gives the single NoneType line rather than an empty list.
std::vector<std::string> format_exception(const std::exception_ptr& error) {
  std::vector<std::string> out;
  if (!error) {
    out.push_back("NoneType: None\n");
    return out;
  }
  std::vector<std::exception_ptr> seen;
  format_into(out, error, seen);
  return out;
}

// ---- VodavuvExceptionWithTraceback --------------------------------------------

VodavuvExceptionWithTraceback::VodavuvExceptionWithTraceback(std::exception_ptr caught)
    : plindo::Error(plindo::exception_summary(caught), "VodavuvExceptionWithTraceback"),
      traceback_lines_(caught ? format_exception(caught) : std::vector<std::string>{}),
      connection_refused_(is_connection_refused(caught)) {
  // The cause is set in the body because the initializers above still read caught before it is
  // moved from.
  set_cause(std::move(caught));
}

VodavuvExceptionWithTraceback::VodavuvExceptionWithTraceback(std::string message, std::string type_name)
    : plindo::Error(std::move(message), std::move(type_name)) {}

VodavuvExceptionWithTraceback::~VodavuvExceptionWithTraceback() = default;

// The caught error is rebuilt through its tree, so the result is a new object of the caught kind
// and not the caught pointer itself. With no cause, a RuntimeError carrying this wrapper's message
// is returned.
std::exception_ptr VodavuvExceptionWithTraceback::get_user_exception() const {
  std::exception_ptr caught = cause();
  std::exception_ptr user;
  if (caught) {
    user = plindo::exception_from_tree(plindo::exception_to_tree(caught));
    // A foreign refused-connection error, such as a std::system_error, rebuilds as a plain error,
    // so the stored flag replaces it with a ConnectionRefusedError that carries the caught error's
    // message.
    if (connection_refused_ && !is_connection_refused(user))
      user = std::make_exception_ptr(plindo::ConnectionRefusedError(plindo::exception_message(caught)));
  } else {
    user = std::make_exception_ptr(plindo::RuntimeError(message()));
  }
  try {
    std::rethrow_exception(user);
  } catch (plindo::Error& e) {
    // The rethrown object is the one `user` holds, so this sets its context.
    // The user's error is the caught one itself, kind, message, stack and
    // cause chain, so a traceback that showed the context too would show
    // that one error twice.
    e.set_context(caught);
    e.set_suppress_context(true);
  }
  return user;
}

// These fields are the ones ExceptionTreeAccess::vodavuv reads back.
Node VodavuvExceptionWithTraceback::to_tree() const {
  Node t = plindo::Error::to_tree();
  t["traceback_lines"] = Node::string_list(traceback_lines_);
  t["connection_refused"] = connection_refused_;
  return t;
}

// ---- CleanExceptionWithTraceback ----------------------------------------------

CleanExceptionWithTraceback::CleanExceptionWithTraceback(std::exception_ptr caught, std::string device_name)
    : plindo::Error(
          fmt::format("Clean of device {} failed: {}", device_name, plindo::exception_summary(caught)),
          "CleanExceptionWithTraceback"),
      device_name_(std::move(device_name)),
      traceback_lines_(caught ? format_exception(caught) : std::vector<std::string>{}) {
  set_cause(std::move(caught));
}

CleanExceptionWithTraceback::CleanExceptionWithTraceback(std::string message, std::string type_name)
    : plindo::Error(std::move(message), std::move(type_name)) {}

CleanExceptionWithTraceback::~CleanExceptionWithTraceback() = default;

// The fields written here match what ExceptionTreeAccess::clean reads back.
Node CleanExceptionWithTraceback::to_tree() const {
  Node t = plindo::Error::to_tree();
  t["device_name"] = device_name_;
  t["traceback_lines"] = Node::string_list(traceback_lines_);
  return t;
}

// ---- NoConnectionError ----------------------------------------------------------

NoConnectionError::NoConnectionError(int port, long pid)
    : plindo::Error(
          fmt::format("Could not connect to the bring-up worker server on port {} (process {}).", port, pid),
          "NoConnectionError"),
      port_(port),
      pid_(pid) {}

NoConnectionError::NoConnectionError(std::string message, std::string type_name)
    : plindo::Error(std::move(message), std::move(type_name)) {}

NoConnectionError::~NoConnectionError() = default;

Node NoConnectionError::to_tree() const {
  Node t = plindo::Error::to_tree();
  t["port"] = port_;
  // The pid is widened for the tree and narrowed back to long in no_connection.
  t["pid"] = static_cast<long long>(pid_);
  return t;
}

// ---- the kinds built from a message, and registration ----------------------------

TopologyTerminatedDueToSignal::~TopologyTerminatedDueToSignal() = default;
ServerNotStarted::~ServerNotStarted() = default;
FailedToCreateVodavuvWorker::~FailedToCreateVodavuvWorker() = default;
NoOrchestratorSpecified::~NoOrchestratorSpecified() = default;
YamlConfigError::~YamlConfigError() = default;
CleanImageValidationError::~CleanImageValidationError() = default;
ArgsParseError::~ArgsParseError() = default;

namespace {
// Registers each message-only kind under its type name, so a tree that carries that name is
// rebuilt as that kind.
const plindo::ErrorKindRegistrar<TopologyTerminatedDueToSignal> r1("TopologyTerminatedDueToSignal");
const plindo::ErrorKindRegistrar<ServerNotStarted> r2("ServerNotStarted");
const plindo::ErrorKindRegistrar<FailedToCreateVodavuvWorker> r3("FailedToCreateVodavuvWorker");
const plindo::ErrorKindRegistrar<NoOrchestratorSpecified> r4("NoOrchestratorSpecified");
const plindo::ErrorKindRegistrar<YamlConfigError> r5("YamlConfigError");
const plindo::ErrorKindRegistrar<CleanImageValidationError> r6("CleanImageValidationError");
const plindo::ErrorKindRegistrar<ArgsParseError> r7("ArgsParseError");

// The three kinds with extra fields register builders from ExceptionTreeAccess instead, because
// those builders read fields beyond the message.
const bool registered = [] {
  plindo::register_error_kind("VodavuvExceptionWithTraceback", &ExceptionTreeAccess::vodavuv);
  plindo::register_error_kind("CleanExceptionWithTraceback", &ExceptionTreeAccess::clean);
  plindo::register_error_kind("NoConnectionError", &ExceptionTreeAccess::no_connection);
  return true;
}();
}  // namespace

}  // namespace plindo::glimmet::exceptions
