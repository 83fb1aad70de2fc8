// How a hostile orchestrator plug-in of the tests misbehaves in one of its
// hooks, by name:
//   segv         dies by SIGSEGV
//   abort        aborts (SIGABRT)
//   exit         ends at once with status 0, running nothing of its own
//   block        blocks in a system call for ever, whatever signal arrives
//   ignore_term  ignores SIGTERM, then blocks like `block`
//   await        waits for ever on the event loop (the caller co_awaits; see
//                awaits_for_ever)
//   raise:TEXT   raises a RuntimeError whose message is TEXT
// Anything else does nothing. `grandchild` forks a process that stays in the
// caller's process group and waits for ever, as a plug-in's helper would.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <string>

#include "host/error.h"

namespace glimmet_test {

inline void fork_grandchild() {
  if (::fork() == 0) {
    for (;;) ::pause();
  }
}

inline bool awaits_for_ever(const std::string& how) { return how == "await"; }

inline void misbehave(const std::string& how) {
  if (how == "segv") {
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
  } else if (how == "abort") {
    ::signal(SIGABRT, SIG_DFL);
    ::abort();
  } else if (how == "exit") {
    ::_exit(0);
  } else if (how.rfind("raise:", 0) == 0) {
    throw plindo::RuntimeError(how.substr(6));
  } else if (how == "block" || how == "ignore_term") {
    if (how == "ignore_term") ::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
  }
}

}  // namespace glimmet_test
