/*
 * Implements Error. Each instance records the exception being handled as its context and captures
 * the call stack, which stack() renders as text on request. to_tree and exception_to_tree turn any
 * caught exception into a {type, message, traceback, cause} map. exception_from_tree rebuilds an
 * error through builders registered by type name, restoring the stored traceback text and a
 * depth-bounded cause chain.
 */
#include "host/error.h"

#include <cxxabi.h>

#include <boost/stacktrace.hpp>
#include <map>
#include <mutex>
#include <sstream>
#include <typeinfo>

namespace plindo {

struct Error::Trace {
  boost::stacktrace::stacktrace frames;
};

Error::Error(std::string message, std::string type_name)
    : type_name_(std::move(type_name)),
      message_(std::move(message)),
      context_(std::current_exception()),
      trace_(std::make_shared<Trace>()) {}

Error::~Error() = default;
Error::Error(const Error&) = default;
Error& Error::operator=(const Error&) = default;

namespace {
// "ns::Foo::Foo(...)": the frames of the error's own constructors.
bool is_constructor_frame(const std::string& name) {
  // Compares the last two qualified parts before the argument list.
  // "plindo::KeyError::KeyError(std::string)" has class and function both "KeyError", so it
  // counts; a name without "::" never does.
  std::string head = name.substr(0, name.find('('));
  auto last = head.rfind("::");
  if (last == std::string::npos) return false;
  auto prev = head.rfind("::", last - 1);
  std::string cls = head.substr(prev == std::string::npos ? 0 : prev + 2,
                                last - (prev == std::string::npos ? 0 : prev + 2));
  return cls == head.substr(last + 2);
}

// The C runtime's frames below main() say nothing about the error.
bool is_runtime_frame(const std::string& name) {
  return name == "_start" || name.rfind("__libc_start", 0) == 0;
}
}  // namespace

std::string Error::stack() const {
  // Text set by set_stack_text wins. A rebuilt error with empty text has no trace either, so it
  // yields an empty string.
  if (!stack_text_.empty() || !trace_) return stack_text_;
  std::vector<std::string> lines;
  bool in_constructors = true;
  // frames[0] is the most recent call; skip the error's own constructors there.
  for (const auto& frame : trace_->frames) {
    std::string name = frame.name();
    if (name.empty() || is_runtime_frame(name)) continue;
    // Only the leading run of constructor frames is dropped; after the first other frame, later
    // constructor frames are kept.
    if (in_constructors && is_constructor_frame(name)) continue;
    in_constructors = false;
    std::string line = "  at " + name;
    std::string file = frame.source_file();
    if (!file.empty()) line += " (" + file + ":" + std::to_string(frame.source_line()) + ")";
    lines.push_back(std::move(line));
  }
  // Most recent call last, as tracebacks read.
  std::ostringstream out;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) out << *it << "\n";
  return out.str();
}

Node Error::to_tree() const {
  Node t = Node::map();
  t["type"] = type_name_;
  t["message"] = message_;
  t["traceback"] = stack();
  // A cause chain that loops back on itself would recurse forever; no real chain is this deep.
  static thread_local int depth = 0;
  // depth is thread_local and shared by nested calls through exception_to_tree. Starting from 0,
  // at most kMaxCauseDepth causes are written before the chain ends with a null cause.
  if (cause_ && depth < kMaxCauseDepth) {
    ++depth;
    try {
      t["cause"] = exception_to_tree(cause_);
    } catch (...) {
      --depth;
      throw;
    }
    --depth;
  } else {
    t["cause"] = Node();
  }
  return t;
}

// ---- helpers for any caught error -------------------------------------------

namespace {
std::string demangle(const char* mangled) {
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : mangled;
  std::free(d);
  // Only the last component: "std::out_of_range" -> "out_of_range" reads better in a traceback.
  return out;
}
}  // namespace

std::string exception_type_name(const std::exception_ptr& e) {
  if (!e) return "NoneType";
  try {
    std::rethrow_exception(e);
  } catch (const Error& err) {
    return err.type_name();
  } catch (const std::exception& err) {
    return demangle(typeid(err).name());
  } catch (const KeyboardInterrupt&) {
    return "KeyboardInterrupt";
  } catch (const SystemExit&) {
    return "SystemExit";
  } catch (...) {
    return "unknown";
  }
}

std::string exception_message(const std::exception_ptr& e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  } catch (const SystemExit& s) {
    return std::to_string(s.code);
  } catch (...) {
    return "";
  }
}

std::string exception_summary(const std::exception_ptr& e) {
  std::string msg = exception_message(e);
  return msg.empty() ? exception_type_name(e) : exception_type_name(e) + ": " + msg;
}

Node exception_to_tree(const std::exception_ptr& e) {
  if (!e) return Node();
  try {
    std::rethrow_exception(e);
  } catch (const Error& err) {
    return err.to_tree();
  } catch (...) {
    Node t = Node::map();
    t["type"] = exception_type_name(e);
    t["message"] = exception_message(e);
    t["traceback"] = "";
    t["cause"] = Node();
    return t;
  }
}

// ---- registry of error kinds ------------------------------------------------

namespace {
std::map<std::string, ErrorBuilder>& builders() {
  // A function-local static is built on first use, so registrars running during static
  // initialisation, here or elsewhere, never meet an unconstructed map.
  static std::map<std::string, ErrorBuilder> b;
  return b;
}

const ErrorKindRegistrar<KeyError> r1("KeyError");
const ErrorKindRegistrar<TypeError> r2("TypeError");
const ErrorKindRegistrar<ValueError> r3("ValueError");
const ErrorKindRegistrar<RuntimeError> r4("RuntimeError");
const ErrorKindRegistrar<NotImplementedError> r5("NotImplementedError");
const ErrorKindRegistrar<OSError> r6("OSError");
const ErrorKindRegistrar<TimeoutError> r7("TimeoutError");
const ErrorKindRegistrar<ConnectionRefusedError> r8("ConnectionRefusedError");
const ErrorKindRegistrar<ConnectionResetError> r8b("ConnectionResetError");
const ErrorKindRegistrar<ImportError> r9("ImportError");
const ErrorKindRegistrar<AttributeError> r10("AttributeError");
}  // namespace

void register_error_kind(const std::string& type_name, ErrorBuilder builder) {
  builders()[type_name] = std::move(builder);
}

namespace {
std::exception_ptr from_tree(const Node& tree, int depth) {
  if (!tree.is_map()) return nullptr;
  std::string type = tree.get("type").is_str() ? tree.at("type").as_str() : "Exception";
  std::string message = tree.get("message").str();
  if (tree.get("message").is_null()) message.clear();
  std::shared_ptr<Error> err;
  auto it = builders().find(type);
  if (it != builders().end()) err = it->second(tree);
  // An unknown type name, or a builder that returns null, gives a plain Error carrying the tree's
  // type name.
  if (!err) err = std::make_shared<Error>(message, type);
  // The constructor recorded whatever the caller was handling as context, which has nothing to do
  // with the rebuilt error.
  err->set_context(nullptr);
  err->set_stack_text(tree.get("traceback").is_str() ? tree.at("traceback").as_str() : "");
  // The root sits at depth 0 and causes are followed while depth < 64, so a 500-deep tree rebuilds
  // as 65 errors.
  if (tree.contains("cause") && !tree.at("cause").is_null() && depth < Error::kMaxCauseDepth)
    err->set_cause(from_tree(tree.at("cause"), depth + 1));
  try {
    // The virtual rethrow throws the most derived type, so the captured pointer keeps the kind;
    // throwing *err here would slice it to Error.
    err->rethrow();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}
}  // namespace

std::exception_ptr exception_from_tree(const Node& tree) { return from_tree(tree, 0); }

}  // namespace plindo
