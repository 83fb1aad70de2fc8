// The one root of every error this code base raises. It mirrors what the
// rest of the system expects of an exception: a type name, a message, an
// explicit cause, an implicit context (the error being handled when this one
// was made) and the stack where it was made. Errors can be turned into a tree
// and rebuilt from it, so they survive a trip between processes.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/node.h"

namespace plindo {

class Error : public std::exception {
 public:
  explicit Error(std::string message = "", std::string type_name = "Exception");
  ~Error() override;
  Error(const Error&);
  Error& operator=(const Error&);

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& type_name() const { return type_name_; }
  const std::string& message() const { return message_; }

  // The error this one was raised "from" (explicit chaining).
  std::exception_ptr cause() const { return cause_; }
  void set_cause(std::exception_ptr c) { cause_ = std::move(c); }
  // The error that was being handled when this one was made.
  std::exception_ptr context() const { return context_; }
  void set_context(std::exception_ptr c) { context_ = std::move(c); }
  // Whether a traceback leaves the context out (Python's `raise ... from
  // None`); the link itself stays. Set on an error that stands for its
  // context, so that one error is not shown twice.
  bool suppress_context() const { return suppress_context_; }
  void set_suppress_context(bool s) { suppress_context_ = s; }

  // The stack where the error was made, one frame per line, most recent call last.
  std::string stack() const;
  // For rebuilt errors: the stack as the origin process wrote it (empty when
  // it wrote none). Where the copy was built says nothing about the error,
  // so that stack is dropped.
  void set_stack_text(std::string text) {
    stack_text_ = std::move(text);
    trace_.reset();
  }

  // {type, message, traceback, cause}; cause is null or another such tree.
  // The cause chain is cut after kMaxCauseDepth errors.
  virtual Node to_tree() const;
  static constexpr int kMaxCauseDepth = 64;

  // Rethrows a copy of this object with its dynamic type intact.
  [[noreturn]] virtual void rethrow() const { throw *this; }

 protected:
  void set_type_name(std::string n) { type_name_ = std::move(n); }

 private:
  struct Trace;
  std::string type_name_;
  std::string message_;
  std::exception_ptr cause_;
  std::exception_ptr context_;
  std::shared_ptr<Trace> trace_;
  std::string stack_text_;
  bool suppress_context_ = false;
};

// Declares an error kind: `PLINDO_ERROR(KeyError, Error);` gives a class whose
// type name is its own name and whose constructor takes the message.
#define PLINDO_ERROR(Name, Base)                                           \
  class Name : public Base {                                               \
   public:                                                                 \
    explicit Name(std::string message = "", std::string type_name = #Name) \
        : Base(std::move(message), std::move(type_name)) {}                \
    [[noreturn]] void rethrow() const override { throw *this; }            \
  }

PLINDO_ERROR(KeyError, Error);
PLINDO_ERROR(TypeError, Error);
PLINDO_ERROR(ValueError, Error);
PLINDO_ERROR(RuntimeError, Error);
PLINDO_ERROR(NotImplementedError, RuntimeError);
PLINDO_ERROR(OSError, Error);
PLINDO_ERROR(TimeoutError, OSError);
PLINDO_ERROR(ConnectionRefusedError, OSError);
PLINDO_ERROR(ConnectionResetError, OSError);
PLINDO_ERROR(ImportError, Error);
PLINDO_ERROR(AttributeError, Error);

// Not ordinary errors: `catch (const std::exception&)` does not catch them.
struct KeyboardInterrupt {};
struct SystemExit {
  int code = 0;
};

// Type name and message of any caught error (plindo::Error or not).
std::string exception_type_name(const std::exception_ptr& e);
std::string exception_message(const std::exception_ptr& e);
// "Type: message" (or just "Type" for an empty message), as Python prints the last traceback line.
std::string exception_summary(const std::exception_ptr& e);
// The tree form of any caught error.
Node exception_to_tree(const std::exception_ptr& e);

// Error kinds register a builder under their type name so that an error
// rebuilt from a tree has its own type again. Unknown names come back as a
// plain Error carrying that type name.
// The builder gets the whole tree, so kinds with fields of their own can read
// them back; type, traceback and cause are restored by exception_from_tree.
using ErrorBuilder = std::function<std::shared_ptr<Error>(const Node& tree)>;
void register_error_kind(const std::string& type_name, ErrorBuilder builder);
// The error a tree stands for, with the stack its traceback holds (none when
// it holds none) and no context. Like to_tree, it follows at most
// Error::kMaxCauseDepth causes, however deep the tree.
std::exception_ptr exception_from_tree(const Node& tree);

// Whether `e` holds an error of kind E (or derived from it); false for null.
template <class E>
bool holds(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const E&) {
    return true;
  } catch (...) {
  }
  return false;
}

template <class E>
struct ErrorKindRegistrar {
  explicit ErrorKindRegistrar(const std::string& name) {
    register_error_kind(name, [](const Node& t) { return std::make_shared<E>(t.get("message").str()); });
  }
};

}  // namespace plindo
