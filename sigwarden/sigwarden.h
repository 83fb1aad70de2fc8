// What a signal does in a process that may hold bring-up workers, and an
// exit hook that tears down live topologies.
//
// Loading this library makes _break_into_debug the SIGUSR1 handler (an
// interactive console on the interrupted context) and, when SIGINT still has
// its default action, turns SIGINT into a KeyboardInterrupt raised at the
// next safe point. install_signal_handlers
// makes _signal_handler the handler of the ten termination-like signals; it
// turns them into a SignalError at the next safe point of the main flow while
// a live bring-up worker is not yet shutting down.
#pragma once

#include <string>

#include "host/error.h"
#include "host/signals.h"

namespace plindo::glimmet::sigwarden {

class SignalError : public plindo::Error {
 public:
  // Sets signum, then frame, then signame, then the message.
  SignalError(int signum, plindo::signals::FramePtr frame);

  int signum() const { return signum_; }
  const plindo::signals::FramePtr& frame() const { return frame_; }
  const std::string& signame() const { return signame_; }

  // The first name of the platform's signal table that begins with "SIG" and
  // carries signum; signum in decimal when none does.
  std::string _get_signame() const;

  // Adds signum, so the kind survives a trip through a tree.
  Node to_tree() const override;
  [[noreturn]] void rethrow() const override { throw *this; }

 private:
  int signum_;
  plindo::signals::FramePtr frame_;
  std::string signame_;
};

// Makes _signal_handler the handler of SIGUSR2, SIGHUP, SIGINT, SIGQUIT,
// SIGABRT, SIGPIPE, SIGTERM, SIGBUS, SIGSYS and SIGTRAP, in that order.
void install_signal_handlers();

// The common handler: walks the live-worker registry (see the header comment).
void _signal_handler(int signum, plindo::signals::FramePtr frame);

// The SIGUSR1 console on the interrupted context; the signal is ignored.
void _break_into_debug(int signum, plindo::signals::FramePtr frame);

// Tears down every live worker that is not shutting down; errors go on.
void _exit_handler();
// Registers _exit_handler to run when the process ends normally.
void _install_exit_handler();

}  // namespace plindo::glimmet::sigwarden
