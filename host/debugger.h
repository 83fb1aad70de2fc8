// The interactive post-mortem debugger, the debugger at a given point, and
// the interactive console, behind one interface so that tests can record
// what would have opened.
//
// Default: when standard input is a terminal, the error (or banner) and the
// stack are printed, and the system debugger (gdb) is attached to the live
// process when it is installed, else the user is asked to press Enter; the
// console shows its namespace and prints the value of each name typed until
// the input ends. With no terminal every call returns at once.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "host/node.h"
#include "host/signals.h"

namespace plindo::debugger {

class Debugger {
 public:
  virtual ~Debugger() = default;
  // The debugger on a caught error; returns when the user is done.
  virtual void post_mortem(std::exception_ptr error) = 0;
  // The debugger at the given point (frame may be null: the caller's point).
  virtual void set_trace(signals::FramePtr frame) = 0;
  // An interactive console on the namespace (a mapping) with the banner;
  // returns when the console's input ends.
  virtual void interact(const std::string& banner, const Node& ns) = 0;
};

// The process's debugger; the default one unless replaced.
std::shared_ptr<Debugger> get_debugger();
// Replaces it (null puts the default back).
void set_debugger(std::shared_ptr<Debugger> debugger);

// Shorthands for get_debugger()->...
void post_mortem(std::exception_ptr error);
void set_trace(signals::FramePtr frame = nullptr);
void interact(const std::string& banner, const Node& ns);

}  // namespace plindo::debugger
