// The package's error kinds. Every kind is an ordinary error (a plindo::Error)
// and is registered by its type name, so an error that crosses a process as a
// tree comes back as its own kind.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "host/error.h"
#include "host/node.h"

namespace plindo::glimmet::exceptions {

// The traceback of an error as Python prints it, one text per line, each line
// ending in "\n" so that callers can join them with nothing in between:
// the chain first (the cause, else the context unless it is suppressed, each
// introduced by Python's separator sentence), then "Traceback (most recent
// call last):", the stack and "Type: message". An error without a recorded
// stack (not a plindo::Error, or rebuilt from a tree that carried none) gives
// only its "Type: message" line. A null pointer gives "NoneType: None".
std::vector<std::string> format_exception(const std::exception_ptr& error);

// Wraps an error met in or on the way to the bring-up worker (an XML-RPC fault,
// a connection error, any ordinary error of the worker). The caught error is
// kept as the cause, so the traceback shows it first.
class VodavuvExceptionWithTraceback : public plindo::Error {
 public:
  explicit VodavuvExceptionWithTraceback(std::exception_ptr caught);
  // The form rebuilt from a tree; the caught error is restored as the cause.
  explicit VodavuvExceptionWithTraceback(std::string message,
                                         std::string type_name = "VodavuvExceptionWithTraceback");
  ~VodavuvExceptionWithTraceback() override;

  std::exception_ptr caught() const { return cause(); }
  // The caught error's traceback lines (format_exception), taken when it was wrapped.
  const std::vector<std::string>& traceback_lines() const { return traceback_lines_; }

  // The error to raise to the user: an error of the caught error's own kind
  // (rebuilt through the kind registry, so the type name, message, stack and
  // cause chain are the caught one's) whose context is the caught error,
  // left out of its traceback since it is the same error. A
  // refused connection (plindo::ConnectionRefusedError, or a std::system_error
  // for ECONNREFUSED) always gives a plindo::ConnectionRefusedError.
  std::exception_ptr get_user_exception() const;

  // Adds "traceback_lines" and "connection_refused" to the common tree.
  Node to_tree() const override;
  [[noreturn]] void rethrow() const override { throw *this; }

 private:
  friend struct ExceptionTreeAccess;
  std::vector<std::string> traceback_lines_;
  // Whether the caught error was a refused connection; kept apart because a
  // foreign refused-connection error comes back from a tree as a plain error.
  bool connection_refused_ = false;
};

// A cleaner's failure on one device, built in the clean worker's child and
// raised unchanged in the parent after the trip over the clean queue. The
// failure is kept as the cause; its traceback lines (context chain included)
// are taken when it is wrapped and travel with the tree.
class CleanExceptionWithTraceback : public plindo::Error {
 public:
  CleanExceptionWithTraceback(std::exception_ptr caught, std::string device_name);
  // The form rebuilt from a tree.
  explicit CleanExceptionWithTraceback(std::string message,
                                       std::string type_name = "CleanExceptionWithTraceback");
  ~CleanExceptionWithTraceback() override;

  const std::string& device_name() const { return device_name_; }
  // The cleaner's error (after a round trip: rebuilt as its registered kind).
  std::exception_ptr exception() const { return cause(); }
  const std::vector<std::string>& traceback_lines() const { return traceback_lines_; }

  // Adds "device_name" and "traceback_lines" to the common tree.
  Node to_tree() const override;
  [[noreturn]] void rethrow() const override { throw *this; }

 private:
  friend struct ExceptionTreeAccess;
  std::string device_name_;
  std::vector<std::string> traceback_lines_;
};

// Kinds built from a message only. Each has a readable default text where its
// callers build it without arguments.
#define GLIMMET_EXCEPTION_KIND(Name, DefaultMessage)                                   \
  class Name : public plindo::Error {                                                  \
   public:                                                                             \
    explicit Name(std::string message = DefaultMessage, std::string type_name = #Name) \
        : plindo::Error(std::move(message), std::move(type_name)) {}                   \
    ~Name() override;                                                                  \
    [[noreturn]] void rethrow() const override { throw *this; }                        \
  }

// Stored by the bring-up worker's launch after a termination signal.
GLIMMET_EXCEPTION_KIND(
    TopologyTerminatedDueToSignal,
    "The topology launch was stopped by a termination signal; the topology was torn down.");
// The worker server did not publish its port in time.
GLIMMET_EXCEPTION_KIND(ServerNotStarted, "The bring-up worker server did not start in time.");
// The worker server could not create the orchestrator object (port cell 1).
GLIMMET_EXCEPTION_KIND(
    FailedToCreateVodavuvWorker,
    "The bring-up worker could not be created; see the log of the bring-up worker server.");
// No orchestrator class was named anywhere.
GLIMMET_EXCEPTION_KIND(
    NoOrchestratorSpecified,
    "No orchestrator specified: name one with -orchestrator or in the clean file's vodavuv "
    "section.");
// A clean file, or a value in it, that cannot be used.
GLIMMET_EXCEPTION_KIND(YamlConfigError, "");
// An invalid image block of a clean file.
GLIMMET_EXCEPTION_KIND(CleanImageValidationError, "");
// A command line that cannot be parsed; the front end prints its text alone.
GLIMMET_EXCEPTION_KIND(ArgsParseError, "");

#undef GLIMMET_EXCEPTION_KIND

// The worker server could not be reached after every try.
class NoConnectionError : public plindo::Error {
 public:
  NoConnectionError(int port, long pid);
  // The form rebuilt from a tree.
  explicit NoConnectionError(std::string message, std::string type_name = "NoConnectionError");
  ~NoConnectionError() override;

  int port() const { return port_; }
  long pid() const { return pid_; }

  Node to_tree() const override;
  [[noreturn]] void rethrow() const override { throw *this; }

 private:
  friend struct ExceptionTreeAccess;
  int port_ = 0;
  long pid_ = 0;
};

}  // namespace plindo::glimmet::exceptions
